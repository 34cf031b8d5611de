#pragma once
// Implicit (backward Euler) diffusion: (I - dt mu laplacian) u = u0, solved per data array.
//
// Each data point is solid (boundarySdf < 0 there), else fluid (fluidSdf < 0), else air.
// Fluid points couple only to fluid neighbours (Neumann condition at solids, air and the
// grid edge); the other points keep their value. Solved by ICCG with 100 iterations and a
// tolerance of machine epsilon.

#include "jet/fdm_linear_system3.h"
#include "jet/grid_diffusion_solver3.h"

namespace jet {

class GridBackwardEulerDiffusionSolver3 final : public GridDiffusionSolver3 {
public:
    GridBackwardEulerDiffusionSolver3();

    void solve(const ScalarGrid3& source, double diffusionCoefficient, double timeIntervalInSeconds,
               ScalarGrid3* dest, const ScalarGrid3* boundarySdf = nullptr,
               const ScalarGrid3* fluidSdf = nullptr) override;

    void solve(const FaceCenteredGrid3& source, double diffusionCoefficient, double timeIntervalInSeconds,
               FaceCenteredGrid3* dest, const ScalarGrid3* boundarySdf = nullptr,
               const ScalarGrid3* fluidSdf = nullptr) override;

    const FdmLinearSystemSolver3Ptr& linearSystemSolver() const { return _solver; }
    void setLinearSystemSolver(const FdmLinearSystemSolver3Ptr& solver) { _solver = solver; }

private:
    // Diffuses one array whose points sit at pos(i, j, k), in place.
    void solveArray(Array3<double>& data, const DataPositionFunc& pos, const Vector3D& gridSpacing, double c,
                    const ScalarGrid3* boundarySdf, const ScalarGrid3* fluidSdf);

    FdmLinearSystemSolver3Ptr _solver;
    FdmLinearSystem3 _system;
    Array3<char> _fluid;
};

using GridBackwardEulerDiffusionSolver3Ptr = std::shared_ptr<GridBackwardEulerDiffusionSolver3>;

}  // namespace jet
