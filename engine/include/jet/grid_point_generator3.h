#pragma once
// Simple cubic lattice: lower + (i, j, k) * spacing, i fastest.

#include "jet/point_generator3.h"

namespace jet {

class GridPointGenerator3 final : public PointGenerator3 {
public:
    void forEachPoint(const BoundingBox3D& boundingBox, double spacing,
                      const PointCallback& callback) const override;
};

using GridPointGenerator3Ptr = std::shared_ptr<GridPointGenerator3>;

}  // namespace jet
