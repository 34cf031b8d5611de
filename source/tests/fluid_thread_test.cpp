// The Fluid's buttons and its workers: simulate, stop, clear during a run, and destruction while
// the workers run. Clean under ThreadSanitizer.
#include <algorithm>
#include <chrono>
#include <thread>

#include "fluid_fixture.h"

namespace
{

using sorvanehost::FAULT;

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

}
