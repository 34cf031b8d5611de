/*
 * Drives the simulation frame by frame. update passes a frame to onUpdate. In the physics form,
 * onUpdate steps through every frame index from the last one reached up to the requested one, and
 * initialises first if no frame has been reached yet. Each frame is cut into sub-steps, and each
 * sub-step is one onAdvanceTimeStep call. The count is either fixed, or adaptive: it is asked of
 * numberOfSubTimeSteps and capped per frame.
 */
#include "jet/animation.h"

#include <algorithm>

#include "jet/constants.h"
#include "jet/logging.h"

namespace jet {

void Animation::update(const Frame& frame) { onUpdate(frame); }

void PhysicsAnimation::advanceSingleFrame() {
    // Increments a copy, so _currentFrame only changes when onUpdate stores the frame it reached.
    Frame next = _currentFrame;
    update(++next);
}

unsigned int PhysicsAnimation::numberOfSubTimeSteps(double) const { return 1; }

void PhysicsAnimation::onUpdate(const Frame& frame) {
    // Reset on every call, even one that is ignored, so the count covers this call's sub-steps
    // alone.
    _lastNumberOfSubTimeSteps = 0;
    if (frame.index <= _currentFrame.index) {
        return;
    }
    if (_currentFrame.index < 0) {
        onInitialize();
    }
    // Example: current index 2 and requested index 5 give three calls, for frames 3, 4 and 5, each
    // using the requested frame's interval.
    const int numberOfFrames = frame.index - _currentFrame.index;
    for (int f = 0; f < numberOfFrames; ++f) {
        advanceTimeStep(_currentFrame.index + 1 + f, frame.timeIntervalInSeconds);
    }
    _currentFrame = frame;
}

void PhysicsAnimation::advanceTimeStep(int frameIndex, double timeIntervalInSeconds) {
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
    unsigned int taken = 0;
    bool bounded = false;
    while (remaining > kEpsilonD) {
        // The base version returns 1, so by default the whole remaining interval is one sub-step.
        // A subclass that answers 4 for 0.1 s takes a 0.025 s step and is then asked again with
        // 0.075 s left.
        unsigned int n = std::max(numberOfSubTimeSteps(remaining), 1u);
        // At least 1: with one sub-step left it takes all the remaining time.
        const unsigned int left = _maxNumberOfSubTimeStepsPerFrame - taken;
        if (n > left) {
            n = left;
            bounded = true;
        }
        const double dt = remaining / static_cast<double>(n);
        onAdvanceTimeStep(dt);
        ++_lastNumberOfSubTimeSteps;
        ++taken;
        remaining -= dt;
        _currentTime += dt;
    }
    if (bounded) {
        JET_WARN << "frame " << frameIndex << " asked for more sub-steps than the bound of "
                 << _maxNumberOfSubTimeStepsPerFrame
                 << " per frame allows: some were made longer than the solver's time-step rule asks";
    }
}

}  // namespace jet
