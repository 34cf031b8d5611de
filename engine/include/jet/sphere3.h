/*
 * Analytic sphere surface: center and radius live in local space and the inherited transform
 * places them, so world-space queries reach the local overrides below through Surface3's mapping.
 * Builder collects center, radius and the shared flip and placement settings, then yields a value
 * or a shared pointer.
 */
#pragma once
// Sphere surface. The builder's radius defaults to 0 (the class default is 1).

#include <memory>

#include "jet/surface3.h"

namespace jet {

class Sphere3 final : public Surface3 {
public:
    class Builder;

    Vector3D center;
    double radius = 1.0;

    explicit Sphere3(const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    Sphere3(const Vector3D& center, double radius, const Transform3& transform = Transform3(),
            bool isNormalFlipped = false);

    static Builder builder();

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    BoundingBox3D boundingBoxLocal() const override;
    // (p - c)/|p - c|, or (1,0,0) at the centre.
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
    double closestDistanceLocal(const Vector3D& otherPoint) const override;
};

using Sphere3Ptr = std::shared_ptr<Sphere3>;

class Sphere3::Builder final : public SurfaceBuilderBase3<Sphere3::Builder> {
public:
    Builder& withCenter(const Vector3D& center);
    // Each setter returns the builder, so calls chain.
    Builder& withRadius(double radius);
    Sphere3 build() const;
    Sphere3Ptr makeShared() const;

private:
    Vector3D _center;
    double _radius = 0.0;
};

}  // namespace jet
