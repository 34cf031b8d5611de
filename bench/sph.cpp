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
#include "jet/timer.h"
#include "jet/volume_particle_emitter3.h"

namespace {

int run(const bench::Options& options, bool pci) {
    const char* mode = pci ? "pcisph" : "sph";
    const int frames = options.frames > 0 ? options.frames : 30;
    const double spacing = 0.02;
    jet::SphSolver3Ptr solver;
    if (pci) {
        solver = jet::PciSphSolver3::builder().withTargetDensity(1000.0).withTargetSpacing(spacing).makeShared();
    } else {
        solver = jet::SphSolver3::builder().withTargetDensity(1000.0).withTargetSpacing(spacing).makeShared();
    }
    solver->setPseudoViscosityCoefficient(10.0);
    solver->setTimeStepLimitScale(1.0);

    const jet::BoundingBox3D domain(jet::Vector3D(0, 0, 0), jet::Vector3D(1, 1, 1));
    jet::BoundingBox3D sourceBound = domain;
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
    auto walls = jet::Box3::builder().withIsNormalFlipped(true).withBoundingBox(domain).makeShared();
    solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(walls).makeShared());

    std::printf("%s: target density 1000, spacing 0.02, %d frames at 30 fps, thread cap %u\n", mode, frames,
                jet::maxNumberOfThreads());
    const auto pciSolver = std::dynamic_pointer_cast<jet::PciSphSolver3>(solver);
    std::vector<double> ms;
    size_t count = 0;
    double meanY = 0.0;
    jet::Frame frame(0, 1.0 / 30.0);
    for (int f = 0; f < frames; ++f, ++frame) {
        jet::Timer timer;
        solver->update(frame);
        ms.push_back(timer.durationInSeconds() * 1000.0);

        const bench::ParticleHeights heights = bench::particleHeights(solver->sphSystemData()->positions());
        count = heights.count;
        meanY = heights.mean;
        std::printf("frame %3d  %9.3f ms  %zu particles  mean y %.6f  min y %.6f  %u sub-steps", f, ms.back(),
                    count, meanY, heights.min, solver->lastNumberOfSubTimeSteps());
        if (pciSolver) {
            std::printf("  %u iterations (last sub-step)", pciSolver->lastNumberOfIterations());
        }
        std::printf("\n");
    }
    char extra[160];
    std::snprintf(extra, sizeof extra, "frames=%d threads=%u final_particles=%zu final_mean_y=%.6f", frames,
                  jet::maxNumberOfThreads(), count, meanY);
    bench::printSummary(mode, bench::median(ms), extra);
    return 0;
}

bench::Register regSph("sph", "SPH drop into a closed box, 30 fps [frames] [threads] (ms per frame)",
                       [](const bench::Options& o) { return run(o, false); });
bench::Register regPci("pcisph", "PCISPH drop into a closed box, 30 fps [frames] [threads] (ms per frame)",
                       [](const bench::Options& o) { return run(o, true); });

}  // namespace
