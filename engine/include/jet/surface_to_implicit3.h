#pragma once
// Implicit view of an explicit surface. The wrapped surface is queried in world space through
// its own transform, so moving it later moves this implicit surface too.

#include <memory>

#include "jet/implicit_surface3.h"

namespace jet {

class SurfaceToImplicit3 final : public ImplicitSurface3 {
public:
    class Builder;

    explicit SurfaceToImplicit3(const Surface3Ptr& surface, const Transform3& transform = Transform3(),
                                bool isNormalFlipped = false);

    const Surface3Ptr& surface() const { return _surface; }

    // Forwarded to the wrapped surface.
    void updateQueryEngine() override;
    bool isBounded() const override;
    bool isValidGeometry() const override;

    static Builder builder();

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
    double closestDistanceLocal(const Vector3D& otherPoint) const override;
    bool isInsideLocal(const Vector3D& otherPoint) const override;
    // |p - closest point|, negative when the wrapped surface says p is inside.
    double signedDistanceLocal(const Vector3D& otherPoint) const override;

private:
    Surface3Ptr _surface;
};

using SurfaceToImplicit3Ptr = std::shared_ptr<SurfaceToImplicit3>;

class SurfaceToImplicit3::Builder final : public SurfaceBuilderBase3<SurfaceToImplicit3::Builder> {
public:
    Builder& withSurface(const Surface3Ptr& surface);
    SurfaceToImplicit3Ptr makeShared() const;

private:
    Surface3Ptr _surface;
};

}  // namespace jet
