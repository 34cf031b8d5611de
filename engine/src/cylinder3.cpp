/*
 * Provides a capped cylinder along y by reducing each query to 2-D. A point becomes (distance from
 * the axis, height above the centre). The closest point is found on the rectangle with half-widths
 * radius and height/2, then mapped back along the point's own radial direction. Point, normal and
 * distance queries all go through closest2, so they share one face choice.
 */
#include "jet/cylinder3.h"

#include <algorithm>
#include <cmath>

namespace jet {

// Holds the result of the 2-D reduction, shared by the three local queries.
struct Cylinder3::Closest2 {
    Vector2D point;   // (radial, y) relative to the centre
    Vector2D normal;  // 2-D face normal of the box
    Vector3D radialDir;
};

namespace {

const Vector2D kFaceNormals2[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};

}  // namespace

Cylinder3::Cylinder3(const Transform3& transform_, bool isNormalFlipped_) : Surface3(transform_, isNormalFlipped_) {}

Cylinder3::Cylinder3(const Vector3D& center_, double radius_, double height_, const Transform3& transform_,
                     bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_), center(center_), radius(radius_), height(height_) {}

Cylinder3::Closest2 Cylinder3::closest2(const Vector3D& otherPoint) const {
    const Vector3D r = otherPoint - center;
    const double rho = std::sqrt(r.x * r.x + r.z * r.z);
    // On the axis the radial direction is undefined, so +x is used.
    const Vector3D radialDir = rho > 0.0 ? Vector3D(r.x / rho, 0, r.z / rho) : Vector3D(1, 0, 0);
    const Vector2D q(rho, r.y);
    const Vector2D lo(-radius, -0.5 * height), hi(radius, 0.5 * height);
    const bool inside = q.x >= lo.x && q.x <= hi.x && q.y >= lo.y && q.y <= hi.y;
    // Inside, the nearest rectangle edge wins, and ties go to the lower index. The radial
    // coordinate is never negative, so the −x edge can never beat the +x edge.
    if (inside) {
        const double dist[4] = {hi.x - q.x, hi.y - q.y, q.x - lo.x, q.y - lo.y};
        size_t best = 0;
        for (size_t f = 1; f < 4; ++f)
            if (dist[f] < dist[best]) best = f;
        Vector2D c = q;
        if (best % 2 == 0)
            c.x = best == 0 ? hi.x : lo.x;
        else
            c.y = best == 1 ? hi.y : lo.y;
        return {c, kFaceNormals2[best], radialDir};
    }
    // Outside, the point is clamped and the normal is the edge most aligned with the offset,
    // chosen the same way as for the box.
    const Vector2D c(std::clamp(q.x, lo.x, hi.x), std::clamp(q.y, lo.y, hi.y));
    const Vector2D d = q - c;
    size_t best = 0;
    double bestDot = d.dot(kFaceNormals2[0]);
    for (size_t f = 1; f < 4; ++f) {
        const double dot = d.dot(kFaceNormals2[f]);
        if (dot > bestDot) {
            best = f;
            bestDot = dot;
        }
    }
    return {c, kFaceNormals2[best], radialDir};
}

Vector3D Cylinder3::closestPointLocal(const Vector3D& otherPoint) const {
    const Closest2 c = closest2(otherPoint);
    // Example: centre at the origin, radius 1, height 2, point (3,0,4). The radial coordinate is
    // 5, which clamps to (1,0), so the closest point is (0.6,0,0.8).
    return center + c.radialDir * c.point.x + Vector3D(0, c.point.y, 0);
}

BoundingBox3D Cylinder3::boundingBoxLocal() const {
    const Vector3D e(radius, 0.5 * height, radius);
    return BoundingBox3D(center - e, center + e);
}

Vector3D Cylinder3::closestNormalLocal(const Vector3D& otherPoint) const {
    const Closest2 c = closest2(otherPoint);
    // A cap normal becomes ±y; a side normal points along the radial direction.
    if (c.normal.y != 0.0) return Vector3D(0, c.normal.y > 0 ? 1.0 : -1.0, 0);
    return c.radialDir * c.normal.x;
}

double Cylinder3::closestDistanceLocal(const Vector3D& otherPoint) const {
    const Closest2 c = closest2(otherPoint);
    const Vector3D r = otherPoint - center;
    const Vector2D q(std::sqrt(r.x * r.x + r.z * r.z), r.y);
    // The 2-D distance equals the 3-D one because the closest point lies in the same half-plane
    // through the axis. In the example above it is 4.
    return (q - c.point).length();
}

Cylinder3::Builder Cylinder3::builder() { return Builder(); }

Cylinder3::Builder& Cylinder3::Builder::withCenter(const Vector3D& center) {
    _center = center;
    return *this;
}
Cylinder3::Builder& Cylinder3::Builder::withRadius(double radius) {
    _radius = radius;
    return *this;
}
Cylinder3::Builder& Cylinder3::Builder::withHeight(double height) {
    _height = height;
    return *this;
}
Cylinder3 Cylinder3::Builder::build() const {
    return Cylinder3(_center, _radius, _height, _transform, _isNormalFlipped);
}
Cylinder3Ptr Cylinder3::Builder::makeShared() const {
    return std::make_shared<Cylinder3>(_center, _radius, _height, _transform, _isNormalFlipped);
}

}  // namespace jet
