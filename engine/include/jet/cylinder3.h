#pragma once
// Capped cylinder along local Y, centred at `center`. Queries work in the (radial distance, y)
// half-plane against the 2-D box [-r, r] x [-h/2, h/2] and map back: a 2-D normal with a y part
// becomes +-Y, otherwise it is radial. On the axis itself the radial direction is taken as +X.

#include <memory>

#include "jet/surface3.h"

namespace jet {

class Cylinder3 final : public Surface3 {
public:
    class Builder;

    Vector3D center;
    double radius = 1.0;
    double height = 1.0;

    explicit Cylinder3(const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    Cylinder3(const Vector3D& center, double radius, double height, const Transform3& transform = Transform3(),
              bool isNormalFlipped = false);

    static Builder builder();

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
    double closestDistanceLocal(const Vector3D& otherPoint) const override;

private:
    struct Closest2;
    Closest2 closest2(const Vector3D& otherPoint) const;
};

using Cylinder3Ptr = std::shared_ptr<Cylinder3>;

class Cylinder3::Builder final : public SurfaceBuilderBase3<Cylinder3::Builder> {
public:
    Builder& withCenter(const Vector3D& center);
    Builder& withRadius(double radius);
    Builder& withHeight(double height);
    Cylinder3 build() const;
    Cylinder3Ptr makeShared() const;

private:
    Vector3D _center;
    double _radius = 1.0;
    double _height = 1.0;
};

}  // namespace jet
