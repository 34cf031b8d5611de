#pragma once
// Fast-marching extrapolation of values from the inside of a level set (phi < 0) outwards.
//
// Values where phi >= 0 are cleared to 0. Starting from the points next to the inside, the
// outside points are visited in increasing phi order; each takes the weighted average of its
// already-known 6-neighbours. The order among equal phi is a binary heap's keyed on phi
// alone: the first trial points enter in memory order, and a visited point adds its unknown
// neighbours in the order -x, +x, -y, +y, -z, +z. The weight of a neighbour is the component of the normalised
// phi gradient pointing from that neighbour to the point, over the spacing; a weight below
// machine epsilon is replaced by 1. The march stops at the first point with phi > maxDistance.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "jet/array3.h"
#include "jet/vector.h"

namespace jet {

class FaceCenteredGrid3;
class ScalarGrid3;

class FmmLevelSetSolver3 {
public:
    // Extrapolates each velocity component into the region where sdf (sampled at the faces)
    // is not negative. output may be the same grid as input. The components run in parallel.
    void extrapolate(const FaceCenteredGrid3& input, const ScalarGrid3& sdf, double maxDistance,
                     FaceCenteredGrid3* output);

    // Array form, in place: phi holds the level set at the same points as values.
    void extrapolate(ArrayAccessor3<double> values, const ConstArrayAccessor3<double>& phi,
                     const Vector3D& gridSpacing, double maxDistance);

private:
    struct Scratch {
        std::vector<uint8_t> state;
        std::vector<std::pair<double, size_t>> heap;
        Array3<double> phi;
    };
    void extrapolate(ArrayAccessor3<double> values, const ConstArrayAccessor3<double>& phi,
                     const Vector3D& gridSpacing, double maxDistance, Scratch& scratch);

    Scratch _scratch[3];
};

using FmmLevelSetSolver3Ptr = std::shared_ptr<FmmLevelSetSolver3>;

}  // namespace jet
