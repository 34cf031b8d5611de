#pragma once
// engine-bench: each mode registers itself with a name and a runner.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jet/animation.h"
#include "jet/fdm_linear_system3.h"
#include "jet/grid_fluid_solver3.h"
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

// Counts the conjugate-gradient iterations of a grid fluid solver's pressure solves: it stands
// in front of the solver's linear solver and only passes the systems on, so the results are
// those of the solver alone. Solves that do not report iterations count 0.
class PressureIterations {
public:
    // Takes the place of the pressure solver's linear solver; false (and nothing counted) when
    // the solver has no linear solver to count.
    bool attach(jet::GridFluidSolver3& solver);

    // " pressure iterations T (max M)": the frame's total over its solves and the largest one;
    // then starts the next frame. Empty when not attached.
    std::string takeFrame();
    // "pressure_iterations=T" over all frames, for the summary; empty when not attached.
    std::string summary() const;

private:
    struct Counter;
    std::shared_ptr<Counter> _counter;
    unsigned long long _total = 0;
};

// Steps a particle solver for the given frames at 30 fps. Per frame it prints the ms, the particle
// count, the mean and lowest height (y) and the sub-steps, then whatever perFrame prints, and a
// new line; it ends with the summary and the final count and mean height, then summaryExtra's
// fields when given.
int runParticleFrames(const std::string& mode, jet::PhysicsAnimation& solver, int frames,
                      const std::function<const std::vector<jet::Vector3D>&()>& positions,
                      const std::function<void()>& perFrame = {},
                      const std::function<std::string()>& summaryExtra = {});

// Prints "SUMMARY mode=<mode> median_ms=<ms>" followed by any extra "key=value" fields.
void printSummary(const std::string& mode, double medianMs, const std::string& extra = "");

}  // namespace bench
