#pragma once
// Quaternion (w, x, y, z). Never normalised implicitly: a non-unit quaternion gives a
// rotation matrix that is not orthonormal, and callers rely on that being visible.

#include "jet/matrix3x3.h"

namespace jet {

template <typename T>
struct Quaternion {
    T w{1}, x{0}, y{0}, z{0};

    constexpr Quaternion() = default;
    constexpr Quaternion(T w_, T x_, T y_, T z_) : w(w_), x(x_), y(y_), z(z_) {}

    // Rotation by angle (radians) about an axis; a zero axis gives the identity.
    static Quaternion fromAxisAngle(const Vector3<T>& axis, T angle) {
        const T len = axis.length();
        if (len <= 0) return Quaternion();
        const Vector3<T> a = axis / len;
        const T s = std::sin(angle / 2);
        return {std::cos(angle / 2), a.x * s, a.y * s, a.z * s};
    }

    constexpr T l2Norm2() const { return w * w + x * x + y * y + z * z; }
    constexpr Quaternion conjugate() const { return {w, -x, -y, -z}; }
    // conjugate / |q|^2
    constexpr Quaternion inverse() const {
        const T n = l2Norm2();
        return {w / n, -x / n, -y / n, -z / n};
    }
    Quaternion normalized() const {
        const T n = std::sqrt(l2Norm2());
        return n > 0 ? Quaternion{w / n, x / n, y / n, z / n} : Quaternion();
    }
    constexpr Quaternion operator*(const Quaternion& q) const {
        return {w * q.w - x * q.x - y * q.y - z * q.z, w * q.x + x * q.w + y * q.z - z * q.y,
                w * q.y - x * q.z + y * q.w + z * q.x, w * q.z + x * q.y - y * q.x + z * q.w};
    }
    constexpr bool operator==(const Quaternion&) const = default;

    // The standard rotation matrix of a unit quaternion, applied as is to any quaternion.
    constexpr Matrix3x3<T> matrix3() const {
        const T xx = x * x, yy = y * y, zz = z * z;
        const T xy = x * y, xz = x * z, yz = y * z;
        const T wx = w * x, wy = w * y, wz = w * z;
        return Matrix3x3<T>(1 - 2 * (yy + zz), 2 * (xy - wz), 2 * (xz + wy),
                            2 * (xy + wz), 1 - 2 * (xx + zz), 2 * (yz - wx),
                            2 * (xz - wy), 2 * (yz + wx), 1 - 2 * (xx + yy));
    }
    constexpr Vector3<T> operator*(const Vector3<T>& v) const { return matrix3() * v; }
};

using QuaternionD = Quaternion<double>;
using QuaternionF = Quaternion<float>;

}  // namespace jet
