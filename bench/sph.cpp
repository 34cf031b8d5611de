// sph, pcisph: the plugin's SPH scene. Target density 1000, target spacing 0.02 (kernel
// radius 0.036), pseudo-viscosity 10, time-step limit scale 1; a one-shot sphere of radius
// 0.15 at (0.5, 0.75, 0.5) emits on the default BCC lattice inside (0, 0, 0)-(1, 1, 1)
// shrunk by the spacing; the walls are that box with flipped normals. Per frame: step time,
// particle count, mean and lowest height, sub-steps (and PCISPH's last iteration count).
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "jet/box3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/parallel.h"
#include "jet/pci_sph_solver3.h"
#include "jet/rigid_body_collider3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_particle_emitter3.h"

namespace {

// pci chooses PCISPH over plain SPH. Setup and output are otherwise the same for both modes.
int run(const bench::Options& options, bool pci) {
    const char* mode = pci ? "pcisph" : "sph";
    const int frames = options.frames > 0 ? options.frames : 30;
    const double spacing = 0.02;
    jet::SphSolver3Ptr solver;
    if (pci) {
        // The PciSphSolver3 is held through SphSolver3Ptr, so the shared settings below apply to
        // either solver.
        solver = jet::PciSphSolver3::builder().withTargetDensity(1000.0).withTargetSpacing(spacing).makeShared();
    } else {
        solver = jet::SphSolver3::builder().withTargetDensity(1000.0).withTargetSpacing(spacing).makeShared();
    }
    solver->setPseudoViscosityCoefficient(10.0);
    solver->setTimeStepLimitScale(1.0);

    const jet::BoundingBox3D domain(jet::Vector3D(0, 0, 0), jet::Vector3D(1, 1, 1));
    jet::BoundingBox3D sourceBound = domain;
    // Shrunk by one spacing on each side to (0.02, 0.02, 0.02)-(0.98, 0.98, 0.98), which bounds
    // where the emitter may place particles.
    sourceBound.lowerCorner += jet::Vector3D(spacing, spacing, spacing);
    sourceBound.upperCorner -= jet::Vector3D(spacing, spacing, spacing);
    auto sphere = jet::Sphere3::builder().withCenter({0.5, 0.75, 0.5}).withRadius(0.15).makeShared();
    auto emitterSet = jet::ImplicitSurfaceSet3::builder()
                          .withSurfaces({std::make_shared<jet::SurfaceToImplicit3>(sphere)})
                          .makeShared();
    solver->setEmitter(jet::VolumeParticleEmitter3::builder()
                           .withSurface(emitterSet)
                           .withMaxRegion(sourceBound)
                           .withSpacing(spacing)
                           .withIsOneShot(true)
                           .makeShared());
    // Normals are flipped so the box acts as walls around the particles rather than as a solid
    // block.
    auto walls = jet::Box3::builder().withIsNormalFlipped(true).withBoundingBox(domain).makeShared();
    solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(walls).makeShared());

    std::printf("%s: target density 1000, spacing 0.02, %d frames at 30 fps, thread cap %u\n", mode, frames,
                jet::maxNumberOfThreads());
    // Null for plain SPH, so the per-frame callback then prints nothing extra.
    const auto pciSolver = std::dynamic_pointer_cast<jet::PciSphSolver3>(solver);
    return bench::runParticleFrames(
        mode, *solver, frames, [&]() -> const std::vector<jet::Vector3D>& { return solver->sphSystemData()->positions(); },
        [&] {
            // Only the last sub-step's iteration count is available, not a frame total.
            if (pciSolver) std::printf("  %u iterations (last sub-step)", pciSolver->lastNumberOfIterations());
        });
}

// Both registrations pass the mode's flag through to the shared run.
bench::Register regSph("sph", "SPH drop into a closed box, 30 fps [frames] [threads] (ms per frame)",
                       [](const bench::Options& o) { return run(o, false); });
bench::Register regPci("pcisph", "PCISPH drop into a closed box, 30 fps [frames] [threads] (ms per frame)",
                       [](const bench::Options& o) { return run(o, true); });

}  // namespace
