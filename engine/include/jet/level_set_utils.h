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

// Fraction of the segment between two samples where the linear interpolant is negative.
inline double fractionInsideSdf(double phi0, double phi1) {
    if (phi0 < 0.0 && phi1 < 0.0) return 1.0;
    if (phi0 < 0.0) return phi0 / (phi0 - phi1);
    if (phi1 < 0.0) return phi1 / (phi1 - phi0);
    return 0.0;
}

// Fraction of a square's area where phi < 0, from its four corner values (marching squares
// with edges cut at the linear zero crossings; a saddle is split by the mean of the corners).
double fractionInside(double phiBottomLeft, double phiBottomRight, double phiTopLeft, double phiTopRight);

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
    std::vector<uint32_t> _invalid;
    std::vector<uint32_t> _pending;
    std::vector<uint8_t> _layer;  // 0 for every point between calls
    std::vector<double> _newValue;
    std::vector<char> _reached;
};

}  // namespace jet
