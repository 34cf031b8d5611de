#pragma once
// Predictive-corrective incompressible SPH (Solenthaler and Pajarola 2009).
//
// Replaces the equation-of-state pressure with an iteration, up to maxNumberOfIterations
// times: predict v* = v + dt (f + f_p) / m and x* = x + dt v*, resolve collisions of the
// prediction, measure the predicted densities over the neighbour lists of the sub-step,
// raise each pressure by delta x (density - target) (a negative raise, and the error, times
// the negative pressure scale), and recompute the pressure forces f_p at the current
// positions from these pressures and predicted densities; stop once the largest error is
// below maxDensityErrorRatio x target density. delta = -1 / (beta (-|sum grad W|^2 -
// sum |grad W|^2)), beta = 2 (m dt / rho0)^2, the sums over a BCC lattice of the target
// spacing in [-1.5h, 1.5h]^3 around the origin, over the points closer than h.
//
// The constructor sets the time-step limit scale to 5.

#include <memory>
#include <vector>

#include "jet/sph_solver3.h"

namespace jet {

class PciSphSolver3 : public SphSolver3 {
public:
    class Builder;

    static constexpr double kDefaultTimeStepLimitScale = 5.0;
    static constexpr double kDefaultMaxDensityErrorRatio = 0.01;
    static constexpr unsigned int kDefaultMaxNumberOfIterations = 5;

    PciSphSolver3();
    PciSphSolver3(double targetDensity, double targetSpacing, double relativeKernelRadius);
    ~PciSphSolver3() override;

    double maxDensityErrorRatio() const { return _maxDensityErrorRatio; }
    // At least 0.
    void setMaxDensityErrorRatio(double ratio);
    unsigned int maxNumberOfIterations() const { return _maxNumberOfIterations; }
    // At least 1: without an iteration there would be no pressure at all.
    void setMaxNumberOfIterations(unsigned int n) { _maxNumberOfIterations = n > 0 ? n : 1u; }

    // Iterations the last sub-step took.
    unsigned int lastNumberOfIterations() const { return _lastNumberOfIterations; }

    static Builder builder();

protected:
    void accumulateForces(double timeIntervalInSeconds) override;

private:
    double computeDelta(double timeIntervalInSeconds);

    double _maxDensityErrorRatio = kDefaultMaxDensityErrorRatio;
    unsigned int _maxNumberOfIterations = kDefaultMaxNumberOfIterations;
    unsigned int _lastNumberOfIterations = 0;

    // The lattice sum of delta, for the kernel radius and spacing it was taken at.
    double _deltaDenominator = 0.0;
    double _deltaKernelRadius = -1.0;
    double _deltaSpacing = -1.0;

    std::vector<Vector3D> _tempPositions;
    std::vector<Vector3D> _tempVelocities;
    std::vector<Vector3D> _pressureForces;
    std::vector<double> _predictedDensities;
    std::vector<double> _pressureOverDensitySquared;
    std::vector<double> _chunkMax;
};

using PciSphSolver3Ptr = std::shared_ptr<PciSphSolver3>;

class PciSphSolver3::Builder final : public SphSolverBuilderBase3<PciSphSolver3::Builder> {
public:
    PciSphSolver3 build() const { return PciSphSolver3(_targetDensity, _targetSpacing, _relativeKernelRadius); }
    PciSphSolver3Ptr makeShared() const {
        return std::make_shared<PciSphSolver3>(_targetDensity, _targetSpacing, _relativeKernelRadius);
    }
};

inline PciSphSolver3::Builder PciSphSolver3::builder() { return Builder(); }

}  // namespace jet
