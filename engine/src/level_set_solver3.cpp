#include "jet/level_set_solver3.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "jet/parallel.h"

namespace jet {

namespace {

constexpr size_t kChunk = 64;

// Third-order ENO one-sided first derivatives along one axis for `len` points. f[m][t] is
// the value at offset m - 3 from point t along the axis (m = 0..6). Newton divided
// differences; the smoother stencil is chosen at the second and third level.
void enoLine(const double* const f[7], size_t len, double h, double* __restrict dMinus, double* __restrict dPlus) {
    const double invH = 1.0 / h;
    const double inv2H = 0.5 * invH;
    const double inv3H = invH / 3.0;
    for (size_t t = 0; t < len; ++t) {
        const double v0 = f[0][t], v1 = f[1][t], v2 = f[2][t], v3 = f[3][t], v4 = f[4][t], v5 = f[5][t],
                     v6 = f[6][t];
        const double d1_0 = (v1 - v0) * invH, d1_1 = (v2 - v1) * invH, d1_2 = (v3 - v2) * invH;
        const double d1_3 = (v4 - v3) * invH, d1_4 = (v5 - v4) * invH, d1_5 = (v6 - v5) * invH;
        const double d2_1 = (d1_1 - d1_0) * inv2H, d2_2 = (d1_2 - d1_1) * inv2H, d2_3 = (d1_3 - d1_2) * inv2H;
        const double d2_4 = (d1_4 - d1_3) * inv2H, d2_5 = (d1_5 - d1_4) * inv2H;
        const double d3_1 = (d2_2 - d2_1) * inv3H, d3_2 = (d2_3 - d2_2) * inv3H;
        const double d3_3 = (d2_4 - d2_3) * inv3H, d3_4 = (d2_5 - d2_4) * inv3H;

        // Backward: base stencil (v2, v3).
        {
            const bool left = std::fabs(d2_2) <= std::fabs(d2_3);
            const double c = left ? d2_2 : d2_3;
            // k* = 1 (left) uses d3_1 / d3_2 with factor 2; k* = 2 uses d3_2 / d3_3 with factor -1.
            const double a = left ? d3_1 : d3_2;
            const double b = left ? d3_2 : d3_3;
            const double cs = std::fabs(a) <= std::fabs(b) ? a : b;
            const double factor = left ? 2.0 : -1.0;
            dMinus[t] = d1_2 + c * h + cs * factor * h * h;
        }
        // Forward: base stencil (v3, v4).
        {
            const bool left = std::fabs(d2_3) <= std::fabs(d2_4);
            const double c = left ? d2_3 : d2_4;
            // k* = 2 (left) uses d3_2 / d3_3 with factor -1; k* = 3 uses d3_3 / d3_4 with factor 2.
            const double a = left ? d3_2 : d3_3;
            const double b = left ? d3_3 : d3_4;
            const double cs = std::fabs(a) <= std::fabs(b) ? a : b;
            const double factor = left ? -1.0 : 2.0;
            dPlus[t] = d1_3 - c * h + cs * factor * h * h;
        }
    }
}

inline double sq(double x) { return x * x; }

// One forward-Euler pseudo step from `in` to `out` over all lines.
void reinitStep(const Array3<double>& in, Array3<double>& out, const Vector3D& h, double dtau) {
    const Size3 n = in.size();
    const double hMin = std::min({h.x, h.y, h.z});
    const double hMin2 = hMin * hMin;
    const size_t lines = n.y * n.z;
    parallelRangeFor(size_t(0), lines, [&](size_t lb, size_t le) {
        double pad[kChunk + 6];
        double dm[3][kChunk], dp[3][kChunk];
        const double* f[7];
        for (size_t line = lb; line < le; ++line) {
            const size_t j = line % n.y, k = line / n.y;
            const double* row = in.data() + in.index(0, j, k);
            double* dst = out.data() + out.index(0, j, k);
            for (size_t i0 = 0; i0 < n.x; i0 += kChunk) {
                const size_t len = std::min(kChunk, n.x - i0);
                // x: a padded copy with clamped ends.
                for (size_t m = 0; m < len + 6; ++m) {
                    const long long src = static_cast<long long>(i0 + m) - 3;
                    const size_t s = static_cast<size_t>(std::clamp<long long>(src, 0, static_cast<long long>(n.x) - 1));
                    pad[m] = row[s];
                }
                for (int m = 0; m < 7; ++m) f[m] = pad + m;
                enoLine(f, len, h.x, dm[0], dp[0]);
                for (int m = 0; m < 7; ++m) {
                    const long long jj = std::clamp<long long>(static_cast<long long>(j) + m - 3, 0,
                                                               static_cast<long long>(n.y) - 1);
                    f[m] = in.data() + in.index(i0, static_cast<size_t>(jj), k);
                }
                enoLine(f, len, h.y, dm[1], dp[1]);
                for (int m = 0; m < 7; ++m) {
                    const long long kk = std::clamp<long long>(static_cast<long long>(k) + m - 3, 0,
                                                               static_cast<long long>(n.z) - 1);
                    f[m] = in.data() + in.index(i0, j, static_cast<size_t>(kk));
                }
                enoLine(f, len, h.z, dm[2], dp[2]);

                const double* c = row + i0;
                double* o = dst + i0;
                for (size_t t = 0; t < len; ++t) {
                    const double phi = c[t];
                    const double s = phi / std::sqrt(phi * phi + hMin2);
                    if (s == 0.0 || !std::isfinite(s)) {
                        o[t] = phi;
                        continue;
                    }
                    double g = 0.0;
                    for (int a = 0; a < 3; ++a) {
                        const double am = dm[a][t], bp = dp[a][t];
                        if (s > 0.0) {
                            g += std::max(sq(std::max(am, 0.0)), sq(std::min(bp, 0.0)));
                        } else {
                            g += std::max(sq(std::min(am, 0.0)), sq(std::max(bp, 0.0)));
                        }
                    }
                    o[t] = phi - dtau * s * (std::sqrt(g) - 1.0);
                }
            }
        }
    });
}

}  // namespace

double EnoLevelSetSolver3::pseudoTimeStep(const ConstArrayAccessor3<double>& input, const Vector3D& gridSpacing) {
    const double hMax = std::max({gridSpacing.x, gridSpacing.y, gridSpacing.z});
    const double hMin = std::min({gridSpacing.x, gridSpacing.y, gridSpacing.z});
    const size_t count = input.width() * input.height() * input.depth();
    const double maxS = parallelReduce(
        size_t(0), count, 0.0,
        [&](size_t b, size_t e) {
            double m = 0.0;
            for (size_t i = b; i < e; ++i) {
                const double phi = input[i];
                const double s = phi / std::sqrt(phi * phi + hMin * hMin);
                if (std::isfinite(s)) m = std::max(m, std::fabs(s));
            }
            return m;
        },
        [](double a, double b) { return std::max(a, b); });
    double dtau = 0.25 * hMax;
    while (dtau * maxS / hMax > 0.25) dtau *= 0.5;
    return dtau;
}

unsigned int EnoLevelSetSolver3::numberOfIterations(double maxDistance, double pseudoTimeStep) {
    if (!(maxDistance > 0.0) || !(pseudoTimeStep > 0.0)) return 0;
    return static_cast<unsigned int>(std::ceil(maxDistance / pseudoTimeStep));
}

void EnoLevelSetSolver3::reinitialize(const ConstArrayAccessor3<double>& input, const Vector3D& gridSpacing,
                                      double maxDistance, ArrayAccessor3<double> output) {
    const Size3 n = input.size();
    const size_t count = n.x * n.y * n.z;
    if (count == 0) return;
    const double dtau = pseudoTimeStep(input, gridSpacing);
    const unsigned int iterations = numberOfIterations(maxDistance, dtau);
    if (_front.size() != n) {
        _front.resize(n);
        _back.resize(n);
    }
    std::memcpy(_front.data(), input.data(), count * sizeof(double));
    for (unsigned int it = 0; it < iterations; ++it) {
        reinitStep(_front, _back, gridSpacing, dtau);
        _front.swap(_back);
    }
    std::memcpy(output.data(), _front.data(), count * sizeof(double));
}

void EnoLevelSetSolver3::reinitialize(const ScalarGrid3& inputSdf, double maxDistance, ScalarGrid3* outputSdf) {
    reinitialize(inputSdf.constDataAccessor(), inputSdf.gridSpacing(), maxDistance, outputSdf->dataAccessor());
}

}  // namespace jet
