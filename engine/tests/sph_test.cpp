#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "jet/bcc_lattice_point_generator.h"
#include "jet/box3.h"
#include "jet/constants.h"
#include "jet/implicit_surface_set3.h"
#include "jet/logging.h"
#include "jet/parallel.h"
#include "jet/pci_sph_solver3.h"
#include "jet/plane3.h"
#include "jet/rigid_body_collider3.h"
#include "jet/sph_kernels3.h"
#include "jet/sph_solver3.h"
#include "jet/sph_system_data3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_particle_emitter3.h"
#include "alloc_faults.h"
#include "thread_cap_guard.h"

using namespace jet;

TEST(SphKernels3, ValuesAndDerivativesMatchTheirClosedForms) {
    const double h = 2.0;
    for (double r : {0.0, 0.3, 1.0, 1.7, 1.999, 2.0, 3.5}) {
        const double q = r / h, pi = kPiD;
        const double inside = r < h ? 1.0 : 0.0;
        // poly6 and its derivatives, spiky and its derivatives.
        const double expected[6] = {
            inside * 315.0 / (64.0 * pi * std::pow(h, 3)) * std::pow(1.0 - q * q, 3),
            inside * -945.0 / (32.0 * pi * std::pow(h, 5)) * r * std::pow(1.0 - q * q, 2),
            inside * -945.0 / (32.0 * pi * std::pow(h, 5)) * (1.0 - q * q) * (1.0 - 5.0 * q * q),
            inside * 15.0 / (pi * std::pow(h, 3)) * std::pow(1.0 - q, 3),
            inside * -45.0 / (pi * std::pow(h, 4)) * std::pow(1.0 - q, 2),
            inside * 90.0 / (pi * std::pow(h, 5)) * (1.0 - q),
        };
        const SphStdKernel3 poly6(h);
        const SphSpikyKernel3 spiky(h);
        const double actual[6] = {poly6(r),  poly6.firstDerivative(r), poly6.secondDerivative(r),
                                  spiky(r), spiky.firstDerivative(r), spiky.secondDerivative(r)};
        for (size_t n = 0; n < 6; ++n) {
            EXPECT_NEAR(actual[n], expected[n], 1e-14) << "r " << r << ", column " << n;
        }
        EXPECT_NEAR(poly6.valueAtSquared(r * r), expected[0], 1e-14);
        // The gradient points along -W' times the direction.
        const Vector3D direction(0.6, 0.0, 0.8);
        EXPECT_NEAR(spiky.gradient(r, direction).distanceTo(-expected[4] * direction), 0.0, 1e-14);
        EXPECT_NEAR(poly6.gradient(r, direction).distanceTo(-expected[1] * direction), 0.0, 1e-14);
        // Each derivative is that of the value (central differences inside the support).
        if (r > 0.01 && r < h - 0.01) {
            const double e = 1e-6;
            EXPECT_NEAR((poly6(r + e) - poly6(r - e)) / (2 * e), expected[1], 1e-7);
            EXPECT_NEAR((poly6.firstDerivative(r + e) - poly6.firstDerivative(r - e)) / (2 * e), expected[2], 1e-7);
            EXPECT_NEAR((spiky(r + e) - spiky(r - e)) / (2 * e), expected[4], 1e-7);
            EXPECT_NEAR((spiky.firstDerivative(r + e) - spiky.firstDerivative(r - e)) / (2 * e), expected[5], 1e-7);
        }
    }
    EXPECT_EQ(SphSpikyKernel3(1.0)(std::nan("")), 0.0);
    EXPECT_EQ(SphStdKernel3(1.0).valueAtSquared(std::nan("")), 0.0);
}

TEST(SphSystemData3, DefaultsAndTheLatticeMass) {
    SphSystemData3 data;
    EXPECT_EQ(data.targetDensity(), 1000.0);
    EXPECT_EQ(data.targetSpacing(), 0.1);
    EXPECT_EQ(data.relativeKernelRadius(), 1.8);
    EXPECT_NEAR(data.kernelRadius(), 0.18, 1e-15);
    EXPECT_EQ(data.radius(), 0.1);
    EXPECT_NEAR(data.mass(), 0.50489, 1e-5);

    // The radius is the target spacing; the kernel radius moves the spacing.
    data.setRadius(0.2);
    EXPECT_EQ(data.targetSpacing(), 0.2);
    EXPECT_NEAR(data.kernelRadius(), 0.36, 1e-15);
    data.setTargetSpacing(0.05);
    EXPECT_EQ(data.radius(), 0.05);
    data.setKernelRadius(0.9);
    EXPECT_NEAR(data.targetSpacing(), 0.5, 1e-15);
    EXPECT_NEAR(data.radius(), 0.5, 1e-15);
    data.setRelativeKernelRadius(2.0);
    EXPECT_NEAR(data.kernelRadius(), 1.0, 1e-15);

    // The mass follows the cube of the spacing (the lattice looks the same at any scale).
    SphSystemData3 scaled;
    scaled.setTargetSpacing(0.02);
    EXPECT_NEAR(scaled.mass() / std::pow(0.2, 3), SphSystemData3().mass(), 1e-12);

    // Doubling the mass doubles the target density.
    data.setTargetDensity(123.0);
    data.setMass(2.0 * data.mass());
    EXPECT_NEAR(data.targetDensity(), 246.0, 1e-10);
    data.setMass(-1.0);
    EXPECT_EQ(data.mass(), 0.0);
    EXPECT_EQ(data.targetDensity(), 0.0);
}

// What a caller can know before building a solver is the very mass the particle data
// calibrates, bit for bit, the degenerate settings included.
TEST(SphSystemData3, CalibratedMassWithoutParticlesIsTheDatasOwn) {
    const std::pair<double, double> cases[] = {
        {1000.0, 0.1}, {1000.0, 0.02}, {900.0, 0.001}, {1e300, 0.1}, {1e-300, 0.1}, {1000.0, 1e300}, {1000.0, 1e-300},
    };
    for (const auto& [density, spacing] : cases) {
        SphSystemData3 data;
        data.setTargetDensity(density);
        data.setTargetSpacing(spacing);
        const double h = SphSystemData3::kDefaultRelativeKernelRadius * spacing;
        EXPECT_EQ(SphSystemData3::calibratedMass(density, spacing, h), data.mass()) << density << " " << spacing;
    }
    // A spacing so large that the kernel's constant vanishes calibrates no mass.
    EXPECT_EQ(SphSystemData3::calibratedMass(1000.0, 1e300, 1.8e300), 0.0);
    EXPECT_NEAR(SphSystemData3::calibratedMass(1000.0, 0.1, 0.18), 0.50489, 1e-5);
}

TEST(SphSystemData3, LatticeDensityPeaksAtTheTarget) {
    // Densities of the calibration lattice itself: the fullest point sits at the target.
    for (double ratio : {1.8, 3.0}) {
        SphSystemData3 data;
        data.setRelativeKernelRadius(ratio);
        const double h = data.kernelRadius();
        std::vector<Vector3D> points;
        BccLatticePointGenerator().generate({{-1.5 * h, -1.5 * h, -1.5 * h}, {1.5 * h, 1.5 * h, 1.5 * h}},
                                            data.targetSpacing(), &points);
        data.addParticles(points);
        data.buildNeighborLists();
        data.updateDensities();
        const double peak = *std::max_element(data.densities().begin(), data.densities().end());
        EXPECT_NEAR(peak, 1000.0, 1e-9) << ratio;
    }
    // Large lattices (ratio 5) calibrate on the point nearest the centre: the same mass as the
    // largest kernel sum over all points.
    SphSystemData3 data;
    data.setRelativeKernelRadius(5.0);
    const double h = data.kernelRadius();
    std::vector<Vector3D> points;
    BccLatticePointGenerator().generate({{-1.5 * h, -1.5 * h, -1.5 * h}, {1.5 * h, 1.5 * h, 1.5 * h}},
                                        data.targetSpacing(), &points);
    ASSERT_GT(points.size(), 4096u);
    const SphStdKernel3 kernel(h);
    double maxSum = 0.0;
    for (const Vector3D& p : points) {
        double sum = 0.0;
        for (const Vector3D& q : points) {
            sum += kernel(p.distanceTo(q));
        }
        maxSum = std::max(maxSum, sum);
    }
    EXPECT_NEAR(data.mass() * maxSum, 1000.0, 1e-9);
}

TEST(SphSystemData3, TwoParticlesOneApart) {
    SphSystemData3 data;
    data.setTargetSpacing(1.0);
    data.setRelativeKernelRadius(1.0);
    data.addParticles(std::vector<Vector3D>{{0, 0, 0}, {1, 0, 0}});
    data.buildNeighborLists();
    data.updateDensities();
    const auto& d = data.densities();
    EXPECT_GT(d[0], 0.0);
    EXPECT_EQ(d[0], d[1]);
    const std::vector<double> ones(2, 1.0);
    // Through the searcher and through the scan when there is none.
    const double scanned = data.interpolate({0.5, 0, 0}, ones);
    data.buildNeighborSearcher();
    const double searched = data.interpolate({0.5, 0, 0}, ones);
    for (double value : {scanned, searched}) {
        EXPECT_GT(value, 0.0);
        EXPECT_LT(value, 1.0);
    }
    EXPECT_DOUBLE_EQ(scanned, searched);
    EXPECT_THROW(data.interpolate({0.5, 0, 0}, std::vector<double>(1, 1.0)), std::invalid_argument);
}

TEST(ParticleSolvers, SettersClampAndDefaults) {
    SphSolver3 sph;
    PciSphSolver3 pci;
    ParticleSystemSolver3 base;
    const double nan = std::nan("");
    struct Case {
        const char* name;
        std::function<void(double)> set;
        std::function<double()> get;
        double defaultValue;
        std::vector<std::pair<double, double>> inOut;
    };
    const std::vector<Case> cases = {
        {"eos exponent", [&](double x) { sph.setEosExponent(x); }, [&] { return sph.eosExponent(); }, 7.0,
         {{0.5, 1.0}, {3.0, 3.0}, {nan, 1.0}}},
        {"negative pressure scale", [&](double x) { sph.setNegativePressureScale(x); },
         [&] { return sph.negativePressureScale(); }, 0.0, {{-1.0, 0.0}, {0.4, 0.4}, {2.0, 1.0}, {nan, 0.0}}},
        {"viscosity", [&](double x) { sph.setViscosityCoefficient(x); }, [&] { return sph.viscosityCoefficient(); },
         0.01, {{-1.0, 0.0}, {0.5, 0.5}, {nan, 0.0}}},
        {"pseudo-viscosity", [&](double x) { sph.setPseudoViscosityCoefficient(x); },
         [&] { return sph.pseudoViscosityCoefficient(); }, 10.0, {{-1.0, 0.0}, {2.0, 2.0}, {nan, 0.0}}},
        {"speed of sound", [&](double x) { sph.setSpeedOfSound(x); }, [&] { return sph.speedOfSound(); }, 100.0,
         {{0.0, kEpsilonD}, {-5.0, kEpsilonD}, {50.0, 50.0}, {nan, kEpsilonD}}},
        {"time-step limit scale", [&](double x) { sph.setTimeStepLimitScale(x); },
         [&] { return sph.timeStepLimitScale(); }, 1.0, {{-1.0, 0.0}, {0.0, 0.0}, {2.0, 2.0}, {nan, 0.0}}},
        {"PCISPH time-step limit scale", [&](double x) { pci.setTimeStepLimitScale(x); },
         [&] { return pci.timeStepLimitScale(); }, 5.0, {{-1.0, 0.0}}},
        {"PCISPH max density error ratio", [&](double x) { pci.setMaxDensityErrorRatio(x); },
         [&] { return pci.maxDensityErrorRatio(); }, 0.01, {{-1.0, 0.0}, {0.1, 0.1}, {nan, 0.0}}},
        {"PCISPH max iterations", [&](double x) { pci.setMaxNumberOfIterations(static_cast<unsigned int>(x)); },
         [&] { return static_cast<double>(pci.maxNumberOfIterations()); }, 5.0, {{0.0, 1.0}, {1.0, 1.0}, {12.0, 12.0}}},
        {"drag", [&](double x) { base.setDragCoefficient(x); }, [&] { return base.dragCoefficient(); }, 1e-4,
         {{-1.0, 0.0}, {nan, 0.0}, {0.5, 0.5}}},
        {"restitution", [&](double x) { base.setRestitutionCoefficient(x); },
         [&] { return base.restitutionCoefficient(); }, 0.0, {{-1.0, 0.0}, {2.0, 1.0}, {0.5, 0.5}, {nan, 0.0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.get(), c.defaultValue) << c.name;
        for (const auto& [in, out] : c.inOut) {
            c.set(in);
            EXPECT_EQ(c.get(), out) << c.name << " set to " << in;
        }
    }
    EXPECT_EQ(base.gravity(), Vector3D(0, -9.8, 0));
    EXPECT_EQ(base.particleSystemData()->radius(), 1e-3);

    // The builders pass density and spacing; the ratio stays 1.8.
    const auto built = PciSphSolver3::builder().withTargetDensity(500).withTargetSpacing(0.05).makeShared();
    EXPECT_EQ(built->sphSystemData()->targetDensity(), 500.0);
    EXPECT_EQ(built->sphSystemData()->targetSpacing(), 0.05);
    EXPECT_EQ(built->sphSystemData()->relativeKernelRadius(), 1.8);
    EXPECT_EQ(built->particleSystemData(), built->sphSystemData());
}

namespace {

std::vector<std::shared_ptr<ParticleSystemSolver3>> oneOfEachSolver() {
    return {std::make_shared<ParticleSystemSolver3>(), std::make_shared<SphSolver3>(),
            std::make_shared<PciSphSolver3>()};
}

}  // namespace

TEST(ParticleSolvers, EmptySolversUpdateTwoFrames) {
    for (const auto& solver : oneOfEachSolver()) {
        Frame frame(0, 1.0 / 60.0);
        EXPECT_NO_THROW(solver->update(frame));
        EXPECT_NO_THROW(solver->update(++frame));
        EXPECT_EQ(solver->particleSystemData()->numberOfParticles(), 0u);
        EXPECT_EQ(solver->currentFrame().index, 1);
    }
}

TEST(ParticleSolvers, GravityMovesOnlyHeightsAndVerticalVelocities) {
    for (const auto& solver : oneOfEachSolver()) {
        // Particles too far apart to interact.
        const std::vector<Vector3D> start = {{0, 0, 0}, {5, 1, -2}, {-3, 4, 7}};
        auto particles = solver->particleSystemData();
        particles->addParticles(start);
        solver->update(Frame(0, 1.0 / 60.0));
        for (size_t i = 0; i < start.size(); ++i) {
            const Vector3D x = particles->positions()[i];
            const Vector3D v = particles->velocities()[i];
            EXPECT_EQ(x.x, start[i].x);
            EXPECT_EQ(x.z, start[i].z);
            EXPECT_LT(x.y, start[i].y);
            EXPECT_EQ(v.x, 0.0);
            EXPECT_EQ(v.z, 0.0);
            EXPECT_LT(v.y, 0.0);
            // Nearly free fall: v = -g t less a little drag.
            EXPECT_NEAR(v.y, -9.8 / 60.0, 1e-3);
        }
    }
}

// A sub-step resolves its new state against the collider with the particles' radius, the
// solver's restitution and the collider's friction: a particle driven into the floor y = 0.
TEST(ParticleSolvers, CollisionsUseTheRadiusRestitutionAndFriction) {
    struct Case {
        const char* name;
        double restitution, friction;
        Vector3D x, v;
        Vector3D expectedX, expectedV;
    };
    const double dt = 1.0 / 60.0, r = 0.1;
    const Case cases[] = {
        {"within the radius: pushed out to it", 0.0, 0.0, {0, 0.05, 0}, {0, 0, 0}, {0, r, 0}, {0, 0, 0}},
        {"restitution 0.5 halves and reverses", 0.5, 0.0, {0, 0.2, 0}, {0, -12, 0}, {0, r, 0}, {0, 6, 0}},
        // |dv_n| = 1.5 x 12 = 18 against |v_t| = 1: the tangent keeps 1 - 0.01 x 18 = 82 %.
        {"friction lowers the tangent", 0.5, 0.01, {0, 0.2, 0}, {1, -12, 0}, {dt, r, 0}, {0.82, 6, 0}},
    };
    for (const Case& c : cases) {
        ParticleSystemSolver3 solver;
        solver.setGravity(Vector3D());
        solver.setDragCoefficient(0.0);
        solver.setRestitutionCoefficient(c.restitution);
        const auto floor = Plane3::builder().withNormal({0, 1, 0}).withPoint({0, 0, 0}).makeShared();
        auto collider = RigidBodyCollider3::builder().withSurface(floor).makeShared();
        collider->setFrictionCoefficient(c.friction);
        solver.setCollider(collider);
        auto particles = solver.particleSystemData();
        particles->setRadius(r);
        particles->addParticles(std::vector<Vector3D>{c.x}, std::vector<Vector3D>{c.v});
        solver.update(Frame(0, dt));
        EXPECT_NEAR(particles->positions()[0].distanceTo(c.expectedX), 0.0, 1e-12) << c.name;
        EXPECT_NEAR(particles->velocities()[0].distanceTo(c.expectedV), 0.0, 1e-12) << c.name;
    }
}

TEST(SphSolver3, SubStepsFollowTheSpeedLimitAndRefuseZeroSteps) {
    // One resting particle: the force limit (weight only) is far above the speed limit
    // 0.4 h / c = 7.2e-4 s, so a frame of 1/30 s takes ceil(46.3 / scale) sub-steps.
    struct Case {
        double scale;
        double density;
        unsigned int subSteps;  // 0: refused
    };
    const Case cases[] = {{1.0, 1000.0, 47}, {2.0, 1000.0, 24}, {0.5, 1000.0, 93},
                          {0.0, 1000.0, 0},  {1.0, 0.0, 0},     {1.0, std::nan(""), 0}};
    for (const Case& c : cases) {
        SphSolver3 solver;
        solver.setTimeStepLimitScale(c.scale);
        solver.sphSystemData()->setTargetDensity(c.density);
        solver.sphSystemData()->addParticle({0, 0, 0});
        if (c.subSteps == 0) {
            EXPECT_THROW(solver.update(Frame(0, 1.0 / 30.0)), std::invalid_argument) << c.scale << ", " << c.density;
            EXPECT_EQ(solver.sphSystemData()->positions()[0], Vector3D()) << "refused before any change";
        } else {
            solver.update(Frame(0, 1.0 / 30.0));
            EXPECT_EQ(solver.lastNumberOfSubTimeSteps(), c.subSteps) << c.scale;
        }
    }
}

// However small the time-step scale, every frame ends within the per-frame bound, at the
// frame's end, with the particle where the bounded steps put it. (The modest scale comes first:
// without the bound it fails fast, where the absurd one would run for hours.)
TEST(SphSolver3, FramesKeepTheSubStepBoundWhateverTheScale) {
    Logging::mute();
    for (const double scale : {0.2, 1e-300}) {
        SphSolver3 solver;
        solver.setTimeStepLimitScale(scale);
        solver.setMaxNumberOfSubTimeStepsPerFrame(64);
        solver.sphSystemData()->addParticle({0, 0, 0});
        for (Frame f(0, 1.0 / 30.0); f.index < 2; ++f) {
            solver.update(f);
            ASSERT_EQ(solver.lastNumberOfSubTimeSteps(), 64u) << scale << " frame " << f.index;
        }
        // Two frames of free fall from rest, in 128 equal symplectic Euler steps.
        const double dt = 1.0 / 30.0 / 64.0;
        const double dragOverMass = solver.dragCoefficient() / solver.sphSystemData()->mass();
        double v = 0.0, y = 0.0;
        for (int n = 0; n < 128; ++n) {
            v += dt * (kGravity - dragOverMass * v);
            y += dt * v;
        }
        EXPECT_NEAR(solver.sphSystemData()->positions()[0].y, y, 1e-12) << scale;
    }
    Logging::unmute();
}

namespace {

// A block of fluid in a closed box of walls (flipped normals), optionally with a sphere
// collider in the walls' set, as the plugin builds it.
struct BlockScene {
    SphSolver3Ptr solver;
    BoundingBox3D walls{Vector3D(0, 0, 0), Vector3D(0.6, 0.6, 0.6)};
    Sphere3Ptr obstacle;

    BlockScene(bool pci, const BoundingBox3D& block, bool withObstacle = false) {
        const double spacing = 0.05;
        if (pci) {
            solver = PciSphSolver3::builder().withTargetDensity(1000).withTargetSpacing(spacing).makeShared();
        } else {
            solver = SphSolver3::builder().withTargetDensity(1000).withTargetSpacing(spacing).makeShared();
        }
        solver->setTimeStepLimitScale(1.0);
        auto source = Box3::builder().withBoundingBox(block).makeShared();
        solver->setEmitter(VolumeParticleEmitter3::builder().withSurface(source).withSpacing(spacing).makeShared());
        std::vector<ImplicitSurface3Ptr> colliders;
        if (withObstacle) {
            obstacle = Sphere3::builder().withCenter({0.3, 0.15, 0.3}).withRadius(0.1).makeShared();
            colliders.push_back(std::make_shared<SurfaceToImplicit3>(obstacle));
        }
        colliders.push_back(std::make_shared<SurfaceToImplicit3>(
            Box3::builder().withIsNormalFlipped(true).withBoundingBox(walls).makeShared()));
        auto set = ImplicitSurfaceSet3::builder().withSurfaces(colliders).makeShared();
        solver->setCollider(RigidBodyCollider3::builder().withSurface(set).makeShared());
    }

    // Steps the frames not stepped yet up to frames - 1, calling afterFrame after each.
    void run(int frames, const std::function<void()>& afterFrame = nullptr) {
        for (Frame frame(0, 1.0 / 30.0); frame.index < frames; ++frame) {
            solver->update(frame);
            if (afterFrame) {
                afterFrame();
            }
        }
    }
};

}  // namespace

TEST(SphSolver3, BlocksSettleInsideTheWallsNearTheTargetDensity) {
    for (bool pci : {false, true}) {
        SCOPED_TRACE(pci ? "PCISPH" : "SPH");
        // A viscous block: with the default viscosity the free surface splashes now and then,
        // as weakly compressible SPH with clipped negative pressure does.
        BlockScene scene(pci, {{0.05, 0.05, 0.05}, {0.55, 0.25, 0.55}});
        scene.solver->setViscosityCoefficient(1.0);
        const auto data = scene.solver->sphSystemData();
        scene.run(1);
        const size_t count = data->numberOfParticles();
        ASSERT_GT(count, 500u);
        auto meanHeight = [&] {
            double sum = 0.0;
            for (const Vector3D& p : data->positions()) {
                sum += p.y;
            }
            return sum / static_cast<double>(count);
        };
        const double firstHeight = meanHeight();
        scene.run(10);
        ASSERT_EQ(data->numberOfParticles(), count);
        // About one radius (a spacing) inside the walls, as the collider keeps them (a
        // particle pushed off one wall near an edge may sit a little closer to the other).
        BoundingBox3D inner = scene.walls;
        inner.expand(-0.5 * data->radius());
        double maxSpeed = 0.0;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_TRUE(inner.contains(data->positions()[i])) << i << " at " << data->positions()[i];
            maxSpeed = std::max(maxSpeed, data->velocities()[i].length());
        }
        EXPECT_LT(meanHeight(), firstHeight - 0.002);
        EXPECT_LT(maxSpeed, 0.3);
        // Densities at the start of the last sub-step: the bulk near the target, none far above.
        std::vector<double> d = data->densities();
        std::sort(d.begin(), d.end());
        EXPECT_NEAR(d[d.size() / 2], 1000.0, 100.0);
        EXPECT_LT(d.back(), 1150.0);
    }
}

TEST(SphSolver3, ParticlesNeverEnterASphereCollider) {
    for (bool pci : {false, true}) {
        SCOPED_TRACE(pci ? "PCISPH" : "SPH");
        BlockScene scene(pci, {{0.2, 0.3, 0.2}, {0.4, 0.5, 0.4}}, /*withObstacle=*/true);
        const auto data = scene.solver->sphSystemData();
        size_t checks = 0;
        scene.run(12, [&] {
            for (const Vector3D& p : data->positions()) {
                ASSERT_GE(p.distanceTo({0.3, 0.15, 0.3}), 0.1) << p;
                ++checks;
            }
        });
        EXPECT_GT(checks, 0u);
        // Some particles rest on the sphere rather than beside it.
        size_t onTop = 0;
        for (const Vector3D& p : data->positions()) {
            onTop += std::hypot(p.x - 0.3, p.z - 0.3) < 0.05 && p.y > 0.2 ? 1 : 0;
        }
        EXPECT_GT(onTop, 0u);
    }
}

TEST(SphSolver3, ResultDoesNotDependOnThreadCap) {
    ThreadCapGuard guard;
    for (bool pci : {false, true}) {
        std::vector<std::vector<Vector3D>> results;
        for (unsigned int threads : {1u, 8u}) {
            setMaxNumberOfThreads(threads);
            BlockScene scene(pci, {{0.05, 0.05, 0.05}, {0.3, 0.4, 0.3}});
            scene.run(4);
            results.push_back(scene.solver->sphSystemData()->positions());
            results.push_back(scene.solver->sphSystemData()->velocities());
        }
        EXPECT_EQ(results[0], results[2]) << (pci ? "PCISPH" : "SPH");
        EXPECT_EQ(results[1], results[3]) << (pci ? "PCISPH" : "SPH");
    }
}

TEST(SphSolver3, SteadySubStepsAllocateNothing) {
    for (bool pci : {false, true}) {
        SCOPED_TRACE(pci ? "PCISPH" : "SPH");
        // The walls and a sphere in a surface set, which rebuilds its search tree every sub-step.
        BlockScene scene(pci, {{0.05, 0.05, 0.05}, {0.55, 0.25, 0.55}}, /*withObstacle=*/true);
        scene.solver->setViscosityCoefficient(1.0);
        scene.run(3);
        // Counted, never failed: every allocation of any code in the next frame.
        allocfaults::Plan plan;
        plan.skip = std::numeric_limits<int64_t>::max();
        ASSERT_TRUE(allocfaults::Arm(plan));
        scene.run(4);
        allocfaults::Disarm();
        EXPECT_GT(scene.solver->lastNumberOfSubTimeSteps(), 50u);
        EXPECT_EQ(allocfaults::Counted(), 0);
    }
}
