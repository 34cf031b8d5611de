#pragma once
// engine-bench: each mode registers itself with a name and a runner.

#include <functional>
#include <string>
#include <vector>

#include "jet/animation.h"
#include "jet/vector.h"

namespace bench {

struct Options {
    int frames = -1;          // mode default when negative
    unsigned threadCap = 0;   // 0: leave the engine's cap as it is
};

using Runner = std::function<int(const Options&)>;

struct Mode {
    std::string name;
    std::string help;
    Runner run;
};

std::vector<Mode>& modes();

struct Register {
    Register(std::string name, std::string help, Runner run) {
        modes().push_back({std::move(name), std::move(help), std::move(run)});
    }
};

// Median of a list of samples (milliseconds); 0 when empty.
double median(std::vector<double> samples);

// Steps a particle solver for the given frames at 30 fps. Per frame it prints the ms, the particle
// count, the mean and lowest height (y) and the sub-steps, then whatever perFrame prints, and a
// new line; it ends with the summary and the final count and mean height.
int runParticleFrames(const std::string& mode, jet::PhysicsAnimation& solver, int frames,
                      const std::function<const std::vector<jet::Vector3D>&()>& positions,
                      const std::function<void()>& perFrame = {});

// Prints "SUMMARY mode=<mode> median_ms=<ms>" followed by any extra "key=value" fields.
void printSummary(const std::string& mode, double medianMs, const std::string& extra = "");

}  // namespace bench
