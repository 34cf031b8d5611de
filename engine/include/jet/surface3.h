#pragma once
// Explicit surface with a rigid placement. World-space queries map the point to local space
// through `transform`, answer locally and map the results back. `isNormalFlipped` swaps inside
// and outside: it negates the closest normal (and the signed distance of implicit surfaces) but
// leaves the closest point and the closest distance alone.

#include <memory>

#include "jet/bounding_box.h"
#include "jet/transform3.h"
#include "jet/vector.h"

namespace jet {

class Surface3 {
public:
    Transform3 transform;
    bool isNormalFlipped = false;

    explicit Surface3(const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    Surface3(const Surface3&) = default;
    Surface3& operator=(const Surface3&) = default;
    virtual ~Surface3();

    Vector3D closestPoint(const Vector3D& otherPoint) const;
    BoundingBox3D boundingBox() const;
    double closestDistance(const Vector3D& otherPoint) const;
    // Unit outward normal at the closest point (inward when flipped).
    Vector3D closestNormal(const Vector3D& otherPoint) const;
    bool isInside(const Vector3D& otherPoint) const;

    // Rebuilds cached acceleration data; a no-op for analytic surfaces.
    virtual void updateQueryEngine();
    virtual bool isBounded() const;
    virtual bool isValidGeometry() const;

protected:
    virtual Vector3D closestPointLocal(const Vector3D& otherPoint) const = 0;
    virtual BoundingBox3D boundingBoxLocal() const = 0;
    virtual Vector3D closestNormalLocal(const Vector3D& otherPoint) const = 0;
    // Default: |p - closestPointLocal(p)|.
    virtual double closestDistanceLocal(const Vector3D& otherPoint) const;
    // Default: (p - closest point) . closest normal < 0.
    virtual bool isInsideLocal(const Vector3D& otherPoint) const;
};

using Surface3Ptr = std::shared_ptr<Surface3>;

// Shared builder settings of every surface (placement and flip); DerivedBuilder is the CRTP leaf.
template <typename DerivedBuilder>
class SurfaceBuilderBase3 {
public:
    DerivedBuilder& withIsNormalFlipped(bool isNormalFlipped) {
        _isNormalFlipped = isNormalFlipped;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withTranslation(const Vector3D& translation) {
        _transform.setTranslation(translation);
        _hasTransform = true;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withOrientation(const QuaternionD& orientation) {
        _transform.setOrientation(orientation);
        _hasTransform = true;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withTransform(const Transform3& transform) {
        _transform = transform;
        _hasTransform = true;
        return static_cast<DerivedBuilder&>(*this);
    }

protected:
    bool _isNormalFlipped = false;
    Transform3 _transform;
    bool _hasTransform = false;  // some placement was given explicitly
};

}  // namespace jet
