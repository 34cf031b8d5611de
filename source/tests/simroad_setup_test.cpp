// Building the solver of a run: the grid the settings make or refuse, the choice by solver type,
// the level set's stop checks around its mesh conversions, and an engine failure in the set-up.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "simroad_fixture.h"

#include "jet/box3.h"
#include "jet/cubic_semi_lagrangian3.h"
#include "jet/grid_smoke_solver3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/level_set_liquid_solver3.h"
#include "jet/rigid_body_collider3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_grid_emitter3.h"

namespace
{

using sorvanehost::EVENTKIND;

constexpr Float kNaN = std::numeric_limits<Float>::quiet_NaN();
constexpr Float kInf = std::numeric_limits<Float>::infinity();

TEST(GridSettings, ResolutionOrTheReasonThereIsNone)
{
  const Float limit = static_cast<Float>(kMaxGridCells);
  struct Case
  {
    Float cell;
    Vector domain;
    Float fps;
    GRIDSETTINGS expected;
    jet::Size3 resolution;
  };
  const Case cases[] = {
    {2.0, Vector(100, 100, 100), 30, GRIDSETTINGS::OK, {50, 50, 50}},
    // Truncated toward zero, per axis.
    {2.0, Vector(99, 100, 101), 30, GRIDSETTINGS::OK, {49, 50, 50}},
    {2.0, Vector(0, 1, 100), 30, GRIDSETTINGS::OK, {0, 0, 50}},
    {0.0, Vector(100, 100, 100), 30, GRIDSETTINGS::BAD_CELL_SIZE, {}},
    {-2.0, Vector(100, 100, 100), 30, GRIDSETTINGS::BAD_CELL_SIZE, {}},
    {kNaN, Vector(100, 100, 100), 30, GRIDSETTINGS::BAD_CELL_SIZE, {}},
    {kInf, Vector(100, 100, 100), 30, GRIDSETTINGS::BAD_CELL_SIZE, {}},
    {2.0, Vector(-1, 100, 100), 30, GRIDSETTINGS::BAD_DOMAIN_SIZE, {}},
    {2.0, Vector(100, kNaN, 100), 30, GRIDSETTINGS::BAD_DOMAIN_SIZE, {}},
    {2.0, Vector(100, 100, kInf), 30, GRIDSETTINGS::BAD_DOMAIN_SIZE, {}},
    {2.0, Vector(100, 100, 100), 0, GRIDSETTINGS::BAD_FRAME_RATE, {}},
    {2.0, Vector(100, 100, 100), -25, GRIDSETTINGS::BAD_FRAME_RATE, {}},
    // The limit itself is allowed, one cell more is not.
    {1.0, Vector(limit, 1, 1), 30, GRIDSETTINGS::OK, {kMaxGridCells, 1, 1}},
    {1.0, Vector(limit + 1, 1, 1), 30, GRIDSETTINGS::TOO_MANY_CELLS, {}},
    {1.0, Vector(8192, 8192, 1), 30, GRIDSETTINGS::OK, {8192, 8192, 1}},
    {1.0, Vector(8192, 8192, 2), 30, GRIDSETTINGS::TOO_MANY_CELLS, {}},
    // An empty axis still spans the faces of the other two.
    {1.0, Vector(16384, 0, 8192), 30, GRIDSETTINGS::TOO_MANY_CELLS, {}},
    // Quotients too large for any count.
    {1e-300, Vector(100, 100, 100), 30, GRIDSETTINGS::TOO_MANY_CELLS, {}},
    {1e-320, Vector(1e300, 1e300, 1e300), 30, GRIDSETTINGS::TOO_MANY_CELLS, {}},
    // Cells so small that gravity alone asks more sub-steps than a frame may take: below
    // 2.18e-6 cm at 30 fps, 1.96e-3 cm at 1 fps (900 times the frame squared).
    {2e-6, Vector(1e-4, 1e-4, 1e-4), 30, GRIDSETTINGS::TOO_MANY_SUB_STEPS, {}},
    {2.18e-6, Vector(1.09e-4, 1.09e-4, 1.09e-4), 30, GRIDSETTINGS::OK, {50, 50, 50}},
    {0.001, Vector(0.1, 0.1, 0.1), 1, GRIDSETTINGS::TOO_MANY_SUB_STEPS, {}},
    {0.002, Vector(0.1, 0.1, 0.1), 1, GRIDSETTINGS::OK, {50, 50, 50}},
    // A grid without cells has nothing to step.
    {2e-6, Vector(1e-4, 0, 1e-4), 30, GRIDSETTINGS::OK, {50, 0, 50}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << "cell " << c.cell << " domain " << c.domain.x << " " << c.domain.y << " "
                                    << c.domain.z << " fps " << c.fps);
    jet::Size3 resolution(7, 7, 7);
    EXPECT_EQ(CheckGridSettings(c.cell, c.domain, c.fps, &resolution), c.expected);
    if (c.expected == GRIDSETTINGS::OK)
      EXPECT_EQ(resolution, c.resolution);
    else
      EXPECT_EQ(resolution, jet::Size3(7, 7, 7));
  }
}

void ExpectBox(const jet::BoundingBox3D& box, const jet::Vector3D& lower, const jet::Vector3D& upper)
{
  for (size_t axis = 0; axis < 3; ++axis)
  {
    EXPECT_NEAR(box.lowerCorner[axis], lower[axis], 1e-12) << "lower " << axis;
    EXPECT_NEAR(box.upperCorner[axis], upper[axis], 1e-12) << "upper " << axis;
  }
}

// Where the hybrid grid stands: the Fluid's position in metres, whole cells of the cell size;
// rotation and scale play no part.
TEST(ParticleLayout, HybridGridFollowsTheFluidsPositionOnly)
{
  const Matrix turned(Vector(100, 0, 0), Vector(0, 0, -3), Vector(0, 3, 0), Vector(3, 0, 0));
  struct Case
  {
    const char* name;
    Float cell;
    Vector domain;
    Matrix mg;
    jet::Size3 resolution;
    jet::Vector3D lower, upper;
  };
  const Case cases[] = {
    {"defaults", 2.0, Vector(100, 100, 100), Matrix(), {50, 50, 50}, {0, 0, 0}, {1, 1, 1}},
    {"99 cm of 2 cm cells", 2.0, Vector(99, 100, 100), Matrix(), {49, 50, 50}, {0, 0, 0}, {0.98, 1, 1}},
    {"at (100, 0, 0) cm", 2.0, Vector(100, 100, 100), Matrix(Vector(100, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)),
     {50, 50, 50}, {1, 0, 0}, {2, 1, 1}},
    {"turned and scaled", 2.0, Vector(100, 100, 100), turned, {50, 50, 50}, {1, 0, 0}, {2, 1, 1}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    jet::Size3 resolution;
    ASSERT_EQ(CheckGridSettings(c.cell, c.domain, 30.0, &resolution), GRIDSETTINGS::OK);
    EXPECT_EQ(resolution, c.resolution);
    const GridLayout layout = MakeGridLayout(resolution, c.cell, c.mg);
    EXPECT_DOUBLE_EQ(layout.spacing, 0.02);
    ExpectBox(layout.Box(), c.lower, c.upper);
  }
}

// The least sub-steps the grid's CFL rule asks from rest, and the smallest cell it allows, agree.
TEST(GridSettings, RestingSubStepsAndTheSmallestCell)
{
  // 9.8 m/s^2 x (1/30 s)^2 / (5 x 0.02 m): a fraction of one sub-step at the defaults.
  EXPECT_NEAR(RestingGridSubSteps(2.0, 30.0), 9.8 / 900.0 / 0.1, 1e-15);
  for (const Float fps : {1.0, 24.0, 30.0, 120.0})
  {
    EXPECT_NEAR(RestingGridSubSteps(SmallestCellSize(fps), fps) / kMaxSubStepsPerFrame, 1.0, 1e-12) << fps;
  }
  EXPECT_NEAR(SmallestCellSize(30.0), 2.1778e-6, 1e-10);
}

// The SPH settings as the engine reads them: the particle mass of its lattice calibration, the
// densities that mass may take (no overflow of its square or of the weight's, no drag that
// overturns a velocity within a sub-step), the least sub-steps per frame its speed limit asks,
// and room for a particle inside the walls, each checked in that order.
TEST(ParticleSettings, SphSettingsAsTheEngineReadsThem)
{
  struct Case
  {
    const char* name;
    Float density, spacing, scale;
    Vector domain;
    Float fps;
    PARTICLESETTINGS expected;
  };
  const Vector metre(100, 100, 100);
  const Case cases[] = {
    {"defaults", 1000, 0.1, 1, metre, 30, PARTICLESETTINGS::OK},
    {"the benchmark's finer lattice", 1000, 0.02, 1, metre, 30, PARTICLESETTINGS::OK},
    {"the finest lattice the Fluid takes", 1000, 0.001, 1, metre, 30, PARTICLESETTINGS::OK},
    {"a zero spacing", 1000, 0, 1, metre, 30, PARTICLESETTINGS::BAD_TARGET_SPACING},
    {"a spacing of not a number", 1000, kNaN, 1, metre, 30, PARTICLESETTINGS::BAD_TARGET_SPACING},
    {"a negative density", -1, 0.1, 1, metre, 30, PARTICLESETTINGS::BAD_TARGET_DENSITY},
    {"an infinite scale", 1000, 0.1, kInf, metre, 30, PARTICLESETTINGS::BAD_TIME_STEP_LIMIT_SCALE},
    // The kernel's constant underflows (or overflows): the calibration gives no mass.
    {"a spacing of 1e300", 1000, 1e300, 1, metre, 30, PARTICLESETTINGS::NO_PARTICLE_MASS},
    {"a spacing of 1e-300", 1000, 1e-300, 1, metre, 30, PARTICLESETTINGS::NO_PARTICLE_MASS},
    {"a density of 1e300", 1e300, 0.1, 1, metre, 30, PARTICLESETTINGS::TARGET_DENSITY_TOO_HIGH},
    {"the highest density the message names", 2.7e156, 0.1, 1, metre, 30, PARTICLESETTINGS::OK},
    {"just above it", 2.71e156, 0.1, 1, metre, 30, PARTICLESETTINGS::TARGET_DENSITY_TOO_HIGH},
    {"a density of 1e-300", 1e-300, 0.1, 1, metre, 30, PARTICLESETTINGS::TARGET_DENSITY_TOO_LOW},
    {"the lowest density the message names", 7.14e-5, 0.1, 1, metre, 30, PARTICLESETTINGS::OK},
    {"just below it", 7.13e-5, 0.1, 1, metre, 30, PARTICLESETTINGS::TARGET_DENSITY_TOO_LOW},
    // Light particles take shorter steps with a smaller scale, so the drag holds them again.
    {"that density with a tenth of the scale", 7.13e-5, 0.1, 0.1, metre, 30, PARTICLESETTINGS::OK},
    {"a scale of 1e-300", 1000, 0.1, 1e-300, metre, 30, PARTICLESETTINGS::TOO_MANY_SUB_STEPS},
    {"a scale of 1e-6", 1000, 0.1, 1e-6, metre, 30, PARTICLESETTINGS::TOO_MANY_SUB_STEPS},
    {"the lowest scale the message names", 1000, 0.1, 0.000463, metre, 30, PARTICLESETTINGS::OK},
    {"just below it", 1000, 0.1, 0.000462, metre, 30, PARTICLESETTINGS::TOO_MANY_SUB_STEPS},
    // A frame of a second at the finest lattice: 138,889 sub-steps.
    {"the finest lattice at 1 fps", 1000, 0.001, 1, metre, 1, PARTICLESETTINGS::TOO_MANY_SUB_STEPS},
    {"half the domain", 1000, 0.5, 1, metre, 30, PARTICLESETTINGS::OK},
    {"over half the domain", 1000, 0.6, 1, metre, 30, PARTICLESETTINGS::NO_ROOM_FOR_PARTICLES},
    {"over half of one axis", 1000, 0.2, 1, Vector(100, 30, 100), 30, PARTICLESETTINGS::NO_ROOM_FOR_PARTICLES},
    {"a flat domain", 1000, 0.1, 1, Vector(100, 0, 100), 30, PARTICLESETTINGS::NO_ROOM_FOR_PARTICLES},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    SphSettings sph;
    sph.targetDensity = c.density;
    sph.targetSpacing = c.spacing;
    sph.timeStepLimitScale = c.scale;
    SphDerived derived;
    EXPECT_EQ(CheckSphSettings(sph, c.domain, c.fps, &derived), c.expected);
  }

  // The figures of the defaults: the engine's mass, its 47 sub-steps a frame at 30 fps (232 at
  // the benchmark's 2 cm), and the bounds the messages name.
  SphSettings sph;
  sph.targetDensity = 1000.0;
  sph.targetSpacing = 0.1;
  sph.timeStepLimitScale = 1.0;
  SphDerived derived;
  ASSERT_EQ(CheckSphSettings(sph, Vector(100, 100, 100), 30.0, &derived), PARTICLESETTINGS::OK);
  EXPECT_NEAR(derived.mass, 0.50489, 1e-5);
  EXPECT_EQ(std::ceil(derived.subStepsPerFrame), 47.0);
  EXPECT_NEAR(derived.lowestScale * kMaxSubStepsPerFrame, derived.subStepsPerFrame, 1e-9);
  EXPECT_NEAR(derived.lowestDensity, 7.13e-5, 1e-7);
  EXPECT_NEAR(derived.highestDensity / 2.7e156, 1.0, 0.01);
  EXPECT_DOUBLE_EQ(derived.largestSpacing, 0.5);
  sph.targetSpacing = 0.02;
  ASSERT_EQ(CheckSphSettings(sph, Vector(100, 100, 100), 30.0, &derived), PARTICLESETTINGS::OK);
  EXPECT_EQ(std::ceil(derived.subStepsPerFrame), 232.0);
}

// The SPH domain stands at the world origin; its source bound is shrunk by the spacing and left
// inverted where the spacing is over half an extent.
TEST(ParticleLayout, SphDomainAndSourceBound)
{
  struct Case
  {
    const char* name;
    Vector domain;
    Float spacing;
    jet::Vector3D lower, upper;
  };
  const Case cases[] = {
    {"defaults", Vector(100, 100, 100), 0.1, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}},
    {"a finer lattice", Vector(100, 200, 50), 0.02, {0.02, 0.02, 0.02}, {0.98, 1.98, 0.48}},
    {"spacing over half of y", Vector(100, 100, 100), 0.6, {0.6, 0.6, 0.6}, {0.4, 0.4, 0.4}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    const jet::BoundingBox3D domain = SphDomain(c.domain);
    ExpectBox(domain, {0, 0, 0}, jet::Vector3D(c.domain.x, c.domain.y, c.domain.z) * 0.01);
    ExpectBox(SphSourceBound(domain, c.spacing), c.lower, c.upper);
  }
  EXPECT_EQ(CountLatticePoints(SphSourceBound(SphDomain(Vector(100, 100, 100)), 0.6), 0.6, true), 0.0);

  // Centimetres divided by 100, not multiplied by 0.01: 35 cm is 0.35 m exactly.
  const jet::BoundingBox3D odd = SphDomain(Vector(35, 70, 0.3));
  EXPECT_EQ(odd.upperCorner.x, 0.35);
  EXPECT_EQ(odd.upperCorner.y, 0.7);
  EXPECT_EQ(odd.upperCorner.z, 0.003);
}

// The region an emitter fills: its max region cut to the box of its surfaces, unless one of them
// is unbounded; and the lattice it holds there.
TEST(ParticleLayout, EmitterLatticeRegionAndCount)
{
  const jet::BoundingBox3D unit(jet::Vector3D(0, 0, 0), jet::Vector3D(1, 1, 1));
  const auto placed = [](const jet::Surface3Ptr& surface, const jet::Vector3D& at) {
    surface->transform.setTranslation(at);
    return surface;
  };
  const jet::Surface3Ptr inside = placed(jet::Sphere3::builder().withRadius(0.1).makeShared(), {0.5, 0.5, 0.5});
  const jet::Surface3Ptr across = placed(jet::Sphere3::builder().withRadius(0.25).makeShared(), {1.0, 0.5, 0.5});
  const jet::Surface3Ptr plane = jet::Plane3::builder().withNormal(jet::Vector3D(0, 1, 0)).makeShared();
  const jet::TriangleMesh3Ptr mesh = jet::TriangleMesh3::builder().makeShared();
  mesh->addPoint({0.2, 0.2, 0.2});
  mesh->addPoint({0.3, 0.2, 0.2});
  mesh->addPoint({0.2, 0.3, 0.25});
  mesh->addPointTriangle({0, 1, 2});

  struct Case
  {
    const char* name;
    std::vector<jet::Surface3Ptr> primitives;
    Bool withMesh;
    jet::Vector3D lower, upper;
  };
  const Case cases[] = {
    {"a sphere inside", {inside}, false, {0.4, 0.4, 0.4}, {0.6, 0.6, 0.6}},
    {"a sphere across the upper x face", {across}, false, {0.75, 0.25, 0.25}, {1.0, 0.75, 0.75}},
    {"a sphere and a mesh", {inside}, true, {0.2, 0.2, 0.2}, {0.6, 0.6, 0.6}},
    {"a plane leaves the max region", {inside, plane}, false, {0, 0, 0}, {1, 1, 1}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    GatheredScene gathered;
    for (const jet::Surface3Ptr& p : c.primitives)
    {
      ASSERT_TRUE(gathered.emitterPrimitives.Append(p) == maxon::OK);
    }
    if (c.withMesh)
    {
      ASSERT_TRUE(gathered.emitterMeshes.Append(mesh) == maxon::OK);
    }
    ExpectBox(EmitterLatticeRegion(unit, gathered), c.lower, c.upper);
  }
  EXPECT_EQ(CountLatticePoints(EmitterLatticeRegion(unit, GatheredScene()), 0.1, false), 0.0);

  struct Count
  {
    jet::BoundingBox3D region;
    Float spacing;
    Bool bcc;
    Float points;
  };
  const Float inf = std::numeric_limits<Float>::infinity();
  const Count counts[] = {
    {unit, 0.1, false, 11.0 * 11.0 * 11.0},
    {unit, 0.1, true, 11.0 * 11.0 * 21.0},
    {jet::BoundingBox3D(jet::Vector3D(0, 0, 0), jet::Vector3D(1, 0, 0)), 0.5, false, 3.0},
    {SphSourceBound(unit, 0.6), 0.1, false, 0.0},
    {unit, 0.0, false, 0.0},
    {unit, kNaN, true, 0.0},
    {jet::BoundingBox3D(jet::Vector3D(0, 0, 0), jet::Vector3D(inf, 1, 1)), 0.1, false, inf},
  };
  for (const Count& c : counts)
    EXPECT_EQ(CountLatticePoints(c.region, c.spacing, c.bcc), c.points) << c.spacing << (c.bcc ? " bcc" : "");
}

// Settings that make no grid end the run before anything is built: one message on the status
// bar and in the log, nothing stepped, nothing cached.
TEST_F(RoadTest, RefusedSettingsEndTheRunWithOneMessage)
{
  const std::string cell = "Simulation not started: the Fluid's cell size must be a positive number";
  const std::string domain =
    "Simulation not started: the Fluid's domain size must be a number of zero or more on every axis";
  const std::string tooBig = "Simulation not started: the grid would have more than 67108864 cells; use a larger "
                             "cell size or a smaller domain";
  struct Case
  {
    Int32 id;
    Float value;
    std::string message;
  };
  const Case cases[] = {
    {SORVANEFLUID_CELL_SIZE, 0.0, cell},
    {SORVANEFLUID_CELL_SIZE, -1.0, cell},
    {SORVANEFLUID_CELL_SIZE, kNaN, cell},
    {SORVANEFLUID_DOMAIN_SIZE_Y, -8.0, domain},
    {SORVANEFLUID_DOMAIN_SIZE_Z, kInf, domain},
    {SORVANEFLUID_CELL_SIZE, 0.001, tooBig},
  };
  EmitterOf(Sphere(2.0, Vector(4, 4, 4)));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.message + " " + std::to_string(c.id));
    NewWorker();
    WatchEngine();
    Set(SORVANEFLUID_CELL_SIZE, GeData(2.0));
    Set(SORVANEFLUID_DOMAIN_SIZE_Y, GeData(8.0));
    Set(SORVANEFLUID_DOMAIN_SIZE_Z, GeData(8.0));
    Set(c.id, GeData(c.value));
    Run();
    EXPECT_EQ(Lines(), std::vector<std::string>{c.message});
    EXPECT_EQ(Status(), std::vector<std::string>{c.message});
    EXPECT_TRUE(trail.empty());
    EXPECT_EQ(CacheCount(), 0);
    EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
  }
}

// Particle settings a run cannot use are refused the same way, for every particle solver: a
// spacing, density or time-step scale that is not a positive number or that the engine cannot
// run (no mass, a mass it overflows or its drag overturns, more sub-steps than a frame may take,
// no room for a particle), a hybrid grid the grid checks refuse, and emitters whose lattice
// would hold more than 2^26 points. Nothing is built first: the emitter mesh is never converted.
TEST_F(RoadTest, NonsenseParticleSettingsAreRefused)
{
  const std::string spacing = "Simulation not started: the Fluid's SPH target spacing must be a positive number";
  const std::string density = "Simulation not started: the Fluid's SPH target density must be a positive number";
  const std::string scale = "Simulation not started: the Fluid's SPH time-step limit scale must be a positive number";
  const std::string domain =
    "Simulation not started: the Fluid's domain size must be a number of zero or more on every axis";
  const std::string cell = "Simulation not started: the Fluid's cell size must be a positive number";
  const std::string tooBig = "Simulation not started: the grid would have more than 67108864 cells; use a larger "
                             "cell size or a smaller domain";
  const std::string sphLattice = "Simulation not started: the emitters would place more than 67108864 particles; use a "
                                 "larger SPH target spacing or smaller emitters";
  const std::string hybridLattice = "Simulation not started: the emitters would place more than 67108864 particles; use a "
                                    "larger cell size or smaller emitters";
  const std::string noMass = "Simulation not started: the Fluid's SPH target density and spacing give a particle mass "
                             "of 0 kg; it must be a positive finite number";
  const std::string tooDense = "Simulation not started: the Fluid's SPH target density is too high for its spacing "
                               "(particles of 5.05e+296 kg overflow the solver's forces); use at most 2.7e+156";
  const std::string tooLight = "Simulation not started: the Fluid's SPH target density is too low for its spacing "
                               "(particles of 5.05e-304 kg are so light that the solver's drag overshoots within a "
                               "sub-step); use at least 7.14e-05";
  const std::string subSteps = "Simulation not started: the Fluid's SPH time-step limit scale asks for 4.63e+301 "
                               "sub-steps per frame, more than 100000; use a scale of at least 0.000463";
  const std::string subStepsMillion = "Simulation not started: the Fluid's SPH time-step limit scale asks for 4.63e+07 "
                                      "sub-steps per frame, more than 100000; use a scale of at least 0.000463";
  const std::string noRoom = "Simulation not started: the Fluid's SPH target spacing leaves no room for a particle "
                             "inside the domain's walls; use at most half the domain's smallest size (0.5 m)";
  const std::string flat = "Simulation not started: the Fluid's domain has no room for SPH particles; its size must be "
                           "above zero on every axis";
  const std::string tinyCells = "Simulation not started: the Fluid's cell size is so small that liquid falling from "
                                "rest would need more than 100000 sub-steps per frame; use a cell size of at least "
                                "2.18e-06 cm";
  const std::vector<Int32> sph = {SORVANEFLUID_SOLVER_SPH, SORVANEFLUID_SOLVER_PCISPH};
  const std::vector<Int32> hybrid = {SORVANEFLUID_SOLVER_PIC, SORVANEFLUID_SOLVER_FLIP, SORVANEFLUID_SOLVER_APIC};
  const std::vector<Int32> grid = {SORVANEFLUID_SOLVER_LEVELSET, SORVANEFLUID_SOLVER_PIC, SORVANEFLUID_SOLVER_FLIP,
                                   SORVANEFLUID_SOLVER_APIC};
  struct Case
  {
    std::vector<Int32> solvers;
    std::vector<std::pair<Int32, Float>> settings;
    std::string message;
  };
  const Case cases[] = {
    {sph, {{SORVANEFLUID_SPH_TARGET_SPACING, 0.0}}, spacing},
    {sph, {{SORVANEFLUID_SPH_TARGET_SPACING, -0.1}}, spacing},
    {sph, {{SORVANEFLUID_SPH_TARGET_SPACING, kNaN}}, spacing},
    {sph, {{SORVANEFLUID_SPH_TARGET_SPACING, kInf}}, spacing},
    {sph, {{SORVANEFLUID_SPH_TARGET_DENSITY, 0.0}}, density},
    {sph, {{SORVANEFLUID_SPH_TARGET_DENSITY, kNaN}}, density},
    {sph, {{SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, 0.0}}, scale},
    {sph, {{SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, kInf}}, scale},
    {sph, {{SORVANEFLUID_DOMAIN_SIZE_X, -1.0}}, domain},
    {sph, {{SORVANEFLUID_SPH_TARGET_SPACING, 1e300}}, noMass},
    {sph, {{SORVANEFLUID_SPH_TARGET_DENSITY, 1e300}}, tooDense},
    {sph, {{SORVANEFLUID_SPH_TARGET_DENSITY, 1e-300}}, tooLight},
    {sph, {{SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, 1e-300}}, subSteps},
    {sph, {{SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, 1e-6}}, subStepsMillion},
    {sph, {{SORVANEFLUID_SPH_TARGET_SPACING, 0.6}}, noRoom},
    {sph, {{SORVANEFLUID_DOMAIN_SIZE_Y, 0.0}}, flat},
    // A 1 m emitter cube in a 1 m domain at 1 mm: about 2 x 10^9 lattice points.
    {sph, {{SORVANEFLUID_SPH_TARGET_SPACING, 0.001}}, sphLattice},
    {hybrid, {{SORVANEFLUID_CELL_SIZE, 0.0}}, cell},
    {hybrid, {{SORVANEFLUID_CELL_SIZE, kNaN}}, cell},
    {hybrid, {{SORVANEFLUID_DOMAIN_SIZE_Z, kInf}}, domain},
    {hybrid, {{SORVANEFLUID_CELL_SIZE, 0.1}}, tooBig},
    // 50 cells of 2e-6 cm a side: a grid the cell count allows.
    {grid, {{SORVANEFLUID_DOMAIN_SIZE_X, 1e-4}, {SORVANEFLUID_DOMAIN_SIZE_Y, 1e-4}, {SORVANEFLUID_DOMAIN_SIZE_Z, 1e-4},
            {SORVANEFLUID_CELL_SIZE, 2e-6}}, tinyCells},
    // 4 m of 1 cm cells is a grid the checks allow; half-centimetre particles over 4 m are not.
    {hybrid, {{SORVANEFLUID_DOMAIN_SIZE_X, 400.0}, {SORVANEFLUID_DOMAIN_SIZE_Y, 400.0}, {SORVANEFLUID_DOMAIN_SIZE_Z, 400.0},
              {SORVANEFLUID_CELL_SIZE, 1.0}}, hybridLattice},
  };
  EmitterOf(CubeMesh(500.0, Vector(200, 200, 200)));
  for (const Case& c : cases)
  {
    for (const Int32 solver : c.solvers)
    {
      SCOPED_TRACE(testing::Message() << c.message << " solver " << solver);
      NewWorker();
      WatchEngine();
      // Defaults of the Fluid for what the case leaves alone.
      Set(SORVANEFLUID_SOLVER, GeData(solver));
      for (const Int32 id : {SORVANEFLUID_DOMAIN_SIZE_X, SORVANEFLUID_DOMAIN_SIZE_Y, SORVANEFLUID_DOMAIN_SIZE_Z})
        Set(id, GeData(100.0));
      Set(SORVANEFLUID_CELL_SIZE, GeData(2.0));
      Set(SORVANEFLUID_SPH_TARGET_DENSITY, GeData(1000.0));
      Set(SORVANEFLUID_SPH_TARGET_SPACING, GeData(0.1));
      Set(SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, GeData(1.0));
      for (const auto& [id, value] : c.settings)
        Set(id, GeData(value));
      Run();
      EXPECT_EQ(Lines(), std::vector<std::string>{c.message});
      EXPECT_EQ(Status(), std::vector<std::string>{c.message});
      EXPECT_TRUE(trail.empty());
      EXPECT_EQ(CacheCount(), 0);
    }
  }
}

// A frame rate that makes no frame is refused for every solver (the host keeps its own
// documents at one frame per second or more, so the set-up is called directly here).
TEST_F(RoadTest, FrameRateThatMakesNoFrameIsRefused)
{
  const std::string message = "Simulation not started: the document's frame rate must be positive";
  for (const Int32 solver : {SORVANEFLUID_SOLVER_LEVELSET, SORVANEFLUID_SOLVER_SMOKE, SORVANEFLUID_SOLVER_SPH,
                             SORVANEFLUID_SOLVER_PCISPH, SORVANEFLUID_SOLVER_PIC, SORVANEFLUID_SOLVER_FLIP,
                             SORVANEFLUID_SOLVER_APIC})
  {
    SCOPED_TRACE(solver);
    NewWorker();
    Set(SORVANEFLUID_SOLVER, GeData(solver));
    worker->SetFluid(fluid);
    GatheredScene gathered;
    worker->RunSolver(fluid, doc, 0.0, gathered);
    EXPECT_EQ(Lines(), std::vector<std::string>{message});
    EXPECT_EQ(Status(), std::vector<std::string>{message});
  }
}

// Smoke builds its own fixed grid: the Fluid's cell and domain sizes are not looked at.
TEST_F(RoadTest, SmokeIgnoresTheFluidsGridSettings)
{
  Set(SORVANEFLUID_SOLVER, GeData(SORVANEFLUID_SOLVER_SMOKE));
  Set(SORVANEFLUID_CELL_SIZE, GeData(0.0));
  Set(SORVANEFLUID_DOMAIN_SIZE_X, GeData(-1.0));
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(0)));
  Run();
  EXPECT_EQ(Lines(), RunLines("Grid Smoke Solver", 0));
}

// The level set as the Fluid sets it up: its grid at the Fluid's position in metres (never rotated
// or scaled), the Fluid's three solver settings (the two switches differ, so a mix-up shows), an
// emitter that is one-shot as the Scene's emitters say, and a collider of an empty set when the
// Scene has no collider.
TEST_F(RoadTest, LevelSetSetUpFollowsTheFluid)
{
  BaseObject* emitter = EmitterOf(Sphere(2.0, Vector(4, 4, 4)));
  const Matrix turned(Vector(100, 0, 0), Vector(0, 0, -3), Vector(0, 3, 0), Vector(3, 0, 0));
  const struct
  {
    const char* name;
    Matrix mg;
    Bool compressed;
    Bool compensation;
    Float viscosity;
    Bool oneShot;
    jet::Vector3D lower;
  } cases[] = {
    {"at the origin, compressed system only, one-shot", Matrix(), true, false, 0.0, true, {0, 0, 0}},
    {"at (100, 0, 0) cm, turned and scaled, global compensation only, continuous", turned, false, true, 0.5, false, {1, 0, 0}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.name);
    fluid->SetMg(c.mg);
    Set(SORVANEFLUID_COMPRESSED_LINEAR_SYSTEM, GeData(c.compressed));
    Set(SORVANEFLUID_GLOBAL_COMPENSATION, GeData(c.compensation));
    Set(SORVANEFLUID_VISCOSITY, GeData(c.viscosity));
    emitter->GetDataInstance()->SetBool(SORVANEEMITTER_ONE_SHOT, c.oneShot);
    Inspect(SORVANEFLUID_SOLVER_LEVELSET, [&](jet::Animation& animation) {
      auto* solver = dynamic_cast<jet::LevelSetLiquidSolver3*>(&animation);
      ASSERT_NE(solver, nullptr);
      const jet::GridSystemData3& grid = *solver->gridSystemData();
      EXPECT_EQ(grid.resolution(), jet::Size3(4, 4, 4));
      ExpectBox(grid.boundingBox(), c.lower, c.lower + jet::Vector3D(0.08, 0.08, 0.08));
      EXPECT_EQ(solver->useCompressedLinearSystem(), c.compressed);
      EXPECT_EQ(solver->isGlobalCompensationEnabled(), c.compensation);
      EXPECT_EQ(solver->viscosityCoefficient(), c.viscosity);
      const auto* source = dynamic_cast<const jet::VolumeGridEmitter3*>(solver->emitter().get());
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(source->isOneShot(), c.oneShot);
      const auto* collider = dynamic_cast<const jet::RigidBodyCollider3*>(solver->collider().get());
      ASSERT_NE(collider, nullptr);
      const auto* set = dynamic_cast<const jet::ImplicitSurfaceSet3*>(collider->surface().get());
      ASSERT_NE(set, nullptr);
      EXPECT_EQ(set->numberOfSurfaces(), 0u);
    });
  }
}

// The smoke's fixed set-up, whatever the Fluid and the Scene hold (but the one-shot flag): a 1 m
// wide grid of 50 x 100 x 50 cells at the origin with cubic advection, a source box at the bottom
// centre that writes 1 into density and temperature, and a sphere obstacle above it.
TEST_F(RoadTest, SmokeSetUpIsFixed)
{
  BaseObject* emitter = EmitterOf(Sphere(2.0, Vector(4, 4, 4)));
  fluid->SetMg(Matrix(Vector(100, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  for (const Bool oneShot : {true, false})
  {
    SCOPED_TRACE(oneShot ? "one-shot" : "continuous");
    emitter->GetDataInstance()->SetBool(SORVANEEMITTER_ONE_SHOT, oneShot);
    Inspect(SORVANEFLUID_SOLVER_SMOKE, [&](jet::Animation& animation) {
      auto* solver = dynamic_cast<jet::GridSmokeSolver3*>(&animation);
      ASSERT_NE(solver, nullptr);
      const jet::GridSystemData3& grid = *solver->gridSystemData();
      EXPECT_EQ(grid.resolution(), jet::Size3(50, 100, 50));
      ExpectBox(grid.boundingBox(), {0, 0, 0}, {1, 2, 1});
      EXPECT_NE(dynamic_cast<const jet::CubicSemiLagrangian3*>(solver->advectionSolver().get()), nullptr);

      auto* source = dynamic_cast<jet::VolumeGridEmitter3*>(solver->emitter().get());
      ASSERT_NE(source, nullptr);
      EXPECT_EQ(source->isOneShot(), oneShot);
      const auto* region = dynamic_cast<const jet::SurfaceToImplicit3*>(source->sourceRegion().get());
      ASSERT_NE(region, nullptr);
      const auto* box = dynamic_cast<const jet::Box3*>(region->surface().get());
      ASSERT_NE(box, nullptr);
      ExpectBox(box->bound, {0.45, -1.0, 0.45}, {0.55, 0.05, 0.55});
      source->update(0.0, 1.0 / 30.0);
      for (const jet::ScalarGrid3Ptr& target : {solver->smokeDensity(), solver->temperature()})
      {
        EXPECT_DOUBLE_EQ(target->sample({0.5, 0.01, 0.5}), 1.0);
        EXPECT_DOUBLE_EQ(target->sample({0.5, 1.0, 0.5}), 0.0);
      }

      const auto* collider = dynamic_cast<const jet::RigidBodyCollider3*>(solver->collider().get());
      ASSERT_NE(collider, nullptr);
      const auto* obstacle = dynamic_cast<const jet::Sphere3*>(collider->surface().get());
      ASSERT_NE(obstacle, nullptr);
      ExpectBox(jet::BoundingBox3D(obstacle->center, obstacle->center), {0.5, 0.3, 0.5}, {0.5, 0.3, 0.5});
      EXPECT_DOUBLE_EQ(obstacle->radius, 0.075);
    });
  }
}

// Values no solver has build nothing and report nothing, even with settings that would be
// refused: the choice comes first.
TEST_F(RoadTest, UnknownSolverValuesDoNothing)
{
  for (const Int32 value : {0, 1100, 1108})
  {
    for (const Float cellSize : {2.0, 0.0})
    {
      SCOPED_TRACE(testing::Message() << value << " cell " << cellSize);
      NewWorker();
      WatchChecks();
      Set(SORVANEFLUID_SOLVER, GeData(value));
      Set(SORVANEFLUID_CELL_SIZE, GeData(cellSize));
      Run();
      EXPECT_TRUE(trail.empty());
      EXPECT_TRUE(sorvanehost::GetEvents(EVENTKIND::LOG).empty());
      EXPECT_TRUE(Status().empty());
      EXPECT_EQ(CacheCount(), 0);
    }
  }
}

class LevelSetCheckTest : public RoadTest
{
protected:
  void SetUp() override
  {
    RoadTest::SetUp();
    // Two emitter meshes and a sphere, one collider mesh and a sphere; one frame.
    EmitterOf(CubeMesh(3.0, Vector(3, 5, 3)));
    EmitterOf(Sphere(1.5, Vector(5, 5, 5)));
    EmitterOf(CubeMesh(2.0, Vector(5, 5, 3)));
    BaseObject* obstacle = CubeMesh(4.0, Vector(4, 0, 4));
    ColliderTag(obstacle);
    ColliderTag(Sphere(1.0, Vector(1, 1, 1)));
    Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(1)));
  }
};

// Where the level set's set-up tests for a stop: after the solver's setters, before each mesh
// conversion, after each list, after the emitter set and after the collider; then the frame
// loop's own test before each step.
TEST_F(LevelSetCheckTest, ChecksStandAroundEveryMeshConversion)
{
  WatchChecks();
  WatchEngine();
  Run();
  const std::vector<std::string> expected = {
    "check",                               // after the solver's setters
    "check", "convert", "check", "convert", // each emitter mesh
    "check",                               // the emitter list is complete
    "check",                               // the emitter set is made
    "check", "convert",                    // the collider mesh
    "check",                               // the collider list is complete
    "check",                               // the collider is installed
    "check", "step 0",                     // the frame loop
  };
  EXPECT_EQ(trail, expected);
  EXPECT_EQ(Lines(), RunLines("LevelSet Liquid Solver", 1));
}

// A stop seen at any check of the set-up ends the run silently: nothing more is converted, no
// line, no status, no frame; the run's surfaces and links are released.
TEST_F(LevelSetCheckTest, StopAtEachCheckEndsTheSetUpSilently)
{
  const Int64 links = sorvanehost::GetLiveCounts().links;
  constexpr Int64 kSetUpChecks = 8;
  for (Int64 stopAt = 1; stopAt <= kSetUpChecks; ++stopAt)
  {
    SCOPED_TRACE(stopAt);
    NewWorker();
    const Int64 baseline = sorvanehost::GetLiveCounts().links;
    WatchChecks(stopAt);
    WatchEngine();
    Run();
    // The trail ends at the check that saw the stop.
    Int64 checks = 0;
    for (const std::string& entry : trail)
      checks += entry == "check" ? 1 : 0;
    EXPECT_EQ(checks, stopAt);
    ASSERT_FALSE(trail.empty());
    EXPECT_EQ(trail.back(), "check");
    EXPECT_TRUE(sorvanehost::GetEvents(EVENTKIND::LOG).empty());
    EXPECT_TRUE(Status().empty());
    EXPECT_EQ(CacheCount(), 0);
    EXPECT_EQ(sorvanehost::GetLiveCounts().links, baseline);
    // A set-up given up is no stopped frame loop: the mesher goes on.
    EXPECT_TRUE(worker->meshThread.IsRunning());
  }
  NewWorker();
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
}

// An engine failure while the set-up converts a mesh ends the run in order: the mesher is
// ended, the run's surfaces are released, the status bar is cleared and one line says why.
TEST_F(LevelSetCheckTest, EngineFailureInTheSetUpEndsTheRunInOrder)
{
  const Int64 links = sorvanehost::GetLiveCounts().links;
  worker->onConvert = [] { throw std::length_error("grid too large"); };
  Run();
  ExpectFailedRunEnd(links, "Simulation stopped by an engine error: grid too large");

  // The thread can run again afterwards.
  NewWorker();
  Run();
  EXPECT_EQ(Lines(), RunLines("LevelSet Liquid Solver", 1));
}

} // namespace
