/*
 * World-space queries go through the transform into local space and are negated when normals are
 * flipped; local distance and inside tests come from the signed distance.
 */
#include "jet/implicit_surface3.h"

#include <cmath>

namespace jet {

ImplicitSurface3::~ImplicitSurface3() = default;

double ImplicitSurface3::signedDistance(const Vector3D& otherPoint) const {
    const double d = signedDistanceLocal(transform.toLocal(otherPoint));
    return isNormalFlipped ? -d : d;
}

double ImplicitSurface3::closestDistanceLocal(const Vector3D& otherPoint) const {
    return std::abs(signedDistanceLocal(otherPoint));
}

bool ImplicitSurface3::isInsideLocal(const Vector3D& otherPoint) const {
    return signedDistanceLocal(otherPoint) < 0.0;
}

}  // namespace jet
