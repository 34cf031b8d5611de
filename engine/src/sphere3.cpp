/*
 * Sphere surface defined in local coordinates by a centre and a radius, with the base class
 * mapping queries through the transform. The closest point and the closest normal share one
 * direction computation, which falls back to +X at the centre.
 */
#include "jet/sphere3.h"

#include <algorithm>
#include <cmath>

namespace jet {

Sphere3::Sphere3(const Transform3& transform_, bool isNormalFlipped_) : Surface3(transform_, isNormalFlipped_) {}

Sphere3::Sphere3(const Vector3D& center_, double radius_, const Transform3& transform_, bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_), center(center_), radius(radius_) {}

Vector3D Sphere3::closestPointLocal(const Vector3D& otherPoint) const {
    // At the centre this gives center + (radius, 0, 0), which is still a point on the sphere.
    return center + closestNormalLocal(otherPoint) * radius;
}

BoundingBox3D Sphere3::boundingBoxLocal() const {
    const Vector3D r(radius, radius, radius);
    return BoundingBox3D(center - r, center + r);
}

Vector3D Sphere3::closestNormalLocal(const Vector3D& otherPoint) const {
    const Vector3D d = otherPoint - center;
    const double len = d.length();
    // At (or numerically at) the centre every direction is as good; pick +X.
    if (!(len > 0.0) || len < 1e-12 * std::max(1.0, std::abs(radius))) return Vector3D(1, 0, 0);
    return d / len;
}

double Sphere3::closestDistanceLocal(const Vector3D& otherPoint) const {
    // The result is unsigned: points 0.3 inside and 0.3 outside a unit sphere both give 0.3.
    return std::abs(otherPoint.distanceTo(center) - radius);
}

Sphere3::Builder Sphere3::builder() { return Builder(); }

Sphere3::Builder& Sphere3::Builder::withCenter(const Vector3D& center) {
    _center = center;
    return *this;
}
Sphere3::Builder& Sphere3::Builder::withRadius(double radius) {
    _radius = radius;
    return *this;
}
// The transform and flip flag come from the builder's base fields.
Sphere3 Sphere3::Builder::build() const { return Sphere3(_center, _radius, _transform, _isNormalFlipped); }
Sphere3Ptr Sphere3::Builder::makeShared() const {
    return std::make_shared<Sphere3>(_center, _radius, _transform, _isNormalFlipped);
}

}  // namespace jet
