// The frame loops: progress on the status bar, the run's log lines and where they come from,
// stops, surfaces following their objects, smoke, an engine failure in a frame, and a level-set
// run from the simulate button to meshed frames in the cache.
#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "held_grid.h"
#include "simroad_fixture.h"

#include "jet/level_set_liquid_solver3.h"
#include "jet/sphere3.h"

namespace
{

using sorvanehost::EVENTKIND;
using sorvanehost::FAULT;

TEST(Progress, PercentageShowsTheQuotientsRoundingError)
{
  struct Case
  {
    Int32 count;
    std::vector<std::pair<Int32, Int32>> shown; // (index, percent)
  };
  const Case cases[] = {
    {90, {{0, 0}, {1, 1}, {8, 8}, {9, 10}, {10, 11}, {45, 50}, {89, 98}}},
    {100, {{0, 0}, {28, 28}, {29, 28}, {57, 56}, {58, 57}, {99, 99}}},
    {3, {{0, 0}, {1, 33}, {2, 66}}},
  };
  for (const Case& c : cases)
  {
    for (const auto& [index, percent] : c.shown)
      EXPECT_EQ(ComputeProgressPercent(index, c.count), percent) << index << " of " << c.count;
    // 100 is never shown.
    for (Int32 index = 0; index < c.count; ++index)
      EXPECT_LT(ComputeProgressPercent(index, c.count), 100) << index << " of " << c.count;
  }
  EXPECT_EQ(ComputeProgressPercent(0, 0), 0);
  // The bar over 90 frames begins 0, 1, ... 8, 10, 11.
  std::vector<Int32> first;
  for (Int32 index = 0; index <= 10; ++index)
    first.push_back(ComputeProgressPercent(index, 90));
  EXPECT_EQ(first, (std::vector<Int32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}));
}

// The level-set set-up of an empty Scene tests for a stop five times before the loop.
constexpr Int64 kSetUpChecks = 5;

// What a run writes and shows: all frames, none, a stop at frame k, a stop before frame 0.
TEST_F(RoadTest, RunLogAndStatusFollowTheFrames)
{
  struct Case
  {
    const char* name;
    Int32 frameCount;
    Int32 stopAtFrame; // -1: no stop
    Int32 stepped;
  };
  const Case cases[] = {
    {"three frames", 3, -1, 3},
    {"no frames", 0, -1, 0},
    {"stop seen at frame 2", 4, 2, 2},
    {"stop before frame 0", 3, 0, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NewWorker();
    Set(SORVANEFLUID_FRAME_COUNT, GeData(c.frameCount));
    WatchChecks(c.stopAtFrame < 0 ? 0 : kSetUpChecks + 1 + c.stopAtFrame);
    WatchEngine();
    Run();

    std::vector<std::string> lines = RunLines("LevelSet Liquid Solver", c.stepped);
    std::vector<std::string> steps;
    for (Int32 k = 0; k < c.stepped; ++k)
      steps.push_back("step " + std::to_string(k));
    if (c.stopAtFrame >= 0)
    {
      // The frame that saw the stop writes its two lines and is not stepped.
      lines.insert(lines.end() - 1, "Begin updating frame: " + std::to_string(c.stopAtFrame));
      lines.insert(lines.end() - 1, "End updating frame (took # seconds)");
    }
    EXPECT_EQ(Lines(), lines);
    EXPECT_EQ(Status(), RunStatus(c.stepped, c.frameCount));
    std::vector<std::string> stepped;
    for (const std::string& entry : trail)
      if (entry.rfind("step", 0) == 0)
        stepped.push_back(entry);
    EXPECT_EQ(stepped, steps);
    // A stop ends the mesher; a run that ends normally leaves it meshing.
    EXPECT_EQ(worker->meshThread.IsRunning(), c.stopAtFrame < 0);
    // One redraw per frame from the simulation thread.
    const auto logs = sorvanehost::GetEvents(EVENTKIND::LOG);
    ASSERT_FALSE(logs.empty());
    Int32 redraws = 0;
    for (const sorvanehost::CapturedEvent& e : sorvanehost::GetEvents(EVENTKIND::EVENTADD))
      redraws += e.thread == logs.front().thread ? 1 : 0;
    EXPECT_EQ(redraws, c.stepped);
  }
}

// Every line names its place: run begin 35, frame begin 41, run end 52, frame end 59.
TEST_F(RoadTest, RunLinesCarryTheirSourceLocations)
{
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(1)));
  Run();
  std::vector<std::pair<std::string, Int64>> places;
  for (const sorvanehost::CapturedEvent& e : sorvanehost::GetEvents(EVENTKIND::LOG))
  {
    EXPECT_EQ(e.logger, "Sorvanes");
    places.emplace_back(e.file, e.line);
  }
  const std::string file = "sorvanesimulationthread";
  EXPECT_EQ(places, (std::vector<std::pair<std::string, Int64>>{{file, 35}, {file, 41}, {file, 59}, {file, 52}}));
}

// Smoke steps its own fixed set-up: the same texts as any run, no stop checks in the set-up,
// none of the Scene's surfaces, and nothing stored or moved in time.
TEST_F(RoadTest, SmokeShowsTheSameTextsAndLeavesTheCacheAlone)
{
  EmitterOf(CubeMesh(2.0, Vector(4, 4, 4)));
  Set(SORVANEFLUID_SOLVER, GeData(SORVANEFLUID_SOLVER_SMOKE));
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(1)));
  PolygonObject* kept = PolygonObject::Alloc(1, 0);
  ASSERT_NE(kept, nullptr);
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    ASSERT_TRUE(data->frameCache.Append(kept) == maxon::OK);
  }
  WatchChecks();
  WatchEngine();
  Run();
  EXPECT_EQ(Lines(), RunLines("Grid Smoke Solver", 1));
  EXPECT_EQ(Status(), RunStatus(1, 1));
  EXPECT_EQ(trail, (std::vector<std::string>{"check", "step 0"}));
  ASSERT_EQ(CacheCount(), 1);
  EXPECT_EQ(data->frameCache[0], kept);
  EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::SETTIME), 0);
  EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
}

// Before every frame, the first included, a moving primitive follows its object; a static one
// stays where it was placed.
TEST_F(RoadTest, MovingPrimitivesFollowTheirObjectsBeforeEveryFrame)
{
  BaseObject* moving = Sphere(1.0, Vector(10, 0, 0));
  BaseObject* still = Sphere(1.0, Vector(10, 0, 0));
  const jet::Sphere3Ptr movingSurface = MakeSphereSurface(moving);
  const jet::Sphere3Ptr stillSurface = MakeSphereSurface(still);
  maxon::BaseArray<SurfaceBinding> bindings;
  AddSurfaceBinding(bindings, moving, movingSurface, true);
  AddSurfaceBinding(bindings, still, stillSurface, false);
  ASSERT_EQ(bindings.GetCount(), 2);

  // Each step sees where the surfaces stand, then both objects move on by 10 cm.
  std::vector<std::pair<Float, Float>> seen;
  Float x = 20.0;
  const auto moveBoth = [&] {
    for (BaseObject* op : {moving, still})
      op->SetMg(Matrix(Vector(x, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    x += 10.0;
  };
  moveBoth();
  worker->onStep = [&](const jet::Frame&) {
    seen.emplace_back(movingSurface->transform.translation().x, stillSurface->transform.translation().x);
    moveBoth();
  };
  jet::LevelSetLiquidSolver3Ptr solver = jet::LevelSetLiquidSolver3::builder()
                                           .withResolution(jet::Size3(2, 2, 2))
                                           .withGridSpacing(jet::Vector3D(0.02, 0.02, 0.02))
                                           .makeShared();
  worker->SetFluid(fluid);
  // Run on this thread, as the set-up would call it.
  worker->RunLevelSetSimulation(solver, 3, 30.0, bindings);
  ASSERT_EQ(seen.size(), 3u);
  for (size_t k = 0; k < seen.size(); ++k)
  {
    EXPECT_NEAR(seen[k].first, 0.2 + 0.1 * static_cast<Float>(k), 1e-12) << k;
    EXPECT_NEAR(seen[k].second, 0.1, 1e-12) << k;
  }
  EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 3);
}

// An engine failure in a frame ends the run in order: the frame and run lines close as the
// scopes unwind, the mesher is ended, the status bar cleared, and one line says why.
TEST_F(RoadTest, EngineFailureInAFrameEndsTheRunInOrder)
{
  const Int64 links = sorvanehost::GetLiveCounts().links;
  ColliderTag(Sphere(1.0, Vector(4, 4, 4)), SORVANECOLLIDER_MOTION_ANIMATED);
  worker->onStep = [](const jet::Frame& frame) {
    if (frame.index == 1)
      throw std::runtime_error("solver diverged");
  };
  Run();
  std::vector<std::string> lines = RunLines("LevelSet Liquid Solver", 2);
  lines.push_back("Simulation stopped by an engine error: solver diverged");
  EXPECT_EQ(Lines(), lines);
  std::vector<std::string> status = RunStatus(2, 3);
  EXPECT_EQ(Status(), status);
  EXPECT_FALSE(worker->meshThread.IsRunning());
  EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
  EXPECT_LE(CacheCount(), 1);
}

// A level-set frame the mesher cannot store, or whose field is not finite (no result), ends the
// run's storing: the mesher keeps the frames before it, says so once naming the frame and drops
// what follows, and the frame loop ends as a stop does at the next frame it hands over. A stray
// value is put into the field of frame 1 with the engine not stepped, so the rest of the field
// is the set-up's.
TEST_F(RoadTest, LevelSetRunEndsWhenTheMesherGivesAFrameUp)
{
  const std::string lost = "Simulation stopped: frame 1 could not be stored in the Fluid's cache; the frames before it are kept";
  const std::string nonFinite = "Simulation stopped: frame 1 went non-finite (the liquid's distance field holds a "
                                "value that is not a finite number); the frames before it are kept";
  const Float nan = std::numeric_limits<Float>::quiet_NaN();
  const Float inf = std::numeric_limits<Float>::infinity();
  struct Case
  {
    const char* name;
    Bool cacheRefuses;
    Float stray;
    std::string line;
  };
  const Case cases[] = {
    {"the cache refuses frame 1", true, 0.0, lost},
    {"frame 1's field holds not a number", false, nan, nonFinite},
    {"frame 1's field holds minus infinity", false, -inf, nonFinite},
  };
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(4)));
  EmitterOf(Sphere(2.0, Vector(4, 4, 4)));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NewWorker();
    data->ClearCache();
    if (c.cacheRefuses)
    {
      // Frame 0 is stored, frame 1 is not.
      sorvanehost::FaultRule full;
      full.kind = FAULT::ARRAY_GROW;
      full.address = &data->frameCache;
      full.skip = 1;
      sorvanehost::AddFault(full);
    }
    else
    {
      worker->stepEngine = false;
    }
    const auto logged = [&] {
      for (const sorvanehost::CapturedEvent& e : sorvanehost::GetEvents(EVENTKIND::LOG))
        if (e.text == c.line)
          return true;
      return false;
    };
    Int32 stepping = -1;
    worker->onStep = [&](const jet::Frame& frame) {
      trail.push_back("step " + std::to_string(frame.index));
      stepping = frame.index;
      // Frame 2 is handed over once the mesher has given frame 1 up.
      if (frame.index == 2)
      {
        EXPECT_TRUE(sorvaneharness::WaitUntil(logged));
      }
    };
    worker->onSolver = [&](jet::Animation& animation) {
      auto* solver = dynamic_cast<jet::LevelSetLiquidSolver3*>(&animation);
      ASSERT_NE(solver, nullptr);
      if (stepping == 1 && !c.cacheRefuses)
        solver->signedDistanceField()->data()[7] = c.stray;
    };
    Run();
    sorvanehost::ClearFaults();
    EXPECT_EQ(trail, (std::vector<std::string>{"step 0", "step 1", "step 2"}));
    std::vector<std::string> lines = Lines();
    const auto at = std::find(lines.begin(), lines.end(), c.line);
    ASSERT_NE(at, lines.end());
    lines.erase(at);
    EXPECT_EQ(lines, RunLines("LevelSet Liquid Solver", 3));
    EXPECT_EQ(Status(), RunStatus(3, 4));
    EXPECT_FALSE(worker->meshThread.IsRunning());
    EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
    EXPECT_EQ(CacheCount(), 1);
    EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::SETTIME), 1);
  }
}

// A stop drops the frames still queued for meshing; the frame being meshed is finished first.
TEST_F(RoadTest, StopDropsTheQueuedMeshJobs)
{
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(4)));
  auto held = std::make_shared<HeldGrid>();
  // Both hooks run on the worker: the stop comes at the break test after two steps, with the
  // mesher still held in its first job.
  // The mesher is let go only once the queue is empty, so a frame it could take after the one in
  // hand would land in the cache.
  Int32 steps = 0;
  Int queuedAtStop = -1;
  bool droppedWhileHeld = false;
  std::thread releaser;
  worker->onStep = [&](const jet::Frame&) { ++steps; };
  const C4DThread* watched = worker.get();
  sorvanehost::SetBreakHook([&, watched](C4DThread* thread, Int64) {
    if (thread != watched || steps < 2)
      return false;
    if (!releaser.joinable())
    {
      EXPECT_TRUE(held->WaitReached());
      queuedAtStop = worker->meshThread.GetQueuedJobCount();
      releaser = std::thread([&] {
        droppedWhileHeld = sorvaneharness::WaitUntil([&] { return worker->meshThread.GetQueuedJobCount() == 0; },
                                                     std::chrono::seconds(10));
        held->Release();
      });
    }
    return true;
  });
  worker->SetFluid(fluid);
  ASSERT_TRUE(worker->meshThread.QueueLevelSetFrame(held, 0, fluid));
  ASSERT_TRUE(worker->Start());
  const bool ended = sorvaneharness::WaitUntil([&] { return !worker->IsRunning(); }, std::chrono::seconds(60));
  if (releaser.joinable())
    releaser.join();
  sorvanehost::ClearBreakHook();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(droppedWhileHeld);
  EXPECT_EQ(queuedAtStop, 3);
  EXPECT_FALSE(worker->meshThread.IsRunning());
  EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
  EXPECT_EQ(CacheCount(), 1);
}

// The simulate button, end to end: a sphere of liquid in a tiny grid becomes one mesh per frame
// in the Fluid's cache, and after frame k is stored the document shows frame k - 1.
TEST_F(RoadTest, SimulateButtonFillsTheCacheWithMeshedFrames)
{
  Set(SORVANEFLUID_DOMAIN_SIZE_X, GeData(20.0));
  Set(SORVANEFLUID_DOMAIN_SIZE_Y, GeData(20.0));
  Set(SORVANEFLUID_DOMAIN_SIZE_Z, GeData(20.0));
  EmitterOf(Sphere(5.0, Vector(10, 10, 10)));
  const Float fps = static_cast<Float>(doc->GetFps());

  // (frame shown, frames cached) at every time change.
  std::mutex seenLock;
  std::vector<std::pair<Int32, Int>> seen;
  const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
    if (e.kind != EVENTKIND::SETTIME || e.object != doc)
      return;
    const Int cached = CacheCount();
    std::lock_guard<std::mutex> lock(seenLock);
    seen.emplace_back(static_cast<Int32>(std::lround(e.time.Get() * fps)), cached);
  });

  DescriptionCommand command{DescID(SORVANEFLUID_SIMULATE)};
  ASSERT_TRUE(fluid->Message(MSG_DESCRIPTION_COMMAND, &command));
  ASSERT_TRUE(sorvaneharness::WaitUntil(
    [&] { return !data->simulationThread.IsRunning() && CacheCount() == 3; }, std::chrono::seconds(60)));
  data->simulationThread.meshThread.End(true);
  sorvanehost::RemoveObserver(observer);

  EXPECT_EQ(Lines(), RunLines("LevelSet Liquid Solver", 3));
  EXPECT_EQ(Status(), RunStatus(3, 3));
  {
    std::lock_guard<std::mutex> lock(seenLock);
    EXPECT_EQ(seen, (std::vector<std::pair<Int32, Int>>{{-1, 1}, {0, 2}, {1, 3}}));
  }
  std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
  for (Int k = 0; k < data->frameCache.GetCount(); ++k)
  {
    const auto* mesh = static_cast<const PolygonObject*>(data->frameCache[k]);
    ASSERT_EQ(mesh->GetType(), Opolygon);
    EXPECT_GT(mesh->GetPointCount(), 0) << k;
    EXPECT_GT(mesh->GetPolygonCount(), 0) << k;
    // The liquid stays inside the domain (the Fluid stands at the origin).
    const Vector* points = mesh->GetPointR();
    for (Int32 i = 0; i < mesh->GetPointCount(); ++i)
    {
      for (Int32 axis = 0; axis < 3; ++axis)
      {
        EXPECT_GE(points[i][axis], 0.0);
        EXPECT_LE(points[i][axis], 20.0);
      }
    }
  }
}

} // namespace
