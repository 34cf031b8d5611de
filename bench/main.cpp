// engine-bench MODE [frames] [thread cap]
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"
#include "jet/grid_fractional_single_phase_pressure_solver3.h"
#include "jet/parallel.h"
#include "jet/timer.h"

namespace bench {

// A function-local static is built on first use. Register objects in other files can therefore
// push into it during static initialisation, whatever order those files are initialised in.
std::vector<Mode>& modes() {
    static std::vector<Mode> list;
    return list;
}

// Takes a copy so that sorting leaves the caller's samples alone. For {3, 1, 2} it returns 2; for
// {4, 1, 3, 2} it returns 0.5 × (2 + 3) = 2.5.
double median(std::vector<double> samples) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 ? samples[n / 2] : 0.5 * (samples[n / 2 - 1] + samples[n / 2]);
}

// A space goes before extra only when extra is non-empty, so a bare summary ends at median_ms.
void printSummary(const std::string& mode, double medianMs, const std::string& extra) {
    std::printf("SUMMARY mode=%s median_ms=%.3f%s%s\n", mode.c_str(), medianMs, extra.empty() ? "" : " ",
                extra.c_str());
}

// Sits between the pressure solver and its original linear solver. Each solve is forwarded
// unchanged, and only the iteration count is recorded.
struct PressureIterations::Counter final : jet::FdmLinearSystemSolver3 {
    jet::FdmLinearSystemSolver3Ptr inner;
    unsigned long long frameTotal = 0;
    unsigned int frameMax = 0;

    explicit Counter(jet::FdmLinearSystemSolver3Ptr solver) : inner(std::move(solver)) {}

    // The inner solver's result is returned as is, so convergence handling upstream sees the same
    // answer.
    bool solve(jet::FdmLinearSystem3* system) override { return count(inner->solve(system)); }
    bool solveCompressed(jet::FdmCompressedLinearSystem3* system) override {
        return count(inner->solveCompressed(system));
    }

    bool count(bool converged) {
        // Checked on every solve. An inner solver that is not a PCG solver adds 0 to the total and
        // cannot raise frameMax.
        const auto* pcg = dynamic_cast<const jet::FdmPcgSolver3*>(inner.get());
        const unsigned int iterations = pcg ? pcg->lastNumberOfIterations() : 0;
        frameTotal += iterations;
        frameMax = std::max(frameMax, iterations);
        return converged;
    }
};

// Only a GridFractionalSinglePhasePressureSolver3 is recognised; any other pressure solver returns
// false and leaves the solver untouched.
bool PressureIterations::attach(jet::GridFluidSolver3& solver) {
    auto* pressure = dynamic_cast<jet::GridFractionalSinglePhasePressureSolver3*>(solver.pressureSolver().get());
    if (!pressure || !pressure->linearSystemSolver()) return false;
    _counter = std::make_shared<Counter>(pressure->linearSystemSolver());
    pressure->setLinearSystemSolver(_counter);
    return true;
}

// Must be called once per frame. It folds the frame's total into _total and zeroes the counters,
// so skipping a call merges two frames' counts. Solves of 12 and 30 iterations give "pressure
// iterations 42 (max 30)".
std::string PressureIterations::takeFrame() {
    if (!_counter) return {};
    char text[96];
    std::snprintf(text, sizeof text, "  pressure iterations %llu (max %u)", _counter->frameTotal, _counter->frameMax);
    _total += _counter->frameTotal;
    _counter->frameTotal = 0;
    _counter->frameMax = 0;
    return text;
}

// _total holds only frames already passed through takeFrame.
std::string PressureIterations::summary() const {
    if (!_counter) return {};
    return "pressure_iterations=" + std::to_string(_total);
}

int runParticleFrames(const std::string& mode, jet::PhysicsAnimation& solver, int frames,
                      const std::function<const std::vector<jet::Vector3D>&()>& positions,
                      const std::function<void()>& perFrame, const std::function<std::string()>& summaryExtra) {
    std::vector<double> ms;
    size_t count = 0;
    double meanY = 0.0;
    jet::Frame frame(0, 1.0 / 30.0);
    for (int f = 0; f < frames; ++f, ++frame) {
        jet::Timer timer;
        solver.update(frame);
        ms.push_back(timer.durationInSeconds() * 1000.0);

        // Fetched after each update, since the positions come from the solver's data, which the
        // step changes.
        const std::vector<jet::Vector3D>& p = positions();
        count = p.size();
        double sum = 0.0;
        // Starts from the first particle's height instead of a sentinel. With no particles, min y
        // and mean y print as 0.
        double minY = count > 0 ? p.front().y : 0.0;
        for (const jet::Vector3D& x : p) {
            sum += x.y;
            minY = std::min(minY, x.y);
        }
        meanY = count > 0 ? sum / static_cast<double>(count) : 0.0;
        // count and meanY outlive the loop and feed the summary. Zero frames report 0 particles
        // and mean 0.
        std::printf("frame %3d  %9.3f ms  %zu particles  mean y %.6f  min y %.6f  %u sub-steps", f, ms.back(),
                    count, meanY, minY, solver.lastNumberOfSubTimeSteps());
        if (perFrame) perFrame();
        std::printf("\n");
    }
    char extra[160];
    std::snprintf(extra, sizeof extra, "frames=%d threads=%u final_particles=%zu final_mean_y=%.6f", frames,
                  jet::maxNumberOfThreads(), count, meanY);
    std::string fields = extra;
    // Called after the loop so that totals gathered in perFrame cover every frame.
    const std::string more = summaryExtra ? summaryExtra() : std::string();
    if (!more.empty()) fields += " " + more;
    printSummary(mode, median(ms), fields);
    return 0;
}

}  // namespace bench

// The modes and their arguments: on standard output when asked for (exit 0), else on standard
// error after a usage error (exit 2).
static int usage(FILE* to, int status) {
    std::fprintf(to, "usage: engine-bench MODE [frames] [thread cap]\nmodes:\n");
    for (const auto& m : bench::modes()) std::fprintf(to, "  %-10s %s\n", m.name.c_str(), m.help.c_str());
    return status;
}

// A whole number from 1 to max, all of the text.
static bool parseCount(const char* text, long max, long* value) {
    char* end = nullptr;
    // strtol sets errno only on failure, so it is cleared first; out-of-range input leaves ERANGE.
    // end == text means no digits were read, and a non-NUL *end rejects trailing text such as
    // "12x".
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > max) return false;
    *value = v;
    return true;
}

int main(int argc, char** argv) {
    // Checked before the argument count, so "--help" followed by extra arguments still prints
    // usage to stdout.
    if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) return usage(stdout, 0);
    if (argc < 2 || argc > 4) return usage(stderr, 2);
    bench::Options options;
    long value = 0;
    if (argc > 2) {
        if (!parseCount(argv[2], 1000000, &value)) {
            std::fprintf(stderr, "engine-bench: the count takes a whole number from 1 to 1000000, not '%s'\n", argv[2]);
            return 2;
        }
        // parseCount bounds the value to 1000000, so the cast to int cannot overflow.
        options.frames = static_cast<int>(value);
    }
    if (argc > 3) {
        if (!parseCount(argv[3], 4096, &value)) {
            std::fprintf(stderr, "engine-bench: the thread cap takes a whole number from 1 to 4096, not '%s'\n", argv[3]);
            return 2;
        }
        options.threadCap = static_cast<unsigned>(value);
    }
    // Applied before the mode runs, so the mode's printed thread cap and its steps use it. A cap
    // of 0 means none was given.
    if (options.threadCap > 0) jet::setMaxNumberOfThreads(options.threadCap);
    // The first registered mode whose name matches runs, and its return value becomes the exit
    // status.
    for (const auto& m : bench::modes())
        if (m.name == argv[1]) return m.run(options);
    std::fprintf(stderr, "engine-bench: unknown mode '%s'\n", argv[1]);
    return usage(stderr, 2);
}
