#pragma once
// Lattice point generators used by the volume particle emitters.

#include <functional>
#include <memory>
#include <vector>

#include "jet/bounding_box.h"
#include "jet/vector.h"

namespace jet {

class PointGenerator3 {
public:
    // Receives each point; returning false stops the generation.
    using PointCallback = std::function<bool(const Vector3D&)>;

    virtual ~PointGenerator3() = default;

    // Visits the lattice points inside the box (upper bounds inclusive), starting from the
    // lower corner. Nothing is visited when the spacing is not a positive finite number or
    // the box is inverted or not finite.
    virtual void forEachPoint(const BoundingBox3D& boundingBox, double spacing,
                              const PointCallback& callback) const = 0;

    // Appends every point of forEachPoint to *points. Throws std::length_error when the
    // lattice could hold more than kMaxGeneratedPoints points.
    void generate(const BoundingBox3D& boundingBox, double spacing, std::vector<Vector3D>* points) const;

    // An upper bound of the number of points any generator here visits (0 when unusable),
    // in double so absurd spacings do not overflow. Callers of forEachPoint use it to refuse
    // lattices too large to walk.
    static double maxNumberOfPoints(const BoundingBox3D& boundingBox, double spacing);

    static constexpr double kMaxGeneratedPoints = 134217728.0;  // 2^27

protected:
    // True when the box and spacing describe a finite, non-empty lattice.
    static bool isUsable(const BoundingBox3D& boundingBox, double spacing);
};

using PointGenerator3Ptr = std::shared_ptr<PointGenerator3>;

}  // namespace jet
