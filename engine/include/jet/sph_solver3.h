#pragma once
// Weakly compressible SPH (Mueller et al. 2003; Becker and Teschner 2007).
//
// Begin of each sub-step: neighbour lists within the kernel radius, then densities. Forces,
// in order: external; viscosity mu m^2 sum (v_j - v_i) / rho_j W''_spiky(r); pressure
// -m^2 sum (p_i / rho_i^2 + p_j / rho_j^2) grad W_spiky(r), with the Tait equation
// p = rho0 c^2 / gamma ((rho / rho0)^gamma - 1) (negative pressures times the negative
// pressure scale). End of each sub-step: pseudo-viscosity, blending each velocity toward its
// spiky-weighted neighbourhood average by clamp(dt x coefficient, 0, 1).
//
// Sub-steps per frame part: ceil(remaining / dt*), dt* = timeStepLimitScale x min(0.4 h / c,
// 0.25 sqrt(h m / F_max)), F_max being the largest force of the last sub-step. A dt* that is
// not positive (a scale of 0, a zero mass) refuses the sub-step with std::invalid_argument.
//
// This is the textbook Tait form (rho0 c^2 / gamma), seven times stiffer than the form
// divided by gamma twice that older releases used.

#include <memory>
#include <vector>

#include "jet/particle_system_solver3.h"
#include "jet/sph_system_data3.h"

namespace jet {

class SphSolver3 : public ParticleSystemSolver3 {
public:
    class Builder;

    static constexpr double kDefaultEosExponent = 7.0;
    static constexpr double kDefaultViscosityCoefficient = 0.01;
    static constexpr double kDefaultPseudoViscosityCoefficient = 10.0;
    static constexpr double kDefaultSpeedOfSound = 100.0;

    SphSolver3();
    SphSolver3(double targetDensity, double targetSpacing, double relativeKernelRadius);
    ~SphSolver3() override;

    double eosExponent() const { return _eosExponent; }
    // At least 1.
    void setEosExponent(double newEosExponent);
    double negativePressureScale() const { return _negativePressureScale; }
    // Clamped to [0, 1]; NaN becomes 0.
    void setNegativePressureScale(double newNegativePressureScale);
    double viscosityCoefficient() const { return _viscosityCoefficient; }
    // At least 0.
    void setViscosityCoefficient(double newViscosityCoefficient);
    double pseudoViscosityCoefficient() const { return _pseudoViscosityCoefficient; }
    // At least 0.
    void setPseudoViscosityCoefficient(double newPseudoViscosityCoefficient);
    double speedOfSound() const { return _speedOfSound; }
    // At least machine epsilon.
    void setSpeedOfSound(double newSpeedOfSound);
    double timeStepLimitScale() const { return _timeStepLimitScale; }
    // At least 0.
    void setTimeStepLimitScale(double newScale);

    SphSystemData3Ptr sphSystemData() const;

    // The speed limit of the sub-step rule before its scale: 0.4 h / c. No sub-step is longer
    // than scale x this, so a frame of T seconds takes at least T / (scale x this) sub-steps.
    static double timeStepLimitBySpeed(double kernelRadius, double speedOfSound);

    static Builder builder();

protected:
    void validateSettings() const override;
    unsigned int numberOfSubTimeSteps(double timeIntervalInSeconds) const override;
    // Every force of a sub-step (external, viscosity, pressure) in one pass with the
    // equation-of-state pressure; PCISPH replaces the pressure with its iteration.
    void accumulateForces(double timeIntervalInSeconds) override;
    void onBeginAdvanceTimeStep(double timeIntervalInSeconds) override;
    void onEndAdvanceTimeStep(double timeIntervalInSeconds) override;

    // m / rho per particle at the sub-step's start and, withPressure, the equation-of-state
    // pressures (into sphSystemData()->pressures()) with p / rho^2.
    void computeDensityTerms(bool withPressure);
    const std::vector<double>& massOverDensity() const { return _massOverDensity; }
    const std::vector<double>& pressureOverDensitySquared() const { return _pressureOverDensitySquared; }

    // One pass over the neighbour pairs at the sub-step's start adding the external and
    // viscosity forces to forces(): with kAddPressure also the pressure force of
    // pressureOverDensitySquared(), with kStoreGradients keeping each pair's spiky gradient
    // (as a scale of x_j - x_i) for computePressureForces. Needs computeDensityTerms first.
    template <bool kAddPressure, bool kStoreGradients>
    void accumulateForcePass();
    // forces[i] = -m^2 sum_j (q_i + q_j) grad_ij, q = p / rho^2, for every particle, with the
    // gradients the last accumulateForcePass<..., true> kept (the positions must not have
    // moved since).
    void computePressureForces(const std::vector<double>& q, std::vector<Vector3D>& forces) const;

private:
    void computePseudoViscosity(double timeIntervalInSeconds);
    double maxForceMagnitude() const;

    double _eosExponent = kDefaultEosExponent;
    double _negativePressureScale = 0.0;
    double _viscosityCoefficient = kDefaultViscosityCoefficient;
    double _pseudoViscosityCoefficient = kDefaultPseudoViscosityCoefficient;
    double _speedOfSound = kDefaultSpeedOfSound;
    double _timeStepLimitScale = 1.0;

    SphSystemData3Ptr _sphSystemData;
    // Per neighbour slot (laid out like the neighbour lists): grad W_ij = scale x (x_j - x_i).
    std::vector<double> _pairGradientScales;
    std::vector<double> _massOverDensity;
    std::vector<double> _pressureOverDensitySquared;
    std::vector<Vector3D> _smoothedVelocities;
    mutable std::vector<double> _chunkMax;
};

using SphSolver3Ptr = std::shared_ptr<SphSolver3>;

// Builder settings of the SPH solvers; DerivedBuilder is the CRTP leaf.
template <typename DerivedBuilder>
class SphSolverBuilderBase3 {
public:
    DerivedBuilder& withTargetDensity(double targetDensity) {
        _targetDensity = targetDensity;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withTargetSpacing(double targetSpacing) {
        _targetSpacing = targetSpacing;
        return static_cast<DerivedBuilder&>(*this);
    }
    DerivedBuilder& withRelativeKernelRadius(double relativeKernelRadius) {
        _relativeKernelRadius = relativeKernelRadius;
        return static_cast<DerivedBuilder&>(*this);
    }

protected:
    double _targetDensity = SphSystemData3::kDefaultTargetDensity;
    double _targetSpacing = SphSystemData3::kDefaultTargetSpacing;
    double _relativeKernelRadius = SphSystemData3::kDefaultRelativeKernelRadius;
};

class SphSolver3::Builder final : public SphSolverBuilderBase3<SphSolver3::Builder> {
public:
    SphSolver3 build() const { return SphSolver3(_targetDensity, _targetSpacing, _relativeKernelRadius); }
    SphSolver3Ptr makeShared() const {
        return std::make_shared<SphSolver3>(_targetDensity, _targetSpacing, _relativeKernelRadius);
    }
};

inline SphSolver3::Builder SphSolver3::builder() { return Builder(); }

}  // namespace jet
