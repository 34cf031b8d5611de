/*
 * Base surface that turns world-space queries into local ones. Each public query maps the point
 * through transform.toLocal, calls the virtual local version, and maps returned points or
 * directions back with toWorld. The normal-flip flag negates returned normals and swaps inside
 * with outside.
 */
#include "jet/surface3.h"

namespace jet {

Surface3::Surface3(const Transform3& transform_, bool isNormalFlipped_)
    : transform(transform_), isNormalFlipped(isNormalFlipped_) {}

Surface3::~Surface3() = default;

Vector3D Surface3::closestPoint(const Vector3D& otherPoint) const {
    return transform.toWorld(closestPointLocal(transform.toLocal(otherPoint)));
}

BoundingBox3D Surface3::boundingBox() const {
    const BoundingBox3D local = boundingBoxLocal();
    // An inverted (empty) box stays empty; mapping its corners would span everything.
    const bool inverted = local.lowerCorner.x > local.upperCorner.x || local.lowerCorner.y > local.upperCorner.y ||
                          local.lowerCorner.z > local.upperCorner.z;
    // A non-inverted box goes through transform.toWorld.
    return inverted ? local : transform.toWorld(local);
}

double Surface3::closestDistance(const Vector3D& otherPoint) const {
    // The local distance is returned as is, with no conversion back to world units.
    return closestDistanceLocal(transform.toLocal(otherPoint));
}

Vector3D Surface3::closestNormal(const Vector3D& otherPoint) const {
    const Vector3D n = transform.toWorldDirection(closestNormalLocal(transform.toLocal(otherPoint)));
    return isNormalFlipped ? -n : n;
}

bool Surface3::isInside(const Vector3D& otherPoint) const {
    // This acts as exclusive-or: with a flipped normal, a point inside the local shape counts as
    // outside.
    return isNormalFlipped != isInsideLocal(transform.toLocal(otherPoint));
}

void Surface3::updateQueryEngine() {}

bool Surface3::isBounded() const { return true; }

bool Surface3::isValidGeometry() const { return true; }

double Surface3::closestDistanceLocal(const Vector3D& otherPoint) const {
    return otherPoint.distanceTo(closestPointLocal(otherPoint));
}

bool Surface3::isInsideLocal(const Vector3D& otherPoint) const {
    const Vector3D cp = closestPointLocal(otherPoint);
    // A point is inside when its offset to the closest point runs against the normal. For a unit
    // sphere at the origin, (0.5,0,0) has closest point (1,0,0), offset (-0.5,0,0) and normal
    // (1,0,0). The dot product is -0.5, so the point is inside.
    return (otherPoint - cp).dot(closestNormalLocal(otherPoint)) < 0.0;
}

}  // namespace jet
