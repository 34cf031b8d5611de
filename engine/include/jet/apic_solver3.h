#pragma once
// Affine particle-in-cell liquid (Jiang et al. 2015): each particle also carries the
// gradient of each velocity component (three affine vectors, zero for new particles),
// which keeps the rotation and shear PIC loses.
//
// For each component the particle position is clamped on the two other axes to
// [lower + h/2, upper - h/2] of the domain; from there each of its 8 faces receives
// weight * (v_c + c_c . (x_face - x_clamped)), normalised as in PIC. Back on the particle,
// the velocity is the plain trilinear sample and c_c the sum over the 8 faces of the
// weight gradient times the face value, at the same clamped position.

#include "jet/pic_solver3.h"

namespace jet {

class ApicSolver3 : public PicSolver3 {
public:
    class Builder;

    ApicSolver3();
    ApicSolver3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin);
    ~ApicSolver3() override;

    // Affine vector of the x, y or z velocity component (axis 0, 1, 2), one per particle.
    const ParticleSystemData3::VectorData& affineVectors(size_t axis) const;

    static Builder builder();

protected:
    void transferFromParticlesToGrids() override;
    void transferFromGridsToParticles() override;

private:
    size_t _affineIds[3] = {0, 0, 0};
};

using ApicSolver3Ptr = std::shared_ptr<ApicSolver3>;

class ApicSolver3::Builder final : public GridFluidSolverBuilderBase3<ApicSolver3::Builder> {
public:
    ApicSolver3Ptr makeShared() const;
};

}  // namespace jet
