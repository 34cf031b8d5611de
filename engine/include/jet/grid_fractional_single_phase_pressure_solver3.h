#pragma once
// Variational pressure projection with fractional solid face weights (Batty, Bertails and
// Bridson 2007) and a ghost-fluid free surface (Enright / Gibou).
//
// Face weight w = 1 - (area fraction of the face inside the solid), from the solid SDF at
// the four face corners; non-zero weights below 0.01 are raised to 0.01. A cell is fluid
// when fluidSdf < 0 at its centre. The unknown x folds in dt / density: the velocity update
// is u += (x_right - x_left) / (h theta), where theta = max(fraction of the centre-to-centre
// segment inside the fluid, 0.01) at the free surface and 1 between fluid cells. The fluid
// distance that decides the fluid cells and theta is taken in single precision.
//
// Grid form: every cell has a row (identity for non-fluid cells). Compressed form: only
// fluid cells, in the same lexicographic order. Both give the same solution.

#include <cstdint>
#include <vector>

#include "jet/fdm_linear_system3.h"
#include "jet/grid_pressure_solver3.h"

namespace jet {

class GridFractionalSinglePhasePressureSolver3 final : public GridPressureSolver3 {
public:
    // By default CG with 100 iterations and an absolute tolerance of 1e-6, preconditioned by
    // multigrid in the grid form and by incomplete Cholesky in the compressed form (see
    // FdmMgpcgSolver3).
    GridFractionalSinglePhasePressureSolver3();

    void solve(const FaceCenteredGrid3& input, double timeIntervalInSeconds, FaceCenteredGrid3* output,
               const ScalarGrid3& boundarySdf, const VelocityFunction3& boundaryVelocity, const ScalarGrid3& fluidSdf,
               bool useCompressed = false) override;

    GridBoundaryConditionSolver3Ptr suggestedBoundaryConditionSolver() const override;

    const FdmLinearSystemSolver3Ptr& linearSystemSolver() const { return _solver; }
    void setLinearSystemSolver(const FdmLinearSystemSolver3Ptr& solver) { _solver = solver; }

    // Solution of the last solve per cell (0 outside the fluid), in either form.
    const FdmVector3& pressure() const { return _pressure; }

    // The systems of the last solve (for inspection).
    const FdmLinearSystem3& linearSystem() const { return _system; }
    const FdmCompressedLinearSystem3& compressedLinearSystem() const { return _compressed; }

private:
    void buildWeights(const FaceCenteredGrid3& input, const ScalarGrid3& boundarySdf);
    void buildMarkers(const FaceCenteredGrid3& input, const ScalarGrid3& fluidSdf);
    // Row of cell (i,j,k): diagonal, the +x/+y/+z couplings and the right-hand side.
    void row(const FaceCenteredGrid3& input, const VelocityFunction3& boundaryVelocity, size_t i, size_t j,
             size_t k, FdmMatrixRow3* a, double* b) const;
    void buildSystem(const FaceCenteredGrid3& input, const VelocityFunction3& boundaryVelocity);
    void buildCompressedSystem(const FaceCenteredGrid3& input, const VelocityFunction3& boundaryVelocity);
    void applyPressureGradient(FaceCenteredGrid3* output) const;

    FdmLinearSystemSolver3Ptr _solver;
    FdmLinearSystem3 _system;
    FdmCompressedLinearSystem3 _compressed;
    FdmVector3 _pressure;
    Array3<double> _weights[3];
    bool _allWeightsOne = true;
    Array3<double> _vertexSdf;
    // The fluid distance at the cell centres, kept in single precision: it only decides
    // which cells are fluid and the free-surface fractions theta (half the memory).
    Array3<float> _fluidSdf;
    Array3<char> _fluid;
    std::vector<uint32_t> _rowOfCell;  // compressed row per cell, or UINT32_MAX
    std::vector<size_t> _cellOfRow;
    std::vector<FdmMatrixRow3> _rowData;
};

using GridFractionalSinglePhasePressureSolver3Ptr = std::shared_ptr<GridFractionalSinglePhasePressureSolver3>;

}  // namespace jet
