#pragma once
// Smoke: advected density and temperature on a grid where every cell is fluid.
//
// No gravity: the external force is buoyancy along up = -g/|g|,
// dt * (smokeDensityFactor * density + temperatureFactor * (T - T_ambient)), with T_ambient
// the mean temperature over all cells. After each sub-step density and temperature are
// diffused (when their coefficients are non-zero) and multiplied by (1 - decay).
//
// A semi-Lagrangian advection solver advects bounded here (SemiLagrangian3::setIsBounded):
// density and temperature never leave the range of the samples they come from, and a
// mirror-symmetric scene stays symmetric to the pressure solve's tolerance.

#include <algorithm>

#include "jet/grid_fluid_solver3.h"

namespace jet {

class GridSmokeSolver3 : public GridFluidSolver3 {
public:
    class Builder;

    GridSmokeSolver3();
    GridSmokeSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin);
    ~GridSmokeSolver3() override;

    double smokeDiffusionCoefficient() const { return _smokeDiffusionCoefficient; }
    void setSmokeDiffusionCoefficient(double newValue) { _smokeDiffusionCoefficient = std::max(newValue, 0.0); }
    double temperatureDiffusionCoefficient() const { return _temperatureDiffusionCoefficient; }
    void setTemperatureDiffusionCoefficient(double newValue) {
        _temperatureDiffusionCoefficient = std::max(newValue, 0.0);
    }
    double buoyancySmokeDensityFactor() const { return _buoyancySmokeDensityFactor; }
    void setBuoyancySmokeDensityFactor(double newValue) { _buoyancySmokeDensityFactor = newValue; }
    double buoyancyTemperatureFactor() const { return _buoyancyTemperatureFactor; }
    void setBuoyancyTemperatureFactor(double newValue) { _buoyancyTemperatureFactor = newValue; }
    // Decay factors per sub-step, clamped to [0, 1].
    double smokeDecayFactor() const { return _smokeDecayFactor; }
    void setSmokeDecayFactor(double newValue) { _smokeDecayFactor = std::clamp(newValue, 0.0, 1.0); }
    double temperatureDecayFactor() const { return _temperatureDecayFactor; }
    void setTemperatureDecayFactor(double newValue) { _temperatureDecayFactor = std::clamp(newValue, 0.0, 1.0); }

    ScalarGrid3Ptr smokeDensity() const;
    ScalarGrid3Ptr temperature() const;

    static Builder builder();

protected:
    void onEndAdvanceTimeStep(double timeIntervalInSeconds) override;
    void computeExternalForces(double timeIntervalInSeconds) override;
    void computeAdvection(double timeIntervalInSeconds) override;

private:
    void computeDiffusion(double timeIntervalInSeconds);
    void computeBuoyancyForce(double timeIntervalInSeconds);

    size_t _smokeDensityDataId = 0;
    size_t _temperatureDataId = 0;
    double _smokeDiffusionCoefficient = 0.0;
    double _temperatureDiffusionCoefficient = 0.0;
    double _buoyancySmokeDensityFactor = -0.000625;
    double _buoyancyTemperatureFactor = 5.0;
    double _smokeDecayFactor = 0.001;
    double _temperatureDecayFactor = 0.001;
};

using GridSmokeSolver3Ptr = std::shared_ptr<GridSmokeSolver3>;

class GridSmokeSolver3::Builder final : public GridFluidSolverBuilderBase3<GridSmokeSolver3::Builder> {
public:
    GridSmokeSolver3Ptr makeShared() const;
};

}  // namespace jet
