// The Fluid's buttons and its workers: simulate, stop, clear during a run, and destruction while
// the workers run. Clean under ThreadSanitizer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fluid_fixture.h"

namespace
{

using sorvanehost::FAULT;

// A worker that appends frames to a Fluid's cache the way the real ones do (under the lock, for
// the append alone), one frame per permit the test hands it.
class StandInRun : public C4DThread
{
public:
  explicit StandInRun(SorvaneFluid* target) : fluid(target) {}
  ~StandInRun() override { End(true); }

  void Main() override
  {
    for (;;)
    {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return permits > 0 || stop; });
        if (stop && permits == 0)
          return;
        --permits;
      }
      PolygonObject* frame = PolygonObject::Alloc(1, 0);
      if (frame == nullptr)
        continue;
      frame->GetPointW()[0] = Vector(0.0, static_cast<Float>(appended.load()), 0.0);
      Bool stored = false;
      {
        std::lock_guard<std::recursive_mutex> lock(fluid->frameCacheLock);
        stored = fluid->frameCache.Append(frame) == maxon::OK;
      }
      BaseObject* op = frame;
      if (!stored)
        BaseObject::Free(op);
      appended.fetch_add(1);
    }
  }

  void Allow(Int32 frames)
  {
    std::lock_guard<std::mutex> lock(mutex);
    permits += frames;
    changed.notify_all();
  }

  void Finish()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
      changed.notify_all();
    }
    Wait();
  }

  SorvaneFluid* fluid;
  std::atomic<Int32> appended{0};

private:
  std::mutex mutex;
  std::condition_variable changed;
  Int32 permits = 0;
  Bool stop = false;
};

class FluidThreadTest : public FluidTest
{
protected:
  Bool Press(BaseObject* op, Int32 button)
  {
    DescriptionCommand command{DescID(button)};
    return op->Message(MSG_DESCRIPTION_COMMAND, &command);
  }

  static Int64 Threads() { return sorvanehost::GetLiveCounts().threads; }

  // Waits (bounded) until done() holds.
  template <typename F>
  static Bool WaitFor(F done)
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done())
    {
      if (std::chrono::steady_clock::now() > until)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

// Simulate empties the cache, points the worker at this Fluid and starts it; a Fluid without a
// Scene ends its run at once and stores nothing.
TEST_F(FluidThreadTest, SimulateClearsTheCacheAndStartsARun)
{
  FillCache(data, 3);
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_SIMULATE));
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    EXPECT_EQ(data->frameCache.GetCount(), 0);
  }
  EXPECT_EQ(data->simulationThread.fluidLink->ForceGetLink(), fluid);
  ASSERT_TRUE(WaitFor([&] { return !data->simulationThread.IsRunning(); }));
  const std::vector<std::string> names = sorvanehost::GetThreadNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "FluidThread"), names.end());
  EXPECT_EQ(data->frameCache.GetCount(), 0);
}

TEST_F(FluidThreadTest, FailedStartLeavesTheClearedCache)
{
  FillCache(data, 2);
  sorvanehost::FailNext(FAULT::THREAD_START);
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_SIMULATE));
  EXPECT_FALSE(data->simulationThread.IsRunning());
  EXPECT_EQ(data->frameCache.GetCount(), 0);
}

TEST_F(FluidThreadTest, StopWithoutARunReturnsAtOnce)
{
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_STOP));
  EXPECT_FALSE(data->simulationThread.IsRunning());
}

// Clearing during a run empties the cache; the run's next frame lands at index 0.
TEST_F(FluidThreadTest, ClearDuringARunRestartsTheIndex)
{
  StandInRun run(data);
  ASSERT_TRUE(run.Start());
  run.Allow(3);
  ASSERT_TRUE(WaitFor([&] { return run.appended.load() == 3; }));
  EXPECT_TRUE(Press(fluid, SORVANEFLUID_CLEAR_CACHE));
  run.Allow(1);
  ASSERT_TRUE(WaitFor([&] { return run.appended.load() == 4; }));
  run.Finish();
  ASSERT_EQ(data->frameCache.GetCount(), 1);
  EXPECT_EQ(Points(data->frameCache[0]), std::vector<Vector>{Vector(0, 3, 0)});
  SetFrame(0.0);
  EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[0]);
}

// The host evaluates, draws, stores and clears while a worker appends.
TEST_F(FluidThreadTest, HostOperationsWhileAWorkerAppends)
{
  fluid->GetDataInstance()->SetInt32(SORVANEFLUID_SOLVER, SORVANEFLUID_SOLVER_PIC);
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  StandInRun run(data);
  ASSERT_TRUE(run.Start());
  BaseDraw bd;
  BaseDrawHelp bh;
  for (Int32 i = 0; i < 200; ++i)
  {
    run.Allow(1);
    SetFrame(static_cast<Float>(i % 50));
    sorvanehost::Evaluate(fluid);
    sorvanehost::DrawObject(fluid, DRAWPASS::OBJECT, &bd, &bh);
    bd.ClearRecords();
    HyperFile hf;
    EXPECT_TRUE(sorvanehost::WriteNodeRecord(fluid, &hf));
    // What was written reads back whole: the count matches the frames that follow it.
    BaseObject* copy = NewFluid(nullptr);
    ASSERT_NE(copy, nullptr);
    HyperFile in(hf.GetBytes());
    EXPECT_TRUE(sorvanehost::ReadNodeRecord(copy, &in, 4));
    BaseObject::Free(copy);
    if (i == 20)
      Press(fluid, SORVANEFLUID_CLEAR_CACHE);
  }
  run.Finish();
  sorvanehost::Evaluate(fluid);
  data->ClearCache();
  sorvanehost::Evaluate(fluid);
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
}

// The mesh thread outlives a run; freeing the Fluid ends it before anything goes.
TEST_F(FluidThreadTest, FreeingTheFluidEndsBothWorkers)
{
  const Int64 threads = Threads();
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  BaseObject* op = NewFluid(doc);
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(Press(op, SORVANEFLUID_SIMULATE));
  ASSERT_TRUE(WaitFor([&] { return !Data(op)->simulationThread.IsRunning(); }));
  FillCache(Data(op), 2);
  op->Remove();
  BaseObject::Free(op);
  EXPECT_EQ(Threads(), threads);
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
}

// A worker may still hand the Fluid a frame after the host's Free; the Fluid's destruction frees
// it with the rest.
TEST_F(FluidThreadTest, FrameArrivingAfterFreeGoesWithTheFluid)
{
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  BaseObject* op = NewFluid(doc);
  ASSERT_NE(op, nullptr);
  const BaseObject* freed = op;
  SorvaneFluid* late = Data(op);
  Bool arrived = false;
  const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
    if (e.kind != sorvanehost::EVENTKIND::NODEFREED || e.object != freed)
      return;
    PolygonObject* frame = PolygonObject::Alloc(1, 0);
    std::lock_guard<std::recursive_mutex> lock(late->frameCacheLock);
    arrived = frame != nullptr && late->frameCache.Append(frame) == maxon::OK;
  });
  op->Remove();
  BaseObject::Free(op);
  sorvanehost::RemoveObserver(observer);
  EXPECT_TRUE(arrived);
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
}

}
