/*
 * Adapts any Surface3 to the implicit-surface interface by forwarding each local query to the
 * wrapped surface's world-space query. Because of this, the wrapped surface's own transform and
 * normal flag apply inside this one's. Every query checks for a null surface first and then
 * answers as for an empty shape. The signed distance combines the wrapped closest point with the
 * wrapped inside test.
 */
#include "jet/surface_to_implicit3.h"

#include "jet/constants.h"

namespace jet {

SurfaceToImplicit3::SurfaceToImplicit3(const Surface3Ptr& surface, const Transform3& transform_,
                                       bool isNormalFlipped_)
    : ImplicitSurface3(transform_, isNormalFlipped_), _surface(surface) {}

void SurfaceToImplicit3::updateQueryEngine() {
    // A null surface has nothing to rebuild.
    if (_surface) _surface->updateQueryEngine();
}

// False without a surface, as isValidGeometry is below.
bool SurfaceToImplicit3::isBounded() const { return _surface && _surface->isBounded(); }

bool SurfaceToImplicit3::isValidGeometry() const { return _surface && _surface->isValidGeometry(); }

// A missing surface behaves like an empty set: nothing near, nothing inside.
Vector3D SurfaceToImplicit3::closestPointLocal(const Vector3D& otherPoint) const {
    return _surface ? _surface->closestPoint(otherPoint) : Vector3D(kMaxD, kMaxD, kMaxD);
}

BoundingBox3D SurfaceToImplicit3::boundingBoxLocal() const {
    return _surface ? _surface->boundingBox() : BoundingBox3D();
}

Vector3D SurfaceToImplicit3::closestNormalLocal(const Vector3D& otherPoint) const {
    return _surface ? _surface->closestNormal(otherPoint) : Vector3D(1, 0, 0);
}

double SurfaceToImplicit3::closestDistanceLocal(const Vector3D& otherPoint) const {
    return _surface ? _surface->closestDistance(otherPoint) : kMaxD;
}

bool SurfaceToImplicit3::isInsideLocal(const Vector3D& otherPoint) const {
    return _surface && _surface->isInside(otherPoint);
}

double SurfaceToImplicit3::signedDistanceLocal(const Vector3D& otherPoint) const {
    // Without a surface, every point is the largest positive distance away, so it counts as
    // outside.
    if (!_surface) return kMaxD;
    const double d = otherPoint.distanceTo(_surface->closestPoint(otherPoint));
    // Inside points get a negative distance: a point 0.2 inside the wrapped surface gives -0.2.
    return _surface->isInside(otherPoint) ? -d : d;
}

SurfaceToImplicit3::Builder SurfaceToImplicit3::builder() { return Builder(); }

SurfaceToImplicit3::Builder& SurfaceToImplicit3::Builder::withSurface(const Surface3Ptr& surface) {
    _surface = surface;
    return *this;
}

SurfaceToImplicit3Ptr SurfaceToImplicit3::Builder::makeShared() const {
    // The transform and flip flag come from the builder's base fields, and the surface may still
    // be null here.
    return std::make_shared<SurfaceToImplicit3>(_surface, _transform, _isNormalFlipped);
}

}  // namespace jet
