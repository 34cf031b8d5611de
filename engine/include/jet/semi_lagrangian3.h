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

    // Start of the back-trace of `start` over dt (exposed for tests and particle code).
    static Vector3D backTrace(const FaceCenteredGrid3& flow, double dt, double hMin, const Vector3D& start,
                              const ScalarGrid3* boundarySdf = nullptr);

protected:
    // True for the monotone cubic sampler.
    virtual bool usesCubicSampling() const { return false; }

private:
    struct Scratch;
    std::unique_ptr<Scratch> _scratch;  // kept between calls: no allocation per step
};

using SemiLagrangian3Ptr = std::shared_ptr<SemiLagrangian3>;

}  // namespace jet
