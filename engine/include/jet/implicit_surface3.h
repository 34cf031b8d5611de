#pragma once
// Surface described by a signed distance: negative inside, and "inside" is phi < 0 strictly.

#include <memory>

#include "jet/surface3.h"

namespace jet {

class ImplicitSurface3 : public Surface3 {
public:
    using Surface3::Surface3;
    ~ImplicitSurface3() override;

    // Signed distance in world space; negated when the surface is flipped.
    double signedDistance(const Vector3D& otherPoint) const;

protected:
    virtual double signedDistanceLocal(const Vector3D& otherPoint) const = 0;
    double closestDistanceLocal(const Vector3D& otherPoint) const override;
    bool isInsideLocal(const Vector3D& otherPoint) const override;
};

using ImplicitSurface3Ptr = std::shared_ptr<ImplicitSurface3>;

}  // namespace jet
