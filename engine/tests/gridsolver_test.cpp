#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/constants.h"
#include "jet/fdm_iccg_solver3.h"
#include "jet/fdm_mgpcg_solver3.h"
#include "jet/grid_backward_euler_diffusion_solver3.h"
#include "jet/grid_fluid_solver3.h"
#include "jet/grid_fractional_boundary_condition_solver3.h"
#include "jet/grid_fractional_single_phase_pressure_solver3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/level_set_utils.h"
#include "jet/rigid_body_collider3.h"
#include "jet/cubic_semi_lagrangian3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_grid_emitter3.h"

using namespace jet;

// 3^3 cells, liquid below y = 2 (rows j = 0, 1), v = 1 on the interior v faces. The solve
// must stop all flow; the solution is 1.5 - j in the liquid and the ghost-fluid row sees the
// surface halfway to the next centre.
TEST(GridFractionalSinglePhasePressureSolver3, FreeSurfaceFixtureInBothForms) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "grid");
        FaceCenteredGrid3 vel(Size3(3, 3, 3));
        vel.forEachVIndex([&](size_t i, size_t j, size_t k) { vel.v(i, j, k) = (j == 1 || j == 2) ? 1.0 : 0.0; });
        CellCenteredScalarGrid3 solid(Size3(3, 3, 3), Vector3D(1, 1, 1), Vector3D(), kMaxD);
        CellCenteredScalarGrid3 fluid(Size3(3, 3, 3));
        fluid.fill([](const Vector3D& p) { return p.y - 2.0; });

        GridFractionalSinglePhasePressureSolver3 solver;
        solver.solve(vel, 1.0, &vel, solid, nullptr, fluid, compressed);

        vel.forEachUIndex([&](size_t i, size_t j, size_t k) { EXPECT_NEAR(vel.u(i, j, k), 0.0, 1e-6); });
        vel.forEachVIndex([&](size_t i, size_t j, size_t k) { EXPECT_NEAR(vel.v(i, j, k), 0.0, 1e-6); });
        vel.forEachWIndex([&](size_t i, size_t j, size_t k) { EXPECT_NEAR(vel.w(i, j, k), 0.0, 1e-6); });
        for (size_t k = 0; k < 3; ++k)
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(solver.pressure()(i, 0, k), 1.5, 1e-6);
                EXPECT_NEAR(solver.pressure()(i, 1, k), 0.5, 1e-6);
                EXPECT_EQ(solver.pressure()(i, 2, k), 0.0);
            }
    }
}

// The fluid distance is taken in single precision: -1e-300 becomes -0 and leaves its cell out
// of the fluid (in double it would be a fluid cell with theta 0.01), and the free-surface
// fraction is divided in float too: -0.3f and 0.1f give theta exactly 0.75 (divided in double
// from the same floats it would be 0.7500000046566128, and from the doubles 0.7499999999999999).
TEST(GridFractionalSinglePhasePressureSolver3, FluidDistanceIsTakenInSinglePrecision) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "grid");
        FaceCenteredGrid3 vel(Size3(3, 1, 1));
        CellCenteredScalarGrid3 solid(Size3(3, 1, 1), Vector3D(1, 1, 1), Vector3D(), kMaxD);
        CellCenteredScalarGrid3 fluid(Size3(3, 1, 1));
        fluid(0, 0, 0) = -0.3;
        fluid(1, 0, 0) = 0.1;
        fluid(2, 0, 0) = -1e-300;

        GridFractionalSinglePhasePressureSolver3 solver;
        solver.solve(vel, 1.0, &vel, solid, nullptr, fluid, compressed);

        const double centre = 1.0 / 0.75;  // one air face, h = 1
        if (compressed) {
            const MatrixCsrD& A = solver.compressedLinearSystem().A;
            ASSERT_EQ(A.rows(), 1u);
            EXPECT_EQ(A(0, 0), centre);
        } else {
            const FdmMatrix3& A = solver.linearSystem().A;
            EXPECT_EQ(A(0, 0, 0).center, centre);
            EXPECT_EQ(A(2, 0, 0).center, 1.0);  // an identity row: not fluid
        }
    }
}

// A collider field holding NaN (broken geometry) leaves the projection finite in both forms.
TEST(GridFractionalSinglePhasePressureSolver3, NanColliderDistanceKeepsTheSolveFinite) {
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "grid");
        FaceCenteredGrid3 vel(Size3(4, 4, 4));
        vel.forEachVIndex([&](size_t i, size_t j, size_t k) { vel.v(i, j, k) = (i + j + k) % 2 ? 1.0 : -0.5; });
        // A solid slab x < 1.7 whose surface runs through the NaN cell's corners.
        CellCenteredScalarGrid3 solid(Size3(4, 4, 4), Vector3D(1, 1, 1));
        solid.fill([](const Vector3D& p) { return p.x - 1.7; });
        solid(2, 1, 1) = std::numeric_limits<double>::quiet_NaN();
        CellCenteredScalarGrid3 fluid(Size3(4, 4, 4));
        fluid.fill([](const Vector3D& p) { return p.y - 3.0; });

        GridFractionalSinglePhasePressureSolver3 solver;
        solver.solve(vel, 1.0, &vel, solid, nullptr, fluid, compressed);

        vel.forEachUIndex([&](size_t i, size_t j, size_t k) { EXPECT_TRUE(std::isfinite(vel.u(i, j, k))); });
        vel.forEachVIndex([&](size_t i, size_t j, size_t k) { EXPECT_TRUE(std::isfinite(vel.v(i, j, k))); });
        vel.forEachWIndex([&](size_t i, size_t j, size_t k) { EXPECT_TRUE(std::isfinite(vel.w(i, j, k))); });
    }
}

// A random divergent field in a box with a sphere obstacle: both system forms give the same
// solution, and the projected field is divergence free in the fully open cells.
TEST(GridFractionalSinglePhasePressureSolver3, FormsAgreeWithSolidAndSurface) {
    const Size3 n(14, 12, 10);
    const Vector3D h(0.1, 0.1, 0.1);
    FaceCenteredGrid3 vel(n, h);
    unsigned int seed = 3;
    auto noise = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) % 2001) / 1000.0 - 1.0;
    };
    vel.forEachUIndex([&](size_t i, size_t j, size_t k) { vel.u(i, j, k) = noise(); });
    vel.forEachVIndex([&](size_t i, size_t j, size_t k) { vel.v(i, j, k) = noise(); });
    vel.forEachWIndex([&](size_t i, size_t j, size_t k) { vel.w(i, j, k) = noise(); });
    CellCenteredScalarGrid3 solid(n, h);
    solid.fill([](const Vector3D& p) { return (p - Vector3D(0.7, 0.5, 0.5)).length() - 0.25; });
    CellCenteredScalarGrid3 fluid(n, h);
    fluid.fill([](const Vector3D& p) { return p.y - 0.93; });

    FaceCenteredGrid3 a = vel, b = vel;
    GridFractionalSinglePhasePressureSolver3 solver;
    solver.setLinearSystemSolver(std::make_shared<FdmIccgSolver3>(500, 1e-12));
    solver.solve(vel, 1.0, &a, solid, nullptr, fluid, false);
    const FdmVector3 gridPressure = solver.pressure();
    solver.solve(vel, 1.0, &b, solid, nullptr, fluid, true);
    for (size_t c = 0; c < gridPressure.count(); ++c) EXPECT_NEAR(gridPressure[c], solver.pressure()[c], 1e-8);
    double maxDiv = 0.0;
    for (size_t k = 1; k + 1 < n.z; ++k)
        for (size_t j = 1; j + 1 < 8; ++j)
            for (size_t i = 1; i + 1 < n.x; ++i) {
                const Vector3D p = a.cellCenterPosition()(i, j, k);
                if ((p - Vector3D(0.7, 0.5, 0.5)).length() < 0.25 + 0.2) continue;  // cut or near cells
                maxDiv = std::max(maxDiv, std::fabs(a.divergenceAtCellCenter(i, j, k)));
            }
    EXPECT_LT(maxDiv, 1e-7);
}

// The default solvers (multigrid-preconditioned CG for the grid form, ICCG for the compressed
// form) both meet the tolerance on a rough divergent field around an obstacle, and the
// multigrid projection leaves no more divergence than the ICCG one.
TEST(GridFractionalSinglePhasePressureSolver3, DefaultSolversMeetTheTolerance) {
    const Size3 n(24, 32, 24);
    const Vector3D h(1.0 / 24, 1.0 / 24, 1.0 / 24);
    FaceCenteredGrid3 vel(n, h);
    // A rough but reproducible field (fill runs in parallel: no shared generator).
    vel.fill([](const Vector3D& p) {
        const double noise = std::sin(1e3 * p.x + 37.0 * p.y) * std::cos(411.0 * p.z + 3.0 * p.x);
        return Vector3D(noise, 0.3, 0.0);
    });
    auto sphere = Sphere3::builder().withCenter({0.5, 0.6, 0.5}).withRadius(0.15).makeShared();
    GridFractionalBoundaryConditionSolver3 bc;
    bc.updateCollider(RigidBodyCollider3::builder().withSurface(sphere).makeShared(), n, h, Vector3D());
    bc.constrainVelocity(&vel);
    CellCenteredScalarGrid3 fluid(n, h, Vector3D(), -kMaxD);
    double maxDivergence[2] = {0.0, 0.0};
    for (int form = 0; form < 2; ++form) {
        FaceCenteredGrid3 out = vel;
        GridFractionalSinglePhasePressureSolver3 pressure;
        pressure.solve(vel, 1.0, &out, bc.colliderSdf(), nullptr, fluid, form == 1);
        if (form == 0) {
            auto mg = std::dynamic_pointer_cast<FdmMgpcgSolver3>(pressure.linearSystemSolver());
            ASSERT_TRUE(mg);
            EXPECT_LE(mg->lastResidual(), 1e-6);
            EXPECT_LT(mg->lastNumberOfIterations(), 30u);
        }
        const auto pos = out.cellCenterPosition();
        for (size_t k = 0; k < n.z; ++k)
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) {
                    if ((pos(i, j, k) - Vector3D(0.5, 0.6, 0.5)).length() < 0.15 + 2 * h.x) continue;
                    maxDivergence[form] = std::max(maxDivergence[form], std::fabs(out.divergenceAtCellCenter(i, j, k)));
                }
    }
    EXPECT_LT(maxDivergence[0], 1e-3);
    EXPECT_LE(maxDivergence[0], maxDivergence[1]);
}

// Unit spike in the middle of 3^3 cells, mu dt = 1/12, all fluid, no solid.
TEST(GridBackwardEulerDiffusionSolver3, SpikeSpreadsToKnownValues) {
    CellCenteredScalarGrid3 grid(Size3(3, 3, 3));
    grid(1, 1, 1) = 1.0;
    GridBackwardEulerDiffusionSolver3 solver;
    solver.solve(grid, 1.0 / 12.0, 1.0, &grid);
    EXPECT_NEAR(grid(1, 1, 1), 0.680423, 1e-6);
    EXPECT_NEAR(grid(0, 1, 1), 0.041270, 1e-6);
    EXPECT_NEAR(grid(1, 2, 1), 0.041270, 1e-6);
    EXPECT_NEAR(grid(0, 0, 1), 0.005291, 1e-6);
    EXPECT_NEAR(grid(2, 1, 0), 0.005291, 1e-6);
    EXPECT_NEAR(grid(0, 0, 0), 0.001058, 1e-6);
    EXPECT_NEAR(grid(2, 2, 2), 0.001058, 1e-6);
}

// Face-grid diffusion: fluid points smooth out (within the old range), points in the solid
// or in the air keep their values exactly.
TEST(GridBackwardEulerDiffusionSolver3, FaceGridDiffusesOnlyTheFluid) {
    const Size3 n(8, 8, 8);
    const Vector3D h(0.125, 0.125, 0.125);
    FaceCenteredGrid3 vel(n, h);
    vel.fill([](const Vector3D& p) { return Vector3D(p.y > 0.5 ? 1.0 : -1.0, p.x, 0.0); });
    const FaceCenteredGrid3 before = vel;
    CellCenteredScalarGrid3 solid(n, h), fluid(n, h);
    solid.fill([](const Vector3D& p) { return p.x - 0.25; });  // solid for x < 0.25
    fluid.fill([](const Vector3D& p) { return p.z - 0.75; });  // fluid for z < 0.75
    GridBackwardEulerDiffusionSolver3 solver;
    solver.solve(vel, 0.05, 0.5, &vel, &solid, &fluid);
    const auto pos = vel.uPosition();
    bool smoothed = false;
    vel.forEachUIndex([&](size_t i, size_t j, size_t k) {
        const Vector3D p = pos(i, j, k);
        if (p.x < 0.25 || p.z > 0.75) {
            EXPECT_EQ(vel.u(i, j, k), before.u(i, j, k));
        } else {
            EXPECT_LE(std::fabs(vel.u(i, j, k)), 1.0 + 1e-12);
            smoothed = smoothed || std::fabs(vel.u(i, j, k)) < 0.99;
        }
    });
    EXPECT_TRUE(smoothed);
}

TEST(GridFractionalBoundaryConditionSolver3, ClosedWallsZeroOnlyTheirNormalVelocity) {
    for (int flag : {kDirectionAll, kDirectionLeft | kDirectionUp, kDirectionNone, kDirectionFront | kDirectionDown}) {
        SCOPED_TRACE(flag);
        FaceCenteredGrid3 vel(Size3(4, 3, 5), Vector3D(1, 1, 1), Vector3D(), Vector3D(1, 2, 3));
        GridFractionalBoundaryConditionSolver3 bc;
        bc.setClosedDomainBoundaryFlag(flag);
        bc.updateCollider(nullptr, vel.resolution(), vel.gridSpacing(), vel.origin());
        bc.constrainVelocity(&vel);
        vel.forEachUIndex([&](size_t i, size_t j, size_t k) {
            const bool wall = (i == 0 && (flag & kDirectionLeft)) || (i == 4 && (flag & kDirectionRight));
            EXPECT_EQ(vel.u(i, j, k), wall ? 0.0 : 1.0);
        });
        vel.forEachVIndex([&](size_t i, size_t j, size_t k) {
            const bool wall = (j == 0 && (flag & kDirectionDown)) || (j == 3 && (flag & kDirectionUp));
            EXPECT_EQ(vel.v(i, j, k), wall ? 0.0 : 2.0);
        });
        vel.forEachWIndex([&](size_t i, size_t j, size_t k) {
            const bool wall = (k == 0 && (flag & kDirectionBack)) || (k == 5 && (flag & kDirectionFront));
            EXPECT_EQ(vel.w(i, j, k), wall ? 0.0 : 3.0);
        });
    }
}

// A uniform stream past a resting sphere: after the boundary conditions and a projection,
// no flow crosses the sphere's surface (free slip).
TEST(GridFractionalBoundaryConditionSolver3, StaticSphereIsFreeSlip) {
    const Size3 n(24, 24, 24);
    const Vector3D h(1.0 / 24, 1.0 / 24, 1.0 / 24);
    auto sphere = Sphere3::builder().withCenter({0.5, 0.5, 0.5}).withRadius(0.2).makeShared();
    auto collider = RigidBodyCollider3::builder().withSurface(sphere).makeShared();
    FaceCenteredGrid3 vel(n, h, Vector3D(), Vector3D(1, 0, 0));
    GridFractionalBoundaryConditionSolver3 bc;
    bc.setClosedDomainBoundaryFlag(kDirectionNone);
    bc.updateCollider(collider, n, h, Vector3D());
    bc.constrainVelocity(&vel);
    CellCenteredScalarGrid3 fluid(n, h, Vector3D(), -kMaxD);
    GridFractionalSinglePhasePressureSolver3 pressure;
    pressure.solve(vel, 1.0, &vel, bc.colliderSdf(), nullptr, fluid);
    bc.constrainVelocity(&vel);
    double maxNormal = 0.0, maxTangent = 0.0;
    for (int a = 0; a < 12; ++a)
        for (int b = 1; b < 6; ++b) {
            const double theta = kPiD * b / 6, phi = 2 * kPiD * a / 12;
            const Vector3D nrm(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
            const Vector3D v = vel.sample(Vector3D(0.5, 0.5, 0.5) + nrm * 0.2);
            maxNormal = std::max(maxNormal, std::fabs(v.dot(nrm)));
            maxTangent = std::max(maxTangent, (v - nrm * v.dot(nrm)).length());
        }
    // Without the sphere the normal part would reach 1 on this surface; potential flow has 0.
    EXPECT_LT(maxNormal, 0.3);
    EXPECT_GT(maxTangent, 0.5);

}

// A sphere moving through still fluid pushes it: relative to the sphere, no flow crosses
// its surface, and the fluid ahead of it moves with it.
TEST(GridFractionalSinglePhasePressureSolver3, MovingSolidPushesTheFluid) {
    const Size3 n(24, 24, 24);
    const Vector3D h(1.0 / 24, 1.0 / 24, 1.0 / 24);
    auto sphere = Sphere3::builder().withCenter({0.5, 0.5, 0.5}).withRadius(0.2).makeShared();
    auto collider = RigidBodyCollider3::builder().withSurface(sphere).withLinearVelocity({1, 0, 0}).makeShared();
    FaceCenteredGrid3 vel(n, h);
    GridFractionalBoundaryConditionSolver3 bc;
    bc.updateCollider(collider, n, h, Vector3D());
    bc.constrainVelocity(&vel);
    CellCenteredScalarGrid3 fluid(n, h, Vector3D(), -kMaxD);
    GridFractionalSinglePhasePressureSolver3 pressure;
    pressure.solve(vel, 1.0, &vel, bc.colliderSdf(), [&](const Vector3D& p) { return bc.colliderVelocityAt(p); },
                   fluid);
    bc.constrainVelocity(&vel);
    double maxRelativeNormal = 0.0;
    for (int a = 0; a < 12; ++a)
        for (int b = 1; b < 6; ++b) {
            const double theta = kPiD * b / 6, phi = 2 * kPiD * a / 12;
            const Vector3D nrm(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
            const Vector3D v = vel.sample(Vector3D(0.5, 0.5, 0.5) + nrm * 0.2);
            maxRelativeNormal = std::max(maxRelativeNormal, std::fabs((v - Vector3D(1, 0, 0)).dot(nrm)));
        }
    EXPECT_LT(maxRelativeNormal, 0.3);
    EXPECT_GT(vel.sample({0.76, 0.5, 0.5}).x, 0.3);
}

TEST(GridFluidSolver3, DefaultsAndBuilder) {
    GridFluidSolver3 solver;
    EXPECT_EQ(solver.resolution(), Size3(1, 1, 1));
    EXPECT_EQ(solver.gravity(), Vector3D(0, -9.8, 0));
    EXPECT_EQ(solver.viscosityCoefficient(), 0.0);
    EXPECT_EQ(solver.maxCfl(), 5.0);
    EXPECT_FALSE(solver.useCompressedLinearSystem());
    EXPECT_EQ(solver.closedDomainBoundaryFlag(), kDirectionAll);
    EXPECT_TRUE(std::dynamic_pointer_cast<CubicSemiLagrangian3>(solver.advectionSolver()));
    EXPECT_TRUE(std::dynamic_pointer_cast<GridBackwardEulerDiffusionSolver3>(solver.diffusionSolver()));
    EXPECT_TRUE(std::dynamic_pointer_cast<GridFractionalSinglePhasePressureSolver3>(solver.pressureSolver()));
    EXPECT_TRUE(std::dynamic_pointer_cast<GridFractionalBoundaryConditionSolver3>(solver.boundaryConditionSolver()));
    EXPECT_EQ(solver.collider(), nullptr);
    EXPECT_EQ(solver.extrapolationDepth(), 5u);

    auto bySize = GridFluidSolver3::builder().withResolution({50, 100, 50}).withDomainSizeX(1.0).makeShared();
    EXPECT_EQ(bySize->gridSpacing(), Vector3D(0.02, 0.02, 0.02));
    EXPECT_EQ(bySize->gridSystemData()->boundingBox().upperCorner.y, 2.0);
    auto bySpacing = GridFluidSolver3::builder()
                         .withResolution({4, 5, 6})
                         .withDomainSizeX(1.0)
                         .withGridSpacing(Vector3D(0.5, 0.25, 2))
                         .withOrigin({1, 2, 3})
                         .makeShared();
    EXPECT_EQ(bySpacing->gridSpacing(), Vector3D(0.5, 0.25, 2));
    EXPECT_EQ(bySpacing->gridOrigin(), Vector3D(1, 2, 3));
    EXPECT_EQ(bySpacing->velocity()->resolution(), Size3(4, 5, 6));

    // A 1^3 grid can be stepped.
    solver.update(Frame(0, 0.01));
    solver.setViscosityCoefficient(-1.0);
    EXPECT_EQ(solver.viscosityCoefficient(), 0.0);
}

// Only gravity acts: interior v faces gain g dt, the walls stay closed.
TEST(GridFluidSolver3, GravityOnlySubStep) {
    auto solver = GridFluidSolver3::builder().withResolution({3, 3, 3}).withGridSpacing(Vector3D(1, 1, 1)).makeShared();
    solver->setGravity({0, -10, 0});
    solver->setAdvectionSolver(nullptr);
    solver->setDiffusionSolver(nullptr);
    solver->setPressureSolver(nullptr);
    solver->update(Frame(0, 0.01));
    const FaceCenteredGrid3& vel = *solver->velocity();
    vel.forEachUIndex([&](size_t i, size_t j, size_t k) { EXPECT_EQ(vel.u(i, j, k), 0.0); });
    vel.forEachWIndex([&](size_t i, size_t j, size_t k) { EXPECT_EQ(vel.w(i, j, k), 0.0); });
    vel.forEachVIndex([&](size_t i, size_t j, size_t k) {
        if (j == 0 || j == 3) {
            EXPECT_EQ(vel.v(i, j, k), 0.0);
        } else {
            EXPECT_NEAR(vel.v(i, j, k), -0.1, 1e-12);
        }
    });
}

// The CFL number takes the largest absolute component of (velocity + dt g): motion towards
// -x/-y/-z counts as much as motion towards +x/+y/+z.
TEST(GridFluidSolver3, CflCountsAbsoluteComponents) {
    auto solver = GridFluidSolver3::builder().withResolution({4, 4, 4}).withGridSpacing(Vector3D(0.1, 0.1, 0.1)).makeShared();
    struct Case {
        Vector3D velocity;
        double cfl;
    };
    const double dt = 0.1;
    const Case cases[] = {
        {{0, 0, 0}, 0.98 * dt / 0.1},
        {{0, -50, 0}, (50 + 0.98) * dt / 0.1},
        {{-30, 0, -30}, 30 * dt / 0.1},
        {{0, 20, 0}, (20 - 0.98) * dt / 0.1},
        {{3, -40, 2}, (40 + 0.98) * dt / 0.1},
        {{-45, 40, 2}, 45 * dt / 0.1},
    };
    for (const Case& c : cases) {
        solver->velocity()->fill(c.velocity);
        EXPECT_NEAR(solver->cfl(dt), c.cfl, 1e-12) << c.velocity;
    }
}

TEST(SemiLagrangian3, BackTraceStopsAtTheSolid) {
    FaceCenteredGrid3 flow(Size3(10, 10, 10), Vector3D(0.1, 0.1, 0.1), Vector3D(), Vector3D(1, 0, 0));
    // Free flight: one second back along -x.
    const Vector3D p = SemiLagrangian3::backTrace(flow, 0.3, 0.1, {0.8, 0.5, 0.5});
    EXPECT_NEAR(p.x, 0.5, 1e-12);
    // A wall x < 0.65 (solid SDF 0.65 - x, negative inside): the trace stops on it.
    CellCenteredScalarGrid3 solid(Size3(10, 10, 10), Vector3D(0.1, 0.1, 0.1));
    solid.fill([](const Vector3D& q) { return q.x - 0.65; });
    const Vector3D q = SemiLagrangian3::backTrace(flow, 0.3, 0.1, {0.8, 0.5, 0.5}, &solid);
    EXPECT_NEAR(q.x, 0.65, 1e-9);
    EXPECT_NEAR(q.y, 0.5, 1e-12);
}

TEST(CubicSemiLagrangian3, TranslatesSmoothFieldAndFreezesSolid) {
    const Size3 n(20, 8, 8);
    const Vector3D h(0.05, 0.05, 0.05);
    FaceCenteredGrid3 flow(n, h, Vector3D(), Vector3D(0.5, 0, 0));
    CellCenteredScalarGrid3 in(n, h), out(n, h);
    in.fill([](const Vector3D& p) { return std::sin(2 * p.x); });
    CellCenteredScalarGrid3 solid(n, h);
    solid.fill([](const Vector3D& p) { return p.x - 0.2; });  // solid for x < 0.2
    CubicSemiLagrangian3 solver;
    solver.advect(in, flow, 0.07, &out, &solid);
    const auto pos = in.dataPosition();
    in.forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
        const double x = pos(i, j, k).x;
        if (x < 0.2) {
            EXPECT_EQ(out(i, j, k), in(i, j, k));
        } else if (x > 0.3) {
            EXPECT_NEAR(out(i, j, k), std::sin(2 * (x - 0.035)), 2e-3);
        }
    });
}

// Both samplers carry a constant field unchanged through any flow.
TEST(SemiLagrangian3, ConstantFieldStaysConstant) {
    const Size3 n(7, 6, 5);
    const Vector3D h(0.2, 0.2, 0.2);
    FaceCenteredGrid3 flow(n, h);
    flow.fill([](const Vector3D& p) { return Vector3D(std::sin(3 * p.y), p.x - 0.5, 0.3); });
    for (bool cubic : {false, true}) {
        SCOPED_TRACE(cubic);
        CellCenteredScalarGrid3 in(n, h, Vector3D(), 2.5), out(n, h);
        FaceCenteredGrid3 vin(n, h, Vector3D(), Vector3D(1, -2, 3)), vout(n, h);
        std::shared_ptr<SemiLagrangian3> solver =
            cubic ? std::make_shared<CubicSemiLagrangian3>() : std::make_shared<SemiLagrangian3>();
        solver->advect(in, flow, 0.7, &out);
        solver->advect(vin, flow, 0.7, &vout);
        for (double v : out.data()) EXPECT_DOUBLE_EQ(v, 2.5);
        for (double v : vout.uData()) EXPECT_DOUBLE_EQ(v, 1.0);
        for (double v : vout.vData()) EXPECT_DOUBLE_EQ(v, -2.0);
        for (double v : vout.wData()) EXPECT_DOUBLE_EQ(v, 3.0);
    }
}

// On a rough field the monotone clamps matter: each output is the library's cubic sampler
// read at the back-traced point, exactly.
TEST(CubicSemiLagrangian3, MatchesCubicSamplerAtTracedPoints) {
    const Size3 n(9, 7, 6);
    const Vector3D h(0.1, 0.1, 0.1);
    FaceCenteredGrid3 flow(n, h);
    flow.fill([](const Vector3D& p) { return Vector3D(0.37 + p.y, -0.21, 0.13 * p.x); });
    CellCenteredScalarGrid3 in(n, h), out(n, h);
    unsigned int seed = 9;
    for (double& v : in.data()) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<double>(seed >> 20) / 4096.0;
    }
    CubicSemiLagrangian3().advect(in, flow, 0.4, &out);
    const CubicArraySampler3<double> cubic(in.constDataAccessor(), h, in.dataOrigin());
    const auto pos = in.dataPosition();
    in.forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
        EXPECT_EQ(out(i, j, k), cubic(SemiLagrangian3::backTrace(flow, 0.4, 0.1, pos(i, j, k))));
    });
}

// Values that should be equal but came out of different round-off, a, a and a - 2 ulps, then
// a drop to 0.5: the middle difference is not below machine epsilon and has the sign of both
// end slopes, so the monotone rule keeps the slope -0.235 and overshoots by ~0.02 at
// t = 0.9. Bounded, each spline stays between its two samples. Every row along y and z is
// the same, and on the rough field of the test above nothing leaves the data's range.
TEST(CubicSemiLagrangian3, BoundedSamplingStaysBetweenTheSamples) {
    const double a = 0.9698194407415125;
    const double lower = std::nextafter(std::nextafter(a, 0.0), 0.0);
    const Size3 n(6, 4, 4);
    const Vector3D h(1, 1, 1);
    CellCenteredScalarGrid3 in(n, h), out(n, h);
    const double row[6] = {a, a, a, lower, 0.5, 0.5};
    in.forEachDataPointIndex([&](size_t i, size_t j, size_t k) { in(i, j, k) = row[i]; });
    // Point i = 2 traces back to 2.9.
    FaceCenteredGrid3 flow(n, h, Vector3D(), Vector3D(-0.9, 0, 0));
    CubicSemiLagrangian3 plain;
    plain.advect(in, flow, 1.0, &out);
    EXPECT_GT(out(2, 1, 1), a + 0.01);
    CubicSemiLagrangian3 bounded;
    bounded.setIsBounded(true);
    EXPECT_TRUE(CubicSemiLagrangian3(bounded).isBounded());
    bounded.advect(in, flow, 1.0, &out);
    out.forEachDataPointIndex([&](size_t i, size_t j, size_t k) { EXPECT_EQ(out(i, j, k), out(i, 1, 1)); });
    EXPECT_LE(out(2, 1, 1), a);
    EXPECT_GE(out(2, 1, 1), lower);

    const Size3 m(9, 7, 6);
    CellCenteredScalarGrid3 rough(m, Vector3D(0.1, 0.1, 0.1)), moved(m, Vector3D(0.1, 0.1, 0.1));
    unsigned int seed = 9;
    for (double& v : rough.data()) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<double>(seed >> 20) / 4096.0;
    }
    FaceCenteredGrid3 swirl(m, Vector3D(0.1, 0.1, 0.1));
    swirl.fill([](const Vector3D& p) { return Vector3D(0.37 + p.y, -0.21, 0.13 * p.x); });
    bounded.advect(rough, swirl, 0.4, &moved);
    const auto [lo, hi] = std::minmax_element(rough.data().begin(), rough.data().end());
    for (double v : moved.data()) {
        EXPECT_GE(v, *lo);
        EXPECT_LE(v, *hi);
    }
}

TEST(VolumeGridEmitter3, SignedDistanceAndStepTargets) {
    auto sphere = Sphere3::builder().withCenter({0.5, 0.5, 0.5}).withRadius(0.3).makeShared();
    auto sdfGrid = std::make_shared<CellCenteredScalarGrid3>(Size3(16, 16, 16), Vector3D(1.0 / 16, 1.0 / 16, 1.0 / 16),
                                                             Vector3D(), kMaxD);
    auto stepGrid = std::make_shared<CellCenteredScalarGrid3>(Size3(16, 16, 16), Vector3D(1.0 / 16, 1.0 / 16, 1.0 / 16));
    auto emitter = VolumeGridEmitter3::builder().withSourceRegion(sphere).makeShared();
    EXPECT_TRUE(emitter->isOneShot());
    emitter->addSignedDistanceTarget(sdfGrid);
    emitter->addStepFunctionTarget(stepGrid, 3.0, 7.0);
    emitter->update(0.0, 0.01);
    const auto pos = sdfGrid->dataPosition();
    sdfGrid->forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
        const double sdf = (pos(i, j, k) - Vector3D(0.5, 0.5, 0.5)).length() - 0.3;
        EXPECT_NEAR((*sdfGrid)(i, j, k), sdf, 1e-12);
        EXPECT_NEAR((*stepGrid)(i, j, k), 4.0 * (1.0 - smearedHeavisideSdf(16.0 * sdf)) + 3.0, 1e-12);
    });
    // One-shot: the second update changes nothing.
    EXPECT_FALSE(emitter->isEnabled());
    sdfGrid->fill(1.0);
    emitter->update(0.01, 0.01);
    for (double v : sdfGrid->data()) EXPECT_EQ(v, 1.0);
}
