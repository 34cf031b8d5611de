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
    _dragCoefficient = newDragCoefficient > 0.0 ? newDragCoefficient : 0.0;
}

void ParticleSystemSolver3::setRestitutionCoefficient(double newRestitutionCoefficient) {
    _restitutionCoefficient = newRestitutionCoefficient > 0.0 ? std::min(newRestitutionCoefficient, 1.0) : 0.0;
}

void ParticleSystemSolver3::setEmitter(const ParticleEmitter3Ptr& newEmitter) {
    _emitter = newEmitter;
    if (_emitter) {
        _emitter->setTarget(_particleSystemData);
    }
}

void ParticleSystemSolver3::setWind(const VectorField3Ptr& newWind) {
    _wind = newWind ? newWind : std::make_shared<ConstantVectorField3>();
}

void ParticleSystemSolver3::setParticleSystemData(const ParticleSystemData3Ptr& newParticles) {
    _particleSystemData = newParticles;
    if (_emitter) {
        _emitter->setTarget(_particleSystemData);
    }
}

void ParticleSystemSolver3::onInitialize() {
    updateCollider(0.0);
    updateEmitter(0.0);
}

void ParticleSystemSolver3::validateSettings() const {
    const double m = _particleSystemData->mass();
    if (!(m > 0.0) || !std::isfinite(m)) {
        throw std::invalid_argument("particle mass must be a positive finite number");
    }
}

void ParticleSystemSolver3::onAdvanceTimeStep(double timeIntervalInSeconds) {
    validateSettings();
    beginAdvanceTimeStep(timeIntervalInSeconds);
    accumulateForces(timeIntervalInSeconds);
    timeIntegration(timeIntervalInSeconds);
    resolveCollision(_newPositions, _newVelocities);
    endAdvanceTimeStep(timeIntervalInSeconds);
}

void ParticleSystemSolver3::beginAdvanceTimeStep(double timeIntervalInSeconds) {
    ParticleSystemData3::VectorData& forces = _particleSystemData->forces();
    std::fill(forces.begin(), forces.end(), Vector3D());
    updateCollider(timeIntervalInSeconds);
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

void ParticleSystemSolver3::accumulateExternalForces() {
    ParticleSystemData3& particles = *_particleSystemData;
    const ParticleSystemData3::VectorData& x = particles.positions();
    const ParticleSystemData3::VectorData& v = particles.velocities();
    ParticleSystemData3::VectorData& f = particles.forces();
    const Vector3D weight = particles.mass() * _gravity;
    const VectorField3& wind = *_wind;
    parallelRangeFor(size_t(0), particles.numberOfParticles(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            f[i] += weight - _dragCoefficient * (v[i] - wind.sample(x[i]));
        }
    });
}

void ParticleSystemSolver3::timeIntegration(double timeIntervalInSeconds) {
    ParticleSystemData3& particles = *_particleSystemData;
    const ParticleSystemData3::VectorData& x = particles.positions();
    const ParticleSystemData3::VectorData& v = particles.velocities();
    const ParticleSystemData3::VectorData& f = particles.forces();
    const double dt = timeIntervalInSeconds;
    const double m = particles.mass();
    parallelRangeFor(size_t(0), particles.numberOfParticles(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            _newVelocities[i] = v[i] + dt * f[i] / m;
            _newPositions[i] = x[i] + dt * _newVelocities[i];
        }
    });
}

void ParticleSystemSolver3::resolveCollision(std::vector<Vector3D>& positions,
                                             std::vector<Vector3D>& velocities) const {
    if (!_collider) {
        return;
    }
    const Collider3& collider = *_collider;
    const double radius = _particleSystemData->radius();
    const double restitution = _restitutionCoefficient;
    parallelRangeFor(size_t(0), std::min(positions.size(), velocities.size()), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            collider.resolveCollision(radius, restitution, &positions[i], &velocities[i]);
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
