#include "jet/grid_emitter3.h"

namespace jet {

void GridEmitter3::update(double currentTimeInSeconds, double timeIntervalInSeconds) {
    if (_onBeginUpdateCallback) {
        _onBeginUpdateCallback(this, currentTimeInSeconds, timeIntervalInSeconds);
    }
    // Checked after the callback, which may switch the emitter on or off.
    if (_isEnabled) {
        onUpdate(currentTimeInSeconds, timeIntervalInSeconds);
    }
}

}  // namespace jet
