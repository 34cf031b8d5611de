/*
 * PIC fluid solving: particles carry velocity and the face-centred grid carries it between steps.
 * At the start of a sub-step, particle velocities are gathered onto the u, v and w faces along
 * with occupancy markers, a signed distance field is built from distances to the nearest particle,
 * and grid velocity is extrapolated into air and bounded. In advection the grid velocity is
 * extrapolated and bounded again, sampled back onto the particles, and the particles are moved
 * through it by midpoint steps, then clamped to closed walls and the collider. The transfer state
 * keeps the bins and cell sort reused on each call.
 */
#include "jet/pic_solver3.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/constants.h"
#include "jet/parallel.h"
#include "particle_grid_transfer.h"

namespace jet {

PicSolver3::PicSolver3() : PicSolver3(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D()) {}

PicSolver3::PicSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin)
    : GridFluidSolver3(resolution, gridSpacing, gridOrigin),
      _particles(std::make_shared<ParticleSystemData3>()),
      _transfer(std::make_unique<hybriddetail::TransferState>()) {
    // The distance field is a cell-centred scalar grid starting at kMaxD; the returned id is how
    // signedDistanceField finds it.
    _signedDistanceFieldId =
        gridSystemData()->addScalarData(std::make_shared<CellCenteredScalarGrid3::Builder>(), kMaxD);
}

PicSolver3::~PicSolver3() = default;

ScalarGrid3Ptr PicSolver3::signedDistanceField() const {
    return gridSystemData()->scalarDataAt(_signedDistanceFieldId);
}

ScalarGrid3Ptr PicSolver3::fluidSdf() const { return signedDistanceField(); }

void PicSolver3::setParticleEmitter(const ParticleEmitter3Ptr& newEmitter) {
    _particleEmitter = newEmitter;
    // A null emitter is allowed; a non-null one fills this solver's particles.
    if (_particleEmitter) _particleEmitter->setTarget(_particles);
}

void PicSolver3::onInitialize() {
    GridFluidSolver3::onInitialize();
    updateParticleEmitter(0.0);
}

void PicSolver3::onBeginAdvanceTimeStep(double timeIntervalInSeconds) {
    updateParticleEmitter(timeIntervalInSeconds);
    // Emission comes first so new particles reach the grid; the gather fills the markers that
    // extrapolation needs.
    transferFromParticlesToGrids();
    buildSignedDistanceField();
    extrapolateVelocityToAir();
    applyBoundaryCondition();
}

void PicSolver3::computeAdvection(double timeIntervalInSeconds) {
    // Repeated here so particles in air cells read extrapolated, bounded face values when they
    // sample the grid.
    extrapolateVelocityToAir();
    applyBoundaryCondition();
    transferFromGridsToParticles();
    moveParticles(timeIntervalInSeconds);
}

void PicSolver3::updateParticleEmitter(double timeIntervalInSeconds) {
    if (_particleEmitter) _particleEmitter->update(currentTimeInSeconds(), timeIntervalInSeconds);
}

void PicSolver3::transferFromParticlesToGrids() {
    FaceCenteredGrid3& flow = *velocity();
    const ParticleSystemData3::VectorData& positions = _particles->positions();
    const ParticleSystemData3::VectorData& velocities = _particles->velocities();
    Array3<double>* data[3] = {&flow.uData(), &flow.vData(), &flow.wData()};
    const Vector3D origins[3] = {flow.uOrigin(), flow.vOrigin(), flow.wOrigin()};
    for (size_t c = 0; c < 3; ++c) {
        hybriddetail::StencilBins3& bins = _transfer->faceBins[c];
        // Each component has its own bins, built on that face grid's size and origin, since the u,
        // v and w samples sit at different offsets.
        bins.build(positions, data[c]->size(), origins[c], flow.gridSpacing());
        hybriddetail::gatherToLattice(
            bins, [&](const hybriddetail::StencilBins3::Entry& e, size_t, size_t, size_t) {
                return velocities[e.particle][c];
            },
            data[c], &_markers[c]);
    }
}

void PicSolver3::buildSignedDistanceField() {
    ScalarGrid3& sdf = *signedDistanceField();
    const Vector3D h = gridSpacing();
    const Vector3D o = gridOrigin();
    const Size3 n = sdf.dataSize();
    const double hMax = std::max({h.x, h.y, h.z});
    // With hMax = 1, radius ≈ 0.849 and band ≈ 1.697, so phi ranges from -0.849 at a particle to
    // +0.849 far away, and a centre 0.5 from a particle gets ≈ -0.349.
    const double radius = 1.2 * hMax / std::sqrt(2.0);
    const double band = 2.0 * radius;
    const ParticleSystemData3::VectorData& positions = _particles->positions();

    ParticleCellSort3& cells = _transfer->cells;
    // The sort uses the distance field's own resolution, origin and spacing, so one cell holds one
    // sample's neighbourhood.
    cells.build(positions, o, h, n);
    const std::vector<size_t>& start = cells.cellStart();
    const std::vector<size_t>& sorted = cells.sortedIndices();

    // Cells whose box may hold a particle within the band of a centre, per axis; a little
    // wider than exact so round-off in the cell index never drops one.
    auto cellRange = [&](double centre, double origin, double spacing, size_t count, size_t& first, size_t& last) {
        // Example: centre 2.5, origin 0, spacing 1, count 10 gives lo = floor(0.803) = 0 and hi =
        // floor(4.197) = 4, both clamped to [0, 9].
        const double reach = band * (1.0 + 1e-9);
        const double lo = std::floor((centre - reach - origin) / spacing);
        const double hi = std::floor((centre + reach - origin) / spacing);
        const double top = static_cast<double>(count - 1);
        first = static_cast<size_t>(std::clamp(lo, 0.0, top));
        last = static_cast<size_t>(std::clamp(hi, 0.0, top));
    };
    const DataPositionFunc pos = sdf.dataPosition();
    const double bandSquared = band * band;
    Array3<double>& phi = sdf.data();
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j) {
            const Vector3D rowStart = pos(0, j, k);
            size_t j0, j1, k0, k1;
            cellRange(rowStart.y, o.y, h.y, n.y, j0, j1);
            cellRange(rowStart.z, o.z, h.z, n.z, k0, k1);
            // Each (jj, kk) row of cells is one run in the sorted order, so equal start values at
            // its two ends mean the row holds no particle.
            bool rowReached = false;
            for (size_t kk = k0; kk <= k1; ++kk)
                for (size_t jj = j0; jj <= j1; ++jj)
                    rowReached = rowReached || start[cells.linearIndex(Size3(0, jj, kk))] !=
                                                   start[cells.linearIndex(Size3(n.x - 1, jj, kk)) + 1];
            if (!rowReached) {
                // No particle within reach of the row, so each sample there gets band - radius =
                // +radius, outside the fluid.
                for (size_t i = 0; i < n.x; ++i) phi(i, j, k) = band - radius;
                continue;
            }
            for (size_t i = 0; i < n.x; ++i) {
                const Vector3D x = pos(i, j, k);
                size_t i0, i1;
                cellRange(x.x, o.x, h.x, n.x, i0, i1);
                double nearest = kMaxD;
                for (size_t kk = k0; kk <= k1; ++kk) {
                    for (size_t jj = j0; jj <= j1; ++jj) {
                        // Cells i0 to i1 of one row are contiguous in the sorted order, so one
                        // loop covers them.
                        const size_t end = start[cells.linearIndex(Size3(i1, jj, kk)) + 1];
                        for (size_t e = start[cells.linearIndex(Size3(i0, jj, kk))]; e < end; ++e) {
                            nearest = std::min(nearest, positions[sorted[e]].distanceSquaredTo(x));
                        }
                    }
                }
                // Particles within the band (inclusive) count; none leaves the band.
                phi(i, j, k) = (nearest <= bandSquared ? std::min(band, std::sqrt(nearest)) : band) - radius;
            }
        }
    });
    extrapolateIntoCollider(&sdf);
}

void PicSolver3::extrapolateVelocityToAir() {
    FaceCenteredGrid3& flow = *velocity();
    const unsigned int depth = extrapolationDepth();
    Array3<double>* data[3] = {&flow.uData(), &flow.vData(), &flow.wData()};
    for (int c = 0; c < 3; ++c) {
        // Until the first gather sizes the markers to match, that component is skipped.
        if (_markers[c].size() != data[c]->size()) continue;
        _extrapolator.extrapolate(data[c]->constAccessor(), _markers[c].constAccessor(), depth,
                                  data[c]->accessor());
    }
}

void PicSolver3::transferFromGridsToParticles() {
    const FaceCenteredLinearSampler3 flow(*velocity());
    ParticleSystemData3::VectorData& positions = _particles->positions();
    ParticleSystemData3::VectorData& velocities = _particles->velocities();
    // Pure PIC: each particle's velocity is replaced outright by the grid velocity sampled at its
    // position.
    parallelFor(size_t(0), _particles->numberOfParticles(), [&](size_t p) { velocities[p] = flow(positions[p]); });
}

void PicSolver3::moveParticles(double timeIntervalInSeconds) {
    const FaceCenteredLinearSampler3 flow(*velocity());
    ParticleSystemData3::VectorData& positions = _particles->positions();
    ParticleSystemData3::VectorData& velocities = _particles->velocities();
    const BoundingBox3D box = gridSystemData()->boundingBox();
    const int closed = closedDomainBoundaryFlag();
    // Capped only so that an absurd max CFL cannot overflow the count.
    const auto steps = static_cast<unsigned int>(std::clamp(maxCfl(), 1.0, 1.0e6));
    // The count is truncated: maxCfl 5.7 gives 5 steps of a fifth of the interval each.
    const double dt = timeIntervalInSeconds / steps;
    const Collider3* solid = collider().get();
    parallelFor(size_t(0), _particles->numberOfParticles(), [&](size_t p) {
        Vector3D x = positions[p];
        Vector3D v = velocities[p];
        for (unsigned int s = 0; s < steps; ++s) {
            // Midpoint steps sample the grid at every step; v is not changed by the motion, only
            // by the walls and collider.
            const Vector3D mid = x + 0.5 * dt * flow(x);
            x = x + dt * flow(mid);
        }
        for (int axis = 0; axis < 3; ++axis) {
            // Bit kDirectionLeft << 2 axis marks a closed lower wall; a particle on or past it is
            // put on the wall and loses that velocity component, and the same holds for the upper
            // wall.
            if ((closed & (kDirectionLeft << (2 * axis))) && x[axis] <= box.lowerCorner[axis]) {
                x[axis] = box.lowerCorner[axis];
                v[axis] = 0.0;
            }
            if ((closed & (kDirectionRight << (2 * axis))) && x[axis] >= box.upperCorner[axis]) {
                x[axis] = box.upperCorner[axis];
                v[axis] = 0.0;
            }
        }
        // Each particle on its own, so the collision can follow in the same pass.
        if (solid) solid->resolveCollision(0.0, 0.0, &x, &v);
        positions[p] = x;
        velocities[p] = v;
    });
}

PicSolver3::Builder PicSolver3::builder() { return Builder(); }

PicSolver3Ptr PicSolver3::Builder::makeShared() const {
    return std::make_shared<PicSolver3>(_resolution, getGridSpacing(), _gridOrigin);
}

}  // namespace jet
