/*
 * Implements an unbounded plane in the surface's local frame, given by a point on it and a normal.
 * Closest points are found by projecting onto the plane, and the closest normal is the same at
 * every point. The builder passes its normal, point, transform and flip flag straight to the
 * constructor.
 */
#include "jet/plane3.h"

#include "jet/constants.h"

namespace jet {

Plane3::Plane3(const Transform3& transform_, bool isNormalFlipped_) : Surface3(transform_, isNormalFlipped_) {}

Plane3::Plane3(const Vector3D& normal_, const Vector3D& point_, const Transform3& transform_, bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_), normal(normal_), point(point_) {}

bool Plane3::isBounded() const { return false; }

Vector3D Plane3::closestPointLocal(const Vector3D& otherPoint) const {
    // Subtracts the signed distance along normal. The result is the foot of the perpendicular only
    // when normal has unit length.
    return otherPoint - normal * (otherPoint - point).dot(normal);
}

BoundingBox3D Plane3::boundingBoxLocal() const {
    const int zeros = (normal.x == 0.0) + (normal.y == 0.0) + (normal.z == 0.0);
    BoundingBox3D box;
    // Exactly two zero components mean an axis-aligned plane. For normal (0, 1, 0) through (3, 2,
    // 5), the box is flat at y = 2 and spans ±kMaxD in x and z.
    if (zeros == 2) {
        for (size_t a = 0; a < 3; ++a) {
            const bool across = normal[a] != 0.0;
            box.lowerCorner[a] = across ? point[a] : -kMaxD;
            box.upperCorner[a] = across ? point[a] : kMaxD;
        }
    } else {
        box.lowerCorner = box.upperCorner = Vector3D(kMaxD, kMaxD, kMaxD);
    }
    return box;
}

Vector3D Plane3::closestNormalLocal(const Vector3D&) const { return normal; }

Plane3::Builder Plane3::builder() { return Builder(); }

Plane3::Builder& Plane3::Builder::withNormal(const Vector3D& normal) {
    _normal = normal;
    return *this;
}
Plane3::Builder& Plane3::Builder::withPoint(const Vector3D& point) {
    _point = point;
    return *this;
}
Plane3 Plane3::Builder::build() const { return Plane3(_normal, _point, _transform, _isNormalFlipped); }
Plane3Ptr Plane3::Builder::makeShared() const {
    return std::make_shared<Plane3>(_normal, _point, _transform, _isNormalFlipped);
}

}  // namespace jet
