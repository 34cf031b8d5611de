#pragma once
// Transport of grid data along a velocity field over one time step.

#include <memory>

#include "jet/face_centered_grid3.h"
#include "jet/scalar_grid3.h"

namespace jet {

class AdvectionSolver3 {
public:
    virtual ~AdvectionSolver3() = default;

    // output (same shape as input, a different grid) gets input carried along `flow` over
    // timeIntervalInSeconds. Where boundarySdf (the solid) is not positive at a data point,
    // output keeps the input value.
    virtual void advect(const ScalarGrid3& input, const FaceCenteredGrid3& flow, double timeIntervalInSeconds,
                        ScalarGrid3* output, const ScalarGrid3* boundarySdf = nullptr) = 0;

    virtual void advect(const FaceCenteredGrid3& input, const FaceCenteredGrid3& flow, double timeIntervalInSeconds,
                        FaceCenteredGrid3* output, const ScalarGrid3* boundarySdf = nullptr) = 0;
};

using AdvectionSolver3Ptr = std::shared_ptr<AdvectionSolver3>;

}  // namespace jet
