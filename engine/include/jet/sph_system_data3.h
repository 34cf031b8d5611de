#pragma once
// Particle data of the SPH solvers: target density, target spacing and kernel radius, the
// particle mass calibrated from them, and per-particle densities and pressures.
//
// The kernel radius is relativeKernelRadius x targetSpacing; the particle radius (used for
// collisions) is the target spacing. The mass is recomputed whenever the density, spacing or
// kernel radius changes: on a BCC lattice of the target spacing filling [-1.5h, 1.5h]^3, it
// is targetDensity / the largest poly6 kernel sum of a lattice point over all points. Setting
// the mass instead sets targetDensity = mass x that sum.

#include <memory>

#include "jet/particle_system_data3.h"
#include "jet/sph_kernels3.h"

namespace jet {

class SphSystemData3 : public ParticleSystemData3 {
public:
    static constexpr double kDefaultTargetDensity = 1000.0;
    static constexpr double kDefaultTargetSpacing = 0.1;
    static constexpr double kDefaultRelativeKernelRadius = 1.8;

    explicit SphSystemData3(size_t numberOfParticles = 0);

    // The calibration above without a particle system: the largest poly6 kernel sum of a point
    // of the BCC lattice of targetSpacing over [-1.5h, 1.5h]^3 (0 when the lattice is too fine
    // to calibrate), and the mass targetDensity / that sum (0 when the sum is 0).
    static double latticeKernelSum(double targetSpacing, double kernelRadius);
    static double calibratedMass(double targetDensity, double targetSpacing, double kernelRadius);

    // The target spacing.
    void setRadius(double newRadius) override;
    // Scales the target density along (see above); negative values become 0.
    void setMass(double newMass) override;

    ScalarData& densities() { return scalarDataAt(_densityIdx); }
    const ScalarData& densities() const { return scalarDataAt(_densityIdx); }
    ScalarData& pressures() { return scalarDataAt(_pressureIdx); }
    const ScalarData& pressures() const { return scalarDataAt(_pressureIdx); }

    double targetDensity() const { return _targetDensity; }
    void setTargetDensity(double targetDensity);
    double targetSpacing() const { return _targetSpacing; }
    void setTargetSpacing(double spacing);
    double relativeKernelRadius() const { return _kernelRadiusOverTargetSpacing; }
    void setRelativeKernelRadius(double relativeRadius);
    double kernelRadius() const { return _kernelRadius; }
    // Keeps the ratio and moves the target spacing to kernelRadius / ratio.
    void setKernelRadius(double kernelRadius);

    // Neighbour lists within the kernel radius (see ParticleSystemData3).
    using ParticleSystemData3::buildNeighborLists;
    using ParticleSystemData3::buildNeighborSearcher;
    void buildNeighborLists() { buildNeighborLists(_kernelRadius); }
    void buildNeighborSearcher() { buildNeighborSearcher(_kernelRadius); }

    // rho_i = m (W(0) + sum over the neighbour lists of W(|x_i - x_j|)), poly6, at the current
    // positions; build the neighbour lists first.
    void updateDensities();
    // The same at other positions (one per particle, e.g. predicted ones), with the current
    // neighbour lists, into out (resized to the particle count).
    void computeDensities(const VectorData& at, ScalarData& out) const;

    // Sum over the particles j within the kernel radius of (m / rho_j) W(|origin - x_j|) values_j,
    // found through the neighbour searcher of the last buildNeighborSearcher, or by a scan of
    // all particles when there is none. Throws std::invalid_argument when values has fewer
    // entries than there are particles.
    double interpolate(const Vector3D& origin, const ScalarData& values) const;
    Vector3D interpolate(const Vector3D& origin, const VectorData& values) const;

private:
    template <typename Value, typename Values>
    Value interpolateValues(const Vector3D& origin, const Values& values) const;
    static constexpr double kMaxCalibrationPoints = 1e6;
    static constexpr size_t kAllPairsCalibrationPoints = 4096;

    // Recomputes the mass from the lattice (the largest kernel sum is kept for setMass).
    void computeMass();

    size_t _densityIdx;
    size_t _pressureIdx;
    double _targetDensity = kDefaultTargetDensity;
    double _targetSpacing = kDefaultTargetSpacing;
    double _kernelRadiusOverTargetSpacing = kDefaultRelativeKernelRadius;
    double _kernelRadius = kDefaultRelativeKernelRadius * kDefaultTargetSpacing;
    double _maxKernelSum = 0.0;
};

using SphSystemData3Ptr = std::shared_ptr<SphSystemData3>;

}  // namespace jet
