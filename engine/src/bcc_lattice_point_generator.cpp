/*
 * Emits body-centred cubic lattice points inside a box. Layers are placed every half spacing along
 * z, and odd layers are shifted by half a spacing in x and y; each layer is a square grid at the
 * full spacing. Points on the upper faces are included, and the callback returning false stops the
 * whole walk. Example: spacing 1 and depth 1 give layers at z 0, 0.5 and 1, with only the middle
 * layer shifted.
 */
#include "jet/bcc_lattice_point_generator.h"

namespace jet {

void BccLatticePointGenerator::forEachPoint(const BoundingBox3D& boundingBox, double spacing,
                                            const PointCallback& callback) const {
    if (!isUsable(boundingBox, spacing)) {
        return;
    }
    const Vector3D& lower = boundingBox.lowerCorner;
    const double halfSpacing = 0.5 * spacing;
    const double width = boundingBox.width();
    const double height = boundingBox.height();
    const double depth = boundingBox.depth();
    for (size_t k = 0; static_cast<double>(k) * halfSpacing <= depth; ++k) {
        const double z = static_cast<double>(k) * halfSpacing;
        const double offset = (k % 2 == 1) ? halfSpacing : 0.0;
        for (size_t j = 0; static_cast<double>(j) * spacing + offset <= height; ++j) {
            const double y = static_cast<double>(j) * spacing + offset;
            for (size_t i = 0; static_cast<double>(i) * spacing + offset <= width; ++i) {
                const double x = static_cast<double>(i) * spacing + offset;
                if (!callback(lower + Vector3D(x, y, z))) {
                    return;
                }
            }
        }
    }
}

}  // namespace jet
