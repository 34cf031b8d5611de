#pragma once
// Body-centred cubic lattice: layers half a spacing apart in z; odd layers are shifted by
// half a spacing in x and y. Points are visited i fastest, then j, then the layer k.

#include "jet/point_generator3.h"

namespace jet {

class BccLatticePointGenerator final : public PointGenerator3 {
public:
    void forEachPoint(const BoundingBox3D& boundingBox, double spacing,
                      const PointCallback& callback) const override;
};

using BccLatticePointGeneratorPtr = std::shared_ptr<BccLatticePointGenerator>;

}  // namespace jet
