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

void RegionExtrapolator::extrapolate(const ConstArrayAccessor3<double>& input, const ConstArrayAccessor3<char>& valid,
                                     unsigned int numberOfIterations, ArrayAccessor3<double> output) {
    const Size3 n = input.size();
    const size_t count = n.x * n.y * n.z;
    if (output.data() != input.data()) {
        std::memcpy(output.data(), input.data(), count * sizeof(double));
    }
    _invalid.clear();
    for (size_t idx = 0; idx < count; ++idx) {
        if (!valid[idx]) _invalid.push_back(static_cast<uint32_t>(idx));
    }
    if (_invalid.size() < count) extrapolateInPlace(output, _invalid, numberOfIterations);
}

void RegionExtrapolator::extrapolateInPlace(ArrayAccessor3<double> data, const std::vector<uint32_t>& invalid,
                                            unsigned int numberOfIterations) {
    const Size3 n = data.size();
    const size_t count = n.x * n.y * n.z;
    if (invalid.empty() || numberOfIterations == 0) return;
    if (_layer.size() != count) _layer.assign(count, 0);

    // Layer at which each point became valid: 0 from the start, kNever until reached.
    constexpr uint8_t kNever = 255;
    std::vector<uint32_t>& pending = _pending;
    pending.assign(invalid.begin(), invalid.end());
    for (uint32_t idx : pending) _layer[idx] = kNever;
    _newValue.resize(pending.size());
    _reached.resize(pending.size());

    const size_t sy = n.x, sz = n.x * n.y;
    for (unsigned int it = 1; it <= numberOfIterations && !pending.empty(); ++it) {
        const uint8_t current = static_cast<uint8_t>(std::min<unsigned int>(it, kNever - 1));
        // Read phase: only points valid before this layer are used.
        parallelRangeFor(size_t(0), pending.size(), [&](size_t b, size_t e) {
            for (size_t p = b; p < e; ++p) {
                const size_t idx = pending[p];
                const size_t i = idx % n.x, j = (idx / n.x) % n.y, k = idx / sz;
                double sum = 0.0;
                int cnt = 0;
                auto take = [&](size_t m) {
                    if (_layer[m] < current) {
                        sum += data[m];
                        ++cnt;
                    }
                };
                if (i > 0) take(idx - 1);
                if (i + 1 < n.x) take(idx + 1);
                if (j > 0) take(idx - sy);
                if (j + 1 < n.y) take(idx + sy);
                if (k > 0) take(idx - sz);
                if (k + 1 < n.z) take(idx + sz);
                _reached[p] = cnt > 0;
                if (cnt > 0) _newValue[p] = sum / cnt;
            }
        });
        // Write phase, then keep the points still unreached.
        size_t kept = 0;
        for (size_t p = 0; p < pending.size(); ++p) {
            const uint32_t idx = pending[p];
            if (_reached[p]) {
                data[idx] = _newValue[p];
                _layer[idx] = current;
            } else {
                pending[kept++] = idx;
            }
        }
        pending.resize(kept);
    }
    for (uint32_t idx : invalid) _layer[idx] = 0;
}

}  // namespace jet
