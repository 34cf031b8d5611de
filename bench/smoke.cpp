// smoke: the plugin's fixed smoke scene. 50x100x50 cells over a 1 x 2 x 1 m box, cubic
// semi-Lagrangian advection, a source box (0.45,-1,0.45)-(0.55,0.05,0.55) emitting density
// and temperature continuously, a sphere obstacle of radius 0.075 at (0.5, 0.3, 0.5).
// Per frame: step time, the sum of the density grid and the iterations of the pressure solves.
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "jet/box3.h"
#include "jet/cubic_semi_lagrangian3.h"
#include "jet/grid_smoke_solver3.h"
#include "jet/rigid_body_collider3.h"
#include "jet/sphere3.h"
#include "jet/timer.h"
#include "jet/volume_grid_emitter3.h"

namespace {

int run(const bench::Options& options) {
    const int frames = options.frames > 0 ? options.frames : 30;
    // Domain width 1 m over 50 cells gives a spacing of 0.02, so the 100 cells in y span 2 m.
    auto solver = jet::GridSmokeSolver3::builder()
                      .withResolution(jet::Size3(50, 100, 50))
                      .withDomainSizeX(1.0)
                      .makeShared();
    // Replaces the solver's advection solver before any frame is stepped.
    solver->setAdvectionSolver(std::make_shared<jet::CubicSemiLagrangian3>());
    const jet::BoundingBox3D domain = solver->gridSystemData()->boundingBox();
    auto box = jet::Box3::builder().withLowerCorner({0.45, -1.0, 0.45}).withUpperCorner({0.55, 0.05, 0.55}).makeShared();
    auto emitter = jet::VolumeGridEmitter3::builder().withSourceRegion(box).withIsOneShot(false).makeShared();
    solver->setEmitter(emitter);
    // Density and temperature are both set through step-function targets with values 0.0 and 1.0.
    emitter->addStepFunctionTarget(solver->smokeDensity(), 0.0, 1.0);
    emitter->addStepFunctionTarget(solver->temperature(), 0.0, 1.0);
    // The radius scales with the domain's x width: 0.075 × 1 m = 0.075.
    auto sphere = jet::Sphere3::builder()
                      .withCenter({0.5, 0.3, 0.5})
                      .withRadius(0.075 * (domain.upperCorner.x - domain.lowerCorner.x))
                      .makeShared();
    solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(sphere).makeShared());

    bench::PressureIterations iterations;
    // As in the other grid modes, a failed attach only removes the iteration fields from the
    // output.
    iterations.attach(*solver);

    std::printf("smoke: 50x100x50, h = 0.02, %d frames at 30 fps, thread cap %u\n", frames, jet::maxNumberOfThreads());
    std::vector<double> ms;
    double sum = 0.0;
    jet::Frame frame(0, 1.0 / 30.0);
    for (int f = 0; f < frames; ++f, ++frame) {
        jet::Timer timer;
        solver->update(frame);
        ms.push_back(timer.durationInSeconds() * 1000.0);
        // Reset each frame, so after the loop sum is the last frame's total and goes into the
        // summary.
        sum = 0.0;
        for (double v : solver->smokeDensity()->data()) sum += v;
        std::printf("frame %3d  %9.3f ms  density sum %.6f%s\n", f, ms.back(), sum, iterations.takeFrame().c_str());
    }
    char extra[160];
    std::snprintf(extra, sizeof extra, "frames=%d threads=%u final_density_sum=%.6f %s", frames, jet::maxNumberOfThreads(),
                  sum, iterations.summary().c_str());
    bench::printSummary("smoke", bench::median(ms), extra);
    return 0;
}

bench::Register reg("smoke", "grid smoke, 50x100x50, 30 fps [frames] [threads] (ms per frame)", run);

}  // namespace
