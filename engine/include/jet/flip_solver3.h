#pragma once
// Fluid-implicit-particle liquid (Zhu & Bridson 2005): as PIC, but the particles keep their
// own velocity and take only the change the grid made to it.
//
// After the particle-to-grid transfer the face velocities are kept in single precision;
// the grid-to-particle transfer adds (new face velocity - kept velocity), computed and
// trilinearly sampled in single precision, to each particle's velocity. A PIC blending
// factor above 0 then moves the result towards the PIC velocity (the plain sample).

#include "jet/pic_solver3.h"

namespace jet {

class FlipSolver3 : public PicSolver3 {
public:
    class Builder;

    FlipSolver3();
    FlipSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin);
    ~FlipSolver3() override;

    double picBlendingFactor() const { return _picBlendingFactor; }
    // Clamped to [0, 1]: 0 is pure FLIP (the default), 1 pure PIC; NaN becomes 0.
    void setPicBlendingFactor(double factor);

    static Builder builder();

protected:
    void transferFromParticlesToGrids() override;
    void transferFromGridsToParticles() override;

private:
    double _picBlendingFactor = 0.0;
    // The face velocities right after the particle-to-grid transfer, then the change since.
    Array3<float> _delta[3];
};

using FlipSolver3Ptr = std::shared_ptr<FlipSolver3>;

class FlipSolver3::Builder final : public GridFluidSolverBuilderBase3<FlipSolver3::Builder> {
public:
    FlipSolver3Ptr makeShared() const;
};

}  // namespace jet
