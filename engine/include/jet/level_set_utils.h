#pragma once
// Small helpers on signed-distance values (negative inside) and region extrapolation.

#include <cmath>
#include <cstdint>
#include <vector>

#include "jet/array3.h"
#include "jet/constants.h"

namespace jet {

inline bool isInsideSdf(double phi) { return phi < 0.0; }

// Smeared Heaviside over [-1.5, 1.5] (phi in units of the smearing width): 0 below, 1 above,
// 1/2 + x/3 + sin(pi x / 1.5) / (2 pi) between.
inline double smearedHeavisideSdf(double phi) {
    if (phi > 1.5) return 1.0;
    if (phi < -1.5) return 0.0;
    return 0.5 + phi / 3.0 + 0.5 / kPiD * std::sin(kPiD * phi / 1.5);
}

// Derivative of smearedHeavisideSdf.
inline double smearedDeltaSdf(double phi) {
    if (std::fabs(phi) > 1.5) return 0.0;
    return 1.0 / 3.0 + 1.0 / 3.0 * std::cos(kPiD * phi / 1.5);
}

// Fraction of the segment between two samples where the linear interpolant is negative, in the
// samples' own precision (the pressure solver's single-precision distances give a float fraction).
template <typename T>
inline T fractionInsideSdf(T phi0, T phi1) {
    if (phi0 < T(0) && phi1 < T(0)) return T(1);
    if (phi0 < T(0)) return phi0 / (phi0 - phi1);
    if (phi1 < T(0)) return phi1 / (phi1 - phi0);
    return T(0);
}

// Fraction of a square's area where phi < 0, from its four corner values (marching squares
// with edges cut at the linear zero crossings; a saddle is split by the mean of the corners).
double fractionInside(double phiBottomLeft, double phiBottomRight, double phiTopLeft, double phiTopRight);

// fn(m) for each 6-neighbour m of the point with linear index idx (i fastest) in an array of
// the given size, in the order -x, +x, -y, +y, -z, +z.
template <typename Fn>
void forEachNeighborIndex(size_t idx, const Size3& size, const Fn& fn) {
    const size_t sy = size.x, sz = size.x * size.y;
    const size_t i = idx % size.x, j = (idx / size.x) % size.y, k = idx / sz;
    if (i > 0) fn(idx - 1);
    if (i + 1 < size.x) fn(idx + 1);
    if (j > 0) fn(idx - sy);
    if (j + 1 < size.y) fn(idx + sy);
    if (k > 0) fn(idx - sz);
    if (k + 1 < size.z) fn(idx + sz);
}

// Layer-by-layer extrapolation into the points where valid == 0: in each of
// numberOfIterations layers, every invalid point with valid 6-neighbours takes their plain
// average and becomes valid for the next layer. Valid points are copied unchanged; invalid
// points never reached keep their input value. Parallel; independent of the thread cap.
void extrapolateToRegion(const ConstArrayAccessor3<double>& input, const ConstArrayAccessor3<char>& valid,
                         unsigned int numberOfIterations, ArrayAccessor3<double> output);

// The same extrapolation with buffers kept between calls, for callers that repeat it.
class RegionExtrapolator {
public:
    void extrapolate(const ConstArrayAccessor3<double>& input, const ConstArrayAccessor3<char>& valid,
                     unsigned int numberOfIterations, ArrayAccessor3<double> output);

    // In place, when the invalid points are already known: `invalid` lists their linear
    // indices (each once) and `valid` is 0 exactly there.
    void extrapolateInPlace(ArrayAccessor3<double> data, const std::vector<uint32_t>& invalid,
                            unsigned int numberOfIterations);

private:
    // Fills _frontier layer by layer from the known points; the work follows the front, so
    // a small region in a large grid costs little.
    void grow(ArrayAccessor3<double> data, unsigned int numberOfIterations);

    std::vector<uint8_t> _state;  // every point known between calls
    std::vector<uint32_t> _frontier;
    std::vector<uint32_t> _next;
    std::vector<double> _newValue;
};

}  // namespace jet
