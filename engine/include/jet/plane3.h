#pragma once
// Infinite plane through `point` with `normal`; the side the normal points to is outside. The
// normal is used as stored, never normalised: closest point = p - ((p - point) . n) n. A zero
// normal therefore makes every point its own closest point (distance 0, never inside).

#include <memory>

#include "jet/surface3.h"

namespace jet {

class Plane3 final : public Surface3 {
public:
    class Builder;

    Vector3D normal{0, 1, 0};
    Vector3D point;

    explicit Plane3(const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    Plane3(const Vector3D& normal, const Vector3D& point, const Transform3& transform = Transform3(),
           bool isNormalFlipped = false);

    bool isBounded() const override;

    static Builder builder();

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    // Infinite along the two in-plane axes for an axis-aligned normal; otherwise a point box at +max.
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
};

using Plane3Ptr = std::shared_ptr<Plane3>;

class Plane3::Builder final : public SurfaceBuilderBase3<Plane3::Builder> {
public:
    Builder& withNormal(const Vector3D& normal);
    Builder& withPoint(const Vector3D& point);
    Plane3 build() const;
    Plane3Ptr makeShared() const;

private:
    Vector3D _normal{0, 1, 0};
    Vector3D _point;
};

}  // namespace jet
