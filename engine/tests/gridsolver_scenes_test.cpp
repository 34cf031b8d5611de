// Whole-solver checks on small grids: invariants rather than exact numbers.
#include <gtest/gtest.h>

#include <cmath>

#include "jet/box3.h"
#include "jet/constants.h"
#include "jet/cubic_semi_lagrangian3.h"
#include "jet/grid_smoke_solver3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/level_set_liquid_solver3.h"
#include "jet/level_set_utils.h"
#include "jet/logging.h"
#include "jet/parallel.h"
#include "jet/rigid_body_collider3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_grid_emitter3.h"

using namespace jet;

namespace {

class ThreadCapGuard {
public:
    ThreadCapGuard() : _saved(maxNumberOfThreads()) {}
    ~ThreadCapGuard() { setMaxNumberOfThreads(_saved); }

private:
    unsigned int _saved;
};

// The plugin's level-set set-up: sphere emitter set (one-shot), collider on an empty set.
template <typename Solver = LevelSetLiquidSolver3>
std::shared_ptr<Solver> makeDrop(const Size3& resolution, double h, const Vector3D& center, double radius,
                                 bool compensation) {
    auto solver = std::make_shared<Solver>(resolution, Vector3D(h, h, h), Vector3D());
    solver->setUseCompressedLinearSystem(true);
    solver->setIsGlobalCompensationEnabled(compensation);
    auto sphere = Sphere3::builder().withCenter(center).withRadius(radius).makeShared();
    auto emitterSet =
        ImplicitSurfaceSet3::builder().withSurfaces({std::make_shared<SurfaceToImplicit3>(sphere)}).makeShared();
    auto emitter = VolumeGridEmitter3::builder().withSourceRegion(emitterSet).withIsOneShot(true).makeShared();
    solver->setEmitter(emitter);
    emitter->addSignedDistanceTarget(solver->signedDistanceField());
    auto colliderSet = ImplicitSurfaceSet3::builder().withSurfaces({}).makeShared();
    solver->setCollider(RigidBodyCollider3::builder().withSurface(colliderSet).makeShared());
    return solver;
}

// Counts the sub-steps it takes.
class CountingLevelSetSolver : public LevelSetLiquidSolver3 {
public:
    using LevelSetLiquidSolver3::LevelSetLiquidSolver3;
    int subSteps = 0;

protected:
    void onBeginAdvanceTimeStep(double dt) override {
        ++subSteps;
        LevelSetLiquidSolver3::onBeginAdvanceTimeStep(dt);
    }
};

// The plugin's smoke set-up, smaller: nx x 2nx x nx cells over a 1 m wide box, a continuous
// source box (x, z in [lo, 1 - lo], y up to top) and a sphere obstacle.
GridSmokeSolver3Ptr makePlume(size_t nx, double lo, double top, const Vector3D& obstacle, double radius) {
    auto solver = GridSmokeSolver3::builder().withResolution({nx, 2 * nx, nx}).withDomainSizeX(1.0).makeShared();
    solver->setAdvectionSolver(std::make_shared<CubicSemiLagrangian3>());
    auto box = Box3::builder().withLowerCorner({lo, -1.0, lo}).withUpperCorner({1.0 - lo, top, 1.0 - lo}).makeShared();
    auto emitter = VolumeGridEmitter3::builder().withSourceRegion(box).withIsOneShot(false).makeShared();
    solver->setEmitter(emitter);
    emitter->addStepFunctionTarget(solver->smokeDensity(), 0.0, 1.0);
    emitter->addStepFunctionTarget(solver->temperature(), 0.0, 1.0);
    auto sphere = Sphere3::builder().withCenter(obstacle).withRadius(radius).makeShared();
    solver->setCollider(RigidBodyCollider3::builder().withSurface(sphere).makeShared());
    return solver;
}

double insideVolume(const ScalarGrid3& sdf) {
    size_t inside = 0;
    for (double v : sdf.data()) inside += v < 0.0 ? 1 : 0;
    const Vector3D h = sdf.gridSpacing();
    return static_cast<double>(inside) * h.x * h.y * h.z;
}

}  // namespace

TEST(LevelSetLiquidSolver3, VolumeOfSphereField) {
    auto solver = LevelSetLiquidSolver3::builder()
                      .withResolution({32, 64, 32})
                      .withGridSpacing(Vector3D(1.0 / 32, 1.0 / 32, 1.0 / 32))
                      .makeShared();
    solver->signedDistanceField()->fill([](const Vector3D& p) { return (p - Vector3D(0.5, 0.75, 0.5)).length() - 0.15; });
    EXPECT_NEAR(solver->computeVolume(), 4.0 / 3.0 * kPiD * 0.15 * 0.15 * 0.15, 0.001);
    // Nothing emitted yet: no liquid.
    EXPECT_EQ(LevelSetLiquidSolver3().computeVolume(), 0.0);
}

// The benchmark scene (the plugin's defaults) holds the sphere's volume after frame 0.
TEST(LevelSetLiquidSolver3, DefaultSceneFirstFrameKeepsTheSphere) {
    auto solver = makeDrop({50, 50, 50}, 0.02, {0.5, 0.75, 0.5}, 0.15, false);
    solver->update(Frame(0, 1.0 / 30.0));
    const double sphere = 4.0 / 3.0 * kPiD * 0.15 * 0.15 * 0.15;
    EXPECT_NEAR(insideVolume(*solver->signedDistanceField()), sphere, 0.02 * sphere);
}

// A drop falls into a pool: the liquid stays in the closed box (the floor cells stay wet),
// the drop comes down, and global compensation holds the smeared volume where the plain
// level set loses some.
TEST(LevelSetLiquidSolver3, DropIntoPoolKeepsItsVolume) {
    double lossWithout = 0.0;
    for (bool compensation : {true, false}) {
        SCOPED_TRACE(compensation);
        const double h = 1.0 / 16;
        auto solver = LevelSetLiquidSolver3::builder()
                          .withResolution({16, 24, 16})
                          .withGridSpacing(Vector3D(h, h, h))
                          .makeShared();
        solver->setUseCompressedLinearSystem(true);
        solver->setIsGlobalCompensationEnabled(compensation);
        auto drop = Sphere3::builder().withCenter({0.5, 1.0, 0.5}).withRadius(0.2).makeShared();
        auto pool = Box3::builder().withLowerCorner({-1, -1, -1}).withUpperCorner({2, 0.35, 2}).makeShared();
        auto set = ImplicitSurfaceSet3::builder()
                       .withSurfaces({std::make_shared<SurfaceToImplicit3>(drop), std::make_shared<SurfaceToImplicit3>(pool)})
                       .makeShared();
        auto emitter = VolumeGridEmitter3::builder().withSourceRegion(set).makeShared();
        solver->setEmitter(emitter);
        emitter->addSignedDistanceTarget(solver->signedDistanceField());

        Frame frame(0, 1.0 / 30.0);
        solver->update(frame);
        const double v0 = solver->computeVolume();
        for (int f = 1; f < 24; ++f) solver->update(++frame);
        const ScalarGrid3& sdf = *solver->signedDistanceField();
        double top = -1.0;
        const auto pos = sdf.dataPosition();
        sdf.forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
            ASSERT_TRUE(std::isfinite(sdf(i, j, k)));
            if (j == 0) {
                EXPECT_LT(sdf(i, j, k), 0.0);
            }
            if (sdf(i, j, k) < 0.0) top = std::max(top, pos(i, j, k).y);
        });
        EXPECT_LT(top, 1.0);  // the drop (top at 1.2) has come down
        const double change = (solver->computeVolume() - v0) / v0;
        if (compensation) {
            EXPECT_LT(std::fabs(change), 0.01);
        } else {
            lossWithout = -change;
        }
    }
    EXPECT_GT(lossWithout, 0.02);
    EXPECT_LT(lossWithout, 0.15);
}

// A drop moving at 15 m/s through cells of 1/16 m covers 8 cells in a frame at 30 fps, more
// than the maximum CFL of 5, so the frame takes two sub-steps whichever way it moves: a
// falling drop must not be taken in one (it would sink into the floor).
TEST(LevelSetLiquidSolver3, FallingDropRaisesTheSubStepCountAsARisingOneDoes) {
    const Vector3D directions[] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
    for (const Vector3D& d : directions) {
        auto solver = makeDrop<CountingLevelSetSolver>({16, 16, 16}, 1.0 / 16, {0.5, 0.5, 0.5}, 0.2, false);
        solver->velocity()->fill(d * 15.0);
        solver->update(Frame(0, 1.0 / 30.0));
        EXPECT_EQ(solver->subSteps, 2) << d;
    }
    // At rest, gravity alone stays below the limit: one sub-step.
    auto still = makeDrop<CountingLevelSetSolver>({16, 16, 16}, 1.0 / 16, {0.5, 0.5, 0.5}, 0.2, false);
    still->update(Frame(0, 1.0 / 30.0));
    EXPECT_EQ(still->subSteps, 1);
}

// Same scene, different thread caps: the same bits.
TEST(LevelSetLiquidSolver3, ResultDoesNotDependOnThreadCap) {
    ThreadCapGuard guard;
    Array3<double> reference;
    for (unsigned int cap : {1u, 4u}) {
        setMaxNumberOfThreads(cap);
        auto solver = makeDrop({20, 28, 20}, 0.05, {0.5, 0.9, 0.5}, 0.3, true);
        Frame frame(0, 1.0 / 30.0);
        for (int f = 0; f < 6; ++f, ++frame) solver->update(frame);
        const Array3<double>& sdf = solver->signedDistanceField()->data();
        if (reference.count() == 0) {
            reference = sdf;
            continue;
        }
        for (size_t i = 0; i < sdf.count(); ++i) ASSERT_EQ(sdf[i], reference[i]) << i;
    }
}

// A small copy of the plugin's smoke scene with a larger obstacle (no gravity acts on the
// smoke): the plume rises, and the obstacle's core, beyond the reach of the extrapolation
// into the solid, never gets density.
TEST(GridSmokeSolver3, SmokeRisesAndStaysOutOfTheObstacle) {
    auto solver = GridSmokeSolver3::builder().withResolution({20, 40, 20}).withDomainSizeX(1.0).makeShared();
    EXPECT_EQ(solver->gravity(), Vector3D(0, -9.8, 0));
    solver->setAdvectionSolver(std::make_shared<CubicSemiLagrangian3>());
    auto box = Box3::builder().withLowerCorner({0.4, -1.0, 0.4}).withUpperCorner({0.6, 0.1, 0.6}).makeShared();
    auto emitter = VolumeGridEmitter3::builder().withSourceRegion(box).withIsOneShot(false).makeShared();
    solver->setEmitter(emitter);
    emitter->addStepFunctionTarget(solver->smokeDensity(), 0.0, 1.0);
    emitter->addStepFunctionTarget(solver->temperature(), 0.0, 1.0);
    const Vector3D center(0.5, 0.75, 0.5);
    const double radius = 0.35;
    auto sphere = Sphere3::builder().withCenter(center).withRadius(radius).makeShared();
    solver->setCollider(RigidBodyCollider3::builder().withSurface(sphere).makeShared());

    // Smoke mass above the source's ramp grows, and its centroid climbs.
    const ScalarGrid3& density = *solver->smokeDensity();
    auto above = [&](double* centroid) {
        double mass = 0.0, weighted = 0.0;
        const auto pos = density.dataPosition();
        density.forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
            if (pos(i, j, k).y < 0.2) return;
            mass += density(i, j, k);
            weighted += density(i, j, k) * pos(i, j, k).y;
        });
        *centroid = mass > 0.0 ? weighted / mass : 0.0;
        return mass;
    };
    Frame frame(0, 1.0 / 30.0);
    for (int f = 0; f < 8; ++f, ++frame) solver->update(frame);
    double y8 = 0.0, y16 = 0.0;
    const double mass8 = above(&y8);
    for (int f = 8; f < 16; ++f, ++frame) solver->update(frame);
    const double mass16 = above(&y16);
    EXPECT_GT(mass8, 0.0);
    EXPECT_GT(mass16, 2.0 * mass8);
    EXPECT_GT(y16, y8);
    EXPECT_GT(solver->velocity()->sample({0.5, 0.2, 0.5}).y, 0.1);

    const auto pos = density.dataPosition();
    size_t core = 0;
    density.forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
        if ((pos(i, j, k) - center).length() - radius < -0.3) {
            ++core;
            EXPECT_EQ(density(i, j, k), 0.0);
        }
    });
    EXPECT_GT(core, 0u);
}

// A grid with no cells along an axis: frames pass without stepping (a warning each sub-step).
TEST(LevelSetLiquidSolver3, EmptyGridIsSkipped) {
    struct Quiet {
        Quiet() { Logging::mute(); }
        ~Quiet() { Logging::unmute(); }
    } quiet;
    auto solver = makeDrop({0, 8, 8}, 0.1, {0.5, 0.5, 0.5}, 0.2, true);
    Frame frame(0, 1.0 / 30.0);
    solver->update(frame);
    solver->update(++frame);
    EXPECT_EQ(solver->signedDistanceField()->data().count(), 0u);
    EXPECT_EQ(solver->currentFrame().index, 1);
}

// Smoke on a grid large enough for the parallel paths (multigrid, boundary conditions,
// advection around a solid): the same bits for any thread cap.
TEST(GridSmokeSolver3, ResultDoesNotDependOnThreadCap) {
    ThreadCapGuard guard;
    Array3<double> reference;
    for (unsigned int cap : {1u, 5u}) {
        setMaxNumberOfThreads(cap);
        auto solver = makePlume(24, 0.4, 0.1, {0.5, 0.4, 0.5}, 0.1);
        Frame frame(0, 1.0 / 30.0);
        for (int f = 0; f < 4; ++f, ++frame) solver->update(frame);
        const Array3<double>& density = solver->smokeDensity()->data();
        if (reference.count() == 0) {
            reference = density;
            continue;
        }
        for (size_t i = 0; i < density.count(); ++i) ASSERT_EQ(density[i], reference[i]) << i;
    }
}

// A smoke scene mirror-symmetric in x and z (source box and obstacle centred) stays so, to
// the pressure solve's tolerance. Unbounded, the cubic advection takes round-off-sized rises
// between values that should be equal for real ones, keeps full end slopes there and
// overshoots on one side of the mirror only (1.6e-5 after frame 1, growing).
TEST(GridSmokeSolver3, MirrorSymmetricSceneStaysSymmetric) {
    const size_t n = 16;
    auto solver = makePlume(n, 0.45, 0.05, {0.5, 0.3, 0.5}, 0.075);
    Frame frame(0, 1.0 / 30.0);
    for (int f = 0; f < 4; ++f, ++frame) {
        solver->update(frame);
        const ScalarGrid3& d = *solver->smokeDensity();
        double xMirror = 0.0, zMirror = 0.0;
        d.forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
            xMirror = std::max(xMirror, std::fabs(d(i, j, k) - d(n - 1 - i, j, k)));
            zMirror = std::max(zMirror, std::fabs(d(i, j, k) - d(i, j, n - 1 - k)));
        });
        EXPECT_LT(xMirror, 1e-7) << "frame " << f;
        EXPECT_LT(zMirror, 1e-7) << "frame " << f;
    }
    double sum = 0.0;
    for (double v : solver->smokeDensity()->data()) sum += v;
    EXPECT_GT(sum, 1.0);
}

TEST(GridSmokeSolver3, DefaultsAndDecayClamp) {
    GridSmokeSolver3 solver;
    EXPECT_EQ(solver.buoyancySmokeDensityFactor(), -0.000625);
    EXPECT_EQ(solver.buoyancyTemperatureFactor(), 5.0);
    EXPECT_EQ(solver.smokeDecayFactor(), 0.001);
    EXPECT_EQ(solver.temperatureDecayFactor(), 0.001);
    EXPECT_EQ(solver.smokeDiffusionCoefficient(), 0.0);
    solver.setSmokeDecayFactor(2.0);
    solver.setTemperatureDecayFactor(-1.0);
    EXPECT_EQ(solver.smokeDecayFactor(), 1.0);
    EXPECT_EQ(solver.temperatureDecayFactor(), 0.0);
}

// With diffusion coefficients set, density and temperature spread out (and still decay).
TEST(GridSmokeSolver3, DiffusionSpreadsDensityAndTemperature) {
    auto solver = GridSmokeSolver3::builder().withResolution({5, 5, 5}).withGridSpacing(Vector3D(1, 1, 1)).makeShared();
    solver->setAdvectionSolver(nullptr);
    solver->setPressureSolver(nullptr);
    solver->setSmokeDiffusionCoefficient(0.1);
    solver->setTemperatureDiffusionCoefficient(0.2);
    (*solver->smokeDensity())(2, 2, 2) = 1.0;
    (*solver->temperature())(2, 2, 2) = 1.0;
    solver->update(Frame(0, 0.5));
    const ScalarGrid3& den = *solver->smokeDensity();
    const ScalarGrid3& tem = *solver->temperature();
    EXPECT_LT(den(2, 2, 2), 1.0);
    EXPECT_GT(den(1, 2, 2), 0.0);
    EXPECT_LT(tem(2, 2, 2), den(2, 2, 2));  // the larger coefficient spreads more
    double sum = 0.0;
    for (double v : den.data()) sum += v;
    EXPECT_NEAR(sum, 0.999, 1e-9);  // diffusion keeps the amount; one decay step removes 0.1 %
}

// One sub-step of a warm blob at rest: buoyancy only (no gravity), then one decay.
TEST(GridSmokeSolver3, BuoyancyReplacesGravityAndDecayIsPerSubStep) {
    auto solver = GridSmokeSolver3::builder().withResolution({4, 6, 4}).withGridSpacing(Vector3D(1, 1, 1)).makeShared();
    solver->setAdvectionSolver(nullptr);
    solver->setPressureSolver(nullptr);
    solver->temperature()->fill(1.0);
    solver->smokeDensity()->fill(2.0);
    solver->update(Frame(0, 0.01));
    // T equals its mean everywhere: only the density term acts on the interior v faces.
    const FaceCenteredGrid3& vel = *solver->velocity();
    EXPECT_NEAR(vel.v(1, 3, 1), 0.01 * (-0.000625 * 2.0), 1e-15);
    EXPECT_EQ(vel.u(2, 2, 2), 0.0);
    EXPECT_NEAR((*solver->smokeDensity())(1, 1, 1), 2.0 * 0.999, 1e-15);
    EXPECT_NEAR((*solver->temperature())(1, 1, 1), 0.999, 1e-15);
}
