/*
 * Generates a regular lattice of points filling a bounding box at a given spacing and passes each
 * point to a callback, which can stop the walk early by returning false.
 */
#include "jet/grid_point_generator3.h"

namespace jet {

// Points are visited with x fastest, then y, then z, starting at the lower corner. A point exactly
// on the far face is included: width 1.0 at spacing 0.5 gives x = 0, 0.5, 1.0. If isUsable rejects
// the box or spacing, the callback is never called.
void GridPointGenerator3::forEachPoint(const BoundingBox3D& boundingBox, double spacing,
                                       const PointCallback& callback) const {
    if (!isUsable(boundingBox, spacing)) {
        return;
    }
    const Vector3D& lower = boundingBox.lowerCorner;
    const double width = boundingBox.width();
    const double height = boundingBox.height();
    const double depth = boundingBox.depth();
    // Offsets are i * spacing (not accumulated) so the last layer does not drift.
    for (size_t k = 0; static_cast<double>(k) * spacing <= depth; ++k) {
        const double z = static_cast<double>(k) * spacing;
        for (size_t j = 0; static_cast<double>(j) * spacing <= height; ++j) {
            const double y = static_cast<double>(j) * spacing;
            for (size_t i = 0; static_cast<double>(i) * spacing <= width; ++i) {
                const double x = static_cast<double>(i) * spacing;
                if (!callback(lower + Vector3D(x, y, z))) {
                    return;
                }
            }
        }
    }
}

}  // namespace jet
