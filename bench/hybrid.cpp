// pic, flip, apic: the plugin's default hybrid scene. 50^3 cells of 0.02 m from the origin;
// a one-shot volume particle emitter fills a sphere of radius 0.15 at (0.5, 0.75, 0.5) on a
// grid lattice of spacing 0.01 (14,115 particles) and the liquid falls into the closed box;
// no collider. Per frame: step time, particle count, mean and lowest particle height, and
// the sub-steps, and the iterations of the pressure solves.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "jet/apic_solver3.h"
#include "jet/flip_solver3.h"
#include "jet/grid_point_generator3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/pic_solver3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_particle_emitter3.h"

namespace {

template <typename Solver>
jet::PicSolver3Ptr makeSolver() {
    const double h = 0.02;
    return Solver::builder()
        .withResolution(jet::Size3(50, 50, 50))
        .withGridSpacing(jet::Vector3D(h, h, h))
        .withOrigin(jet::Vector3D())
        .makeShared();
}

int run(const std::string& mode, jet::PicSolver3Ptr solver, const bench::Options& options) {
    const int frames = options.frames > 0 ? options.frames : 30;
    // As the plugin sets it; both forms of the pressure system give the same answer.
    solver->setUseCompressedLinearSystem(true);

    auto sphere = jet::Sphere3::builder().withCenter({0.5, 0.75, 0.5}).withRadius(0.15).makeShared();
    auto source = jet::ImplicitSurfaceSet3::builder()
                      .withSurfaces({std::make_shared<jet::SurfaceToImplicit3>(sphere)})
                      .makeShared();
    auto emitter = jet::VolumeParticleEmitter3::builder()
                       .withSurface(source)
                       .withMaxRegion(jet::BoundingBox3D({0, 0, 0}, {1, 1, 1}))
                       .withSpacing(0.01)
                       .withIsOneShot(true)
                       .makeShared();
    emitter->setPointGenerator(std::make_shared<jet::GridPointGenerator3>());
    solver->setParticleEmitter(emitter);

    bench::PressureIterations iterations;
    iterations.attach(*solver);

    std::printf("%s: 50^3, h = 0.02, %d frames at 30 fps, thread cap %u\n", mode.c_str(), frames,
                jet::maxNumberOfThreads());
    return bench::runParticleFrames(
        mode, *solver, frames,
        [&]() -> const std::vector<jet::Vector3D>& { return solver->particleSystemData()->positions(); },
        [&] { std::printf("%s", iterations.takeFrame().c_str()); }, [&] { return iterations.summary(); });
}

bench::Register pic("pic", "PIC drop, 50^3, 30 fps [frames] [threads] (ms per frame)",
                    [](const bench::Options& o) { return run("pic", makeSolver<jet::PicSolver3>(), o); });
bench::Register flip("flip", "FLIP drop, 50^3, 30 fps [frames] [threads] (ms per frame)",
                     [](const bench::Options& o) { return run("flip", makeSolver<jet::FlipSolver3>(), o); });
bench::Register apic("apic", "APIC drop, 50^3, 30 fps [frames] [threads] (ms per frame)",
                     [](const bench::Options& o) { return run("apic", makeSolver<jet::ApicSolver3>(), o); });

}  // namespace
