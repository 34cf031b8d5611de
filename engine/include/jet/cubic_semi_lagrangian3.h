#pragma once
// Semi-Lagrangian advection that reads the traced point with the monotone Catmull-Rom
// (cubic) sampler. The default advection of the grid fluid solvers.

#include "jet/semi_lagrangian3.h"

namespace jet {

class CubicSemiLagrangian3 final : public SemiLagrangian3 {
protected:
    bool usesCubicSampling() const override { return true; }
};

using CubicSemiLagrangian3Ptr = std::shared_ptr<CubicSemiLagrangian3>;

}  // namespace jet
