/*
 * Holds a translation, an orientation quaternion and the two rotation matrices derived from it.
 * setOrientation writes all three together, so mapping a point or a direction costs one matrix
 * product and never re-derives the inverse.
 */
#pragma once
// Rigid placement: toWorld(p) = R(q) p + t, toLocal(p) = R(q^-1) (p - t).
// The quaternion is used as given (not normalised); both matrices are recomputed together.

#include "jet/bounding_box.h"
#include "jet/quaternion.h"

namespace jet {

class Transform3 {
public:
    Transform3() = default;
    Transform3(const Vector3D& translation, const QuaternionD& orientation)
        : _translation(translation) { setOrientation(orientation); }

    const Vector3D& translation() const { return _translation; }
    void setTranslation(const Vector3D& t) { _translation = t; }
    const QuaternionD& orientation() const { return _orientation; }
    void setOrientation(const QuaternionD& q) {
        _orientation = q;
        _orientationMat = q.matrix3();
        _inverseOrientationMat = q.inverse().matrix3();
    }
    const Matrix3x3D& orientationMatrix() const { return _orientationMat; }

    // Order matters: toLocal removes the translation before rotating, while toWorld rotates first
    // and then translates. The direction forms skip the translation, as normals and offsets need.
    Vector3D toLocal(const Vector3D& p) const { return _inverseOrientationMat * (p - _translation); }
    Vector3D toLocalDirection(const Vector3D& d) const { return _inverseOrientationMat * d; }
    Vector3D toWorld(const Vector3D& p) const { return _orientationMat * p + _translation; }
    Vector3D toWorldDirection(const Vector3D& d) const { return _orientationMat * d; }

    BoundingBox3D toLocal(const BoundingBox3D& b) const { return mapBox(b, true); }
    BoundingBox3D toWorld(const BoundingBox3D& b) const { return mapBox(b, false); }

private:
    // Maps the 8 corners and takes their axis-aligned hull.
    BoundingBox3D mapBox(const BoundingBox3D& b, bool local) const {
        BoundingBox3D r;
        // The hull of the mapped corners can be larger than the source box: a unit cube turned 45
        // degrees about z spans about 1.414 in x and y.
        for (size_t i = 0; i < 8; ++i) r.merge(local ? toLocal(b.corner(i)) : toWorld(b.corner(i)));
        return r;
    }

    Vector3D _translation;
    QuaternionD _orientation;
    Matrix3x3D _orientationMat;
    Matrix3x3D _inverseOrientationMat;
};

}  // namespace jet
