#pragma once
// Conjugate gradients preconditioned by a zero-fill incomplete Cholesky factorisation
// (one diagonal factor per row), for both forms of FdmLinearSystem3. With D that diagonal
// and L the strict lower triangle of A, the preconditioner is M = (D + L)(D + L^T): its
// backward sweep is z_i = (y_i - sum_{j>i} a_ij z_j) / d_i, not the textbook
// y_i - (sum_{j>i} a_ij z_j) / d_i, and it meets the tolerance in fewer iterations.
//
// Starts from x = 0 and stops when sqrt(r^T M^-1 r) <= tolerance or after the iteration
// limit. The recurrence residual is replaced by the true residual b - A x every 50
// iterations and whenever r^T M^-1 r grows.
//
// Speed: in the grid form the triangular solves of the preconditioner run as a pipelined
// wavefront over slabs of the grid, which yields exactly the values of the serial
// lexicographic sweep. All sums are taken over fixed blocks in a fixed order, so the
// result does not depend on the thread cap. Work buffers are kept between solves.

#include <memory>

#include "jet/fdm_linear_system3.h"

namespace jet {

class FdmIccgSolver3 final : public FdmPcgSolver3 {
public:
    FdmIccgSolver3(unsigned int maxNumberOfIterations, double tolerance);
    ~FdmIccgSolver3() override;

    bool solve(FdmLinearSystem3* system) override;
    bool solveCompressed(FdmCompressedLinearSystem3* system) override;


private:
    struct GridWork;
    struct CompressedWork;

    std::unique_ptr<GridWork> _grid;
    std::unique_ptr<CompressedWork> _compressed;
};

using FdmIccgSolver3Ptr = std::shared_ptr<FdmIccgSolver3>;

}  // namespace jet
