#pragma once
// Wall-clock stopwatch on the steady clock; starts when constructed.

#include <chrono>

namespace jet {

class Timer {
public:
    Timer() { reset(); }

    // Seconds since construction or the last reset, at microsecond resolution.
    double durationInSeconds() const {
        const auto elapsed = std::chrono::steady_clock::now() - _start;
        return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) *
               1e-6;
    }

    void reset() { _start = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point _start;
};

}  // namespace jet
