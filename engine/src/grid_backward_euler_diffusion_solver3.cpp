/*
 * Diffuses a scalar or face-centred grid by one backward Euler step, solving (I - c∇²)x = b, where
 * c is the coefficient times the interval and b holds the current values. Each array is handled on
 * its own. Points are classed fluid or not by the two SDFs, and a 7-point matrix with unit rows
 * for non-fluid points is assembled into reused buffers. The ICCG solver is then run, and only
 * fluid points take the solution.
 */
#include "jet/grid_backward_euler_diffusion_solver3.h"

#include "jet/constants.h"
#include "jet/fdm_iccg_solver3.h"
#include "jet/parallel.h"

namespace jet {

GridBackwardEulerDiffusionSolver3::GridBackwardEulerDiffusionSolver3()
    : _solver(std::make_shared<FdmIccgSolver3>(100, kEpsilonD)) {}

void GridBackwardEulerDiffusionSolver3::solve(const ScalarGrid3& source, double diffusionCoefficient,
                                              double timeIntervalInSeconds, ScalarGrid3* dest,
                                              const ScalarGrid3* boundarySdf, const ScalarGrid3* fluidSdf) {
    if (dest != &source) dest->set(source);
    solveArray(dest->data(), dest->dataPosition(), dest->gridSpacing(), diffusionCoefficient * timeIntervalInSeconds,
               boundarySdf, fluidSdf);
}

void GridBackwardEulerDiffusionSolver3::solve(const FaceCenteredGrid3& source, double diffusionCoefficient,
                                              double timeIntervalInSeconds, FaceCenteredGrid3* dest,
                                              const ScalarGrid3* boundarySdf, const ScalarGrid3* fluidSdf) {
    if (dest != &source) dest->set(source);
    const double c = diffusionCoefficient * timeIntervalInSeconds;
    const Vector3D h = dest->gridSpacing();
    solveArray(dest->uData(), dest->uPosition(), h, c, boundarySdf, fluidSdf);
    solveArray(dest->vData(), dest->vPosition(), h, c, boundarySdf, fluidSdf);
    solveArray(dest->wData(), dest->wPosition(), h, c, boundarySdf, fluidSdf);
}

void GridBackwardEulerDiffusionSolver3::solveArray(Array3<double>& data, const DataPositionFunc& pos,
                                                   const Vector3D& h, double c, const ScalarGrid3* boundarySdf,
                                                   const ScalarGrid3* fluidSdf) {
    const Size3 n = data.size();
    // An empty array or a null solver leaves the data as copied from source.
    if (n.x * n.y * n.z == 0 || !_solver) return;
    if (_fluid.size() != n) _fluid.resize(n);
    if (_system.A.size() != n) _system.resize(n);
    const LinearArraySampler3<double> solid =
        boundarySdf ? boundarySdf->linearSampler() : LinearArraySampler3<double>();
    const LinearArraySampler3<double> fluid = fluidSdf ? fluidSdf->linearSampler() : LinearArraySampler3<double>();
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                const Vector3D p = pos(i, j, k);
                const bool isSolid = boundarySdf && solid(p) < 0.0;
                // Solid wins: a point inside the boundary SDF is never fluid, and with no fluid
                // SDF every non-solid point counts as fluid.
                const bool isFluid = !isSolid && (!fluidSdf || fluid(p) < 0.0);
                _fluid(i, j, k) = isFluid ? 1 : 0;
            }
    });
    // These are the per-axis c/h² terms. For example, c = 0.01 and h = 0.1 give 1 on each axis, so
    // an interior fluid point with six fluid neighbours gets a center of 7.
    const Vector3D cOverH2(c / (h.x * h.x), c / (h.y * h.y), c / (h.z * h.z));
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                FdmMatrixRow3& row = _system.A(i, j, k);
                row = FdmMatrixRow3();
                row.center = 1.0;
                _system.b(i, j, k) = data(i, j, k);
                // Non-fluid rows stay identity with b equal to the old value. Fluid rows skip
                // non-fluid neighbours entirely, so no value diffuses across the fluid's edge.
                if (!_fluid(i, j, k)) continue;
                if (i > 0 && _fluid(i - 1, j, k)) row.center += cOverH2.x;
                if (i + 1 < n.x && _fluid(i + 1, j, k)) {
                    row.center += cOverH2.x;
                    // Only the +x, +y and +z couplings are stored. The matrix is symmetric, so a
                    // point's -x coupling is the right entry of its -x neighbour, set when both
                    // are fluid.
                    row.right = -cOverH2.x;
                }
                if (j > 0 && _fluid(i, j - 1, k)) row.center += cOverH2.y;
                if (j + 1 < n.y && _fluid(i, j + 1, k)) {
                    row.center += cOverH2.y;
                    row.up = -cOverH2.y;
                }
                if (k > 0 && _fluid(i, j, k - 1)) row.center += cOverH2.z;
                if (k + 1 < n.z && _fluid(i, j, k + 1)) {
                    row.center += cOverH2.z;
                    row.front = -cOverH2.z;
                }
            }
    });
    _solver->solve(&_system);
    // Points outside the fluid keep their value exactly.
    for (size_t n2 = 0; n2 < data.count(); ++n2) {
        if (_fluid[n2]) data[n2] = _system.x[n2];
    }
}

}  // namespace jet
