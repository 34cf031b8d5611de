#pragma once
// Conjugate gradients preconditioned by one multigrid V-cycle, for the grid form of
// FdmLinearSystem3. Same interface, start (x = 0) and stopping rule as FdmIccgSolver3:
// stop when sqrt(r^T M^-1 r) <= tolerance or after the iteration limit, the recurrence
// residual replaced by the true one every 50 iterations and whenever r^T M^-1 r grows.
//
// The V-cycle is symmetric, so CG stays valid: coarse levels by Galerkin coarsening over
// 2x2x2 cell blocks (piecewise-constant transfer, which keeps the 7-point structure and
// carries solid weights, free-surface terms and identity rows down exactly), red-black
// Gauss-Seidel smoothing (red then black before the coarse correction, black then red
// after), the coarse correction scaled by 1.8 (piecewise-constant transfer alone corrects
// too little), and symmetric Gauss-Seidel sweeps on the coarsest level. Every step is a
// parallel loop with a fixed order of sums, so results do not depend on the thread cap.
//
// Compared with ICCG it needs far fewer iterations (about 10 instead of about 100 for the
// pressure of a 50x100x50 grid) and reaches the tolerance where ICCG runs out of
// iterations. A compressed (CSR) system that is large, fills at least an eighth of its grid
// and carries its full row layout (see FdmCompressedLinearSystem3) is solved on that grid,
// with identity rows for the cells it leaves out; any other goes to ICCG.

#include <memory>
#include <vector>

#include "jet/fdm_iccg_solver3.h"
#include "jet/fdm_linear_system3.h"

namespace jet {

class FdmMgpcgSolver3 final : public FdmPcgSolver3 {
public:
    FdmMgpcgSolver3(unsigned int maxNumberOfIterations, double tolerance);
    ~FdmMgpcgSolver3() override;

    bool solve(FdmLinearSystem3* system) override;
    bool solveCompressed(FdmCompressedLinearSystem3* system) override;

    // Levels of the last grid-form solve (1: no coarsening).
    size_t lastNumberOfLevels() const;

private:
    struct Work;

    // Spreads a compressed system over its grid (false when its layout does not allow it).
    bool embed(const FdmCompressedLinearSystem3& system);

    std::unique_ptr<Work> _work;
    FdmIccgSolver3 _compressedSolver;
    FdmLinearSystem3 _embedded;
    std::vector<size_t> _cellOfRow;
};

using FdmMgpcgSolver3Ptr = std::shared_ptr<FdmMgpcgSolver3>;

}  // namespace jet
