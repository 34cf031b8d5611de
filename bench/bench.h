#pragma once
// engine-bench: each mode registers itself with a name and a runner.

#include <functional>
#include <string>
#include <vector>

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

// Count, mean and lowest height (y) of a set of particles; all 0 when there are none.
struct ParticleHeights {
    size_t count = 0;
    double mean = 0.0;
    double min = 0.0;
};
ParticleHeights particleHeights(const std::vector<jet::Vector3D>& positions);

// Prints "SUMMARY mode=<mode> median_ms=<ms>" followed by any extra "key=value" fields.
void printSummary(const std::string& mode, double medianMs, const std::string& extra = "");

}  // namespace bench
