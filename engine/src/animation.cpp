#include "jet/animation.h"

#include <algorithm>

#include "jet/constants.h"

namespace jet {

void Animation::update(const Frame& frame) { onUpdate(frame); }

void PhysicsAnimation::advanceSingleFrame() {
    Frame next = _currentFrame;
    update(++next);
}

unsigned int PhysicsAnimation::numberOfSubTimeSteps(double) const { return 1; }

void PhysicsAnimation::onUpdate(const Frame& frame) {
    _lastNumberOfSubTimeSteps = 0;
    if (frame.index <= _currentFrame.index) {
        return;
    }
    if (_currentFrame.index < 0) {
        onInitialize();
    }
    const int numberOfFrames = frame.index - _currentFrame.index;
    for (int f = 0; f < numberOfFrames; ++f) {
        advanceTimeStep(frame.timeIntervalInSeconds);
    }
    _currentFrame = frame;
}

void PhysicsAnimation::advanceTimeStep(double timeIntervalInSeconds) {
    _currentTime = _currentFrame.timeInSeconds();
    if (_isUsingFixedSubTimeSteps) {
        const double dt = timeIntervalInSeconds / static_cast<double>(_numberOfFixedSubTimeSteps);
        for (unsigned int n = 0; n < _numberOfFixedSubTimeSteps; ++n) {
            onAdvanceTimeStep(dt);
            ++_lastNumberOfSubTimeSteps;
            _currentTime += dt;
        }
        return;
    }
    double remaining = timeIntervalInSeconds;
    while (remaining > kEpsilonD) {
        const unsigned int n = std::max(numberOfSubTimeSteps(remaining), 1u);
        const double dt = remaining / static_cast<double>(n);
        onAdvanceTimeStep(dt);
        ++_lastNumberOfSubTimeSteps;
        remaining -= dt;
        _currentTime += dt;
    }
}

}  // namespace jet
