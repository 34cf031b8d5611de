#pragma once
// Samplers of 3-D arrays laid on a regular lattice (data point (0,0,0) at `origin`).
//
// Positions are clamped to the data range, so outside the data the value is that of the
// nearest boundary sample. Linear: trilinear. Cubic: 4x4x4 stencil (indices clamped) with a
// monotone Catmull-Rom spline per axis.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "jet/array3.h"
#include "jet/constants.h"
#include "jet/vector.h"

namespace jet {

// Continuous index of a coordinate on one axis of a lattice: the offset from the lattice
// origin times the inverse spacing (1 / spacing). Dividing the offset by the spacing instead
// can land one ulp on the other side of a lattice plane, and a point exactly on a plane then
// goes to the other cell, with a weight of about 1e-15 on a point its stencil would leave
// at 0. The particle transfers (their cell sorts and fractions) and the samplers all locate
// through here, so they agree on the side; only the gradient weights of
// LinearArraySampler3 divide.
inline double latticeCoordinate(double value, double origin, double inverseSpacing) {
    return (value - origin) * inverseSpacing;
}

namespace internal {

// Splits a continuous index x of an axis with n samples into a cell i in [0, n-2] and a
// fraction f in [0, 1], clamping x to [0, n-1]. With one sample: i = 0, f = 0.
inline void clampedBarycentric(double x, size_t n, size_t& i, double& f) {
    if (n < 2) {
        i = 0;
        f = 0.0;
        return;
    }
    const double last = static_cast<double>(n - 1);
    if (!(x > 0.0)) {  // also catches NaN
        i = 0;
        f = 0.0;
        return;
    }
    if (!(x < last)) {
        i = n - 2;
        f = 1.0;
        return;
    }
    const double fl = std::floor(x);
    i = static_cast<size_t>(fl);
    if (i > n - 2) {
        i = n - 2;
    }
    f = x - static_cast<double>(i);
}

// clampedBarycentric with a plain truncation in place of floor: the same for the positive
// values that reach it, and much cheaper where floor is a library call (no SSE4.1).
inline void truncatedBarycentric(double x, size_t n, size_t& i, double& f) {
    if (n < 2 || !(x > 0.0)) {
        i = 0;
        f = 0.0;
        return;
    }
    if (!(x < static_cast<double>(n - 1))) {
        i = n - 2;
        f = 1.0;
        return;
    }
    i = std::min(static_cast<size_t>(static_cast<long long>(x)), n - 2);
    f = x - static_cast<double>(i);
}

inline double lerp(double a, double b, double t) { return a + (b - a) * t; }

template <typename T>
T lerpValue(const T& a, const T& b, double t) {
    return a * (1.0 - t) + b * t;
}

}  // namespace internal

// Monotone Catmull-Rom between f1 and f2 at t in [0, 1]. The end slopes are halved central
// differences; each is zeroed when its sign disagrees with f2 - f1, and both are zeroed when
// |f2 - f1| is below machine epsilon.
inline double monotonicCatmullRom(double f0, double f1, double f2, double f3, double t) {
    double d1 = (f2 - f0) * 0.5;
    double d2 = (f3 - f1) * 0.5;
    const double delta = f2 - f1;
    if (std::abs(delta) < kEpsilonD) {
        d1 = 0.0;
        d2 = 0.0;
    }
    const bool up = delta >= 0.0;
    if ((d1 >= 0.0) != up) d1 = 0.0;
    if ((d2 >= 0.0) != up) d2 = 0.0;
    const double t2 = t * t;
    const double a3 = d1 + d2 - 2.0 * delta;
    const double a2 = 3.0 * delta - 2.0 * d1 - d2;
    return a3 * t2 * t + a2 * t2 + d1 * t + f1;
}

template <typename T>
Vector3<T> monotonicCatmullRom(const Vector3<T>& f0, const Vector3<T>& f1, const Vector3<T>& f2,
                               const Vector3<T>& f3, double t) {
    return {static_cast<T>(monotonicCatmullRom(f0.x, f1.x, f2.x, f3.x, t)),
            static_cast<T>(monotonicCatmullRom(f0.y, f1.y, f2.y, f3.y, t)),
            static_cast<T>(monotonicCatmullRom(f0.z, f1.z, f2.z, f3.z, t))};
}

inline float monotonicCatmullRom(float f0, float f1, float f2, float f3, double t) {
    return static_cast<float>(monotonicCatmullRom(static_cast<double>(f0), static_cast<double>(f1),
                                                  static_cast<double>(f2), static_cast<double>(f3), t));
}

namespace internal {

// What both samplers hold: the data and where it lies. Not polymorphic, so calls inline.
template <typename T>
class LatticeSampler3 {
public:
    LatticeSampler3() = default;
    LatticeSampler3(const ConstArrayAccessor3<T>& accessor, const Vector3D& gridSpacing, const Vector3D& dataOrigin)
        : _accessor(accessor),
          _origin(dataOrigin),
          _spacing(gridSpacing),
          _invSpacing(1.0 / gridSpacing.x, 1.0 / gridSpacing.y, 1.0 / gridSpacing.z) {}

    const ConstArrayAccessor3<T>& accessor() const { return _accessor; }

protected:
    // False for empty data; else the cell (i, j, k) holding x and the fractions within it,
    // clamped as clampedBarycentric does.
    bool locate(const Vector3D& x, size_t& i, size_t& j, size_t& k, double& fx, double& fy, double& fz) const {
        const Size3& n = _accessor.size();
        if (n.x == 0 || n.y == 0 || n.z == 0) {
            return false;
        }
        clampedBarycentric(latticeCoordinate(x.x, _origin.x, _invSpacing.x), n.x, i, fx);
        clampedBarycentric(latticeCoordinate(x.y, _origin.y, _invSpacing.y), n.y, j, fy);
        clampedBarycentric(latticeCoordinate(x.z, _origin.z, _invSpacing.z), n.z, k, fz);
        return true;
    }

    // locate with the offset divided by the spacing: the gradient weights are found this way,
    // so for a point on a lattice plane they may belong to the cell on the other side.
    bool locateDividing(const Vector3D& x, size_t& i, size_t& j, size_t& k, double& fx, double& fy,
                        double& fz) const {
        const Size3& n = _accessor.size();
        if (n.x == 0 || n.y == 0 || n.z == 0) {
            return false;
        }
        clampedBarycentric((x.x - _origin.x) / _spacing.x, n.x, i, fx);
        clampedBarycentric((x.y - _origin.y) / _spacing.y, n.y, j, fy);
        clampedBarycentric((x.z - _origin.z) / _spacing.z, n.z, k, fz);
        return true;
    }

    // The 8 corners of cell (i, j, k), clamped to the data.
    void corners(size_t i, size_t j, size_t k, std::array<Point3UI, 8>& indices) const {
        const Size3& n = _accessor.size();
        const size_t ip = i + 1 < n.x ? i + 1 : i;
        const size_t jp = j + 1 < n.y ? j + 1 : j;
        const size_t kp = k + 1 < n.z ? k + 1 : k;
        indices = {Point3UI(i, j, k),   Point3UI(ip, j, k),   Point3UI(i, jp, k),   Point3UI(ip, jp, k),
                   Point3UI(i, j, kp),  Point3UI(ip, j, kp),  Point3UI(i, jp, kp),  Point3UI(ip, jp, kp)};
    }

    ConstArrayAccessor3<T> _accessor;
    Vector3D _origin;
    Vector3D _spacing{1.0, 1.0, 1.0};
    Vector3D _invSpacing{1.0, 1.0, 1.0};
};

}  // namespace internal

template <typename T>
class LinearArraySampler3 : public internal::LatticeSampler3<T> {
public:
    using internal::LatticeSampler3<T>::LatticeSampler3;

    // Trilinear value at x; T() for empty data.
    T operator()(const Vector3D& x) const {
        size_t i, j, k;
        double fx, fy, fz;
        if (!this->locate(x, i, j, k, fx, fy, fz)) {
            return T();
        }
        const Size3& n = this->_accessor.size();
        const size_t ip = i + 1 < n.x ? i + 1 : i;
        const size_t jp = j + 1 < n.y ? j + 1 : j;
        const size_t kp = k + 1 < n.z ? k + 1 : k;
        const auto& a = this->_accessor;
        using internal::lerpValue;
        const T c00 = lerpValue(a(i, j, k), a(ip, j, k), fx);
        const T c10 = lerpValue(a(i, jp, k), a(ip, jp, k), fx);
        const T c01 = lerpValue(a(i, j, kp), a(ip, j, kp), fx);
        const T c11 = lerpValue(a(i, jp, kp), a(ip, jp, kp), fx);
        return lerpValue(lerpValue(c00, c10, fy), lerpValue(c01, c11, fy), fz);
    }

    // The 8 data points around x and their trilinear weights (summing to 1). Indices are
    // clamped, so at the boundary some entries repeat a point. Empty data: all weights 0.
    void getCoordinatesAndWeights(const Vector3D& x, std::array<Point3UI, 8>& indices,
                                  std::array<double, 8>& weights) const {
        size_t i, j, k;
        double fx, fy, fz;
        if (!this->locate(x, i, j, k, fx, fy, fz)) {
            indices.fill(Point3UI());
            weights.fill(0.0);
            return;
        }
        this->corners(i, j, k, indices);
        weights = {(1 - fx) * (1 - fy) * (1 - fz), fx * (1 - fy) * (1 - fz), (1 - fx) * fy * (1 - fz),
                   fx * fy * (1 - fz),             (1 - fx) * (1 - fy) * fz, fx * (1 - fy) * fz,
                   (1 - fx) * fy * fz,             fx * fy * fz};
    }

    // The 8 data points around x and the gradients (with respect to x) of their trilinear
    // weights inside the cell holding x; outside the data, those of the nearest cell. Unlike
    // the weights above, x is located by dividing its offset by the spacing, so on a lattice
    // plane the cell (and the gradients) may be those on the other side.
    void getCoordinatesAndGradientWeights(const Vector3D& x, std::array<Point3UI, 8>& indices,
                                          std::array<Vector3D, 8>& gradients) const {
        size_t i, j, k;
        double fx, fy, fz;
        if (!this->locateDividing(x, i, j, k, fx, fy, fz)) {
            indices.fill(Point3UI());
            gradients.fill(Vector3D());
            return;
        }
        this->corners(i, j, k, indices);
        const Vector3D& s = this->_invSpacing;
        gradients = {Vector3D(-(1 - fy) * (1 - fz) * s.x, -(1 - fx) * (1 - fz) * s.y, -(1 - fx) * (1 - fy) * s.z),
                     Vector3D((1 - fy) * (1 - fz) * s.x, -fx * (1 - fz) * s.y, -fx * (1 - fy) * s.z),
                     Vector3D(-fy * (1 - fz) * s.x, (1 - fx) * (1 - fz) * s.y, -(1 - fx) * fy * s.z),
                     Vector3D(fy * (1 - fz) * s.x, fx * (1 - fz) * s.y, -fx * fy * s.z),
                     Vector3D(-(1 - fy) * fz * s.x, -(1 - fx) * fz * s.y, (1 - fx) * (1 - fy) * s.z),
                     Vector3D((1 - fy) * fz * s.x, -fx * fz * s.y, fx * (1 - fy) * s.z),
                     Vector3D(-fy * fz * s.x, (1 - fx) * fz * s.y, (1 - fx) * fy * s.z),
                     Vector3D(fy * fz * s.x, fx * fz * s.y, fx * fy * s.z)};
    }

    std::function<T(const Vector3D&)> functor() const {
        LinearArraySampler3 copy = *this;
        return [copy](const Vector3D& x) { return copy(x); };
    }
};

template <typename T>
class CubicArraySampler3 : public internal::LatticeSampler3<T> {
public:
    using internal::LatticeSampler3<T>::LatticeSampler3;

    // Monotone tricubic value at x; T() for empty data.
    T operator()(const Vector3D& x) const {
        size_t i, j, k;
        double fx, fy, fz;
        if (!this->locate(x, i, j, k, fx, fy, fz)) {
            return T();
        }
        const Size3& n = this->_accessor.size();
        size_t is[4], js[4], ks[4];
        stencil(i, n.x, is);
        stencil(j, n.y, js);
        stencil(k, n.z, ks);
        const auto& a = this->_accessor;
        T alongZ[4];
        for (int c = 0; c < 4; ++c) {
            T alongY[4];
            for (int b = 0; b < 4; ++b) {
                const size_t j0 = js[b], k0 = ks[c];
                alongY[b] = monotonicCatmullRom(a(is[0], j0, k0), a(is[1], j0, k0), a(is[2], j0, k0),
                                                a(is[3], j0, k0), fx);
            }
            alongZ[c] = monotonicCatmullRom(alongY[0], alongY[1], alongY[2], alongY[3], fy);
        }
        return monotonicCatmullRom(alongZ[0], alongZ[1], alongZ[2], alongZ[3], fz);
    }

    std::function<T(const Vector3D&)> functor() const {
        CubicArraySampler3 copy = *this;
        return [copy](const Vector3D& x) { return copy(x); };
    }

private:
    // Indices i-1 .. i+2 clamped to [0, n-1].
    static void stencil(size_t i, size_t n, size_t out[4]) {
        out[0] = i > 0 ? i - 1 : 0;
        out[1] = i;
        out[2] = i + 1 < n ? i + 1 : n - 1;
        out[3] = i + 2 < n ? i + 2 : n - 1;
    }
};

}  // namespace jet
