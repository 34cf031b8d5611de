#pragma once
// Base of the grid emitters: writes sources into grids on each update.

#include <functional>
#include <memory>

namespace jet {

class GridEmitter3 {
public:
    // Called at the start of every update with (emitter, currentTimeInSeconds, dt).
    using OnBeginUpdateCallback = std::function<void(GridEmitter3*, double, double)>;

    virtual ~GridEmitter3() = default;

    // Runs the callback, then onUpdate when the emitter is enabled.
    void update(double currentTimeInSeconds, double timeIntervalInSeconds);

    bool isEnabled() const { return _isEnabled; }
    void setIsEnabled(bool enabled) { _isEnabled = enabled; }

    void setOnBeginUpdateCallback(const OnBeginUpdateCallback& callback) { _onBeginUpdateCallback = callback; }

protected:
    // Emission itself; only called while enabled.
    virtual void onUpdate(double currentTimeInSeconds, double timeIntervalInSeconds) = 0;

private:
    bool _isEnabled = true;
    OnBeginUpdateCallback _onBeginUpdateCallback;
};

using GridEmitter3Ptr = std::shared_ptr<GridEmitter3>;

}  // namespace jet
