/*
 * Models a collider moving as a rigid body. The velocity at a point is linearVelocity plus
 * angularVelocity crossed with the offset from the surface transform's translation, or from the
 * origin when there is no surface.
 */
#include "jet/rigid_body_collider3.h"

namespace jet {

RigidBodyCollider3::RigidBodyCollider3(const Surface3Ptr& surface) : Collider3(surface) {}

RigidBodyCollider3::RigidBodyCollider3(const Surface3Ptr& surface, const Vector3D& linearVelocity_,
                                       const Vector3D& angularVelocity_)
    : Collider3(surface), linearVelocity(linearVelocity_), angularVelocity(angularVelocity_) {}

Vector3D RigidBodyCollider3::velocityAt(const Vector3D& point) const {
    const Vector3D centre = surface() ? surface()->transform.translation() : Vector3D();
    return linearVelocity + angularVelocity.cross(point - centre);
}

}  // namespace jet
