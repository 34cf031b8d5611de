// engine-bench MODE [frames] [thread cap]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench.h"
#include "jet/parallel.h"

namespace bench {

std::vector<Mode>& modes() {
    static std::vector<Mode> list;
    return list;
}

double median(std::vector<double> samples) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    return n % 2 ? samples[n / 2] : 0.5 * (samples[n / 2 - 1] + samples[n / 2]);
}

ParticleHeights particleHeights(const std::vector<jet::Vector3D>& positions) {
    ParticleHeights h;
    h.count = positions.size();
    if (h.count == 0) return h;
    double sum = 0.0;
    h.min = positions.front().y;
    for (const jet::Vector3D& p : positions) {
        sum += p.y;
        h.min = std::min(h.min, p.y);
    }
    h.mean = sum / static_cast<double>(h.count);
    return h;
}

void printSummary(const std::string& mode, double medianMs, const std::string& extra) {
    std::printf("SUMMARY mode=%s median_ms=%.3f%s%s\n", mode.c_str(), medianMs, extra.empty() ? "" : " ",
                extra.c_str());
}

}  // namespace bench

static int usage() {
    std::fprintf(stderr, "usage: engine-bench MODE [frames] [thread cap]\nmodes:\n");
    for (const auto& m : bench::modes()) std::fprintf(stderr, "  %-10s %s\n", m.name.c_str(), m.help.c_str());
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) return usage();
    bench::Options options;
    if (argc > 2) options.frames = std::atoi(argv[2]);
    if (argc > 3) options.threadCap = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    if (options.threadCap > 0) jet::setMaxNumberOfThreads(options.threadCap);
    for (const auto& m : bench::modes())
        if (m.name == argv[1]) return m.run(options);
    std::fprintf(stderr, "unknown mode '%s'\n", argv[1]);
    return usage();
}
