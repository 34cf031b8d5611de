#pragma once
// Base of the particle solvers: gravity, drag against a wind field, symplectic Euler steps,
// an emitter and a collider.
//
// A sub-step of dt: clear the forces; update the collider, then the emitter; size the
// buffers for new particles; begin hook; accumulate forces; v' = v + dt f / m and
// x' = x + dt v'; resolve collisions of (x', v') with the particle radius and the
// restitution; commit x', v'; end hook. The external force is m g - drag (v - wind(x)).
// Initialisation updates the collider, then the emitter, with a time step of 0.
//
// Sub-steps are adaptive (one per frame unless a solver asks for more). Each sub-step
// refuses (std::invalid_argument, before anything changes) a particle mass that is not a
// positive finite number.

#include <memory>
#include <vector>

#include "jet/animation.h"
#include "jet/collider3.h"
#include "jet/constants.h"
#include "jet/particle_emitter3.h"
#include "jet/particle_system_data3.h"
#include "jet/vector_field3.h"

namespace jet {

class ParticleSystemSolver3 : public PhysicsAnimation {
public:
    static constexpr double kDefaultDragCoefficient = 1e-4;

    ParticleSystemSolver3();
    ParticleSystemSolver3(double radius, double mass);
    ~ParticleSystemSolver3() override;

    double dragCoefficient() const { return _dragCoefficient; }
    // Negative or NaN values become 0.
    void setDragCoefficient(double newDragCoefficient);
    double restitutionCoefficient() const { return _restitutionCoefficient; }
    // Clamped to [0, 1]; NaN becomes 0.
    void setRestitutionCoefficient(double newRestitutionCoefficient);
    const Vector3D& gravity() const { return _gravity; }
    void setGravity(const Vector3D& newGravity) { _gravity = newGravity; }

    const ParticleSystemData3Ptr& particleSystemData() const { return _particleSystemData; }

    const Collider3Ptr& collider() const { return _collider; }
    void setCollider(const Collider3Ptr& newCollider) { _collider = newCollider; }
    const ParticleEmitter3Ptr& emitter() const { return _emitter; }
    // Makes the particle data the emitter's target.
    void setEmitter(const ParticleEmitter3Ptr& newEmitter);
    const VectorField3Ptr& wind() const { return _wind; }
    // A null field is read as no wind.
    void setWind(const VectorField3Ptr& newWind);

protected:
    void onInitialize() override;
    void onAdvanceTimeStep(double timeIntervalInSeconds) override;

    // Throws std::invalid_argument when a sub-step cannot run; called first in every sub-step.
    virtual void validateSettings() const;
    // Adds every force to forces(); the base adds the external forces.
    virtual void accumulateForces(double timeIntervalInSeconds);
    virtual void onBeginAdvanceTimeStep(double timeIntervalInSeconds);
    virtual void onEndAdvanceTimeStep(double timeIntervalInSeconds);

    // m g - drag (v - wind(x)) of a particle at x moving with v.
    struct ExternalForce {
        Vector3D weight;
        double drag;
        const VectorField3* wind;
        Vector3D operator()(const Vector3D& x, const Vector3D& v) const { return weight - drag * (v - wind->sample(x)); }
    };
    ExternalForce externalForce() const;
    void accumulateExternalForces();

    // One parallel pass: v' = v + dt (f + extra) / m and x' = x + dt v' for every particle
    // (extra may be null), each pushed out of the collider right away.
    void integrate(double timeIntervalInSeconds, const std::vector<Vector3D>* extraForces,
                   std::vector<Vector3D>& newPositions, std::vector<Vector3D>& newVelocities) const;

    // Replaces the particle data (a derived solver's own kind), re-targeting the emitter.
    void setParticleSystemData(const ParticleSystemData3Ptr& newParticles);

private:
    void beginAdvanceTimeStep(double timeIntervalInSeconds);
    void endAdvanceTimeStep(double timeIntervalInSeconds);
    void updateCollider(double timeIntervalInSeconds);
    void updateEmitter(double timeIntervalInSeconds);

    double _dragCoefficient = kDefaultDragCoefficient;
    double _restitutionCoefficient = 0.0;
    Vector3D _gravity{0.0, kGravity, 0.0};
    ParticleSystemData3Ptr _particleSystemData;
    std::vector<Vector3D> _newPositions;
    std::vector<Vector3D> _newVelocities;
    Collider3Ptr _collider;
    ParticleEmitter3Ptr _emitter;
    VectorField3Ptr _wind;
};

using ParticleSystemSolver3Ptr = std::shared_ptr<ParticleSystemSolver3>;

}  // namespace jet
