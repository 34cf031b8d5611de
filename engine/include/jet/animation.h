#pragma once
// Frames, animations and the sub-stepping physics animation every solver derives from.

#include <memory>

namespace jet {

struct Frame {
    int index = 0;
    double timeIntervalInSeconds = 1.0 / 60.0;

    Frame() = default;
    Frame(int newIndex, double newTimeIntervalInSeconds)
        : index(newIndex), timeIntervalInSeconds(newTimeIntervalInSeconds) {}

    double timeInSeconds() const { return index * timeIntervalInSeconds; }
    void advance() { ++index; }
    void advance(int delta) { index += delta; }
    Frame& operator++() {
        advance();
        return *this;
    }
    Frame operator++(int) {
        Frame old = *this;
        advance();
        return old;
    }
};

class Animation {
public:
    virtual ~Animation() = default;

    // Brings the animation to the given frame.
    virtual void update(const Frame& frame);

protected:
    virtual void onUpdate(const Frame& frame) = 0;
};

using AnimationPtr = std::shared_ptr<Animation>;

// Steps a simulation frame by frame, each frame split into sub-steps.
//
// The current frame starts at index -1. update(frame) does nothing unless frame.index is
// past the current index; otherwise it initialises on the first call, advances one frame
// interval per index passed, and makes frame the current frame. Sub-steps are either a
// fixed number per frame or adaptive: numberOfSubTimeSteps(remaining) is asked again after
// every sub-step.
//
// An adaptive frame takes at most maxNumberOfSubTimeStepsPerFrame() sub-steps: a count asked
// for that would pass what is left of that bound is cut to what is left (those sub-steps are
// longer than the solver asked), and a warning names the frame. Without the bound a count
// that stays high while the remaining time shrinks would take the frame down to machine
// epsilon in geometrically shrinking steps.
class PhysicsAnimation : public Animation {
public:
    static constexpr unsigned int kDefaultMaxNumberOfSubTimeStepsPerFrame = 100000;

    PhysicsAnimation() { _currentFrame.index = -1; }
    ~PhysicsAnimation() override = default;

    bool isUsingFixedSubTimeSteps() const { return _isUsingFixedSubTimeSteps; }
    void setIsUsingFixedSubTimeSteps(bool isUsing) { _isUsingFixedSubTimeSteps = isUsing; }

    unsigned int numberOfFixedSubTimeSteps() const { return _numberOfFixedSubTimeSteps; }
    // Stored as at least 1.
    void setNumberOfFixedSubTimeSteps(unsigned int n) { _numberOfFixedSubTimeSteps = n == 0 ? 1u : n; }

    unsigned int maxNumberOfSubTimeStepsPerFrame() const { return _maxNumberOfSubTimeStepsPerFrame; }
    // Adaptive sub-steps only; stored as at least 1.
    void setMaxNumberOfSubTimeStepsPerFrame(unsigned int n) { _maxNumberOfSubTimeStepsPerFrame = n == 0 ? 1u : n; }

    // update() with the frame after the current one.
    void advanceSingleFrame();

    Frame currentFrame() const { return _currentFrame; }
    void setCurrentFrame(const Frame& frame) { _currentFrame = frame; }

    // Bookkeeping time. While frame k is stepped it runs from the current (previous) frame's
    // time, (k-1) * interval, up to k * interval; the first frame starts at -1/60.
    double currentTimeInSeconds() const { return _currentTime; }

    // Sub-steps the last update() ran (0 when it advanced nothing).
    unsigned int lastNumberOfSubTimeSteps() const { return _lastNumberOfSubTimeSteps; }

protected:
    // One sub-step of timeIntervalInSeconds.
    virtual void onAdvanceTimeStep(double timeIntervalInSeconds) = 0;

    // Adaptive sub-step count for the remaining part of a frame (1 by default; 0 is read as 1).
    virtual unsigned int numberOfSubTimeSteps(double timeIntervalInSeconds) const;

    // Runs once, before the first frame is stepped.
    virtual void onInitialize() {}

private:
    void onUpdate(const Frame& frame) final;
    // One frame interval; frameIndex names the frame in a warning.
    void advanceTimeStep(int frameIndex, double timeIntervalInSeconds);

    Frame _currentFrame;
    bool _isUsingFixedSubTimeSteps = true;
    unsigned int _numberOfFixedSubTimeSteps = 1;
    unsigned int _maxNumberOfSubTimeStepsPerFrame = kDefaultMaxNumberOfSubTimeStepsPerFrame;
    unsigned int _lastNumberOfSubTimeSteps = 0;
    double _currentTime = 0.0;
};

using PhysicsAnimationPtr = std::shared_ptr<PhysicsAnimation>;

}  // namespace jet
