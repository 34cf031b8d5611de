// The buttons against real runs of the simulation thread, held at its break tests by the test.
// Clean under ThreadSanitizer.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fluid_fixture.h"
#include "held_grid.h"
#include "sorvane_harness.h"

#include "jet/marching_cubes.h"

namespace
{

// Parks the watched thread at each of its break tests until the test opens the gate. The state is
// shared with the hook, so a break test still running when the gate goes finds it alive.
class BreakGate
{
public:
  explicit BreakGate(const C4DThread* watched) : state(std::make_shared<State>())
  {
    std::shared_ptr<State> shared = state;
    sorvanehost::SetBreakHook([shared, watched](C4DThread* t, Int64) {
      if (t == watched)
        shared->Arrive();
      return false;
    });
  }
  ~BreakGate()
  {
    Open();
    sorvanehost::ClearBreakHook();
  }

  // True once the thread stands at its n-th break test (bounded wait).
  Bool WaitArrivals(Int64 n)
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->arrivals >= n; });
  }

  void Open()
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->open = true;
    state->changed.notify_all();
  }

private:
  struct State
  {
    void Arrive()
    {
      std::unique_lock<std::mutex> lock(mutex);
      ++arrivals;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    Int64 arrivals = 0;
    Bool open = false;
  };

  std::shared_ptr<State> state;
};

class FluidRunTest : public FluidTest
{
protected:
  void SetUp() override
  {
    FluidTest::SetUp();
    scene = BaseObject::Alloc(ID_SORVANESCENE);
    ASSERT_NE(scene, nullptr);
    doc->InsertObject(scene, nullptr, nullptr);
    LinkToScene(fluid);
  }

  // A small level-set run that lasts until it is stopped.
  void LinkToScene(BaseObject* op)
  {
    BaseContainer* bc = op->GetDataInstance();
    bc->SetLink(SORVANEFLUID_SCENE, scene);
    bc->SetInt32(SORVANEFLUID_SOLVER, SORVANEFLUID_SOLVER_LEVELSET);
    bc->SetFloat(SORVANEFLUID_CELL_SIZE, 25.0);
    bc->SetInt32(SORVANEFLUID_FRAME_COUNT, 100000);
  }

  Bool Press(BaseObject* op, Int32 button)
  {
    DescriptionCommand command{DescID(button)};
    return op->Message(MSG_DESCRIPTION_COMMAND, &command);
  }

  static Int Starts() { return static_cast<Int>(sorvanehost::GetThreadNames().size()); }

  BaseObject* scene = nullptr;
};

// While a run goes, simulate neither clears nor starts anything; stop returns once it has ended.
TEST_F(FluidRunTest, SimulateWhileRunningChangesNothingAndStopWaits)
{
  BreakGate gate(&data->simulationThread);
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_SIMULATE));
  ASSERT_TRUE(gate.WaitArrivals(1));
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    ASSERT_NE(data->frameCache.Append(MakeFrame({Vector(1, 2, 3)})), maxon::FAILED);
  }
  const Int starts = Starts();
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_SIMULATE));
  EXPECT_TRUE(data->simulationThread.IsRunning());
  EXPECT_EQ(Starts(), starts);
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    ASSERT_GE(data->frameCache.GetCount(), 1);
    EXPECT_EQ(Points(data->frameCache[0]), std::vector<Vector>{Vector(1, 2, 3)});
  }
  gate.Open();
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_STOP));
  EXPECT_FALSE(data->simulationThread.IsRunning());
}

// Clearing while a real run stores frames: nothing leaks and every entry is an object.
TEST_F(FluidRunTest, ClearWhileFramesArrive)
{
  BreakGate gate(&data->simulationThread);
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_SIMULATE));
  ASSERT_TRUE(gate.WaitArrivals(1));
  gate.Open();
  // Clear whenever frames have come, until frames came three times.
  Int32 cleared = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (cleared < 3 && std::chrono::steady_clock::now() < until)
  {
    Int count = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
      count = data->frameCache.GetCount();
    }
    SetFrame(0.0);
    BaseObject* out = sorvanehost::Evaluate(fluid);
    EXPECT_NE(out, nullptr);
    if (count > 0)
    {
      EXPECT_TRUE(Press(fluid, SORVANEFLUID_CLEAR_CACHE));
      ++cleared;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(cleared, 3);
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_STOP));
  std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
  for (BaseObject* frame : data->frameCache)
    ASSERT_NE(frame, nullptr);
}

// A Fluid freed in the middle of its run ends both workers before it lets anything go.
TEST_F(FluidRunTest, FluidFreedWhileItsRunGoes)
{
  const Int64 threads = sorvanehost::GetLiveCounts().threads;
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  BaseObject* op = NewFluid(doc);
  ASSERT_NE(op, nullptr);
  LinkToScene(op);
  {
    BreakGate gate(&Data(op)->simulationThread);
    EXPECT_TRUE(Press(op, SORVANEFLUID_SIMULATE));
    ASSERT_TRUE(gate.WaitArrivals(1));
  }
  EXPECT_TRUE(Data(op)->simulationThread.IsRunning());
  op->Remove();
  BaseObject::Free(op);
  EXPECT_EQ(sorvanehost::GetLiveCounts().threads, threads);
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
}

// Simulate marks the new run before it empties the cache: a frame of the last run still being
// meshed is refused, also when it reaches the cache while the cache is being emptied.
TEST_F(FluidRunTest, FrameOfTheLastRunNeverLandsInTheNewCache)
{
  // The new run has no Scene and stores nothing: whatever is cached after the press is stale.
  fluid->GetDataInstance()->RemoveData(SORVANEFLUID_SCENE);
  auto held = std::make_shared<HeldGrid>();
  {
    // The mesher's first use builds its tables; that happens here, not in the timed part.
    jet::TriangleMesh3 warm;
    jet::marchingCubes(held->constDataAccessor(), held->gridSpacing(), held->origin(), &warm, 0.0, jet::kDirectionAll);
  }
  MeshCreationThread& mesher = data->simulationThread.meshThread;
  ASSERT_TRUE(mesher.Start());
  ASSERT_TRUE(mesher.QueueLevelSetFrame(held, 0, fluid));
  ASSERT_TRUE(held->WaitReached());
  FillCache(data, 1);
  const BaseObject* cached = data->frameCache[0];
  // While the cache is emptied, the held frame goes on and has time to wait for the cache.
  const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
    if (e.kind != sorvanehost::EVENTKIND::NODEFREED || e.object != cached)
      return;
    held->Release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_SIMULATE));
  sorvanehost::RemoveObserver(observer);
  ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return !data->simulationThread.IsRunning(); }));
  mesher.End(true);
  std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
  EXPECT_EQ(data->frameCache.GetCount(), 0);
}

}
