/*
 * Advances a particle set by semi-implicit Euler sub-steps: each sub-step clears the forces,
 * updates the collider and emitter, adds the external force to every particle, integrates into
 * scratch buffers and swaps those in as the new positions and velocities. The solver shares one
 * ParticleSystemData3 with its emitter, so replacing either re-points the emitter at the current
 * data. Subclasses add forces through accumulateForces and the begin/end hooks, and can call
 * integrate with extra forces and their own output buffers to predict a state without changing the
 * particles.
 */
#include "jet/particle_system_solver3.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "jet/parallel.h"

namespace jet {

ParticleSystemSolver3::ParticleSystemSolver3()
    : ParticleSystemSolver3(ParticleSystemData3::kDefaultRadius, ParticleSystemData3::kDefaultMass) {}

ParticleSystemSolver3::ParticleSystemSolver3(double radius, double mass)
    : _particleSystemData(std::make_shared<ParticleSystemData3>()), _wind(std::make_shared<ConstantVectorField3>()) {
    _particleSystemData->setRadius(radius);
    _particleSystemData->setMass(mass);
    setIsUsingFixedSubTimeSteps(false);
}

ParticleSystemSolver3::~ParticleSystemSolver3() = default;

void ParticleSystemSolver3::setDragCoefficient(double newDragCoefficient) {
    // Negative values and NaN (the comparison is false) both become zero drag.
    _dragCoefficient = newDragCoefficient > 0.0 ? newDragCoefficient : 0.0;
}

void ParticleSystemSolver3::setRestitutionCoefficient(double newRestitutionCoefficient) {
    // Clamped to [0, 1], with NaN giving 0: for example 1.5 becomes 1 and -0.2 becomes 0.
    _restitutionCoefficient = newRestitutionCoefficient > 0.0 ? std::min(newRestitutionCoefficient, 1.0) : 0.0;
}

// A null emitter is allowed; a non-null one is aimed at the current particle data so emitted
// particles land where this solver integrates.
void ParticleSystemSolver3::setEmitter(const ParticleEmitter3Ptr& newEmitter) {
    _emitter = newEmitter;
    if (_emitter) {
        _emitter->setTarget(_particleSystemData);
    }
}

void ParticleSystemSolver3::setWind(const VectorField3Ptr& newWind) {
    // Null falls back to a default constant field, so externalForce can always hand on _wind.get()
    // as a non-null pointer.
    _wind = newWind ? newWind : std::make_shared<ConstantVectorField3>();
}

// The emitter is re-aimed so it fills the new data; the scratch buffers are resized every
// sub-step, so a different particle count needs nothing more.
void ParticleSystemSolver3::setParticleSystemData(const ParticleSystemData3Ptr& newParticles) {
    _particleSystemData = newParticles;
    if (_emitter) {
        _emitter->setTarget(_particleSystemData);
    }
}

void ParticleSystemSolver3::onInitialize() {
    // A zero interval brings the collider and emitter to the start time before the first sub-step.
    updateCollider(0.0);
    updateEmitter(0.0);
}

void ParticleSystemSolver3::validateSettings() const {
    const double m = _particleSystemData->mass();
    // Rejects zero, negative, NaN and infinite mass, since integrate divides by it.
    if (!(m > 0.0) || !std::isfinite(m)) {
        throw std::invalid_argument("particle mass must be a positive finite number");
    }
}

void ParticleSystemSolver3::onAdvanceTimeStep(double timeIntervalInSeconds) {
    validateSettings();
    beginAdvanceTimeStep(timeIntervalInSeconds);
    accumulateForces(timeIntervalInSeconds);
    integrate(timeIntervalInSeconds, nullptr, _newPositions, _newVelocities);
    endAdvanceTimeStep(timeIntervalInSeconds);
}

void ParticleSystemSolver3::beginAdvanceTimeStep(double timeIntervalInSeconds) {
    ParticleSystemData3::VectorData& forces = _particleSystemData->forces();
    // Cleared every sub-step because each force pass adds to the array with +=.
    std::fill(forces.begin(), forces.end(), Vector3D());
    updateCollider(timeIntervalInSeconds);
    // Emission happens before the scratch buffers are sized, so particles added in this sub-step
    // get slots too.
    updateEmitter(timeIntervalInSeconds);
    const size_t n = _particleSystemData->numberOfParticles();
    _newPositions.resize(n);
    _newVelocities.resize(n);
    onBeginAdvanceTimeStep(timeIntervalInSeconds);
}

void ParticleSystemSolver3::endAdvanceTimeStep(double timeIntervalInSeconds) {
    // The new state becomes the particles' own; the old buffers are reused next sub-step.
    _particleSystemData->positions().swap(_newPositions);
    _particleSystemData->velocities().swap(_newVelocities);
    onEndAdvanceTimeStep(timeIntervalInSeconds);
}

void ParticleSystemSolver3::onBeginAdvanceTimeStep(double) {}

void ParticleSystemSolver3::onEndAdvanceTimeStep(double) {}

void ParticleSystemSolver3::accumulateForces(double) { accumulateExternalForces(); }

ParticleSystemSolver3::ExternalForce ParticleSystemSolver3::externalForce() const {
    // Gravity is scaled to a force here and integrate divides by mass again: gravity (0, -9.8, 0)
    // with mass 2 gives (0, -19.6, 0), back to -9.8 as acceleration.
    return {_particleSystemData->mass() * _gravity, _dragCoefficient, _wind.get()};
}

void ParticleSystemSolver3::accumulateExternalForces() {
    ParticleSystemData3& particles = *_particleSystemData;
    const ParticleSystemData3::VectorData& x = particles.positions();
    const ParticleSystemData3::VectorData& v = particles.velocities();
    ParticleSystemData3::VectorData& f = particles.forces();
    const ExternalForce external = externalForce();
    // Each index writes only its own f[i], so the chunks share no writes.
    parallelRangeFor(size_t(0), particles.numberOfParticles(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            f[i] += external(x[i], v[i]);
        }
    });
}

// Velocity is updated first and the position uses the new velocity: v = 0, force/m = -10 and dt =
// 0.1 give v' = -1 and x' = x - 0.1. Only the current state is read, so calling it again for
// predictions is harmless; extraForces, when given, needs one entry per particle and is added
// without being stored.
void ParticleSystemSolver3::integrate(double timeIntervalInSeconds, const std::vector<Vector3D>* extraForces,
                                      std::vector<Vector3D>& newPositions,
                                      std::vector<Vector3D>& newVelocities) const {
    const ParticleSystemData3& particles = *_particleSystemData;
    const ParticleSystemData3::VectorData& x = particles.positions();
    const ParticleSystemData3::VectorData& v = particles.velocities();
    const ParticleSystemData3::VectorData& f = particles.forces();
    const double dt = timeIntervalInSeconds;
    const double m = particles.mass();
    const Collider3* collider = _collider.get();
    const double radius = particles.radius();
    const double restitution = _restitutionCoefficient;
    newPositions.resize(particles.numberOfParticles());
    newVelocities.resize(particles.numberOfParticles());
    parallelRangeFor(size_t(0), particles.numberOfParticles(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const Vector3D force = extraForces != nullptr ? f[i] + (*extraForces)[i] : f[i];
            newVelocities[i] = v[i] + dt * force / m;
            newPositions[i] = x[i] + dt * newVelocities[i];
            if (collider != nullptr) {
                // Collisions are resolved on the new state only, with the particle radius and the
                // clamped restitution.
                collider->resolveCollision(radius, restitution, &newPositions[i], &newVelocities[i]);
            }
        }
    });
}

void ParticleSystemSolver3::updateCollider(double timeIntervalInSeconds) {
    if (_collider) {
        _collider->update(currentTimeInSeconds(), timeIntervalInSeconds);
    }
}

void ParticleSystemSolver3::updateEmitter(double timeIntervalInSeconds) {
    if (_emitter) {
        _emitter->update(currentTimeInSeconds(), timeIntervalInSeconds);
    }
}

}  // namespace jet
