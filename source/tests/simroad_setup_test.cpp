// Building the solver of a run: the grid the settings make or refuse, the choice by solver type,
// the level set's stop checks around its mesh conversions, and an engine failure in the set-up.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "simroad_fixture.h"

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

// A frame rate that makes no frame is refused for both grid solvers (the host keeps its own
// documents at one frame per second or more, so the set-up is called directly here).
TEST_F(RoadTest, FrameRateThatMakesNoFrameIsRefused)
{
  const std::string message = "Simulation not started: the document's frame rate must be positive";
  for (const Int32 solver : {SORVANEFLUID_SOLVER_LEVELSET, SORVANEFLUID_SOLVER_SMOKE})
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
  EXPECT_FALSE(worker->meshThread.IsRunning());
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
  EXPECT_EQ(Lines(), std::vector<std::string>{"Simulation stopped by an engine error: grid too large"});
  EXPECT_EQ(Status(), std::vector<std::string>{"clear"});
  const std::vector<sorvanehost::CapturedEvent> events = sorvanehost::GetEvents();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].kind, EVENTKIND::STATUS_CLEAR);
  EXPECT_EQ(events.back().kind, EVENTKIND::LOG);
  EXPECT_EQ(CacheCount(), 0);

  // The thread can run again afterwards.
  NewWorker();
  Run();
  EXPECT_EQ(Lines(), RunLines("LevelSet Liquid Solver", 1));
}

} // namespace
