/*
 * Smoke simulation on a grid: two cell-centred scalar fields, smoke density and temperature, are
 * registered with the grid system data and advected with the velocity. Each step adds a buoyancy
 * force from density and temperature, then advects, bounding a semi-Lagrangian advection solver
 * for that call. At the end of the step both fields are diffused and then scaled down by their
 * decay factors.
 */
#include "jet/grid_smoke_solver3.h"

#include <cmath>

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/constants.h"
#include "jet/parallel.h"
#include "jet/semi_lagrangian3.h"

namespace jet {

// The default solver is one cell of unit spacing at the origin.
GridSmokeSolver3::GridSmokeSolver3() : GridSmokeSolver3(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D()) {}

GridSmokeSolver3::GridSmokeSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin)
    : GridFluidSolver3(resolution, gridSpacing, gridOrigin) {
    const auto builder = std::make_shared<CellCenteredScalarGrid3::Builder>();
    // Both fields come from the same builder with initial value 0; the stored ids are indices into
    // the advectable scalar list, and smokeDensity() and temperature() look them up there.
    _smokeDensityDataId = gridSystemData()->addAdvectableScalarData(builder, 0.0);
    _temperatureDataId = gridSystemData()->addAdvectableScalarData(builder, 0.0);
}

GridSmokeSolver3::~GridSmokeSolver3() = default;

ScalarGrid3Ptr GridSmokeSolver3::smokeDensity() const {
    return gridSystemData()->advectableScalarDataAt(_smokeDensityDataId);
}

ScalarGrid3Ptr GridSmokeSolver3::temperature() const {
    return gridSystemData()->advectableScalarDataAt(_temperatureDataId);
}

void GridSmokeSolver3::onEndAdvanceTimeStep(double timeIntervalInSeconds) {
    computeDiffusion(timeIntervalInSeconds);
    const double keepDensity = 1.0 - _smokeDecayFactor;
    const double keepTemperature = 1.0 - _temperatureDecayFactor;
    Array3<double>& den = smokeDensity()->data();
    Array3<double>& tem = temperature()->data();
    // One loop serves both arrays because both grids come from the same builder and are resized
    // together, so their counts are equal.
    parallelRangeFor(size_t(0), den.count(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            den[i] *= keepDensity;
            tem[i] *= keepTemperature;
        }
    });
}

void GridSmokeSolver3::computeExternalForces(double timeIntervalInSeconds) {
    computeBuoyancyForce(timeIntervalInSeconds);
}

void GridSmokeSolver3::computeAdvection(double timeIntervalInSeconds) {
    // Bounded for this call only: the solver object may be shared with a liquid solver.
    auto* semiLagrangian = dynamic_cast<SemiLagrangian3*>(advectionSolver().get());
    // Bound restores the solver's previous bounded flag when computeAdvection returns, and also if
    // advection throws.
    struct Bound {
        SemiLagrangian3* solver;
        bool was;
        ~Bound() {
            if (solver) solver->setIsBounded(was);
        }
    } bound{semiLagrangian, semiLagrangian && semiLagrangian->isBounded()};
    if (semiLagrangian) semiLagrangian->setIsBounded(true);
    GridFluidSolver3::computeAdvection(timeIntervalInSeconds);
}

// Each field is diffused in place only when a diffusion solver exists and its coefficient exceeds
// kEpsilonD; its values are then extrapolated into the collider.
void GridSmokeSolver3::computeDiffusion(double timeIntervalInSeconds) {
    const GridDiffusionSolver3Ptr& solver = diffusionSolver();
    if (!solver) return;
    if (_smokeDiffusionCoefficient > kEpsilonD) {
        ScalarGrid3& den = *smokeDensity();
        solver->solve(den, _smokeDiffusionCoefficient, timeIntervalInSeconds, &den, &colliderSdf());
        extrapolateIntoCollider(&den);
    }
    if (_temperatureDiffusionCoefficient > kEpsilonD) {
        ScalarGrid3& tem = *temperature();
        solver->solve(tem, _temperatureDiffusionCoefficient, timeIntervalInSeconds, &tem, &colliderSdf());
        extrapolateIntoCollider(&tem);
    }
}

void GridSmokeSolver3::computeBuoyancyForce(double timeIntervalInSeconds) {
    // Buoyancy acts opposite to gravity; with near-zero gravity the direction falls back to +y.
    Vector3D up = -gravity();
    up = up.length() > kEpsilonD ? up.normalized() : Vector3D(0.0, 1.0, 0.0);
    const ScalarGrid3& den = *smokeDensity();
    const ScalarGrid3& tem = *temperature();
    const Array3<double>& t = tem.data();
    const double sum = parallelReduce(
        size_t(0), t.count(), 0.0,
        [&](size_t b, size_t e) {
            double s = 0.0;
            for (size_t i = b; i < e; ++i) s += t[i];
            return s;
        },
        [](double a, double b) { return a + b; });
    // The ambient temperature is the mean over all cells, so only warmer-than-average cells gain
    // upward force from temperature; an empty grid gives 0.
    const double ambient = t.count() > 0 ? sum / static_cast<double>(t.count()) : 0.0;

    FaceCenteredGrid3& vel = *velocity();
    Array3<double>* data[3] = {&vel.uData(), &vel.vData(), &vel.wData()};
    const DataPositionFunc pos[3] = {vel.uPosition(), vel.vPosition(), vel.wPosition()};
    const LinearArraySampler3<double> denSampler = den.linearSampler();
    const LinearArraySampler3<double> temSampler = tem.linearSampler();
    for (int c = 0; c < 3; ++c) {
        // Components with no up part are skipped: with gravity (0, -9.8, 0), only the v faces
        // change.
        if (std::fabs(up[c]) <= kEpsilonD) continue;
        Array3<double>& a = *data[c];
        const Size3 n = a.size();
        const double scale = timeIntervalInSeconds * up[c];
        parallelFor(size_t(0), n.z, [&](size_t k) {
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) {
                    const Vector3D p = pos[c](i, j, k);
                    // The force is sampled at the face centre and then scaled by dt and by the up
                    // component of that axis.
                    const double force = _buoyancySmokeDensityFactor * denSampler(p) +
                                         _buoyancyTemperatureFactor * (temSampler(p) - ambient);
                    a(i, j, k) += scale * force;
                }
        });
    }
    // Boundary conditions are applied again because the forces changed the face velocities.
    applyBoundaryCondition();
}

GridSmokeSolver3::Builder GridSmokeSolver3::builder() { return Builder(); }

GridSmokeSolver3Ptr GridSmokeSolver3::Builder::makeShared() const {
    return std::make_shared<GridSmokeSolver3>(_resolution, getGridSpacing(), _gridOrigin);
}

}  // namespace jet
