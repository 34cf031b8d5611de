// levelset: the plugin's default level-set scene. 50^3 cells of 0.02 m, compressed system,
// no viscosity, no compensation; a one-shot sphere of radius 0.15 at (0.5, 0.75, 0.5) falls
// into the closed box; an empty collider set. Per frame: step time, sub-steps, liquid volume
// (cells with phi < 0), the marching cubes of a copy of the field, as the plugin meshes it, and the
// iterations of the pressure solves.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "jet/implicit_surface_set3.h"
#include "jet/level_set_liquid_solver3.h"
#include "jet/marching_cubes.h"
#include "jet/rigid_body_collider3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/timer.h"
#include "jet/triangle_mesh3.h"
#include "jet/volume_grid_emitter3.h"

namespace {

// Counts the sub-steps of each frame.
class CountingSolver final : public jet::LevelSetLiquidSolver3 {
public:
    using jet::LevelSetLiquidSolver3::LevelSetLiquidSolver3;
    // Reset to 0 by run before each update and raised once per sub-step, so after update it holds
    // that frame's sub-step count.
    unsigned int subSteps = 0;

protected:
    // Called at the start of every sub-step. It counts, then forwards to the base class so the
    // solver's own per-sub-step work still runs.
    void onBeginAdvanceTimeStep(double dt) override {
        ++subSteps;
        jet::LevelSetLiquidSolver3::onBeginAdvanceTimeStep(dt);
    }
};

int run(const bench::Options& options) {
    const int frames = options.frames > 0 ? options.frames : 30;
    const double h = 0.02;
    // Built with the constructor so the counting subclass is used. 50 cells of 0.02 give a box 1 m
    // on each side from the origin.
    auto solver = std::make_shared<CountingSolver>(jet::Size3(50, 50, 50), jet::Vector3D(h, h, h), jet::Vector3D());
    solver->setUseCompressedLinearSystem(true);
    solver->setViscosityCoefficient(0.0);
    solver->setIsGlobalCompensationEnabled(false);

    auto sphere = jet::Sphere3::builder().withCenter({0.5, 0.75, 0.5}).withRadius(0.15).makeShared();
    auto emitterSet = jet::ImplicitSurfaceSet3::builder()
                          .withSurfaces({std::make_shared<jet::SurfaceToImplicit3>(sphere)})
                          .makeShared();
    auto emitter = jet::VolumeGridEmitter3::builder().withSourceRegion(emitterSet).withIsOneShot(true).makeShared();
    solver->setEmitter(emitter);
    // The emitter's target is the solver's own signed distance grid, so emission writes the sphere
    // into the field the solver steps.
    emitter->addSignedDistanceTarget(solver->signedDistanceField());
    auto colliderSet = jet::ImplicitSurfaceSet3::builder().withSurfaces({}).makeShared();
    solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(colliderSet).makeShared());

    bench::PressureIterations iterations;
    // The result is ignored. If attach fails, takeFrame and summary return empty strings, and the
    // iteration fields drop out of the output.
    iterations.attach(*solver);

    std::printf("levelset: 50^3, h = 0.02, %d frames at 30 fps, thread cap %u\n", frames, jet::maxNumberOfThreads());
    std::vector<double> ms, mcMs;
    double volume = 0.0;
    unsigned int totalSubSteps = 0;
    // The animation's current frame starts at index -1, so index 0 is stepped. Each ++frame passes
    // the next index, so each update advances exactly one 1/30 s interval.
    jet::Frame frame(0, 1.0 / 30.0);
    for (int f = 0; f < frames; ++f, ++frame) {
        jet::Timer timer;
        // Cleared before update so that the count covers this frame only. totalSubSteps then adds
        // it up over all frames.
        solver->subSteps = 0;
        solver->update(frame);
        ms.push_back(timer.durationInSeconds() * 1000.0);

        const jet::ScalarGrid3Ptr sdf = solver->signedDistanceField();
        size_t inside = 0;
        // Counts cells with negative phi. Volume is count times cell volume: 1,000 cells at 0.02 m
        // give 1000 × 8e-6 = 0.008 m3.
        for (double v : sdf->data()) inside += v < 0.0 ? 1 : 0;
        const jet::Vector3D s = sdf->gridSpacing();
        volume = static_cast<double>(inside) * s.x * s.y * s.z;

        jet::Timer mcTimer;
        // Marching cubes runs on a clone, and the clone is inside the mc timing, so mcMs measures
        // copy plus meshing.
        const jet::ScalarGrid3Ptr copy = sdf->clone();
        jet::TriangleMesh3 mesh;
        jet::marchingCubes(copy->constDataAccessor(), copy->gridSpacing(), copy->dataOrigin(), &mesh, 0.0,
                           jet::kDirectionAll);
        mcMs.push_back(mcTimer.durationInSeconds() * 1000.0);
        totalSubSteps += solver->subSteps;
        std::printf("frame %3d  %9.3f ms  %u sub-steps  volume %.6f m3  mc %7.3f ms  %zu points  %zu triangles%s\n", f,
                    ms.back(), solver->subSteps, volume, mcMs.back(), mesh.numberOfPoints(), mesh.numberOfTriangles(),
                    iterations.takeFrame().c_str());
    }
    // snprintf truncates the fields if they would pass 192 bytes.
    char extra[192];
    std::snprintf(extra, sizeof extra, "frames=%d threads=%u final_volume=%.6f sub_steps=%u mc_median_ms=%.3f %s", frames,
                  jet::maxNumberOfThreads(), volume, totalSubSteps, bench::median(mcMs), iterations.summary().c_str());
    // median_ms is the step time alone. The marching cubes median travels in extra as
    // mc_median_ms.
    bench::printSummary("levelset", bench::median(ms), extra);
    return 0;
}

bench::Register reg("levelset", "level-set drop, 50^3, 30 fps [frames] [threads] (ms per frame)", run);

}  // namespace
