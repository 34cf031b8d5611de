/*
 * Carries particle velocities across a grid step by the change in grid velocity rather than by its
 * value. After the inherited particle-to-grid transfer, each face component of the grid velocity
 * is copied as float into _delta. The grid-to-particle transfer later turns that copy into "now
 * minus then", samples it at each particle and adds it to the particle's velocity, optionally
 * blended toward the plain grid velocity. The two transfers must run in that order on the same
 * grid for the difference to mean anything.
 */
#include "jet/flip_solver3.h"

#include <algorithm>
#include <cmath>

#include "jet/parallel.h"
#include "particle_grid_transfer.h"

namespace jet {

FlipSolver3::FlipSolver3() : FlipSolver3(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D()) {}

FlipSolver3::FlipSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin)
    : PicSolver3(resolution, gridSpacing, gridOrigin) {}

FlipSolver3::~FlipSolver3() = default;

void FlipSolver3::setPicBlendingFactor(double factor) {
    // Clamps to [0, 1]: 1.5 becomes 1 and -0.2 becomes 0, while NaN fails the > test and also
    // becomes 0.
    _picBlendingFactor = factor > 0.0 ? std::min(factor, 1.0) : 0.0;
}

void FlipSolver3::transferFromParticlesToGrids() {
    PicSolver3::transferFromParticlesToGrids();
    const FaceCenteredGrid3& flow = *velocity();
    const Array3<double>* data[3] = {&flow.uData(), &flow.vData(), &flow.wData()};
    for (size_t c = 0; c < 3; ++c) {
        const Array3<double>& source = *data[c];
        Array3<float>& kept = _delta[c];
        // The snapshot is taken right after the inherited transfer has filled the grid, so it
        // holds the velocity before any later grid stage changes it.
        kept.resize(source.size());
        parallelRangeFor(size_t(0), source.count(), [&](size_t b, size_t e) {
            for (size_t idx = b; idx < e; ++idx) kept[idx] = static_cast<float>(source[idx]);
        });
    }
}

void FlipSolver3::transferFromGridsToParticles() {
    const FaceCenteredGrid3& flow = *velocity();
    const Array3<double>* data[3] = {&flow.uData(), &flow.vData(), &flow.wData()};
    const Vector3D origins[3] = {flow.uOrigin(), flow.vOrigin(), flow.wOrigin()};
    LinearArraySampler3<float> samplers[3];
    for (size_t c = 0; c < 3; ++c) {
        const Array3<double>& now = *data[c];
        Array3<float>& delta = _delta[c];
        // A size mismatch means there is no matching snapshot; the buffer is resized with zero as
        // its fill value before the subtraction.
        if (delta.size() != now.size()) delta.resize(now.size(), 0.0f);
        parallelRangeFor(size_t(0), now.count(), [&](size_t b, size_t e) {
            // Works in place: the snapshot becomes the change, current minus saved, with both
            // operands in single precision.
            for (size_t idx = b; idx < e; ++idx) delta[idx] = static_cast<float>(now[idx]) - delta[idx];
        });
        samplers[c] = LinearArraySampler3<float>(delta.constAccessor(), flow.gridSpacing(), origins[c]);
    }

    ParticleSystemData3& particles = *particleSystemData();
    const ParticleSystemData3::VectorData& positions = particles.positions();
    ParticleSystemData3::VectorData& velocities = particles.velocities();
    const double blend = _picBlendingFactor;
    const FaceCenteredLinearSampler3 picVelocity(flow);
    parallelFor(size_t(0), particles.numberOfParticles(), [&](size_t p) {
        const Vector3D& x = positions[p];
        // The change is kept in single precision, and so is where it is read.
        const Vector3D xf(static_cast<float>(x.x), static_cast<float>(x.y), static_cast<float>(x.z));
        Vector3D v = velocities[p] + Vector3D(samplers[0](xf), samplers[1](xf), samplers[2](xf));
        // Linear blend: with blend 0.05 the result is 95% the incremented particle velocity and 5%
        // the grid velocity sampled at the full-precision position.
        if (blend > 0.0) v = v * (1.0 - blend) + picVelocity(x) * blend;
        velocities[p] = v;
    });
}

FlipSolver3::Builder FlipSolver3::builder() { return Builder(); }

FlipSolver3Ptr FlipSolver3::Builder::makeShared() const {
    return std::make_shared<FlipSolver3>(_resolution, getGridSpacing(), _gridOrigin);
}

}  // namespace jet
