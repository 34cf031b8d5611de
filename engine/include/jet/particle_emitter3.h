#pragma once
// Base of the particle emitters: feeds a target particle system on each update.

#include <functional>
#include <memory>

#include "jet/particle_system_data3.h"

namespace jet {

class ParticleEmitter3 {
public:
    // Called at the start of every update with (emitter, currentTimeInSeconds, dt).
    using OnBeginUpdateCallback = std::function<void(ParticleEmitter3*, double, double)>;

    virtual ~ParticleEmitter3() = default;

    // Runs the callback, then onUpdate when the emitter is enabled.
    void update(double currentTimeInSeconds, double timeIntervalInSeconds);

    const ParticleSystemData3Ptr& target() const { return _particles; }
    void setTarget(const ParticleSystemData3Ptr& particles);

    bool isEnabled() const { return _isEnabled; }
    void setIsEnabled(bool enabled) { _isEnabled = enabled; }

    void setOnBeginUpdateCallback(const OnBeginUpdateCallback& callback) { _onBeginUpdateCallback = callback; }

protected:
    // Emission itself; only called while enabled.
    virtual void onUpdate(double currentTimeInSeconds, double timeIntervalInSeconds) = 0;
    // Called after setTarget stored the new target.
    virtual void onSetTarget(const ParticleSystemData3Ptr& particles);

private:
    ParticleSystemData3Ptr _particles;
    bool _isEnabled = true;
    OnBeginUpdateCallback _onBeginUpdateCallback;
};

using ParticleEmitter3Ptr = std::shared_ptr<ParticleEmitter3>;

}  // namespace jet
