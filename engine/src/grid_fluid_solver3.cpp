/*
 * Advances a grid-based fluid. Each time step updates the collider and emitter, rebuilds the
 * collider's solid field, then applies gravity, viscosity, pressure and advection to the
 * face-centred velocity in that order, re-imposing the boundary conditions after each stage. The
 * pressure solver chooses the boundary-condition solver, which owns the collider SDF the other
 * stages read, so a pressure solver must be set before stepping. Sub-step counts come from a CFL
 * estimate over cell-centre velocities, and the same maxCfl also sets how far values are
 * extrapolated near solids.
 */
#include "jet/grid_fluid_solver3.h"

#include <algorithm>
#include <cmath>
#include <typeinfo>

#include "jet/constants.h"
#include "jet/cubic_semi_lagrangian3.h"
#include "jet/grid_backward_euler_diffusion_solver3.h"
#include "jet/grid_fractional_single_phase_pressure_solver3.h"
#include "jet/level_set_utils.h"
#include "jet/logging.h"
#include "jet/parallel.h"

namespace jet {

GridFluidSolver3::GridFluidSolver3() : GridFluidSolver3(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D()) {}

GridFluidSolver3::GridFluidSolver3(const Size3& resolution, const Vector3D& gridSpacing,
                                   const Vector3D& gridOrigin)
    : _grids(std::make_shared<GridSystemData3>(resolution, gridSpacing, gridOrigin)) {
    setIsUsingFixedSubTimeSteps(false);
    _advectionSolver = std::make_shared<CubicSemiLagrangian3>();
    _diffusionSolver = std::make_shared<GridBackwardEulerDiffusionSolver3>();
    // Going through the setter also installs the pressure solver's suggested boundary-condition
    // solver.
    setPressureSolver(std::make_shared<GridFractionalSinglePhasePressureSolver3>());
}

GridFluidSolver3::~GridFluidSolver3() = default;

void GridFluidSolver3::setViscosityCoefficient(double newValue) {
    _viscosityCoefficient = std::max(newValue, 0.0);
}

void GridFluidSolver3::setMaxCfl(double newCfl) { _maxCfl = std::max(newCfl, kEpsilonD); }

void GridFluidSolver3::setPressureSolver(const GridPressureSolver3Ptr& newSolver) {
    _pressureSolver = newSolver;
    if (_pressureSolver) {
        // Passing null keeps the previous boundary-condition solver; a new one is given the
        // current closed-domain flags.
        _boundaryConditionSolver = _pressureSolver->suggestedBoundaryConditionSolver();
        _boundaryConditionSolver->setClosedDomainBoundaryFlag(_closedDomainBoundaryFlag);
    }
}

int GridFluidSolver3::closedDomainBoundaryFlag() const { return _closedDomainBoundaryFlag; }

void GridFluidSolver3::setClosedDomainBoundaryFlag(int flag) {
    _closedDomainBoundaryFlag = flag;
    if (_boundaryConditionSolver) _boundaryConditionSolver->setClosedDomainBoundaryFlag(flag);
}

void GridFluidSolver3::resizeGrid(const Size3& newSize, const Vector3D& newGridSpacing,
                                  const Vector3D& newGridOrigin) {
    _grids->resize(newSize, newGridSpacing, newGridOrigin);
}

unsigned int GridFluidSolver3::extrapolationDepth() const {
    // Rounded up: a maxCfl of 2.5 gives a depth of 3 cells.
    return static_cast<unsigned int>(std::ceil(_maxCfl));
}

double GridFluidSolver3::cfl(double timeIntervalInSeconds) const {
    const FaceCenteredGrid3& vel = *velocity();
    const Size3 n = vel.resolution();
    const Vector3D g = _gravity * timeIntervalInSeconds;
    // Largest absolute component: a falling drop must raise the sub-step count as a rising
    // one does, or it moves more than maxCfl cells per sub-step.
    const double maxVel = parallelReduce(
        size_t(0), n.z, 0.0,
        [&](size_t kb, size_t ke) {
            double m = 0.0;
            for (size_t k = kb; k < ke; ++k)
                for (size_t j = 0; j < n.y; ++j)
                    for (size_t i = 0; i < n.x; ++i) {
                        // Gravity for the whole interval is added before taking the maximum, so a
                        // still fluid under gravity still yields a non-zero CFL.
                        const Vector3D v = vel.valueAtCellCenter(i, j, k) + g;
                        m = std::max({m, std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
                    }
            return m;
        },
        [](double a, double b) { return std::max(a, b); }, &_cflChunkMax, 1);
    const Vector3D h = vel.gridSpacing();
    // This is the number of cells crossed per interval on the finest axis: a maximum of 10, dt 0.1
    // and smallest spacing 0.5 give 2.
    return maxVel * timeIntervalInSeconds / std::min({h.x, h.y, h.z});
}

unsigned int GridFluidSolver3::numberOfSubTimeSteps(double timeIntervalInSeconds) const {
    const double steps = std::ceil(cfl(timeIntervalInSeconds) / _maxCfl);
    // Zero and NaN CFL both fail this test and give one sub-step, and the count is capped at one
    // million. With CFL 2 and maxCfl 0.5 the result is 4.
    if (!(steps >= 1.0)) return 1;
    return static_cast<unsigned int>(std::min(steps, 1.0e6));
}

void GridFluidSolver3::onInitialize() {
    updateCollider(0.0);
    updateEmitter(0.0);
}

void GridFluidSolver3::onAdvanceTimeStep(double timeIntervalInSeconds) {
    const Size3 n = resolution();
    // Any zero dimension skips the whole step, including the collider and emitter updates.
    if (n.x == 0 || n.y == 0 || n.z == 0) {
        JET_WARN << "Empty grid. Skipping the simulation.";
        return;
    }
    beginAdvanceTimeStep(timeIntervalInSeconds);
    computeExternalForces(timeIntervalInSeconds);
    computeViscosity(timeIntervalInSeconds);
    computePressure(timeIntervalInSeconds);
    computeAdvection(timeIntervalInSeconds);
    endAdvanceTimeStep(timeIntervalInSeconds);
}

void GridFluidSolver3::onBeginAdvanceTimeStep(double) {}

void GridFluidSolver3::onEndAdvanceTimeStep(double) {}

void GridFluidSolver3::computeExternalForces(double timeIntervalInSeconds) {
    computeGravity(timeIntervalInSeconds);
}

void GridFluidSolver3::computeGravity(double timeIntervalInSeconds) {
    FaceCenteredGrid3& vel = *velocity();
    Array3<double>* data[3] = {&vel.uData(), &vel.vData(), &vel.wData()};
    for (int c = 0; c < 3; ++c) {
        // Components with near-zero gravity are skipped; the boundary condition is still reapplied
        // below.
        if (std::fabs(_gravity[c]) <= kEpsilonD) continue;
        const double dv = timeIntervalInSeconds * _gravity[c];
        Array3<double>& a = *data[c];
        parallelRangeFor(size_t(0), a.count(), [&](size_t b, size_t e) {
            for (size_t idx = b; idx < e; ++idx) a[idx] += dv;
        });
    }
    applyBoundaryCondition();
}

void GridFluidSolver3::computeViscosity(double timeIntervalInSeconds) {
    // Viscosity at or below kEpsilonD skips both the stage and its boundary pass.
    if (!_diffusionSolver || _viscosityCoefficient <= kEpsilonD) return;
    FaceCenteredGrid3& vel = *velocity();
    const ScalarGrid3Ptr fluid = fluidSdf();
    // Solved in place with the collider SDF as the boundary and the all-fluid SDF, so every
    // non-solid face takes part.
    _diffusionSolver->solve(vel, _viscosityCoefficient, timeIntervalInSeconds, &vel, &colliderSdf(), fluid.get());
    applyBoundaryCondition();
}

void GridFluidSolver3::computePressure(double timeIntervalInSeconds) {
    if (!_pressureSolver) return;
    FaceCenteredGrid3& vel = *velocity();
    const ScalarGrid3Ptr fluid = fluidSdf();
    VelocityFunction3 colliderVelocity;
    // Collider velocity is passed only when a collider exists; the lambda keeps a raw pointer,
    // which is valid while the boundary-condition solver is held.
    if (_boundaryConditionSolver->collider()) {
        const GridBoundaryConditionSolver3* bc = _boundaryConditionSolver.get();
        colliderVelocity = [bc](const Vector3D& p) { return bc->colliderVelocityAt(p); };
    }
    _pressureSolver->solve(vel, timeIntervalInSeconds, &vel, colliderSdf(), colliderVelocity, *fluid,
                           _useCompressedLinearSystem);
    applyBoundaryCondition();
}

void GridFluidSolver3::computeAdvection(double timeIntervalInSeconds) {
    if (!_advectionSolver) return;
    FaceCenteredGrid3& vel = *velocity();
    const CellCenteredScalarGrid3& solid = colliderSdf();
    for (size_t n = 0; n < _grids->numberOfAdvectableScalarData(); ++n) {
        ScalarGrid3& grid = *_grids->advectableScalarDataAt(n);
        // The scratch is recloned when it is missing or has a different dynamic type from this
        // grid, and is otherwise refilled by set. The advection source and destination are then
        // separate grids.
        if (!_scalarScratch || typeid(*_scalarScratch) != typeid(grid)) {
            _scalarScratch = grid.clone();
        } else {
            _scalarScratch->set(grid);
        }
        _advectionSolver->advect(*_scalarScratch, vel, timeIntervalInSeconds, &grid, &solid);
        // Values inside the collider are then refilled from nearby outside values by
        // extrapolateIntoCollider.
        extrapolateIntoCollider(&grid);
    }
    // Velocity is advected from a copy that serves as both the quantity and the flow field, so
    // writing vel does not change what is sampled.
    _velocityScratch.set(vel);
    _advectionSolver->advect(_velocityScratch, _velocityScratch, timeIntervalInSeconds, &vel, &solid);
    applyBoundaryCondition();
}

ScalarGrid3Ptr GridFluidSolver3::fluidSdf() const {
    const Size3 n = resolution();
    // The all-fluid SDF is cached and rebuilt only when the resolution, spacing or origin changes;
    // -kMaxD at every cell makes every point read as inside the fluid.
    if (!_allFluidSdf || _allFluidSdf->resolution() != n || _allFluidSdf->gridSpacing() != gridSpacing() ||
        _allFluidSdf->origin() != gridOrigin()) {
        _allFluidSdf = std::make_shared<CellCenteredScalarGrid3>(n, gridSpacing(), gridOrigin(), -kMaxD);
    }
    return _allFluidSdf;
}

void GridFluidSolver3::applyBoundaryCondition() {
    if (_boundaryConditionSolver) {
        _boundaryConditionSolver->constrainVelocity(velocity().get(), extrapolationDepth());
    }
}

void GridFluidSolver3::extrapolateIntoCollider(ScalarGrid3* grid) {
    if (!_boundaryConditionSolver || !_boundaryConditionSolver->hasSolidCells()) return;
    const CellCenteredScalarGrid3& sdf = colliderSdf();
    const Size3 n = grid->dataSize();
    if (_validScratch.size() != n) _validScratch.resize(n);
    const DataPositionFunc pos = grid->dataPosition();
    const LinearArraySampler3<double> sampler = sdf.linearSampler();
    // When the SDF and this grid share size, origin and spacing, the SDF is read directly at the
    // same index instead of being sampled.
    const bool sameLayout = sdf.dataSize() == n && sdf.dataOrigin() == grid->dataOrigin() &&
                            sdf.gridSpacing() == grid->gridSpacing();
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                const double phi = sameLayout ? sdf(i, j, k) : sampler(pos(i, j, k));
                // Points inside the collider are marked 0 and points outside are 1; the mask goes
                // to the extrapolator with depth ceil(maxCfl).
                _validScratch(i, j, k) = isInsideSdf(phi) ? 0 : 1;
            }
    });
    _extrapolator.extrapolate(grid->constDataAccessor(), _validScratch.constAccessor(), extrapolationDepth(),
                              grid->dataAccessor());
}

const CellCenteredScalarGrid3& GridFluidSolver3::colliderSdf() const {
    return _boundaryConditionSolver->colliderSdf();
}

void GridFluidSolver3::beginAdvanceTimeStep(double timeIntervalInSeconds) {
    // The collider and emitter move first so that the collider SDF rebuilt next matches their new
    // state, and velocity is constrained before the subclass hook runs.
    updateCollider(timeIntervalInSeconds);
    updateEmitter(timeIntervalInSeconds);
    _boundaryConditionSolver->updateCollider(_collider, resolution(), gridSpacing(), gridOrigin());
    applyBoundaryCondition();
    onBeginAdvanceTimeStep(timeIntervalInSeconds);
}

void GridFluidSolver3::endAdvanceTimeStep(double timeIntervalInSeconds) { onEndAdvanceTimeStep(timeIntervalInSeconds); }

void GridFluidSolver3::updateCollider(double timeIntervalInSeconds) {
    if (_collider) _collider->update(currentTimeInSeconds(), timeIntervalInSeconds);
}

void GridFluidSolver3::updateEmitter(double timeIntervalInSeconds) {
    if (_emitter) _emitter->update(currentTimeInSeconds(), timeIntervalInSeconds);
}

GridFluidSolver3::Builder GridFluidSolver3::builder() { return Builder(); }

GridFluidSolver3Ptr GridFluidSolver3::Builder::makeShared() const {
    return std::make_shared<GridFluidSolver3>(_resolution, getGridSpacing(), _gridOrigin);
}

}  // namespace jet
