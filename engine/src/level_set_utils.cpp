#include "jet/level_set_utils.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "jet/parallel.h"

namespace jet {

double fractionInside(double phiBottomLeft, double phiBottomRight, double phiTopLeft, double phiTopRight) {
    // Corners counter-clockwise: (0,0), (1,0), (1,1), (0,1).
    const double phi[4] = {phiBottomLeft, phiBottomRight, phiTopRight, phiTopLeft};
    const double cx[4] = {0.0, 1.0, 1.0, 0.0};
    const double cy[4] = {0.0, 0.0, 1.0, 1.0};
    int insideCount = 0;
    for (double p : phi) insideCount += p < 0.0 ? 1 : 0;
    if (insideCount == 4) return 1.0;
    if (insideCount == 0) return 0.0;

    // Saddle with the centre outside: two separate corner triangles.
    if (insideCount == 2 && (phi[0] < 0.0) == (phi[2] < 0.0)) {
        const double mean = 0.25 * (phi[0] + phi[1] + phi[2] + phi[3]);
        if (mean >= 0.0) {
            double area = 0.0;
            for (int c = 0; c < 4; ++c) {
                if (!(phi[c] < 0.0)) continue;
                const double prev = phi[(c + 3) % 4], next = phi[(c + 1) % 4];
                area += 0.5 * fractionInsideSdf(phi[c], prev) * fractionInsideSdf(phi[c], next);
            }
            return std::clamp(area, 0.0, 1.0);
        }
    }

    // Polygon of the inside corners and the edge crossings, walked around the square.
    double px[8], py[8];
    int count = 0;
    for (int c = 0; c < 4; ++c) {
        const int n = (c + 1) % 4;
        if (phi[c] < 0.0) {
            px[count] = cx[c];
            py[count] = cy[c];
            ++count;
        }
        if ((phi[c] < 0.0) != (phi[n] < 0.0)) {
            const double t = phi[c] / (phi[c] - phi[n]);
            px[count] = cx[c] + t * (cx[n] - cx[c]);
            py[count] = cy[c] + t * (cy[n] - cy[c]);
            ++count;
        }
    }
    double twiceArea = 0.0;
    for (int v = 0; v < count; ++v) {
        const int w = (v + 1) % count;
        twiceArea += px[v] * py[w] - px[w] * py[v];
    }
    return std::clamp(0.5 * std::fabs(twiceArea), 0.0, 1.0);
}

void extrapolateToRegion(const ConstArrayAccessor3<double>& input, const ConstArrayAccessor3<char>& valid,
                         unsigned int numberOfIterations, ArrayAccessor3<double> output) {
    RegionExtrapolator().extrapolate(input, valid, numberOfIterations, output);
}

namespace {

// Point states of a RegionExtrapolator: known (valid, or reached by an earlier layer),
// unknown, or waiting in the next layer.
constexpr uint8_t kKnown = 0;
constexpr uint8_t kUnknown = 1;
constexpr uint8_t kQueued = 2;

// Fronts with fewer points are averaged on the calling thread.
constexpr size_t kParallelFrontier = 4096;

}  // namespace

void RegionExtrapolator::extrapolate(const ConstArrayAccessor3<double>& input, const ConstArrayAccessor3<char>& valid,
                                     unsigned int numberOfIterations, ArrayAccessor3<double> output) {
    const Size3 n = input.size();
    const size_t count = n.x * n.y * n.z;
    if (output.data() != input.data()) {
        std::memcpy(output.data(), input.data(), count * sizeof(double));
    }
    if (count == 0 || numberOfIterations == 0) return;
    _state.resize(count);
    parallelRangeFor(size_t(0), count, [&](size_t b, size_t e) {
        for (size_t idx = b; idx < e; ++idx) _state[idx] = valid[idx] ? kKnown : kUnknown;
    });
    // First layer: the unknown neighbours of the known points, in index order. Runs of eight
    // unknown points are passed over a word at a time; the known region is often small.
    _frontier.clear();
    uint64_t allUnknown;
    std::memset(&allUnknown, kUnknown, sizeof allUnknown);
    try {
        for (size_t idx = 0; idx < count;) {
            if (idx + 8 <= count) {
                uint64_t word;
                std::memcpy(&word, _state.data() + idx, sizeof word);
                if (word == allUnknown) {
                    idx += 8;
                    continue;
                }
            }
            const size_t end = std::min(idx + 8, count);
            for (; idx < end; ++idx) {
                if (_state[idx] != kKnown) continue;
                forEachNeighborIndex(idx, n, [&](size_t m) {
                    if (_state[m] == kUnknown) {
                        _state[m] = kQueued;
                        _frontier.push_back(static_cast<uint32_t>(m));
                    }
                });
            }
        }
        grow(output, numberOfIterations);
    } catch (...) {
        _state.clear();
        throw;
    }
    // Between calls every state is known (extrapolateInPlace relies on it).
    std::fill(_state.begin(), _state.end(), kKnown);
}

void RegionExtrapolator::extrapolateInPlace(ArrayAccessor3<double> data, const std::vector<uint32_t>& invalid,
                                            unsigned int numberOfIterations) {
    const Size3 n = data.size();
    const size_t count = n.x * n.y * n.z;
    if (invalid.empty() || numberOfIterations == 0 || invalid.size() >= count) return;
    if (_state.size() != count) _state.assign(count, kKnown);
    try {
        for (uint32_t idx : invalid) _state[idx] = kUnknown;
        _frontier.clear();
        for (uint32_t idx : invalid) {
            bool touches = false;
            forEachNeighborIndex(idx, n, [&](size_t m) { touches = touches || _state[m] == kKnown; });
            if (touches) _frontier.push_back(idx);
        }
        for (uint32_t idx : _frontier) _state[idx] = kQueued;
        grow(data, numberOfIterations);
    } catch (...) {
        _state.clear();  // rebuilt on the next call
        throw;
    }
    for (uint32_t idx : invalid) _state[idx] = kKnown;
}

void RegionExtrapolator::grow(ArrayAccessor3<double> data, unsigned int numberOfIterations) {
    const Size3 n = data.size();
    for (unsigned int it = 0; it < numberOfIterations && !_frontier.empty(); ++it) {
        // Read phase: each queued point averages its neighbours known before this layer.
        _newValue.resize(_frontier.size());
        auto average = [&](size_t b, size_t e) {
            for (size_t p = b; p < e; ++p) {
                double sum = 0.0;
                int cnt = 0;
                forEachNeighborIndex(_frontier[p], n, [&](size_t m) {
                    if (_state[m] == kKnown) {
                        sum += data[m];
                        ++cnt;
                    }
                });
                _newValue[p] = sum / cnt;  // cnt > 0: queued points touch a known one
            }
        };
        // A thin front is cheaper on this thread than handed out.
        if (_frontier.size() < kParallelFrontier) {
            average(0, _frontier.size());
        } else {
            parallelRangeFor(size_t(0), _frontier.size(), average);
        }
        for (size_t p = 0; p < _frontier.size(); ++p) {
            data[_frontier[p]] = _newValue[p];
            _state[_frontier[p]] = kKnown;
        }
        if (it + 1 == numberOfIterations) break;
        // The next layer: unknown neighbours of this one.
        _next.clear();
        for (uint32_t idx : _frontier) {
            forEachNeighborIndex(idx, n, [&](size_t m) {
                if (_state[m] == kUnknown) {
                    _state[m] = kQueued;
                    _next.push_back(static_cast<uint32_t>(m));
                }
            });
        }
        _frontier.swap(_next);
    }
}

}  // namespace jet
