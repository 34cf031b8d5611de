/*
 * Provides an axis-aligned box surface in its local frame. The closest-point and closest-normal
 * queries both come from one helper, closestOnBox, so the point and normal always agree. A builder
 * collects the corners and makes either a value or a shared pointer.
 */
#include "jet/box3.h"

namespace jet {

namespace {

// Face normals in tie-breaking order.
const Vector3D kFaceNormals[6] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};

struct BoxHit {
    Vector3D point;
    Vector3D normal;
};

// Inside the box, the point moves to the nearest face. Ties go to the earlier entry of
// kFaceNormals, because only a strictly smaller distance replaces the current choice.
BoxHit closestOnBox(const BoundingBox3D& b, const Vector3D& p) {
    if (b.contains(p)) {
        const double dist[6] = {b.upperCorner.x - p.x, b.upperCorner.y - p.y, b.upperCorner.z - p.z,
                                p.x - b.lowerCorner.x, p.y - b.lowerCorner.y, p.z - b.lowerCorner.z};
        size_t best = 0;
        for (size_t f = 1; f < 6; ++f)
            if (dist[f] < dist[best]) best = f;
        Vector3D q = p;
        const size_t axis = best % 3;
        q[axis] = best < 3 ? b.upperCorner[axis] : b.lowerCorner[axis];
        return {q, kFaceNormals[best]};
    }
    // Outside, the clamped point is the answer and the normal is the face most aligned with the
    // outward offset. Example: p (2,2,0) against the unit box gives q (1,1,0) and offset (1,1,0);
    // +x keeps the tie with +y.
    const Vector3D q = b.clamp(p);
    const Vector3D d = p - q;
    size_t best = 0;
    double bestDot = d.dot(kFaceNormals[0]);
    for (size_t f = 1; f < 6; ++f) {
        const double dot = d.dot(kFaceNormals[f]);
        if (dot > bestDot) {
            best = f;
            bestDot = dot;
        }
    }
    return {q, kFaceNormals[best]};
}

}  // namespace

Box3::Box3(const Transform3& transform_, bool isNormalFlipped_) : Surface3(transform_, isNormalFlipped_) {}

Box3::Box3(const Vector3D& lowerCorner, const Vector3D& upperCorner, const Transform3& transform_,
           bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_), bound(lowerCorner, upperCorner) {}

Box3::Box3(const BoundingBox3D& boundingBox, const Transform3& transform_, bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_), bound(boundingBox.lowerCorner, boundingBox.upperCorner) {}

// Each query reruns the helper, so a point and normal asked for separately still come from the
// same face choice.
Vector3D Box3::closestPointLocal(const Vector3D& otherPoint) const { return closestOnBox(bound, otherPoint).point; }

BoundingBox3D Box3::boundingBoxLocal() const { return bound; }

Vector3D Box3::closestNormalLocal(const Vector3D& otherPoint) const { return closestOnBox(bound, otherPoint).normal; }

Box3::Builder Box3::builder() { return Builder(); }

// Setters return the builder so that calls can be chained.
Box3::Builder& Box3::Builder::withLowerCorner(const Vector3D& pt) {
    _lowerCorner = pt;
    return *this;
}
Box3::Builder& Box3::Builder::withUpperCorner(const Vector3D& pt) {
    _upperCorner = pt;
    return *this;
}
Box3::Builder& Box3::Builder::withBoundingBox(const BoundingBox3D& bbox) {
    _lowerCorner = bbox.lowerCorner;
    _upperCorner = bbox.upperCorner;
    return *this;
}
Box3 Box3::Builder::build() const { return Box3(_lowerCorner, _upperCorner, _transform, _isNormalFlipped); }
Box3Ptr Box3::Builder::makeShared() const {
    return std::make_shared<Box3>(_lowerCorner, _upperCorner, _transform, _isNormalFlipped);
}

}  // namespace jet
