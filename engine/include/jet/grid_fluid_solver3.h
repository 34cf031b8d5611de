#pragma once
// Base of the grid fluid solvers (level set, smoke and the hybrid particle solvers).
//
// One sub-step of dt: begin (collider update, emitter update, collider SDF rebuild, boundary
// conditions, onBeginAdvanceTimeStep), external forces, viscosity, pressure projection,
// advection, end (onEndAdvanceTimeStep); the boundary conditions are applied after each
// stage. Sub-steps are adaptive: n = max(ceil(cfl(remaining) / maxCfl), 1), where cfl uses
// the largest absolute velocity component of (cell-centre velocity + dt g) over all cells.
//
// Defaults: gravity (0, -9.8, 0), viscosity 0, max CFL 5, grid-form linear system, closed
// domain, cubic semi-Lagrangian advection, backward-Euler diffusion, fractional
// single-phase pressure with fractional boundary conditions.
//
// Hooks for derived solvers (a particle-in-cell solver, for one, overrides onInitialize to
// add its particle emitter after the base's collider and emitter updates, fluidSdf to hand
// the pressure solver its particle SDF, onBeginAdvanceTimeStep for the particle-to-grid
// transfer, and computeAdvection to move particles instead of advecting grids):
//  - fluidSdf(): negative in the fluid (every cell by default), read by pressure/viscosity;
//  - onBeginAdvanceTimeStep / onEndAdvanceTimeStep; computeExternalForces, computeViscosity,
//    computePressure, computeAdvection (each base version can be called from an override);
//  - applyBoundaryCondition(), extrapolateIntoCollider(grid), colliderSdf(),
//    extrapolationDepth(); for face values known only at some faces (markers from a
//    particle transfer), extrapolateToRegion / RegionExtrapolator in level_set_utils.h.

#include <memory>
#include <vector>

#include "jet/advection_solver3.h"
#include "jet/animation.h"
#include "jet/cell_centered_scalar_grid3.h"
#include "jet/collider3.h"
#include "jet/constants.h"
#include "jet/face_centered_grid3.h"
#include "jet/grid_boundary_condition_solver3.h"
#include "jet/grid_diffusion_solver3.h"
#include "jet/grid_emitter3.h"
#include "jet/grid_pressure_solver3.h"
#include "jet/grid_system_data3.h"
#include "jet/level_set_utils.h"

namespace jet {

class GridFluidSolver3 : public PhysicsAnimation {
public:
    class Builder;

    static constexpr double kDefaultMaxCfl = 5.0;

    GridFluidSolver3();
    GridFluidSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin);
    ~GridFluidSolver3() override;

    const Vector3D& gravity() const { return _gravity; }
    void setGravity(const Vector3D& newGravity) { _gravity = newGravity; }

    double viscosityCoefficient() const { return _viscosityCoefficient; }
    // Negative values become 0.
    void setViscosityCoefficient(double newValue);

    // CFL number of the current velocity over dt (see above).
    double cfl(double timeIntervalInSeconds) const;
    double maxCfl() const { return _maxCfl; }
    // Stored as at least machine epsilon.
    void setMaxCfl(double newCfl);

    bool useCompressedLinearSystem() const { return _useCompressedLinearSystem; }
    void setUseCompressedLinearSystem(bool onoff) { _useCompressedLinearSystem = onoff; }

    const AdvectionSolver3Ptr& advectionSolver() const { return _advectionSolver; }
    void setAdvectionSolver(const AdvectionSolver3Ptr& newSolver) { _advectionSolver = newSolver; }
    const GridDiffusionSolver3Ptr& diffusionSolver() const { return _diffusionSolver; }
    void setDiffusionSolver(const GridDiffusionSolver3Ptr& newSolver) { _diffusionSolver = newSolver; }
    const GridPressureSolver3Ptr& pressureSolver() const { return _pressureSolver; }
    // Also installs the boundary-condition solver the pressure solver suggests.
    void setPressureSolver(const GridPressureSolver3Ptr& newSolver);
    const GridBoundaryConditionSolver3Ptr& boundaryConditionSolver() const { return _boundaryConditionSolver; }

    int closedDomainBoundaryFlag() const;
    void setClosedDomainBoundaryFlag(int flag);

    const GridSystemData3Ptr& gridSystemData() const { return _grids; }
    // Re-shapes every grid (values are reset).
    void resizeGrid(const Size3& newSize, const Vector3D& newGridSpacing, const Vector3D& newGridOrigin);
    Size3 resolution() const { return _grids->resolution(); }
    Vector3D gridSpacing() const { return _grids->gridSpacing(); }
    Vector3D gridOrigin() const { return _grids->origin(); }
    const FaceCenteredGrid3Ptr& velocity() const { return _grids->velocity(); }

    const Collider3Ptr& collider() const { return _collider; }
    void setCollider(const Collider3Ptr& newCollider) { _collider = newCollider; }
    const GridEmitter3Ptr& emitter() const { return _emitter; }
    void setEmitter(const GridEmitter3Ptr& newEmitter) { _emitter = newEmitter; }

    // Layers of extrapolation into solids and air: ceil(maxCfl).
    unsigned int extrapolationDepth() const;

    static Builder builder();

protected:
    void onInitialize() override;
    void onAdvanceTimeStep(double timeIntervalInSeconds) override;
    unsigned int numberOfSubTimeSteps(double timeIntervalInSeconds) const override;

    virtual void onBeginAdvanceTimeStep(double timeIntervalInSeconds);
    virtual void onEndAdvanceTimeStep(double timeIntervalInSeconds);
    // Gravity, then the boundary conditions.
    virtual void computeExternalForces(double timeIntervalInSeconds);
    virtual void computeViscosity(double timeIntervalInSeconds);
    virtual void computePressure(double timeIntervalInSeconds);
    // Advectable scalar grids (each then extrapolated into the collider), then the velocity
    // by itself, then the boundary conditions.
    virtual void computeAdvection(double timeIntervalInSeconds);
    // Negative in the fluid. The base solver treats every cell as fluid.
    virtual ScalarGrid3Ptr fluidSdf() const;

    void computeGravity(double timeIntervalInSeconds);
    void applyBoundaryCondition();
    // Samples inside the collider take extrapolationDepth() layers of averages from outside.
    void extrapolateIntoCollider(ScalarGrid3* grid);
    // Collider SDF at the cell centres (+max without a collider).
    const CellCenteredScalarGrid3& colliderSdf() const;

private:
    void beginAdvanceTimeStep(double timeIntervalInSeconds);
    void endAdvanceTimeStep(double timeIntervalInSeconds);
    void updateCollider(double timeIntervalInSeconds);
    void updateEmitter(double timeIntervalInSeconds);

    Vector3D _gravity{0.0, kGravity, 0.0};
    double _viscosityCoefficient = 0.0;
    double _maxCfl = kDefaultMaxCfl;
    bool _useCompressedLinearSystem = false;
    int _closedDomainBoundaryFlag = kDirectionAll;

    GridSystemData3Ptr _grids;
    Collider3Ptr _collider;
    GridEmitter3Ptr _emitter;

    AdvectionSolver3Ptr _advectionSolver;
    GridDiffusionSolver3Ptr _diffusionSolver;
    GridPressureSolver3Ptr _pressureSolver;
    GridBoundaryConditionSolver3Ptr _boundaryConditionSolver;

    // Work grids kept between sub-steps.
    mutable CellCenteredScalarGrid3Ptr _allFluidSdf;
    mutable std::vector<double> _cflChunkMax;
    std::shared_ptr<ScalarGrid3> _scalarScratch;
    FaceCenteredGrid3 _velocityScratch;
    FaceCenteredGrid3 _flowScratch;
    Array3<char> _validScratch;
    RegionExtrapolator _extrapolator;
};

using GridFluidSolver3Ptr = std::shared_ptr<GridFluidSolver3>;

// Shared builder settings: resolution, spacing, origin, or a domain width along x.
template <typename DerivedBuilder>
class GridFluidSolverBuilderBase3 {
public:
    DerivedBuilder& withResolution(const Size3& resolution) {
        _resolution = resolution;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withGridSpacing(const Vector3D& gridSpacing) {
        _gridSpacing = gridSpacing;
        _useDomainSize = false;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withGridSpacing(double gridSpacing) {
        return withGridSpacing(Vector3D(gridSpacing, gridSpacing, gridSpacing));
    }
    // Spacing = domainSizeX / resolution.x on every axis (computed when built).
    DerivedBuilder& withDomainSizeX(double domainSizeX) {
        _domainSizeX = domainSizeX;
        _useDomainSize = true;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withOrigin(const Vector3D& gridOrigin) {
        _gridOrigin = gridOrigin;
        return static_cast<DerivedBuilder&>(*this);
    }

protected:
    Vector3D getGridSpacing() const {
        if (_useDomainSize) {
            const double h = _domainSizeX / static_cast<double>(_resolution.x);
            return {h, h, h};
        }
        return _gridSpacing;
    }

    Size3 _resolution{1, 1, 1};
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _gridOrigin;
    double _domainSizeX = 1.0;
    bool _useDomainSize = false;
};

class GridFluidSolver3::Builder final : public GridFluidSolverBuilderBase3<GridFluidSolver3::Builder> {
public:
    GridFluidSolver3Ptr makeShared() const;
};

}  // namespace jet
