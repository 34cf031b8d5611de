/*
 * A constexpr 3x3 matrix template whose default-constructed state is the identity. Every operator
 * except += returns a new matrix, built either through the nine-argument constructor (arguments in
 * row order) or by copying *this and editing the entries. The double and float aliases at the end
 * are the forms used elsewhere.
 */
#pragma once
// Row-major 3x3 matrix.

#include "jet/vector.h"

namespace jet {

template <typename T>
struct Matrix3x3 {
    // m[row][column]
    T m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

    // Relies on the member initializer of m, which is why makeIdentity can simply return a
    // default-constructed matrix.
    constexpr Matrix3x3() = default;
    constexpr Matrix3x3(T m00, T m01, T m02, T m10, T m11, T m12, T m20, T m21, T m22)
        : m{{m00, m01, m02}, {m10, m11, m12}, {m20, m21, m22}} {}

    static constexpr Matrix3x3 makeIdentity() { return Matrix3x3(); }
    static constexpr Matrix3x3 makeZero() { return Matrix3x3(0, 0, 0, 0, 0, 0, 0, 0, 0); }
    static constexpr Matrix3x3 makeScale(const Vector3<T>& s) {
        return Matrix3x3(s.x, 0, 0, 0, s.y, 0, 0, 0, s.z);
    }

    constexpr T& operator()(size_t i, size_t j) { return m[i][j]; }
    constexpr const T& operator()(size_t i, size_t j) const { return m[i][j]; }

    // Each result component is the dot product of one row with v.
    constexpr Vector3<T> operator*(const Vector3<T>& v) const {
        return {m[0][0] * v.x + m[0][1] * v.y + m[0][2] * v.z,
                m[1][0] * v.x + m[1][1] * v.y + m[1][2] * v.z,
                m[2][0] * v.x + m[2][1] * v.y + m[2][2] * v.z};
    }
    constexpr Matrix3x3 operator*(const Matrix3x3& b) const {
        // Starts from makeZero because the default state is the identity, which the sum would
        // otherwise include.
        Matrix3x3 r = makeZero();
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j)
                for (size_t k = 0; k < 3; ++k) r.m[i][j] += m[i][k] * b.m[k][j];
        return r;
    }
    constexpr Matrix3x3 operator*(T s) const {
        Matrix3x3 r = *this;
        for (auto& row : r.m)
            for (auto& e : row) e *= s;
        return r;
    }
    constexpr Matrix3x3 operator+(const Matrix3x3& b) const {
        Matrix3x3 r = *this;
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < 3; ++j) r.m[i][j] += b.m[i][j];
        return r;
    }
    // Scales b by -1 and adds it, reusing operator+ and operator*(T).
    constexpr Matrix3x3 operator-(const Matrix3x3& b) const { return *this + b * T(-1); }
    constexpr Matrix3x3& operator+=(const Matrix3x3& b) { return *this = *this + b; }
    // Defaulted comparison checks all nine entries exactly, with no tolerance.
    constexpr bool operator==(const Matrix3x3&) const = default;

    constexpr Matrix3x3 transposed() const {
        // Arguments are taken column by column, so row i of the result is column i of this matrix.
        return Matrix3x3(m[0][0], m[1][0], m[2][0], m[0][1], m[1][1], m[2][1], m[0][2], m[1][2], m[2][2]);
    }
    constexpr T determinant() const {
        // Cofactor expansion along the first row; for makeScale({2, 3, 4}) it gives 2 * 12 = 24.
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    }
    // Inverse by the adjugate; a singular matrix gives non-finite entries.
    constexpr Matrix3x3 inverse() const {
        const T d = determinant();
        // Entries are the cofactors already transposed; for example, a(0,1) = m02 m21 - m01 m22 is
        // the cofactor of entry (1,0).
        Matrix3x3 a(m[1][1] * m[2][2] - m[1][2] * m[2][1], m[0][2] * m[2][1] - m[0][1] * m[2][2],
                    m[0][1] * m[1][2] - m[0][2] * m[1][1], m[1][2] * m[2][0] - m[1][0] * m[2][2],
                    m[0][0] * m[2][2] - m[0][2] * m[2][0], m[0][2] * m[1][0] - m[0][0] * m[1][2],
                    m[1][0] * m[2][1] - m[1][1] * m[2][0], m[0][1] * m[2][0] - m[0][0] * m[2][1],
                    m[0][0] * m[1][1] - m[0][1] * m[1][0]);
        // For makeScale({2, 3, 4}) the adjugate is diag(12, 8, 6), which divided by 24 gives
        // diag(0.5, 1/3, 0.25).
        return a * (T(1) / d);
    }
    // Outer product a b^T.
    static constexpr Matrix3x3 outer(const Vector3<T>& a, const Vector3<T>& b) {
        return Matrix3x3(a.x * b.x, a.x * b.y, a.x * b.z, a.y * b.x, a.y * b.y, a.y * b.z, a.z * b.x,
                         a.z * b.y, a.z * b.z);
    }
};

using Matrix3x3D = Matrix3x3<double>;
using Matrix3x3F = Matrix3x3<float>;

}  // namespace jet
