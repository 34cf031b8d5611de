#pragma once
// Diffusion of grid data: u_t = mu * laplacian(u) over one time step.

#include <memory>

#include "jet/face_centered_grid3.h"
#include "jet/scalar_grid3.h"

namespace jet {

class GridDiffusionSolver3 {
public:
    virtual ~GridDiffusionSolver3() = default;

    // dest (same shape as source; may be source) gets source diffused by diffusionCoefficient
    // over timeIntervalInSeconds. boundarySdf: solids (negative inside; null = none);
    // fluidSdf: the fluid (negative inside; null = everywhere).
    virtual void solve(const ScalarGrid3& source, double diffusionCoefficient, double timeIntervalInSeconds,
                       ScalarGrid3* dest, const ScalarGrid3* boundarySdf = nullptr,
                       const ScalarGrid3* fluidSdf = nullptr) = 0;

    virtual void solve(const FaceCenteredGrid3& source, double diffusionCoefficient, double timeIntervalInSeconds,
                       FaceCenteredGrid3* dest, const ScalarGrid3* boundarySdf = nullptr,
                       const ScalarGrid3* fluidSdf = nullptr) = 0;
};

using GridDiffusionSolver3Ptr = std::shared_ptr<GridDiffusionSolver3>;

}  // namespace jet
