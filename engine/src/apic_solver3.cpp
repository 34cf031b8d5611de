/*
 * Adds affine velocity transfer to the PIC solver. Each particle carries three extra vector
 * channels, one per velocity component, each holding the spatial gradient of that component.
 * Particle-to-grid works one component at a time: it clamps positions toward that component's
 * faces, bins them into stencils on that face lattice, and gathers velocity plus an affine
 * correction onto the face array. Grid-to-particle samples the full velocity linearly, then
 * rebuilds each affine vector from the gradient weights of that component's face array. Both
 * directions use the same clamp, so affine vectors are measured and applied at matching points.
 */
#include "jet/apic_solver3.h"

#include <algorithm>
#include <array>

#include "jet/parallel.h"
#include "particle_grid_transfer.h"

namespace jet {

namespace {

// x with the axes other than `component` held within half a cell of the domain's faces,
// where that component's faces lie.
struct AffineClamp {
    Vector3D lower, upper;

    AffineClamp(const BoundingBox3D& box, const Vector3D& h)
        : lower(box.lowerCorner + 0.5 * h), upper(box.upperCorner - 0.5 * h) {}

    Vector3D operator()(size_t component, Vector3D x) const {
        for (size_t axis = 0; axis < 3; ++axis) {
            if (axis != component) x[axis] = std::max(lower[axis], std::min(x[axis], upper[axis]));
        }
        return x;
    }
};

}  // namespace

ApicSolver3::ApicSolver3() : ApicSolver3(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D()) {}

ApicSolver3::ApicSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin)
    : PicSolver3(resolution, gridSpacing, gridOrigin) {
    // Particle channels, so emitted particles start with zero vectors.
    for (size_t axis = 0; axis < 3; ++axis) _affineIds[axis] = particleSystemData()->addVectorData();
}

ApicSolver3::~ApicSolver3() = default;

const ParticleSystemData3::VectorData& ApicSolver3::affineVectors(size_t axis) const {
    // An axis above 2 reads the z channel instead of going out of range.
    return particleSystemData()->vectorDataAt(_affineIds[std::min<size_t>(axis, 2)]);
}

void ApicSolver3::transferFromParticlesToGrids() {
    FaceCenteredGrid3& flow = *velocity();
    ParticleSystemData3& particles = *particleSystemData();
    const ParticleSystemData3::VectorData& positions = particles.positions();
    const ParticleSystemData3::VectorData& velocities = particles.velocities();
    const size_t count = particles.numberOfParticles();
    const AffineClamp clamp(gridSystemData()->boundingBox(), flow.gridSpacing());
    Array3<double>* data[3] = {&flow.uData(), &flow.vData(), &flow.wData()};
    const DataPositionFunc facePositions[3] = {flow.uPosition(), flow.vPosition(), flow.wPosition()};
    for (size_t c = 0; c < 3; ++c) {
        const ParticleSystemData3::VectorData& affine = particles.vectorDataAt(_affineIds[c]);
        const DataPositionFunc& facePosition = facePositions[c];
        // The scratch state is shared by the three passes. start is overwritten in each pass
        // because the clamp depends on the component.
        hybriddetail::TransferState& state = transferState();
        std::vector<Vector3D>& start = state.clampedPositions;
        start.resize(count);
        parallelFor(size_t(0), count, [&](size_t p) { start[p] = clamp(c, positions[p]); });
        hybriddetail::StencilBins3& bins = state.faceBins[c];
        // Bins are built on the component's own face lattice, whose size and origin differ per
        // component; u, for example, is one sample longer in x.
        bins.build(start, data[c]->size(), facePosition.origin, flow.gridSpacing());
        hybriddetail::gatherToLattice(
            bins,
            [&](const hybriddetail::StencilBins3::Entry& e, size_t i, size_t j, size_t k) {
                const size_t p = e.particle;
                // Face value = particle velocity component + affine vector · (face position −
                // clamped position). For example, affine (2,0,0) and a face 0.1 further along x
                // adds 0.2.
                return velocities[p][c] + affine[p].dot(facePosition(i, j, k) - start[p]);
            },
            data[c], &markers(c));
    }
}

void ApicSolver3::transferFromGridsToParticles() {
    const FaceCenteredGrid3& flow = *velocity();
    ParticleSystemData3& particles = *particleSystemData();
    const ParticleSystemData3::VectorData& positions = particles.positions();
    ParticleSystemData3::VectorData& velocities = particles.velocities();
    ParticleSystemData3::VectorData* affine[3];
    for (size_t c = 0; c < 3; ++c) affine[c] = &particles.vectorDataAt(_affineIds[c]);
    const AffineClamp clamp(gridSystemData()->boundingBox(), flow.gridSpacing());
    const Array3<double>* data[3] = {&flow.uData(), &flow.vData(), &flow.wData()};
    const FaceCenteredLinearSampler3 sampler(flow);
    const LinearArraySampler3<double> samplers[3] = {flow.uSampler(), flow.vSampler(), flow.wSampler()};
    parallelFor(size_t(0), particles.numberOfParticles(), [&](size_t p) {
        const Vector3D x = positions[p];
        // The full velocity is sampled at the unclamped position; only the gradients are taken at
        // clamped points.
        velocities[p] = sampler(x);
        std::array<Point3UI, 8> indices;
        std::array<Vector3D, 8> gradients;
        for (size_t c = 0; c < 3; ++c) {
            samplers[c].getCoordinatesAndGradientWeights(clamp(c, x), indices, gradients);
            Vector3D sum;
            // This is the gradient of the trilinear interpolant: the sum of the 8 face values,
            // each times its corner's gradient weight.
            for (size_t n = 0; n < 8; ++n) sum += gradients[n] * (*data[c])(indices[n]);
            (*affine[c])[p] = sum;
        }
    });
}

ApicSolver3::Builder ApicSolver3::builder() { return Builder(); }

ApicSolver3Ptr ApicSolver3::Builder::makeShared() const {
    return std::make_shared<ApicSolver3>(_resolution, getGridSpacing(), _gridOrigin);
}

}  // namespace jet
