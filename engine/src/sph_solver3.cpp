/*
 * Runs a weakly compressible SPH step on a shared SphSystemData3. Each step rebuilds neighbour
 * lists and densities first. computeDensityTerms then caches m / rho and p / rho^2 per particle,
 * and accumulateForcePass adds external, viscosity and pressure forces over each neighbour list.
 * At the end, a pseudo-viscosity pass blends each velocity toward a kernel-weighted average over
 * its neighbours. The force pass can also store each pair's gradient scale, which
 * computePressureForces reuses for pressures given by the caller.
 */
#include "jet/sph_solver3.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "jet/constants.h"
#include "jet/parallel.h"

namespace jet {

namespace {

constexpr double kTimeStepLimitBySpeedFactor = 0.4;
constexpr double kTimeStepLimitByForceFactor = 0.25;
// Same cap as the grid solvers: a frame part never asks for more sub-steps than this.
constexpr double kMaxSubTimeSteps = 1.0e6;

}  // namespace

SphSolver3::SphSolver3()
    : SphSolver3(SphSystemData3::kDefaultTargetDensity, SphSystemData3::kDefaultTargetSpacing,
                 SphSystemData3::kDefaultRelativeKernelRadius) {}

SphSolver3::SphSolver3(double targetDensity, double targetSpacing, double relativeKernelRadius)
    : _sphSystemData(std::make_shared<SphSystemData3>()) {
    // Registers the SPH data with the base solver before setting its parameters, so both solvers
    // work on one shared object.
    setParticleSystemData(_sphSystemData);
    _sphSystemData->setTargetDensity(targetDensity);
    _sphSystemData->setTargetSpacing(targetSpacing);
    _sphSystemData->setRelativeKernelRadius(relativeKernelRadius);
}

SphSolver3::~SphSolver3() = default;

namespace {

// max(value, lowest), with NaN read as lowest.
double atLeast(double value, double lowest) { return value > lowest ? value : lowest; }

}  // namespace

// Exponents below 1, and NaN, become 1, so 0.5 gives 1.
void SphSolver3::setEosExponent(double newEosExponent) { _eosExponent = atLeast(newEosExponent, 1.0); }

void SphSolver3::setNegativePressureScale(double newNegativePressureScale) {
    // Clamped into [0, 1]. Zero, negative and NaN values give 0, which clips negative pressures
    // entirely.
    _negativePressureScale = newNegativePressureScale > 0.0 ? std::min(newNegativePressureScale, 1.0) : 0.0;
}

void SphSolver3::setViscosityCoefficient(double newViscosityCoefficient) {
    _viscosityCoefficient = atLeast(newViscosityCoefficient, 0.0);
}

void SphSolver3::setPseudoViscosityCoefficient(double newPseudoViscosityCoefficient) {
    _pseudoViscosityCoefficient = atLeast(newPseudoViscosityCoefficient, 0.0);
}

// Kept above kEpsilonD because timeStepLimitBySpeed divides by it.
void SphSolver3::setSpeedOfSound(double newSpeedOfSound) { _speedOfSound = atLeast(newSpeedOfSound, kEpsilonD); }

void SphSolver3::setTimeStepLimitScale(double newScale) { _timeStepLimitScale = atLeast(newScale, 0.0); }

SphSystemData3Ptr SphSolver3::sphSystemData() const { return _sphSystemData; }

double SphSolver3::timeStepLimitBySpeed(double kernelRadius, double speedOfSound) {
    // For example, kernel radius 0.1 and speed of sound 100 give 0.4 * 0.1 / 100 = 4e-4 s.
    return kTimeStepLimitBySpeedFactor * kernelRadius / speedOfSound;
}

void SphSolver3::validateSettings() const {
    ParticleSystemSolver3::validateSettings();
    const double h = _sphSystemData->kernelRadius();
    if (!(h > 0.0) || !std::isfinite(h)) {
        throw std::invalid_argument("SPH kernel radius must be a positive finite number");
    }
    const double rho0 = _sphSystemData->targetDensity();
    if (!(rho0 > 0.0) || !std::isfinite(rho0)) {
        throw std::invalid_argument("SPH target density must be a positive finite number");
    }
}

double SphSolver3::maxForceMagnitude() const {
    const ParticleSystemData3::VectorData& f = _sphSystemData->forces();
    // Reduces squared lengths and takes a single square root at the end. With no particles, the
    // start value 0 comes back.
    const double maxSquared = parallelReduce(
        size_t(0), f.size(), 0.0,
        [&](size_t b, size_t e) {
            double m = 0.0;
            for (size_t i = b; i < e; ++i) {
                m = std::max(m, f[i].lengthSquared());
            }
            return m;
        },
        [](double a, double b) { return std::max(a, b); }, &_chunkMax);
    return std::sqrt(maxSquared);
}

unsigned int SphSolver3::numberOfSubTimeSteps(double timeIntervalInSeconds) const {
    validateSettings();
    const double h = _sphSystemData->kernelRadius();
    const double m = _sphSystemData->mass();
    const double maxForce = maxForceMagnitude();
    const double bySpeed = timeStepLimitBySpeed(h, _speedOfSound);
    // The force limit is 0.25 sqrt(h m / |F|max). With zero force it is kMaxD, so the speed limit
    // alone decides.
    const double byForce =
        maxForce > 0.0 ? kTimeStepLimitByForceFactor * std::sqrt(h * m / maxForce) : kMaxD;
    const double desired = _timeStepLimitScale * std::min(bySpeed, byForce);
    // A zero or NaN scale fails this test, since it would call for unbounded sub-steps.
    if (!(desired > 0.0)) {
        throw std::invalid_argument("SPH time step is zero: the time-step limit scale must be positive");
    }
    // For example, a 0.01 s interval with desired 0.004 s gives ceil(2.5) = 3. Zero, negative or
    // NaN intervals fail steps >= 1 and take one step.
    const double steps = std::ceil(timeIntervalInSeconds / desired);
    if (!(steps >= 1.0)) {
        return 1;
    }
    // Capped at kMaxSubTimeSteps so the cast to unsigned int stays in range.
    return static_cast<unsigned int>(std::min(steps, kMaxSubTimeSteps));
}

void SphSolver3::onBeginAdvanceTimeStep(double) {
    // Neighbour lists are rebuilt before densities are updated, and the later force passes read
    // these same lists.
    _sphSystemData->buildNeighborLists();
    _sphSystemData->updateDensities();
}

void SphSolver3::accumulateForces(double) {
    computeDensityTerms(true);
    accumulateForcePass<true, false>();
}

void SphSolver3::computeDensityTerms(bool withPressure) {
    SphSystemData3& particles = *_sphSystemData;
    const size_t n = particles.numberOfParticles();
    const ParticleSystemData3::ScalarData& d = particles.densities();
    ParticleSystemData3::ScalarData& p = particles.pressures();
    const double m = particles.mass();
    const double rho0 = particles.targetDensity();
    // This is the Tait constant rho0 c^2 / gamma. At rho = rho0 the pressure is 0, and it rises
    // with density because gamma >= 1.
    const double eosScale = rho0 * _speedOfSound * _speedOfSound / _eosExponent;
    _massOverDensity.resize(n);
    _pressureOverDensitySquared.resize(n);
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            // m / rho per particle serves as the volume weight in both viscosity and
            // pseudo-viscosity.
            _massOverDensity[i] = m / d[i];
            if (withPressure) {
                // Tait's equation of state; negative pressures scaled (clipped by default).
                double pressure = eosScale * (std::pow(d[i] / rho0, _eosExponent) - 1.0);
                if (pressure < 0.0) {
                    pressure *= _negativePressureScale;
                }
                p[i] = pressure;
                // Caches p / rho^2 for the symmetric pressure sum. Without withPressure, these
                // entries are left as they were.
                _pressureOverDensitySquared[i] = pressure / (d[i] * d[i]);
            }
        }
    });
}

// Adds each particle's forces to f without clearing f first. kAddPressure includes the pressure
// sum. kStoreGradients writes each pair's gradient scale c to _pairGradientScales in
// neighbour-list order, for computePressureForces. computeDensityTerms must have run first for the
// current particles.
template <bool kAddPressure, bool kStoreGradients>
void SphSolver3::accumulateForcePass() {
    SphSystemData3& particles = *_sphSystemData;
    const size_t n = particles.numberOfParticles();
    const ParticleSystemData3::VectorData& x = particles.positions();
    const ParticleSystemData3::VectorData& v = particles.velocities();
    ParticleSystemData3::VectorData& f = particles.forces();
    const NeighborLists& lists = particles.neighborLists();
    const SphSpikyKernel3 kernel(particles.kernelRadius());
    const double m = particles.mass();
    const ExternalForce external = externalForce();
    // mu m^2 sum (v_j - v_i) / rho_j W''(r) with m / rho_j from _massOverDensity and the
    // kernel's constant in the scale; the pressure sum's -m^2 likewise.
    const double viscosityScale = _viscosityCoefficient * m * kernel.secondDerivativeCoefficient;
    const double gradientScale = -kernel.firstDerivativeCoefficient;
    const double pressureScale = -m * m;
    if (kStoreGradients) {
        // Holds one entry per neighbour-list slot, so lists.start(i) indexes the run for particle
        // i.
        _pairGradientScales.resize(lists.numberOfSlots());
    }
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        // Locals the stores below cannot alias, so they stay in registers.
        const SphSpikyKernel3 k = kernel;
        const Vector3D* xp = x.data();
        const Vector3D* vp = v.data();
        const double* massOverDensity = _massOverDensity.data();
        const double* q = _pressureOverDensitySquared.data();
        double* gradientScales = _pairGradientScales.data();
        for (size_t i = b; i < e; ++i) {
            const Vector3D xi = xp[i];
            const Vector3D vi = vp[i];
            double* stored = kStoreGradients ? gradientScales + lists.start(i) : nullptr;
            Vector3D viscosity;
            Vector3D pressure;
            for (uint32_t j : lists[i]) {
                const Vector3D toJ = xp[j] - xi;
                const double dist = toJ.length();
                const double falloff = k.falloff(dist);
                viscosity += (vp[j] - vi) * (falloff * massOverDensity[j]);
                // grad W = -W'(r) toJ / r = c toJ; coincident particles push each other nowhere.
                const double c = dist > 0.0 ? gradientScale * falloff * falloff / dist : 0.0;
                if constexpr (kAddPressure) {
                    // This is the symmetric term (p_i / rho_i^2 + p_j / rho_j^2) c toJ, scaled by
                    // -m^2 after the loop.
                    pressure += ((q[i] + q[j]) * c) * toJ;
                }
                if constexpr (kStoreGradients) {
                    *stored++ = c;
                }
            }
            Vector3D force = external(xi, vi) + viscosityScale * viscosity;
            if constexpr (kAddPressure) {
                force += pressureScale * pressure;
            }
            // Each particle writes only its own f[i], so the chunks run in parallel without locks.
            f[i] += force;
        }
    });
}

// The template is defined in this file, so other files can link only these two flag combinations.
template void SphSolver3::accumulateForcePass<true, false>();
template void SphSolver3::accumulateForcePass<false, true>();

// Recomputes pressure forces from caller values q (p / rho^2 per particle) using the gradient
// scales stored by accumulateForcePass<false, true>, which must have run on the current neighbour
// lists. Each forces[i] is overwritten, not added to, so forces needs one entry per particle.
void SphSolver3::computePressureForces(const std::vector<double>& q, std::vector<Vector3D>& forces) const {
    const SphSystemData3& particles = *_sphSystemData;
    const NeighborLists& lists = particles.neighborLists();
    const double massSquared = particles.mass() * particles.mass();
    const ParticleSystemData3::VectorData& x = particles.positions();
    parallelRangeFor(size_t(0), particles.numberOfParticles(), [&](size_t b, size_t e) {
        const double* qp = q.data();
        const Vector3D* xp = x.data();
        const double* gradientScales = _pairGradientScales.data();
        for (size_t i = b; i < e; ++i) {
            const double* c = gradientScales + lists.start(i);
            const Vector3D xi = xp[i];
            const double qi = qp[i];
            Vector3D sum;
            for (uint32_t j : lists[i]) {
                sum += ((qi + qp[j]) * *c++) * (xp[j] - xi);
            }
            forces[i] = -massSquared * sum;
        }
    });
}

void SphSolver3::onEndAdvanceTimeStep(double timeIntervalInSeconds) {
    computePseudoViscosity(timeIntervalInSeconds);
}

void SphSolver3::computePseudoViscosity(double timeIntervalInSeconds) {
    SphSystemData3& particles = *_sphSystemData;
    const size_t n = particles.numberOfParticles();
    const ParticleSystemData3::VectorData& x = particles.positions();
    ParticleSystemData3::VectorData& v = particles.velocities();
    const NeighborLists& lists = particles.neighborLists();
    const SphSpikyKernel3 kernel(particles.kernelRadius());
    // This is the blend fraction. For example, dt 0.01 s with coefficient 10 gives 0.1, moving
    // each velocity a tenth of the way to its smoothed value, and larger products are capped at
    // full replacement.
    const double factor = std::clamp(timeIntervalInSeconds * _pseudoViscosityCoefficient, 0.0, 1.0);
    // New velocities go to a separate buffer, so every particle averages its neighbours' old
    // velocities. The swap at the end makes the new velocities current.
    _smoothedVelocities.resize(n);
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        const SphSpikyKernel3 k = kernel;
        const Vector3D* xp = x.data();
        const Vector3D* vp = v.data();
        const double* massOverDensity = _massOverDensity.data();
        Vector3D* out = _smoothedVelocities.data();
        for (size_t i = b; i < e; ++i) {
            const Vector3D xi = xp[i];
            // Sums of (m / rho_j) W(r) v_j with W's constant applied once.
            double neighborWeight = 0.0;
            Vector3D neighborSum;
            for (uint32_t j : lists[i]) {
                const double falloff = k.falloff(xp[j].distanceTo(xi));
                const double w = massOverDensity[j] * falloff * falloff * falloff;
                neighborWeight += w;
                neighborSum += w * vp[j];
            }
            // The particle itself enters with weight m / rho_i alone, while each neighbour gets m
            // / rho_j times the kernel value. _massOverDensity comes from the last
            // computeDensityTerms.
            const double weightSum = massOverDensity[i] + k.valueCoefficient * neighborWeight;
            const Vector3D smoothed = (massOverDensity[i] * vp[i] + k.valueCoefficient * neighborSum) / weightSum;
            out[i] = vp[i] + factor * (smoothed - vp[i]);
        }
    });
    v.swap(_smoothedVelocities);
}

}  // namespace jet
