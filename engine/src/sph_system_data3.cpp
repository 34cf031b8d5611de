/*
 * Extends the particle system with per-particle density and pressure channels and keeps target
 * spacing, kernel radius, particle mass and target density consistent with each other. Each setter
 * updates one or two of these values and then calls computeMass. computeMass sets the mass to the
 * target density divided by the largest kernel sum over a BccLatticePointGenerator lattice at the
 * target spacing, so a uniform packing at that spacing reproduces the target density.
 * updateDensities applies the same kernel over the neighbour lists, so those lists must be current
 * first. interpolate weights each particle's value by mass / density × kernel, so it reads the
 * densities those calls produced.
 */
#include "jet/sph_system_data3.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "jet/bcc_lattice_point_generator.h"
#include "jet/parallel.h"

namespace jet {

SphSystemData3::SphSystemData3(size_t numberOfParticles) : ParticleSystemData3(numberOfParticles) {
    // The returned indices identify the density and pressure arrays among the system's scalar
    // channels.
    _densityIdx = addScalarData();
    _pressureIdx = addScalarData();
    setTargetSpacing(kDefaultTargetSpacing);
}

void SphSystemData3::setRadius(double newRadius) { setTargetSpacing(newRadius); }

void SphSystemData3::setMass(double newMass) {
    ParticleSystemData3::setMass(newMass);
    // This inverts computeMass using the cached _maxKernelSum: with a lattice sum of 50, mass 20
    // gives target density 1000. Spacing and kernel radius are left as they are.
    _targetDensity = mass() * _maxKernelSum;
}

void SphSystemData3::setTargetDensity(double targetDensity) {
    _targetDensity = targetDensity;
    computeMass();
}

// The kernel-radius-to-spacing ratio is kept: ratio 1.8 and spacing 0.1 give kernel radius 0.18.
// Both fields are set before computeMass, which reads them.
void SphSystemData3::setTargetSpacing(double spacing) {
    ParticleSystemData3::setRadius(spacing);
    _targetSpacing = spacing;
    _kernelRadius = _kernelRadiusOverTargetSpacing * spacing;
    computeMass();
}

void SphSystemData3::setRelativeKernelRadius(double relativeRadius) {
    _kernelRadiusOverTargetSpacing = relativeRadius;
    _kernelRadius = relativeRadius * _targetSpacing;
    computeMass();
}

void SphSystemData3::setKernelRadius(double kernelRadius) {
    _kernelRadius = kernelRadius;
    // Here the ratio stays fixed and the spacing follows: kernel radius 0.18 with ratio 1.8 gives
    // spacing 0.1, which also becomes the particle radius.
    _targetSpacing = kernelRadius / _kernelRadiusOverTargetSpacing;
    ParticleSystemData3::setRadius(_targetSpacing);
    computeMass();
}

double SphSystemData3::latticeKernelSum(double targetSpacing, double kernelRadius) {
    const double h = kernelRadius;
    // The cube spans ±1.5 kernel radii, so points near its centre have their whole kernel support
    // inside the lattice.
    const BoundingBox3D box(Vector3D(-1.5 * h, -1.5 * h, -1.5 * h), Vector3D(1.5 * h, 1.5 * h, 1.5 * h));
    std::vector<Vector3D> points;
    // Kernel radii of more than ~50 spacings calibrate nothing (the mass becomes 0).
    if (PointGenerator3::maxNumberOfPoints(box, targetSpacing) <= kMaxCalibrationPoints) {
        BccLatticePointGenerator().generate(box, targetSpacing, &points);
    }
    const SphStdKernel3 kernel(h);
    auto kernelSum = [&](const Vector3D& p) {
        double sum = 0.0;
        for (const Vector3D& q : points) {
            sum += kernel.valueAtSquared(p.distanceSquaredTo(q));
        }
        return sum;
    };
    double maxSum = 0.0;
    // Small lattices are searched exhaustively, which costs points² kernel evaluations.
    if (points.size() <= kAllPairsCalibrationPoints) {
        for (const Vector3D& p : points) {
            maxSum = std::max(maxSum, kernelSum(p));
        }
    } else {
        // Every lattice point whose kernel ball lies inside the box has the largest sum (the
        // lattice looks the same from each point); in a lattice this fine the point nearest the
        // centre is one of them.
        const auto nearest = std::min_element(points.begin(), points.end(), [](const Vector3D& a, const Vector3D& b) {
            return a.lengthSquared() < b.lengthSquared();
        });
        maxSum = kernelSum(*nearest);
    }
    return maxSum;
}

double SphSystemData3::calibratedMass(double targetDensity, double targetSpacing, double kernelRadius) {
    const double maxSum = latticeKernelSum(targetSpacing, kernelRadius);
    // A zero sum, from an empty lattice, yields mass 0 instead of a division by zero.
    return maxSum > 0.0 ? targetDensity / maxSum : 0.0;
}

void SphSystemData3::computeMass() {
    // The sum is cached so that setMass can invert the relation without regenerating the lattice.
    _maxKernelSum = latticeKernelSum(_targetSpacing, _kernelRadius);
    ParticleSystemData3::setMass(_maxKernelSum > 0.0 ? _targetDensity / _maxKernelSum : 0.0);
}

void SphSystemData3::updateDensities() { computeDensities(positions(), densities()); }

void SphSystemData3::computeDensities(const VectorData& at, ScalarData& out) const {
    const NeighborLists& lists = neighborLists();
    const SphStdKernel3 kernel(_kernelRadius);
    // m (W(0) + sum W(r)) with W's constant applied once; W(0) is the constant itself.
    const double scale = mass() * kernel.valueCoefficient;
    // out is sized to the particle count and written by index, so each chunk of the parallel loop
    // writes only its own range [b, e).
    out.resize(numberOfParticles());
    parallelRangeFor(size_t(0), numberOfParticles(), [&](size_t b, size_t e) {
        const SphStdKernel3 k = kernel;
        const Vector3D* xp = at.data();
        double* d = out.data();
        for (size_t i = b; i < e; ++i) {
            const Vector3D xi = xp[i];
            double sum = 0.0;
            for (uint32_t j : lists[i]) {
                const double falloff = k.falloff(xp[j].distanceSquaredTo(xi));
                sum += falloff * falloff * falloff;
            }
            // The 1.0 is the particle's own W(0) term relative to the coefficient, so a neighbour
            // list that also held i would count it twice.
            d[i] = scale * (1.0 + sum);
        }
    });
}

template <typename Value, typename Values>
Value SphSystemData3::interpolateValues(const Vector3D& origin, const Values& values) const {
    const VectorData& x = positions();
    const ScalarData& d = densities();
    const SphStdKernel3 kernel(_kernelRadius);
    const double m = mass();
    // values is indexed by particle index j, so a shorter array would be read past its end.
    if (values.size() < numberOfParticles()) {
        throw std::invalid_argument("interpolated values must cover every particle");
    }
    Value sum{};
    auto add = [&](size_t j, const Vector3D& p) {
        const double w = m / d[j] * kernel.valueAtSquared(p.distanceSquaredTo(origin));
        sum += values[j] * w;
    };
    // With a searcher, only particles within one kernel radius of origin are visited. Otherwise
    // every particle goes through the same weighting.
    if (neighborSearcher()) {
        neighborSearcher()->forEachNearbyPoint(origin, _kernelRadius, add);
    } else {
        for (size_t j = 0; j < numberOfParticles(); ++j) {
            add(j, x[j]);
        }
    }
    return sum;
}

double SphSystemData3::interpolate(const Vector3D& origin, const ScalarData& values) const {
    return interpolateValues<double>(origin, values);
}

Vector3D SphSystemData3::interpolate(const Vector3D& origin, const VectorData& values) const {
    return interpolateValues<Vector3D>(origin, values);
}

}  // namespace jet
