#include "jet/particle_emitter3.h"

namespace jet {

void ParticleEmitter3::update(double currentTimeInSeconds, double timeIntervalInSeconds) {
    if (_onBeginUpdateCallback) {
        _onBeginUpdateCallback(this, currentTimeInSeconds, timeIntervalInSeconds);
    }
    // Checked after the callback, which may switch the emitter on or off.
    if (_isEnabled) {
        onUpdate(currentTimeInSeconds, timeIntervalInSeconds);
    }
}

void ParticleEmitter3::setTarget(const ParticleSystemData3Ptr& particles) {
    _particles = particles;
    onSetTarget(particles);
}

void ParticleEmitter3::onSetTarget(const ParticleSystemData3Ptr&) {}

}  // namespace jet
