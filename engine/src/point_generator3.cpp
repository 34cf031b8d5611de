#include "jet/point_generator3.h"

#include <cmath>
#include <stdexcept>

namespace jet {

void PointGenerator3::generate(const BoundingBox3D& boundingBox, double spacing,
                               std::vector<Vector3D>* points) const {
    if (points == nullptr) {
        return;
    }
    if (maxNumberOfPoints(boundingBox, spacing) > kMaxGeneratedPoints) {
        throw std::length_error("point lattice too large for its spacing");
    }
    forEachPoint(boundingBox, spacing, [points](const Vector3D& p) {
        points->push_back(p);
        return true;
    });
}

double PointGenerator3::maxNumberOfPoints(const BoundingBox3D& boundingBox, double spacing) {
    if (!isUsable(boundingBox, spacing)) {
        return 0.0;
    }
    const Vector3D size = boundingBox.upperCorner - boundingBox.lowerCorner;
    // Layers of the BCC lattice are half a spacing apart, which also bounds the simple
    // lattice; +2 instead of +1 absorbs rounding of the quotients.
    return (std::floor(size.x / spacing) + 2.0) * (std::floor(size.y / spacing) + 2.0) *
           (std::floor(2.0 * size.z / spacing) + 2.0);
}

bool PointGenerator3::isUsable(const BoundingBox3D& boundingBox, double spacing) {
    if (!(spacing > 0.0) || !std::isfinite(spacing)) {
        return false;
    }
    const Vector3D size = boundingBox.upperCorner - boundingBox.lowerCorner;
    // A degenerate (zero-extent) axis still holds its lower-corner points.
    return boundingBox.lowerCorner.isFinite() && boundingBox.upperCorner.isFinite() && size.isFinite() &&
           size.x >= 0.0 && size.y >= 0.0 && size.z >= 0.0;
}

}  // namespace jet
