/*
 * Finds pressure by prediction and correction: each iteration predicts positions with the current
 * pressure forces, computes densities there, raises each particle's pressure by a factor delta
 * times its density error, and recomputes the pressure forces. It stops once the largest error,
 * relative to the target density, falls below the ratio, or at the iteration cap; only then are
 * the pressure forces added to the particle forces. Delta comes from spiky-kernel gradients over a
 * body-centred cubic lattice around one particle and is cached per kernel radius and spacing.
 */
#include "jet/pci_sph_solver3.h"

#include <algorithm>
#include <cmath>

#include "jet/bcc_lattice_point_generator.h"
#include "jet/parallel.h"

namespace jet {

PciSphSolver3::PciSphSolver3()
    : PciSphSolver3(SphSystemData3::kDefaultTargetDensity, SphSystemData3::kDefaultTargetSpacing,
                    SphSystemData3::kDefaultRelativeKernelRadius) {}

PciSphSolver3::PciSphSolver3(double targetDensity, double targetSpacing, double relativeKernelRadius)
    : SphSolver3(targetDensity, targetSpacing, relativeKernelRadius) {
    setTimeStepLimitScale(kDefaultTimeStepLimitScale);
}

PciSphSolver3::~PciSphSolver3() = default;

// Zero, negative or NaN turns into 0, and since maxError is never negative the loop then always
// runs to the iteration cap.
void PciSphSolver3::setMaxDensityErrorRatio(double ratio) { _maxDensityErrorRatio = ratio > 0.0 ? ratio : 0.0; }

double PciSphSolver3::computeDelta(double timeIntervalInSeconds) {
    const SphSystemData3& particles = *sphSystemData();
    const double h = particles.kernelRadius();
    const double spacing = particles.targetSpacing();
    // The lattice sums depend only on h and spacing, so they are rebuilt only when one of them
    // changes.
    if (h != _deltaKernelRadius || spacing != _deltaSpacing) {
        // A half-width of 1.5 h covers the kernel support radius h with room to spare.
        const BoundingBox3D box(Vector3D(-1.5 * h, -1.5 * h, -1.5 * h), Vector3D(1.5 * h, 1.5 * h, 1.5 * h));
        std::vector<Vector3D> points;
        // Same bound as the mass calibration of SphSystemData3.
        if (PointGenerator3::maxNumberOfPoints(box, spacing) <= 1e6) {
            // Past the bound no points are made, the sums stay zero, and delta comes out 0, so
            // pressure never changes.
            BccLatticePointGenerator().generate(box, spacing, &points);
        }
        const SphSpikyKernel3 kernel(h);
        Vector3D gradientSum;
        double gradientSquaredSum = 0.0;
        for (const Vector3D& p : points) {
            const double distanceSquared = p.lengthSquared();
            if (distanceSquared < h * h) {
                const double distance = std::sqrt(distanceSquared);
                // The lattice point at the origin, the particle itself, gets a zero direction.
                const Vector3D direction = distance > 0.0 ? p / distance : Vector3D();
                const Vector3D gradient = kernel.gradient(distance, direction);
                gradientSum += gradient;
                gradientSquaredSum += gradient.lengthSquared();
            }
        }
        // -|sum of gradients|² - sum of |gradient|², which is negative whenever any gradient is
        // non-zero.
        _deltaDenominator = -gradientSum.lengthSquared() - gradientSquaredSum;
        _deltaKernelRadius = h;
        _deltaSpacing = spacing;
    }
    const double massOverDensity = particles.mass() * timeIntervalInSeconds / particles.targetDensity();
    // beta = 2 (m dt / rho0)²; with m dt / rho0 = 0.001, beta = 2e-6, and delta = -1 / (beta *
    // denominator) comes out positive.
    const double beta = 2.0 * massOverDensity * massOverDensity;
    const double denominator = beta * _deltaDenominator;
    return std::fabs(denominator) > 0.0 ? -1.0 / denominator : 0.0;
}

void PciSphSolver3::accumulateForces(double timeIntervalInSeconds) {
    // The force pass keeps the kernel gradients: the pressure forces below are taken at the
    // sub-step's start positions throughout.
    computeDensityTerms(false);
    accumulateForcePass<false, true>();
    SphSystemData3& particles = *sphSystemData();
    const size_t n = particles.numberOfParticles();
    const double dt = timeIntervalInSeconds;
    const double rho0 = particles.targetDensity();
    const double delta = computeDelta(dt);
    const double negativeScale = negativePressureScale();
    ParticleSystemData3::ScalarData& p = particles.pressures();
    ParticleSystemData3::VectorData& f = particles.forces();

    // Each sub-step starts from zero pressure and zero pressure force.
    _pressureForces.assign(n, Vector3D());
    _pressureOverDensitySquared.resize(n);
    std::fill(p.begin(), p.end(), 0.0);

    unsigned int iteration = 0;
    while (iteration < _maxNumberOfIterations) {
        ++iteration;
        // Predicted state, pushed out of the collider.
        integrate(dt, &_pressureForces, _tempPositions, _tempVelocities);

        // Predicted densities and the pressure update; the largest error per chunk.
        particles.computeDensities(_tempPositions, _predictedDensities);
        const double maxError = parallelReduce(
            size_t(0), n, 0.0,
            [&](size_t b, size_t e) {
                double chunkMax = 0.0;
                for (size_t i = b; i < e; ++i) {
                    const double density = _predictedDensities[i];
                    double error = density - rho0;
                    double increment = delta * error;
                    // Negative increments and their errors are both scaled, so with a scale of 0
                    // an under-dense particle neither lowers its pressure nor holds up
                    // convergence.
                    if (increment < 0.0) {
                        increment *= negativeScale;
                        error *= negativeScale;
                    }
                    p[i] += increment;
                    // Uses the predicted density; computePressureForces reads these ratios.
                    _pressureOverDensitySquared[i] = p[i] / (density * density);
                    chunkMax = std::max(chunkMax, std::fabs(error));
                }
                return chunkMax;
            },
            [](double a, double b) { return std::max(a, b); }, &_chunkMax);

        // Recomputed after every pressure update, so the next prediction includes it.
        computePressureForces(_pressureOverDensitySquared, _pressureForces);

        // Checked after the forces are recomputed, so the forces kept always match the final
        // pressures.
        if (maxError / rho0 < _maxDensityErrorRatio) {
            break;
        }
    }
    // Counts the iterations actually run, the breaking one included.
    _lastNumberOfIterations = iteration;

    // Added only once, after the loop, so the predictions never see pressure forces twice.
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            f[i] += _pressureForces[i];
        }
    });
}

}  // namespace jet
