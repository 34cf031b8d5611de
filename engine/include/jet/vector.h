/*
 * Fixed-size 2- and 3-component value types templated on the element type. Arithmetic is
 * member-wise and returns new values, while the compound forms update in place and return *this.
 * Scalar multiplication works from either side through the free operator* templates, and the free
 * min, max and clamp act per component. The same templates serve integer indices and sizes through
 * the aliases at the end.
 */
#pragma once
// Small fixed-size vectors: Vector2<T>, Vector3<T> with the usual arithmetic.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ostream>

namespace jet {

template <typename T>
struct Vector2 {
    // Value-initialised, so a default vector is all zeros.
    T x{}, y{};

    constexpr Vector2() = default;
    constexpr Vector2(T x_, T y_) : x(x_), y(y_) {}

    // Index 0 gives x; any other index gives y.
    constexpr T& operator[](size_t i) { return i == 0 ? x : y; }
    constexpr const T& operator[](size_t i) const { return i == 0 ? x : y; }

    constexpr Vector2 operator+(const Vector2& v) const { return {x + v.x, y + v.y}; }
    constexpr Vector2 operator-(const Vector2& v) const { return {x - v.x, y - v.y}; }
    constexpr Vector2 operator-() const { return {-x, -y}; }
    constexpr Vector2 operator*(T s) const { return {x * s, y * s}; }
    constexpr Vector2 operator/(T s) const { return {x / s, y / s}; }
    constexpr Vector2& operator+=(const Vector2& v) { x += v.x; y += v.y; return *this; }
    constexpr Vector2& operator-=(const Vector2& v) { x -= v.x; y -= v.y; return *this; }
    constexpr Vector2& operator*=(T s) { x *= s; y *= s; return *this; }
    // Exact component-wise equality, with no tolerance.
    constexpr bool operator==(const Vector2&) const = default;

    constexpr T dot(const Vector2& v) const { return x * v.x + y * v.y; }
    constexpr T lengthSquared() const { return dot(*this); }
    T length() const { return std::sqrt(lengthSquared()); }
    // A zero or NaN length fails l > 0 and yields (0, 0); (3, 4) gives (0.6, 0.8).
    Vector2 normalized() const { T l = length(); return l > 0 ? *this / l : Vector2(); }
};

// Lets a scalar stand on the left, so 2.0 * v equals v * 2.0. T is deduced from both arguments, so
// the scalar's type must match the element type exactly.
template <typename T>
constexpr Vector2<T> operator*(T s, const Vector2<T>& v) { return v * s; }

template <typename T>
struct Vector3 {
    T x{}, y{}, z{};

    constexpr Vector3() = default;
    constexpr Vector3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    // Converts each component with static_cast, so Vector3<double>(1.7, 2.2, 0.9) becomes (1, 2,
    // 0) as a Vector3<size_t>.
    template <typename U>
    constexpr explicit Vector3(const Vector3<U>& v)
        : x(static_cast<T>(v.x)), y(static_cast<T>(v.y)), z(static_cast<T>(v.z)) {}

    // Index 0 gives x, 1 gives y, and any other index gives z.
    constexpr T& operator[](size_t i) { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr const T& operator[](size_t i) const { return i == 0 ? x : (i == 1 ? y : z); }

    constexpr void set(T x_, T y_, T z_) { x = x_; y = y_; z = z_; }

    constexpr Vector3 operator+(const Vector3& v) const { return {x + v.x, y + v.y, z + v.z}; }
    constexpr Vector3 operator-(const Vector3& v) const { return {x - v.x, y - v.y, z - v.z}; }
    constexpr Vector3 operator-() const { return {-x, -y, -z}; }
    constexpr Vector3 operator*(T s) const { return {x * s, y * s, z * s}; }
    constexpr Vector3 operator/(T s) const { return {x / s, y / s, z / s}; }
    // Component-wise product and quotient.
    constexpr Vector3 operator*(const Vector3& v) const { return {x * v.x, y * v.y, z * v.z}; }
    constexpr Vector3 operator/(const Vector3& v) const { return {x / v.x, y / v.y, z / v.z}; }
    constexpr Vector3& operator+=(const Vector3& v) { x += v.x; y += v.y; z += v.z; return *this; }
    constexpr Vector3& operator-=(const Vector3& v) { x -= v.x; y -= v.y; z -= v.z; return *this; }
    constexpr Vector3& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    constexpr Vector3& operator/=(T s) { x /= s; y /= s; z /= s; return *this; }
    constexpr bool operator==(const Vector3&) const = default;

    constexpr T dot(const Vector3& v) const { return x * v.x + y * v.y + z * v.z; }
    // Right-handed: (1, 0, 0) x (0, 1, 0) = (0, 0, 1).
    constexpr Vector3 cross(const Vector3& v) const {
        return {y * v.z - v.y * z, z * v.x - v.z * x, x * v.y - v.x * y};
    }
    constexpr T lengthSquared() const { return dot(*this); }
    T length() const { return std::sqrt(lengthSquared()); }
    T distanceTo(const Vector3& v) const { return (*this - v).length(); }
    // Skips the square root, which is enough for comparing distances.
    constexpr T distanceSquaredTo(const Vector3& v) const { return (*this - v).lengthSquared(); }
    // Unit vector; the zero vector stays zero.
    Vector3 normalized() const { T l = length(); return l > 0 ? *this / l : Vector3(); }
    void normalize() { *this = normalized(); }
    constexpr T min() const { return std::min({x, y, z}); }
    constexpr T max() const { return std::max({x, y, z}); }
    // Largest magnitude among the components: (-3, 2, 1) gives 3.
    constexpr T absmax() const { return std::max({x < 0 ? -x : x, y < 0 ? -y : y, z < 0 ? -z : z}); }
    constexpr T sum() const { return x + y + z; }
    // Index of the component with the largest value.
    constexpr size_t dominantAxis() const { return x >= y ? (x >= z ? 0 : 2) : (y >= z ? 1 : 2); }
    // False if any component is NaN or infinite.
    bool isFinite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }
};

template <typename T>
constexpr Vector3<T> operator*(T s, const Vector3<T>& v) { return v * s; }

// Component-wise minimum, so min((1, 5, 2), (3, 0, 2)) = (1, 0, 2).
template <typename T>
constexpr Vector3<T> min(const Vector3<T>& a, const Vector3<T>& b) {
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)};
}
template <typename T>
constexpr Vector3<T> max(const Vector3<T>& a, const Vector3<T>& b) {
    return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)};
}
// Each component goes through std::clamp, which requires lo <= hi on every axis; (5, -1, 0.5)
// clamped to [0, 1] gives (1, 0, 0.5).
template <typename T>
constexpr Vector3<T> clamp(const Vector3<T>& v, const Vector3<T>& lo, const Vector3<T>& hi) {
    return {std::clamp(v.x, lo.x, hi.x), std::clamp(v.y, lo.y, hi.y), std::clamp(v.z, lo.z, hi.z)};
}

// Prints as (x, y, z), for example (1, 2, 3).
template <typename T>
std::ostream& operator<<(std::ostream& os, const Vector3<T>& v) {
    return os << '(' << v.x << ", " << v.y << ", " << v.z << ')';
}
template <typename T>
std::ostream& operator<<(std::ostream& os, const Vector2<T>& v) {
    return os << '(' << v.x << ", " << v.y << ')';
}

using Vector2D = Vector2<double>;
using Vector2F = Vector2<float>;
using Vector3D = Vector3<double>;
using Vector3F = Vector3<float>;

// Integer points and sizes: x, y, z fields, indexable 0..2.
using Point3UI = Vector3<size_t>;
using Point3I = Vector3<long long>;
using Size3 = Vector3<size_t>;
using Point2UI = Vector2<size_t>;
using Size2 = Vector2<size_t>;

}  // namespace jet
