#pragma once
// SPH smoothing kernels of radius h (zero at and beyond h, and for a NaN distance).
//
// Standard (poly6, Mueller et al. 2003): W(r) = 315 / (64 pi h^3) (1 - r^2/h^2)^3.
// Spiky (Desbrun and Gascuel 1996): W(r) = 15 / (pi h^3) (1 - r/h)^3.
// gradient(r, d) is the gradient toward a neighbour in the unit direction d: -W'(r) d.
//
// The values are written as a coefficient times a clamped polynomial of r/h, so hot loops
// can sum the polynomial and apply the coefficient once.

#include <algorithm>

#include "jet/constants.h"
#include "jet/vector.h"

namespace jet {

struct SphStdKernel3 {
    double h = 0.0;
    double h2 = 0.0;

    SphStdKernel3() = default;
    explicit SphStdKernel3(double kernelRadius)
        : h(kernelRadius),
          h2(kernelRadius * kernelRadius),
          valueCoefficient(315.0 / (64.0 * kPiD * h2 * kernelRadius)),
          derivativeCoefficient(-945.0 / (32.0 * kPiD * h2 * h2 * kernelRadius)),
          _invH2(1.0 / h2) {}

    // 1 - r^2/h^2 clamped to [0, 1].
    double falloff(double distanceSquared) const { return std::max(0.0, 1.0 - distanceSquared * _invH2); }

    double operator()(double distance) const { return valueAtSquared(distance * distance); }
    // W from the squared distance, which needs no square root.
    double valueAtSquared(double distanceSquared) const {
        const double x = falloff(distanceSquared);
        return valueCoefficient * x * x * x;
    }
    // -945 / (32 pi h^5) r (1 - r^2/h^2)^2
    double firstDerivative(double distance) const {
        const double x = falloff(distance * distance);
        return derivativeCoefficient * distance * x * x;
    }
    // -945 / (32 pi h^5) (1 - r^2/h^2) (1 - 5 r^2/h^2)
    double secondDerivative(double distance) const {
        const double x = falloff(distance * distance);
        return derivativeCoefficient * x * (5.0 * x - 4.0);
    }
    Vector3D gradient(double distance, const Vector3D& directionToNeighbor) const {
        return directionToNeighbor * -firstDerivative(distance);
    }

    double valueCoefficient = 0.0;
    double derivativeCoefficient = 0.0;

private:
    double _invH2 = 0.0;
};

struct SphSpikyKernel3 {
    double h = 0.0;

    SphSpikyKernel3() = default;
    explicit SphSpikyKernel3(double kernelRadius)
        : h(kernelRadius),
          valueCoefficient(15.0 / (kPiD * kernelRadius * kernelRadius * kernelRadius)),
          firstDerivativeCoefficient(-45.0 / (kPiD * kernelRadius * kernelRadius * kernelRadius * kernelRadius)),
          secondDerivativeCoefficient(90.0 /
                                      (kPiD * kernelRadius * kernelRadius * kernelRadius * kernelRadius * kernelRadius)),
          _invH(1.0 / kernelRadius) {}

    // 1 - r/h clamped to [0, 1].
    double falloff(double distance) const { return std::max(0.0, 1.0 - distance * _invH); }

    double operator()(double distance) const {
        const double x = falloff(distance);
        return valueCoefficient * x * x * x;
    }
    // -45 / (pi h^4) (1 - r/h)^2
    double firstDerivative(double distance) const {
        const double x = falloff(distance);
        return firstDerivativeCoefficient * x * x;
    }
    // 90 / (pi h^5) (1 - r/h)
    double secondDerivative(double distance) const { return secondDerivativeCoefficient * falloff(distance); }
    Vector3D gradient(double distance, const Vector3D& directionToNeighbor) const {
        return directionToNeighbor * -firstDerivative(distance);
    }

    double valueCoefficient = 0.0;
    double firstDerivativeCoefficient = 0.0;
    double secondDerivativeCoefficient = 0.0;

private:
    double _invH = 0.0;
};

}  // namespace jet
