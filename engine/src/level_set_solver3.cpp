#include "jet/level_set_solver3.h"


#include <algorithm>
#include <cmath>
#include <cstring>

#include "jet/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace jet {

namespace {

constexpr size_t kChunk = 64;

// Lanes of the ENO kernel: plain doubles for the tail of a line, pairs of doubles (GCC/Clang
// vector extension) for the rest. Both run the same operations, so every point gets the
// same bits whichever path computes it.
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));

inline double loadLane(const double* p, double) { return *p; }
inline Pair loadLane(const double* p, Pair) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void storeLane(double* p, double v) { *p = v; }
inline void storeLane(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
inline double splat(double x, double) { return x; }
inline Pair splat(double x, Pair) { return Pair{x, x}; }
// a if |x| < |y| else b: a tie takes the right-hand stencil.
inline double pickSmoother(double x, double y, double a, double b) { return std::fabs(x) < std::fabs(y) ? a : b; }
inline Pair pickSmoother(Pair x, Pair y, Pair a, Pair b) {
    const PairMask noSign = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    const PairMask lt = (Pair)((PairMask)x & noSign) < (Pair)((PairMask)y & noSign);
    return (Pair)((lt & (PairMask)a) | (~lt & (PairMask)b));
}

// Third-order ENO one-sided first derivatives along one axis at one lane of points. f[m] is
// the value at offset m - 3 from the point along the axis (m = 0..6). Newton divided
// differences; the smoother stencil is chosen at the second and third level (strictly
// smoother on the left to go left).
template <typename V>
inline void enoLane(const double* const f[7], size_t t, double h, double* dMinus, double* dPlus) {
    const V zero{};
    const V invH = splat(1.0 / h, zero), inv2H = splat(0.5 / h, zero), inv3H = splat(1.0 / (3.0 * h), zero);
    const V hv = splat(h, zero), h2 = splat(h * h, zero), twoH2 = splat(2.0 * h * h, zero);
    const V v0 = loadLane(f[0] + t, zero), v1 = loadLane(f[1] + t, zero), v2 = loadLane(f[2] + t, zero);
    const V v3 = loadLane(f[3] + t, zero), v4 = loadLane(f[4] + t, zero), v5 = loadLane(f[5] + t, zero);
    const V v6 = loadLane(f[6] + t, zero);
    const V d1_0 = (v1 - v0) * invH, d1_1 = (v2 - v1) * invH, d1_2 = (v3 - v2) * invH;
    const V d1_3 = (v4 - v3) * invH, d1_4 = (v5 - v4) * invH, d1_5 = (v6 - v5) * invH;
    const V d2_1 = (d1_1 - d1_0) * inv2H, d2_2 = (d1_2 - d1_1) * inv2H, d2_3 = (d1_3 - d1_2) * inv2H;
    const V d2_4 = (d1_4 - d1_3) * inv2H, d2_5 = (d1_5 - d1_4) * inv2H;
    const V d3_1 = (d2_2 - d2_1) * inv3H, d3_2 = (d2_3 - d2_2) * inv3H;
    const V d3_3 = (d2_4 - d2_3) * inv3H, d3_4 = (d2_5 - d2_4) * inv3H;
    // Third-level choices for the stencils starting at i-2, i-1 and i.
    const V c3a = pickSmoother(d3_1, d3_2, d3_1, d3_2);
    const V c3b = pickSmoother(d3_2, d3_3, d3_2, d3_3);
    const V c3c = pickSmoother(d3_3, d3_4, d3_3, d3_4);
    const V minusLeft = d1_2 + d2_2 * hv + c3a * twoH2;
    const V minusRight = d1_2 + d2_3 * hv - c3b * h2;
    const V plusLeft = d1_3 - d2_3 * hv - c3b * h2;
    const V plusRight = d1_3 - d2_4 * hv + c3c * twoH2;
    storeLane(dMinus + t, pickSmoother(d2_2, d2_3, minusLeft, minusRight));
    storeLane(dPlus + t, pickSmoother(d2_3, d2_4, plusLeft, plusRight));
}

void enoLine(const double* const f[7], size_t len, double h, double* dMinus, double* dPlus) {
    size_t t = 0;
    for (; t + 2 <= len; t += 2) enoLane<Pair>(f, t, h, dMinus, dPlus);
    for (; t < len; ++t) enoLane<double>(f, t, h, dMinus, dPlus);
}

inline double sqrtLane(double x) { return std::sqrt(x); }
inline Pair sqrtLane(Pair x) {
#if defined(__SSE2__)
    return (Pair)_mm_sqrt_pd((__m128d)x);
#else
    return Pair{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}
inline double selectLane(bool m, double a, double b) { return m ? a : b; }
inline Pair selectLane(PairMask m, Pair a, Pair b) { return (Pair)((m & (PairMask)a) | (~m & (PairMask)b)); }
// std::max(a, b) and std::min(a, b), lane by lane.
template <typename V>
inline V maxLane(V a, V b) { return selectLane(a < b, b, a); }
template <typename V>
inline V minLane(V a, V b) { return selectLane(b < a, b, a); }

// New value of one lane of points: phi - dtau S(phi) (|grad phi| - 1), where S is
// phi / sqrt(phi^2 + h_min^2); points with S = 0 (or not finite) keep their value. The norm
// adds both upwind one-sided squares on each axis rather than taking the larger (Godunov):
// outside (S > 0) max(D-, 0)^2 + min(D+, 0)^2, inside min(D-, 0)^2 + max(D+, 0)^2. On a ridge
// or a valley of the field both count, which pulls kinks between fronts in.
template <typename V>
inline void upwindLane(const double* c, const double* const dm[3], const double* const dp[3], size_t t,
                        double hMin2, double dtau, double* o) {
    const V zero{};
    const V phi = loadLane(c + t, zero);
    const V s = phi / sqrtLane(phi * phi + splat(hMin2, zero));
    V gOut = zero, gIn = zero;
    for (int a = 0; a < 3; ++a) {
        const V am = loadLane(dm[a] + t, zero), bp = loadLane(dp[a] + t, zero);
        const V amPos = maxLane(am, zero), amNeg = minLane(am, zero);
        const V bpPos = maxLane(bp, zero), bpNeg = minLane(bp, zero);
        gOut += amPos * amPos + bpNeg * bpNeg;
        gIn += amNeg * amNeg + bpPos * bpPos;
    }
    const V g = selectLane(s > zero, gOut, gIn);
    const V next = phi - splat(dtau, zero) * s * (sqrtLane(g) - splat(1.0, zero));
    storeLane(o + t, selectLane((s != zero) & (s == s), next, phi));
}

// One forward-Euler pseudo step from `in` to `out` over all lines.
void reinitStep(const Array3<double>& in, Array3<double>& out, const Vector3D& h, double dtau) {
    const Size3 n = in.size();
    const double hMin = std::min({h.x, h.y, h.z});
    const double hMin2 = hMin * hMin;
    const size_t lines = n.y * n.z;
    parallelRangeFor(size_t(0), lines, [&](size_t lb, size_t le) {
        double pad[kChunk + 6];
        double dmBuf[3][kChunk], dpBuf[3][kChunk];
        const double* const dm[3] = {dmBuf[0], dmBuf[1], dmBuf[2]};
        const double* const dp[3] = {dpBuf[0], dpBuf[1], dpBuf[2]};
        const double* f[7];
        for (size_t line = lb; line < le; ++line) {
            const size_t j = line % n.y, k = line / n.y;
            const double* row = in.data() + in.index(0, j, k);
            double* dst = out.data() + out.index(0, j, k);
            for (size_t i0 = 0; i0 < n.x; i0 += kChunk) {
                const size_t len = std::min(kChunk, n.x - i0);
                // x: a padded copy with clamped ends.
                for (size_t m = 0; m < len + 6; ++m) {
                    const size_t src = i0 + m < 3 ? 0 : std::min(i0 + m - 3, n.x - 1);
                    pad[m] = row[src];
                }
                for (int m = 0; m < 7; ++m) f[m] = pad + m;
                enoLine(f, len, h.x, dmBuf[0], dpBuf[0]);
                for (int m = 0; m < 7; ++m) {
                    const size_t jj = j + m < 3 ? 0 : std::min(j + m - 3, n.y - 1);
                    f[m] = in.data() + in.index(i0, jj, k);
                }
                enoLine(f, len, h.y, dmBuf[1], dpBuf[1]);
                for (int m = 0; m < 7; ++m) {
                    const size_t kk = k + m < 3 ? 0 : std::min(k + m - 3, n.z - 1);
                    f[m] = in.data() + in.index(i0, j, kk);
                }
                enoLine(f, len, h.z, dmBuf[2], dpBuf[2]);

                const double* c = row + i0;
                double* o = dst + i0;
                size_t t = 0;
                for (; t + 2 <= len; t += 2) upwindLane<Pair>(c, dm, dp, t, hMin2, dtau, o);
                for (; t < len; ++t) upwindLane<double>(c, dm, dp, t, hMin2, dtau, o);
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
