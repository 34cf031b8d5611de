// Running out of C++ memory (std::bad_alloc) inside the plugin fails the operation at hand: no
// node, a refused press, a missing log line. It never ends the process, and destructors go on
// without memory. The allocations of the test thread fail in turn (alloc_faults.h).
#include <chrono>
#include <memory>
#include <thread>

#include "alloc_faults.h"
#include "fluid_fixture.h"
#include "simroad_fixture.h"
#include "sorvane_harness.h"

#include "jet/cell_centered_scalar_grid3.h"

namespace
{

using sorvanehost::EVENTKIND;

// The plugin's allocations on this thread (its code is linked into this program): from the n-th
// on every one fails (count -1), or only the n-th (count 1).
allocfaults::Plan FromNth(Int64 n, Int64 count)
{
  allocfaults::Plan plan;
  plan.codeIn = &g_tpLibrary;
  plan.thisThreadOnly = true;
  plan.skip = n - 1;
  plan.count = count;
  return plan;
}

jet::ScalarGrid3Ptr SmallGrid()
{
  auto grid = jet::CellCenteredScalarGrid3::builder().withResolution(4, 4, 4).withGridSpacing(0.1, 0.1, 0.1).makeShared();
  grid->fill([](const jet::Vector3D& p) { return p.y - 0.2; });
  return grid;
}

using OutOfMemoryStartTest = PluginTest;

// Start-up, the menu and the module's end with each of the plugin's allocations failing in turn:
// the start-up fails or succeeds, the menu stays as far as it got, and the end leaves no logger
// of the plugin registered.
TEST_F(OutOfMemoryStartTest, StartMenuAndEndWithEachAllocationFailing)
{
  const maxon::Id loggerId(kLoggerId);
  Int64 failedStarts = 0;
  for (Int64 n = 1;; ++n)
  {
    Bool started = false;
    {
      allocfaults::Scope faults(FromNth(n, 1));
      started = PluginStart();
      PluginMessage(C4DPL_BUILDMENU, nullptr);
      FreeLogger();
    }
    const Bool failed = allocfaults::Failed() > 0;
    EXPECT_FALSE(maxon::Loggers::Find(loggerId)) << "allocation " << n;
    sorvanehost::ClearPlugins();
    sorvanehost::ResetMenus();
    if (!failed)
    {
      EXPECT_TRUE(started);
      break;
    }
    failedStarts += started ? 0 : 1;
  }
  EXPECT_GT(failedStarts, 0);
}

using OutOfMemoryTest = FluidTest;

// Each allocation of the Fluid's construction failing in turn gives no node or a whole one, and
// leaves nothing behind.
TEST_F(OutOfMemoryTest, MakingAFluidGivesANodeOrNone)
{
  const sorvanehost::LiveCounts before = sorvanehost::GetLiveCounts();
  Int64 refused = 0;
  for (Int64 n = 1;; ++n)
  {
    BaseObject* made = nullptr;
    {
      allocfaults::Scope faults(FromNth(n, 1));
      made = BaseObject::Alloc(ID_SORVANEFLUID);
    }
    if (allocfaults::Failed() == 0)
    {
      ASSERT_NE(made, nullptr);
      BaseObject::Free(made);
      break;
    }
    if (made == nullptr)
      ++refused;
    else
      BaseObject::Free(made);
    const sorvanehost::LiveCounts after = sorvanehost::GetLiveCounts();
    ASSERT_EQ(after.nodes, before.nodes) << "allocation " << n;
    ASSERT_EQ(after.links, before.links) << "allocation " << n;
    ASSERT_EQ(after.nodeData, before.nodeData) << "allocation " << n;
  }
  EXPECT_GT(refused, 0);
}

// The simulate button with the plugin's memory running out from each of its allocations on:
// the run starts or the press is refused, and no thread is left behind either way.
TEST_F(OutOfMemoryTest, SimulatePressIsRefusedOrStarts)
{
  for (Int64 n = 1;; ++n)
  {
    {
      allocfaults::Scope faults(FromNth(n, -1));
      sorvaneharness::PressButton(fluid, SORVANEFLUID_SIMULATE);
    }
    const Bool failed = allocfaults::Failed() > 0;
    ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return !data->simulationThread.IsRunning(); }));
    data->simulationThread.meshThread.End(true);
    if (!failed)
      break;
  }
  EXPECT_EQ(sorvanehost::GetLiveCounts().threads, 0);
}

// The render instances button with the plugin's memory running out from each of its allocations
// on: the press fails and the process goes on; a press with memory completes the set-up.
TEST_F(OutOfMemoryTest, RenderInstancesPressFailsWithoutMemory)
{
  Int64 failedPresses = 0;
  for (Int64 n = 1;; ++n)
  {
    {
      allocfaults::Scope faults(FromNth(n, -1));
      sorvaneharness::PressButton(fluid, SORVANEFLUID_CREATE_RENDER_INSTANCES);
    }
    if (allocfaults::Failed() == 0)
      break;
    ++failedPresses;
  }
  EXPECT_GT(failedPresses, 0);
  BaseObject* linked = fluid->GetDataInstance()->GetObjectLink(SORVANEFLUID_RENDER_INSTANCES, doc);
  ASSERT_NE(linked, nullptr);
  ASSERT_EQ(linked->GetType(), Oinstance);
  EXPECT_NE(static_cast<InstanceObject*>(linked)->GetReferenceObject(), nullptr);
}

// Both workers drop their queued jobs in their destructors with no memory left.
TEST_F(OutOfMemoryTest, WorkersDropQueuedJobsWithoutMemory)
{
  std::weak_ptr<jet::ScalarGrid3> meshed;
  {
    auto mesher = std::make_unique<MeshCreationThread>();
    jet::ScalarGrid3Ptr grid = SmallGrid();
    meshed = grid;
    mesher->QueueLevelSetFrame(grid, 0, fluid);
    grid.reset();
    allocfaults::Scope faults(FromNth(1, -1));
    mesher.reset();
  }
  EXPECT_TRUE(meshed.expired());

  std::weak_ptr<jet::ScalarGrid3> simulated;
  {
    auto worker = std::make_unique<SorvaneSimulationThread>();
    jet::ScalarGrid3Ptr grid = SmallGrid();
    simulated = grid;
    worker->meshThread.QueueLevelSetFrame(grid, 0, fluid);
    grid.reset();
    allocfaults::Scope faults(FromNth(1, -1));
    worker.reset();
  }
  EXPECT_TRUE(simulated.expired());
  EXPECT_EQ(data->frameCache.GetCount(), 0);
}

// A new run drops the jobs of the last one without memory to spare.
TEST_F(OutOfMemoryTest, NewRunDropsQueuedJobsWithoutMemory)
{
  MeshCreationThread mesher;
  std::weak_ptr<jet::ScalarGrid3> queued;
  {
    jet::ScalarGrid3Ptr grid = SmallGrid();
    queued = grid;
    mesher.QueueLevelSetFrame(grid, 0, fluid);
  }
  {
    allocfaults::Scope faults(FromNth(1, -1));
    mesher.BeginRun(fluid);
  }
  EXPECT_TRUE(queued.expired());
  EXPECT_EQ(mesher.GetQueuedJobCount(), 0);
}

// A timer whose end line finds no memory writes no end line.
TEST_F(OutOfMemoryTest, TimerEndLineIsLeftOutWithoutMemory)
{
  sorvanehost::ClearEvents();
  {
    auto timer = std::make_unique<SimulationTimer>("LevelSet Liquid Solver"_s, 0, 0);
    allocfaults::Scope faults(FromNth(1, -1));
    timer.reset();
  }
  const auto lines = sorvanehost::GetEvents(EVENTKIND::LOG);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Starting Simulation: LevelSet Liquid Solver");
}

// The engine runs out of memory in a frame and so does everything after it on the worker: the
// run still ends in order (meshing ended, status bar cleared), only without its closing lines.
TEST_F(RoadTest, RunOutOfMemoryEndsInOrderWithoutItsLastLines)
{
  worker->onStep = [](const jet::Frame& frame) {
    if (frame.index != 1)
      return;
    allocfaults::Arm(FromNth(1, -1));
    throw std::bad_alloc();
  };
  Run();
  allocfaults::Disarm();
  EXPECT_GT(allocfaults::Failed(), 0);
  const std::vector<std::string> lines = RunLines("LevelSet Liquid Solver", 2);
  EXPECT_EQ(Lines(), std::vector<std::string>(lines.begin(), lines.begin() + 4));
  EXPECT_EQ(Status(), RunStatus(2, 3));
  EXPECT_FALSE(worker->meshThread.IsRunning());
  EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
}

// Memory runs out while gathering, and for the line that would say so: the run still ends.
TEST_F(RoadTest, GatheringOutOfMemoryEndsTheRunWithoutItsLine)
{
  ColliderTag(Sphere(1.0, Vector(4, 4, 4)));
  worker->SetFluid(fluid);
  allocfaults::Plan plan;
  plan.codeIn = &g_tpLibrary;
  plan.count = -1;
  // Every allocation of the plugin fails, on any thread; this thread only starts and waits.
  allocfaults::Arm(plan);
  const Bool started = worker->Start();
  worker->Wait();
  allocfaults::Disarm();
  ASSERT_TRUE(started);
  EXPECT_GT(allocfaults::Failed(), 0);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(CacheCount(), 0);
}

} // namespace
