#pragma once
// Finite differences at the data points of a 3-D array with spacing h.
//
// A neighbour missing at the boundary is replaced by the point itself: the gradient then
// becomes a one-sided difference that is still divided by 2h, and the Laplacian drops that
// side's term.

#include <array>

#include "jet/array3.h"
#include "jet/vector.h"

namespace jet {

// ((f[i+1] - f[i-1]) / 2h, ...) with the boundary rule above.
inline Vector3D gradient3(const ConstArrayAccessor3<double>& data, const Vector3D& gridSpacing, size_t i,
                          size_t j, size_t k) {
    const Size3& n = data.size();
    const double c = data(i, j, k);
    const double left = i > 0 ? data(i - 1, j, k) : c;
    const double right = i + 1 < n.x ? data(i + 1, j, k) : c;
    const double down = j > 0 ? data(i, j - 1, k) : c;
    const double up = j + 1 < n.y ? data(i, j + 1, k) : c;
    const double back = k > 0 ? data(i, j, k - 1) : c;
    const double front = k + 1 < n.z ? data(i, j, k + 1) : c;
    return {0.5 * (right - left) / gridSpacing.x, 0.5 * (up - down) / gridSpacing.y,
            0.5 * (front - back) / gridSpacing.z};
}

// Gradient of each component of a vector field: {grad x, grad y, grad z}.
inline std::array<Vector3D, 3> gradient3(const ConstArrayAccessor3<Vector3D>& data, const Vector3D& gridSpacing,
                                         size_t i, size_t j, size_t k) {
    const Size3& n = data.size();
    const Vector3D& c = data(i, j, k);
    const Vector3D left = i > 0 ? data(i - 1, j, k) : c;
    const Vector3D right = i + 1 < n.x ? data(i + 1, j, k) : c;
    const Vector3D down = j > 0 ? data(i, j - 1, k) : c;
    const Vector3D up = j + 1 < n.y ? data(i, j + 1, k) : c;
    const Vector3D back = k > 0 ? data(i, j, k - 1) : c;
    const Vector3D front = k + 1 < n.z ? data(i, j, k + 1) : c;
    std::array<Vector3D, 3> result;
    for (size_t a = 0; a < 3; ++a) {
        result[a] = {0.5 * (right[a] - left[a]) / gridSpacing.x, 0.5 * (up[a] - down[a]) / gridSpacing.y,
                     0.5 * (front[a] - back[a]) / gridSpacing.z};
    }
    return result;
}

// Sum over axes of (f[i+1] - 2 f[i] + f[i-1]) / h^2 with the boundary rule above.
inline double laplacian3(const ConstArrayAccessor3<double>& data, const Vector3D& gridSpacing, size_t i,
                         size_t j, size_t k) {
    const Size3& n = data.size();
    const double c = data(i, j, k);
    const double dLeft = i > 0 ? c - data(i - 1, j, k) : 0.0;
    const double dRight = i + 1 < n.x ? data(i + 1, j, k) - c : 0.0;
    const double dDown = j > 0 ? c - data(i, j - 1, k) : 0.0;
    const double dUp = j + 1 < n.y ? data(i, j + 1, k) - c : 0.0;
    const double dBack = k > 0 ? c - data(i, j, k - 1) : 0.0;
    const double dFront = k + 1 < n.z ? data(i, j, k + 1) - c : 0.0;
    return (dRight - dLeft) / (gridSpacing.x * gridSpacing.x) + (dUp - dDown) / (gridSpacing.y * gridSpacing.y) +
           (dFront - dBack) / (gridSpacing.z * gridSpacing.z);
}

inline Vector3D laplacian3(const ConstArrayAccessor3<Vector3D>& data, const Vector3D& gridSpacing, size_t i,
                           size_t j, size_t k) {
    const Size3& n = data.size();
    const Vector3D& c = data(i, j, k);
    const Vector3D dLeft = i > 0 ? c - data(i - 1, j, k) : Vector3D();
    const Vector3D dRight = i + 1 < n.x ? data(i + 1, j, k) - c : Vector3D();
    const Vector3D dDown = j > 0 ? c - data(i, j - 1, k) : Vector3D();
    const Vector3D dUp = j + 1 < n.y ? data(i, j + 1, k) - c : Vector3D();
    const Vector3D dBack = k > 0 ? c - data(i, j, k - 1) : Vector3D();
    const Vector3D dFront = k + 1 < n.z ? data(i, j, k + 1) - c : Vector3D();
    return (dRight - dLeft) / (gridSpacing.x * gridSpacing.x) + (dUp - dDown) / (gridSpacing.y * gridSpacing.y) +
           (dFront - dBack) / (gridSpacing.z * gridSpacing.z);
}

}  // namespace jet
