/*
 * Grid liquid solver whose liquid is tracked by a cell-centred signed-distance field registered as
 * advectable scalar data. In each time step, onBeginAdvanceTimeStep can record the volume.
 * computeAdvection then extends velocity out of the liquid and applies boundary conditions before
 * the base advection. onEndAdvanceTimeStep reinitializes the field, extends it into colliders and
 * shifts it back toward the recorded volume. Volume is the sum of 1 - smearedHeavisideSdf over all
 * cells times the cell volume.
 */
#include "jet/level_set_liquid_solver3.h"

#include <algorithm>
#include <cmath>

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/constants.h"
#include "jet/level_set_utils.h"
#include "jet/parallel.h"

namespace jet {

namespace {

// Sum of (1 - H((phi + shift) / hMax)) over the data, times the cell volume.
double smearedVolume(const Array3<double>& phi, const Vector3D& h, double shift) {
    // Band width is the largest spacing; phi is divided by it before the smeared step.
    const double hMax = std::max({h.x, h.y, h.z});
    const double invHMax = 1.0 / hMax;
    const double sum = parallelReduce(
        size_t(0), phi.count(), 0.0,
        [&](size_t b, size_t e) {
            double s = 0.0;
            for (size_t i = b; i < e; ++i) s += 1.0 - smearedHeavisideSdf((phi[i] + shift) * invHMax);
            return s;
        },
        [](double a, double b) { return a + b; });
    return sum * h.x * h.y * h.z;
}

}  // namespace

LevelSetLiquidSolver3::LevelSetLiquidSolver3()
    : LevelSetLiquidSolver3(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D()) {}

LevelSetLiquidSolver3::LevelSetLiquidSolver3(const Size3& resolution, const Vector3D& gridSpacing,
                                             const Vector3D& gridOrigin)
    : GridFluidSolver3(resolution, gridSpacing, gridOrigin),
      _levelSetSolver(std::make_shared<EnoLevelSetSolver3>()) {
    // Starts at kMaxD; the id is kept to look the grid up again.
    _signedDistanceFieldId =
        gridSystemData()->addAdvectableScalarData(std::make_shared<CellCenteredScalarGrid3::Builder>(), kMaxD);
}

LevelSetLiquidSolver3::~LevelSetLiquidSolver3() = default;

ScalarGrid3Ptr LevelSetLiquidSolver3::signedDistanceField() const {
    return gridSystemData()->advectableScalarDataAt(_signedDistanceFieldId);
}

ScalarGrid3Ptr LevelSetLiquidSolver3::fluidSdf() const { return signedDistanceField(); }

double LevelSetLiquidSolver3::computeVolume() const {
    const ScalarGrid3& sdf = *signedDistanceField();
    return smearedVolume(sdf.data(), sdf.gridSpacing(), 0.0);
}

void LevelSetLiquidSolver3::onBeginAdvanceTimeStep(double) {
    // Only compensation reads it.
    _hasKnownVolume = _isGlobalCompensationEnabled;
    // The volume before advection becomes the target restored at the end of the step.
    if (_hasKnownVolume) _lastKnownVolume = computeVolume();
}

void LevelSetLiquidSolver3::onEndAdvanceTimeStep(double timeIntervalInSeconds) {
    // Reinitialize first so the volume shift applies to the final field.
    reinitialize(cfl(timeIntervalInSeconds));
    // _hasKnownVolume stops compensation when it was enabled after the step began and no volume
    // was recorded.
    if (_isGlobalCompensationEnabled && _hasKnownVolume) compensateVolume(_lastKnownVolume);
}

void LevelSetLiquidSolver3::computeAdvection(double timeIntervalInSeconds) {
    // Extrapolation comes before the boundary condition and advection so velocities outside the
    // liquid are filled in.
    extrapolateVelocityToAir(cfl(timeIntervalInSeconds));
    applyBoundaryCondition();
    GridFluidSolver3::computeAdvection(timeIntervalInSeconds);
}

double LevelSetLiquidSolver3::reinitializeDistance(double currentCfl) const {
    const Vector3D h = gridSpacing();
    // Example: cfl 3, minimum 5 and largest spacing 0.1 give max(6, 5) * 0.1 = 0.6.
    return std::max(2.0 * currentCfl, _minReinitializeDistance) * std::max({h.x, h.y, h.z});
}

void LevelSetLiquidSolver3::reinitialize(double currentCfl) {
    ScalarGrid3& sdf = *signedDistanceField();
    if (_levelSetSolver) _levelSetSolver->reinitialize(sdf, reinitializeDistance(currentCfl), &sdf);
    extrapolateIntoCollider(&sdf);
}

void LevelSetLiquidSolver3::extrapolateVelocityToAir(double currentCfl) {
    FaceCenteredGrid3& vel = *velocity();
    _fmm.extrapolate(vel, *signedDistanceField(), reinitializeDistance(currentCfl), &vel);
}

void LevelSetLiquidSolver3::compensateVolume(double targetVolume) {
    ScalarGrid3& sdf = *signedDistanceField();
    const Vector3D h = sdf.gridSpacing();
    const double hMax = std::max({h.x, h.y, h.z});
    const double volume = smearedVolume(sdf.data(), h, 0.0);
    // Finite-difference rate of volume change over a shift of one hMax.
    const double slope = (smearedVolume(sdf.data(), h, hMax) - volume) / hMax;
    // A zero, NaN or infinite slope leaves the field untouched.
    if (!(std::fabs(slope) > 0.0) || !std::isfinite(slope)) return;
    // One linear step: target 10, volume 9.5 and slope -2 give shift -0.25, added to every value.
    const double shift = (targetVolume - volume) / slope;
    Array3<double>& data = sdf.data();
    parallelRangeFor(size_t(0), data.count(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) data[i] += shift;
    });
}

LevelSetLiquidSolver3::Builder LevelSetLiquidSolver3::builder() { return Builder(); }

LevelSetLiquidSolver3Ptr LevelSetLiquidSolver3::Builder::makeShared() const {
    // Only resolution, spacing and origin reach the solver.
    return std::make_shared<LevelSetLiquidSolver3>(_resolution, getGridSpacing(), _gridOrigin);
}

}  // namespace jet
