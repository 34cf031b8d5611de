#pragma once
// Level-set reinitialisation: solves phi_t + S(phi) (|grad phi| - 1) = 0 in pseudo-time so
// that phi becomes a signed distance while its zero set stays put.
//
// EnoLevelSetSolver3: forward Euler with upwinding of third-order ENO one-sided differences
// (indices clamped at the grid edges; a tie between stencils takes the right-hand one). The
// gradient norm sums both upwind one-sided squares per axis, sqrt(sum max(D-,0)^2 +
// min(D+,0)^2) where S > 0 and sqrt(sum min(D-,0)^2 + max(D+,0)^2) where S < 0, rather than
// the Godunov max of the two. S = phi / sqrt(phi^2 + h_min^2) taken on the current iterate,
// so +max samples (S = 0) never change. Pseudo step 0.25 h_max (halved while
// dtau * max|S| / h_max > 0.25); ceil(maxDistance / dtau) iterations.

#include <memory>

#include "jet/array3.h"
#include "jet/scalar_grid3.h"

namespace jet {

class LevelSetSolver3 {
public:
    virtual ~LevelSetSolver3() = default;

    // outputSdf (same shape as inputSdf; may be the same grid) gets the reinitialised field,
    // accurate up to maxDistance from the zero set.
    virtual void reinitialize(const ScalarGrid3& inputSdf, double maxDistance, ScalarGrid3* outputSdf) = 0;
};

using LevelSetSolver3Ptr = std::shared_ptr<LevelSetSolver3>;

class EnoLevelSetSolver3 final : public LevelSetSolver3 {
public:
    void reinitialize(const ScalarGrid3& inputSdf, double maxDistance, ScalarGrid3* outputSdf) override;

    // Array form; output may share storage with input.
    void reinitialize(const ConstArrayAccessor3<double>& input, const Vector3D& gridSpacing, double maxDistance,
                      ArrayAccessor3<double> output);

    // Pseudo-time step and iteration count used for a field.
    static double pseudoTimeStep(const ConstArrayAccessor3<double>& input, const Vector3D& gridSpacing);
    static unsigned int numberOfIterations(double maxDistance, double pseudoTimeStep);

private:
    Array3<double> _front, _back;
};

using EnoLevelSetSolver3Ptr = std::shared_ptr<EnoLevelSetSolver3>;

}  // namespace jet
