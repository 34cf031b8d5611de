/*
 * Declares a collider that moves as a rigid body, with linear and angular velocities that
 * velocityAt reads from public fields. A builder collects the surface and both velocities and
 * passes them to the three-argument constructor, either by value or as a shared pointer.
 */
#pragma once
// Collider moving as a rigid body: velocityAt(p) = linear + angular x (p - translation),
// the translation being that of the surface's transform.

#include "jet/collider3.h"

namespace jet {

class RigidBodyCollider3 final : public Collider3 {
public:
    class Builder;

    // These are public fields, so callers may change them directly between steps without going
    // through the builder.
    Vector3D linearVelocity;
    Vector3D angularVelocity;

    explicit RigidBodyCollider3(const Surface3Ptr& surface);
    RigidBodyCollider3(const Surface3Ptr& surface, const Vector3D& linearVelocity, const Vector3D& angularVelocity);

    Vector3D velocityAt(const Vector3D& point) const override;

    static Builder builder();
};

using RigidBodyCollider3Ptr = std::shared_ptr<RigidBodyCollider3>;

class RigidBodyCollider3::Builder {
public:
    Builder& withSurface(const Surface3Ptr& surface) { _surface = surface; return *this; }
    Builder& withLinearVelocity(const Vector3D& v) { _linearVelocity = v; return *this; }
    Builder& withAngularVelocity(const Vector3D& w) { _angularVelocity = w; return *this; }
    // Unset fields are passed as they stand: a null surface unless withSurface was called, and
    // default-constructed velocities.
    RigidBodyCollider3 build() const { return RigidBodyCollider3(_surface, _linearVelocity, _angularVelocity); }
    RigidBodyCollider3Ptr makeShared() const {
        return std::make_shared<RigidBodyCollider3>(_surface, _linearVelocity, _angularVelocity);
    }

private:
    Surface3Ptr _surface;
    Vector3D _linearVelocity;
    Vector3D _angularVelocity;
};

inline RigidBodyCollider3::Builder RigidBodyCollider3::builder() { return Builder(); }

}  // namespace jet
