#pragma once
// Particle-in-cell liquid (Zhu & Bridson 2005): the particles carry the liquid, the grid
// only projects their velocity.
//
// A sub-step on top of the grid fluid sub-step:
//  begin: particle emission, particle-to-grid transfer (trilinear weights, normalised by
//         the weight sum; the faces a particle touches are marked), the liquid SDF from the
//         particles, extrapolation of the velocity from the marked faces into the air,
//         boundary conditions;
//  then gravity, viscosity and pressure as the base does;
//  advection: extrapolation into the air again, boundary conditions, grid-to-particle
//         transfer, then a fixed max(maxCfl, 1) midpoint steps of the particles through
//         the grid velocity, the domain clamp (a coordinate on or beyond a closed face is
//         put onto it and that velocity component zeroed) and, with a collider, the
//         collision response (radius 0, restitution 0).
// Particles are never removed or reordered; emission appends.
//
// The transfers gather: each face sums the particles in the cells around it, found through
// a counting sort of the particles by cell, so they run in parallel without atomics and
// give the same bits for any thread cap.

#include <memory>
#include <vector>

#include "jet/array3.h"
#include "jet/grid_fluid_solver3.h"
#include "jet/particle_emitter3.h"
#include "jet/particle_system_data3.h"

namespace jet {

namespace hybriddetail {
struct TransferState;
}

class PicSolver3 : public GridFluidSolver3 {
public:
    class Builder;

    PicSolver3();
    PicSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin);
    ~PicSolver3() override;

    // Cell-centred, negative in the liquid: min(2r, distance to the nearest particle) - r
    // with r = 1.2 h_max / sqrt(2); +max until the first sub-step.
    ScalarGrid3Ptr signedDistanceField() const;

    const ParticleSystemData3Ptr& particleSystemData() const { return _particles; }

    const ParticleEmitter3Ptr& particleEmitter() const { return _particleEmitter; }
    // Makes the solver's particles the emitter's target (a null emitter just clears it).
    void setParticleEmitter(const ParticleEmitter3Ptr& newEmitter);

    static Builder builder();

protected:
    void onInitialize() override;
    void onBeginAdvanceTimeStep(double timeIntervalInSeconds) override;
    void computeAdvection(double timeIntervalInSeconds) override;
    ScalarGrid3Ptr fluidSdf() const override;

    // Grid velocity from the particle velocities; marks the faces that received particles.
    virtual void transferFromParticlesToGrids();
    // Particle velocities from the grid velocity.
    virtual void transferFromGridsToParticles();
    virtual void moveParticles(double timeIntervalInSeconds);

    // 1 at the faces of each component the last particle-to-grid transfer reached.
    const Array3<char>& uMarkers() const { return _markers[0]; }
    const Array3<char>& vMarkers() const { return _markers[1]; }
    const Array3<char>& wMarkers() const { return _markers[2]; }
    Array3<char>& markers(size_t component) { return _markers[component]; }
    hybriddetail::TransferState& transferState() { return *_transfer; }

private:
    void updateParticleEmitter(double timeIntervalInSeconds);
    void buildSignedDistanceField();
    void extrapolateVelocityToAir();

    size_t _signedDistanceFieldId = 0;
    ParticleSystemData3Ptr _particles;
    ParticleEmitter3Ptr _particleEmitter;
    Array3<char> _markers[3];
    std::unique_ptr<hybriddetail::TransferState> _transfer;
    RegionExtrapolator _extrapolator;
};

using PicSolver3Ptr = std::shared_ptr<PicSolver3>;

class PicSolver3::Builder final : public GridFluidSolverBuilderBase3<PicSolver3::Builder> {
public:
    PicSolver3Ptr makeShared() const;
};

}  // namespace jet
