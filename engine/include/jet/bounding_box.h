/*
 * BoundingBox3 holds two corners whose default state has lower at +max and upper at -max, so the
 * first merge of a point or box replaces both corners, and merging the default box into another
 * leaves it unchanged. Faces count as inside: contains and overlaps use inclusive comparisons,
 * while isEmpty uses >=, so a box made from one merged point is empty yet still contains that
 * point.
 */
#pragma once
// Axis-aligned box. The default box is "empty" (inverted: lower = +max, upper = -max),
// so merging points into it yields their hull.

#include <limits>
#include <utility>

#include "jet/vector.h"

namespace jet {

template <typename T>
struct BoundingBox3 {
    Vector3<T> lowerCorner{std::numeric_limits<T>::max(), std::numeric_limits<T>::max(),
                           std::numeric_limits<T>::max()};
    Vector3<T> upperCorner{-std::numeric_limits<T>::max(), -std::numeric_limits<T>::max(),
                           -std::numeric_limits<T>::max()};

    constexpr BoundingBox3() = default;
    // Built from two corners, taking the per-axis min and max.
    constexpr BoundingBox3(const Vector3<T>& a, const Vector3<T>& b)
        : lowerCorner(jet::min(a, b)), upperCorner(jet::max(a, b)) {}

    constexpr T width() const { return upperCorner.x - lowerCorner.x; }
    constexpr T height() const { return upperCorner.y - lowerCorner.y; }
    constexpr T depth() const { return upperCorner.z - lowerCorner.z; }
    constexpr T length(size_t axis) const { return upperCorner[axis] - lowerCorner[axis]; }
    constexpr Vector3<T> size() const { return upperCorner - lowerCorner; }
    constexpr Vector3<T> midPoint() const { return (lowerCorner + upperCorner) / T(2); }
    T diagonalLength() const { return (upperCorner - lowerCorner).length(); }
    constexpr bool isEmpty() const {
        return lowerCorner.x >= upperCorner.x || lowerCorner.y >= upperCorner.y ||
               lowerCorner.z >= upperCorner.z;
    }
    constexpr bool contains(const Vector3<T>& p) const {
        return p.x >= lowerCorner.x && p.x <= upperCorner.x && p.y >= lowerCorner.y &&
               p.y <= upperCorner.y && p.z >= lowerCorner.z && p.z <= upperCorner.z;
    }
    // Boxes touching at a face overlap; the default inverted box overlaps no finite box, since its
    // lower corner exceeds every upper coordinate.
    constexpr bool overlaps(const BoundingBox3& o) const {
        return !(upperCorner.x < o.lowerCorner.x || lowerCorner.x > o.upperCorner.x ||
                 upperCorner.y < o.lowerCorner.y || lowerCorner.y > o.upperCorner.y ||
                 upperCorner.z < o.lowerCorner.z || lowerCorner.z > o.upperCorner.z);
    }
    // Only grows; a point already inside leaves the box unchanged.
    constexpr void merge(const Vector3<T>& p) {
        lowerCorner = jet::min(lowerCorner, p);
        upperCorner = jet::max(upperCorner, p);
    }
    constexpr void merge(const BoundingBox3& b) {
        lowerCorner = jet::min(lowerCorner, b.lowerCorner);
        upperCorner = jet::max(upperCorner, b.upperCorner);
    }
    // A negative delta shrinks the box; shrinking past half its extent inverts it and isEmpty then
    // reports true.
    constexpr void expand(T delta) {
        lowerCorner -= Vector3<T>(delta, delta, delta);
        upperCorner += Vector3<T>(delta, delta, delta);
    }
    // Corner i: bit 0 picks x, bit 1 y, bit 2 z from the upper corner.
    constexpr Vector3<T> corner(size_t i) const {
        // For i = 5 (bits 0 and 2) this gives (upper.x, lower.y, upper.z); 0 is the lower corner
        // and 7 the upper one.
        return {(i & 1) ? upperCorner.x : lowerCorner.x, (i & 2) ? upperCorner.y : lowerCorner.y,
                (i & 4) ? upperCorner.z : lowerCorner.z};
    }
    constexpr Vector3<T> clamp(const Vector3<T>& p) const { return jet::clamp(p, lowerCorner, upperCorner); }
    // Squared distance from p to the box (0 inside).
    constexpr T distanceSquaredTo(const Vector3<T>& p) const { return (p - clamp(p)).lengthSquared(); }
    // Returns to the inverted default state, so later merges start afresh.
    constexpr void reset() { *this = BoundingBox3(); }
};

using BoundingBox3D = BoundingBox3<double>;
using BoundingBox3F = BoundingBox3<float>;

}  // namespace jet
