#pragma once
// Liquid whose surface is the zero set of an advected signed-distance field (negative in the
// liquid).
//
// On top of the grid fluid sub-step: before advection the velocity is extended into the air
// by fast marching up to max(2 cfl, minReinitializeDistance) cells and the boundary
// conditions are applied; after the sub-step the SDF is reinitialised (ENO) over the same
// distance and extrapolated into the collider. With global compensation on, the volume
// measured at the start of the sub-step is restored by shifting the whole SDF.

#include "jet/fmm_level_set_solver3.h"
#include "jet/grid_fluid_solver3.h"
#include "jet/level_set_solver3.h"

namespace jet {

class LevelSetLiquidSolver3 : public GridFluidSolver3 {
public:
    class Builder;

    LevelSetLiquidSolver3();
    LevelSetLiquidSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin);
    ~LevelSetLiquidSolver3() override;

    // The liquid's SDF: a cell-centred grid, +max (no liquid) until something is emitted.
    ScalarGrid3Ptr signedDistanceField() const;

    const LevelSetSolver3Ptr& levelSetSolver() const { return _levelSetSolver; }
    void setLevelSetSolver(const LevelSetSolver3Ptr& newSolver) { _levelSetSolver = newSolver; }

    // In cells (10 by default).
    double minReinitializeDistance() const { return _minReinitializeDistance; }
    void setMinReinitializeDistance(double distance) { _minReinitializeDistance = distance; }

    bool isGlobalCompensationEnabled() const { return _isGlobalCompensationEnabled; }
    void setIsGlobalCompensationEnabled(bool isEnabled) { _isGlobalCompensationEnabled = isEnabled; }

    // Smeared liquid volume: sum of (1 - H(phi / h_max)) * cell volume.
    double computeVolume() const;

    static Builder builder();

protected:
    void onBeginAdvanceTimeStep(double timeIntervalInSeconds) override;
    void onEndAdvanceTimeStep(double timeIntervalInSeconds) override;
    void computeAdvection(double timeIntervalInSeconds) override;
    ScalarGrid3Ptr fluidSdf() const override;

private:
    double reinitializeDistance(double currentCfl) const;
    void reinitialize(double currentCfl);
    void extrapolateVelocityToAir(double currentCfl);
    // Shifts the whole SDF so that its smeared volume moves to targetVolume (linearised).
    void compensateVolume(double targetVolume);

    size_t _signedDistanceFieldId = 0;
    LevelSetSolver3Ptr _levelSetSolver;
    FmmLevelSetSolver3 _fmm;
    double _minReinitializeDistance = 10.0;
    bool _isGlobalCompensationEnabled = false;
    bool _hasKnownVolume = false;
    double _lastKnownVolume = 0.0;
};

using LevelSetLiquidSolver3Ptr = std::shared_ptr<LevelSetLiquidSolver3>;

class LevelSetLiquidSolver3::Builder final : public GridFluidSolverBuilderBase3<LevelSetLiquidSolver3::Builder> {
public:
    LevelSetLiquidSolver3Ptr makeShared() const;
};

}  // namespace jet
