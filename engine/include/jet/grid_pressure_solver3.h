#pragma once
// Pressure projection of a face-centred velocity.

#include <functional>
#include <memory>

#include "jet/face_centered_grid3.h"
#include "jet/grid_boundary_condition_solver3.h"
#include "jet/scalar_grid3.h"

namespace jet {

// Velocity of a solid at a world-space point.
using VelocityFunction3 = std::function<Vector3D(const Vector3D&)>;

class GridPressureSolver3 {
public:
    virtual ~GridPressureSolver3() = default;

    // Makes `input` divergence free in the fluid and writes the result to `output` (which may
    // be `input`). boundarySdf: collider signed distance (negative inside the solid);
    // boundaryVelocity: the solid's velocity (null: at rest); fluidSdf: negative in the fluid.
    virtual void solve(const FaceCenteredGrid3& input, double timeIntervalInSeconds, FaceCenteredGrid3* output,
                       const ScalarGrid3& boundarySdf, const VelocityFunction3& boundaryVelocity,
                       const ScalarGrid3& fluidSdf, bool useCompressed = false) = 0;

    // The boundary-condition solver that matches this discretisation.
    virtual GridBoundaryConditionSolver3Ptr suggestedBoundaryConditionSolver() const = 0;
};

using GridPressureSolver3Ptr = std::shared_ptr<GridPressureSolver3>;

}  // namespace jet
