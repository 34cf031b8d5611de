#pragma once
// Axis-aligned box surface (in local space). Corners are reordered per axis on construction.
// Faces count as part of the box. Inside, the closest point lies on the nearest face plane, ties
// going to the first of +x, +y, +z, -x, -y, -z; outside, it is p clamped to the box and the normal
// is the face normal best aligned with p - clamp(p).

#include <memory>

#include "jet/surface3.h"

namespace jet {

class Box3 final : public Surface3 {
public:
    class Builder;

    BoundingBox3D bound{Vector3D(0, 0, 0), Vector3D(1, 1, 1)};

    explicit Box3(const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    Box3(const Vector3D& lowerCorner, const Vector3D& upperCorner, const Transform3& transform = Transform3(),
         bool isNormalFlipped = false);
    Box3(const BoundingBox3D& boundingBox, const Transform3& transform = Transform3(), bool isNormalFlipped = false);

    static Builder builder();

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
};

using Box3Ptr = std::shared_ptr<Box3>;

class Box3::Builder final : public SurfaceBuilderBase3<Box3::Builder> {
public:
    Builder& withLowerCorner(const Vector3D& pt);
    Builder& withUpperCorner(const Vector3D& pt);
    Builder& withBoundingBox(const BoundingBox3D& bbox);
    Box3 build() const;
    Box3Ptr makeShared() const;

private:
    Vector3D _lowerCorner{0, 0, 0};
    Vector3D _upperCorner{1, 1, 1};
};

}  // namespace jet
