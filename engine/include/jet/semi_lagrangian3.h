#pragma once
// Semi-Lagrangian advection: each data point is traced back through the flow and takes the
// input value sampled there (trilinear here; monotone cubic in CubicSemiLagrangian3).
//
// The back-trace uses midpoint steps no longer than the smallest grid spacing (the step count
// n = max(ceil(|v| remaining / h_min), 1) is recomputed from the velocity at each point), and
// stops at the linearly interpolated crossing when the solid's signed distance changes sign.

#include <memory>

#include "jet/advection_solver3.h"

namespace jet {

class SemiLagrangian3 : public AdvectionSolver3 {
public:
    SemiLagrangian3();
    // Copies share no work buffers.
    SemiLagrangian3(const SemiLagrangian3& other);
    SemiLagrangian3& operator=(const SemiLagrangian3& other);
    ~SemiLagrangian3() override;

    void advect(const ScalarGrid3& input, const FaceCenteredGrid3& flow, double timeIntervalInSeconds,
                ScalarGrid3* output, const ScalarGrid3* boundarySdf = nullptr) final;

    void advect(const FaceCenteredGrid3& input, const FaceCenteredGrid3& flow, double timeIntervalInSeconds,
                FaceCenteredGrid3* output, const ScalarGrid3* boundarySdf = nullptr) final;

    // Bounded cubic sampling: each 1-D spline of the monotone cubic is kept between the two
    // samples it interpolates. The plain rule keeps full end slopes whenever the middle
    // difference is not below machine epsilon and has their sign, so a rise of a few ulps or
    // of solver round-off between values that should be equal overshoots by a fraction of
    // those slopes: the result leaves the data's range and jumps with round-off (a
    // mirror-symmetric scene loses its symmetry). Off by default; the smoke solver advects
    // bounded. No effect with linear sampling.
    bool isBounded() const { return _isBounded; }
    void setIsBounded(bool onoff) { _isBounded = onoff; }

    // Start of the back-trace of `start` over dt (exposed for tests and particle code).
    static Vector3D backTrace(const FaceCenteredGrid3& flow, double dt, double hMin, const Vector3D& start,
                              const ScalarGrid3* boundarySdf = nullptr);

protected:
    // True for the monotone cubic sampler.
    virtual bool usesCubicSampling() const { return false; }

private:
    struct Scratch;
    bool _isBounded = false;
    std::unique_ptr<Scratch> _scratch;  // kept between calls: no allocation per step
};

using SemiLagrangian3Ptr = std::shared_ptr<SemiLagrangian3>;

}  // namespace jet
