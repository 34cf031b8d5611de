// The built module folder, loaded as the host loads it: start-up, use and end.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "c4d.h"
#include "sorvane/hostcontrol.h"
#include "sorvane_harness.h"

namespace
{

constexpr Int32 kNewSceneCommand = 1041044;
constexpr Int32 kFluidId = 1040956;
constexpr Int32 kFluidSimulate = 1002;
constexpr Int32 kFluidFrameCount = 1005;
constexpr Int32 kFluidCellSize = 2004;
const maxon::Id kLoggerKey("net.sorvane.fluids.logger");

class ModuleTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    Reset();
    baseline = sorvanehost::GetLiveCounts();
    std::string error;
    ASSERT_TRUE(module.Load(SORVANE_TEST_MODULE_DIR, &error)) << error;
  }

  void TearDown() override
  {
    module.Unload();
    const sorvanehost::LiveCounts after = sorvanehost::GetLiveCounts();
    EXPECT_EQ(after.nodes, baseline.nodes);
    EXPECT_EQ(after.nodeData, baseline.nodeData);
    EXPECT_EQ(after.links, baseline.links);
    EXPECT_EQ(after.gradients, baseline.gradients);
    EXPECT_EQ(after.bitmaps, baseline.bitmaps);
    EXPECT_EQ(after.loggers, baseline.loggers);
    const auto misuse = sorvanehost::GetContractLog();
    EXPECT_TRUE(misuse.empty()) << misuse.front();
    Reset();
  }

  static void Reset()
  {
    sorvanehost::ClearPlugins();
    sorvanehost::ResetLoggers();
    sorvanehost::ResetMenus();
    sorvanehost::ResetCapture();
    sorvanehost::ClearFaults();
    sorvanehost::ClearContractLog();
  }

  sorvaneharness::Module module;
  sorvanehost::LiveCounts baseline;
};

TEST_F(ModuleTest, StartsUpAndEndsCleanly)
{
  EXPECT_EQ(module.GetModuleId(), "net.sorvane.fluids");

  const sorvaneharness::StartupResult r = module.RunStartup();
  EXPECT_EQ(r.priority, 80);
  EXPECT_EQ(r.priorityAnswer, 1);
  EXPECT_EQ(r.initSysAnswer, 1);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.librariesAnswer, -1);
  EXPECT_EQ(r.menuAnswer, -1);

  const auto plugins = sorvanehost::GetPlugins();
  ASSERT_EQ(plugins.size(), 5u);
  const Int32 order[] = {1040956, 1040984, 1041037, 1041045, 1041044};
  for (size_t i = 0; i < 5; ++i)
  {
    EXPECT_EQ(plugins[i].id, order[i]);
    // The module folder carries its own copy of the resources.
    if (i < 4)
    {
      EXPECT_TRUE(plugins[i].hasIcon) << plugins[i].name;
      EXPECT_TRUE(plugins[i].descriptionInfo.loaded) << plugins[i].descriptionInfo.error;
    }
  }
  const maxon::LoggerRef logger = maxon::Loggers::Find(kLoggerKey);
  ASSERT_TRUE(logger);
  EXPECT_EQ(logger.GetName(), "Sorvanes"_s);
  EXPECT_NE(sorvanehost::FormatMenu(*GetMenuResource("M_EDITOR"_s)).find("Sorvanes"), std::string::npos);

  // The module's nodes work through the host.
  BaseDocument* doc = BaseDocument::Alloc();
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(sorvanehost::ExecuteCommand(kNewSceneCommand, doc));
  EXPECT_NE(doc->GetFirstObject(), nullptr);
  BaseDocument::Free(doc);

  // Module end takes the logger out of the registry.
  module.End();
  EXPECT_FALSE(maxon::Loggers::Find(kLoggerKey));
}

// Threads of this process, whoever started them (the module's libraries too).
Int CountProcessThreads()
{
  Int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

BaseObject* FindFluid(BaseObject* op)
{
  for (; op; op = op->GetNext())
  {
    if (op->GetType() == kFluidId)
      return op;
    if (BaseObject* inner = FindFluid(op->GetDown()))
      return inner;
  }
  return nullptr;
}

// A real run uses the engine's worker threads, which live in libraries the module brought in:
// none may outlive the module's code.
TEST_F(ModuleTest, NoThreadOutlivesTheModuleAfterARun)
{
  // A thread first, so a helper the sanitizer runtime starts with the first thread is counted.
  std::thread([] {}).join();
  const Int threadsBefore = CountProcessThreads();
  ASSERT_TRUE(module.RunStartup().started);
  BaseDocument* doc = BaseDocument::Alloc();
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(sorvanehost::ExecuteCommand(kNewSceneCommand, doc));
  BaseObject* fluid = FindFluid(doc->GetFirstObject());
  ASSERT_NE(fluid, nullptr);
  EXPECT_TRUE(sorvaneharness::SetParam(fluid, kFluidFrameCount, GeData(Int32(1))));
  EXPECT_TRUE(sorvaneharness::SetParam(fluid, kFluidCellSize, GeData(Float(5.0))));
  const size_t since = sorvanehost::GetThreadStarts().size();
  sorvanehost::ClearEvents();
  EXPECT_TRUE(sorvaneharness::PressButton(fluid, kFluidSimulate));
  // Ended, with its frame stored (the document's time moves once per stored frame).
  const auto runEnded = [since] {
    const std::vector<sorvanehost::ThreadStart> starts = sorvanehost::GetThreadStarts();
    return starts.size() > since && !starts[since].running && sorvanehost::CountEvents(sorvanehost::EVENTKIND::SETTIME) >= 1;
  };
  EXPECT_TRUE(sorvaneharness::WaitUntil(runEnded, std::chrono::seconds(60)));
  BaseDocument::Free(doc);
  module.Unload();
  EXPECT_EQ(CountProcessThreads(), threadsBefore);
}

// A logger the module made but could not register is released at module end all the same.
TEST_F(ModuleTest, UnregisteredLoggerIsReleasedAtEnd)
{
  sorvanehost::FailNext(sorvanehost::FAULT::LOGGER_INSERT);
  EXPECT_TRUE(module.RunStartup().started);
  EXPECT_FALSE(maxon::Loggers::Find(kLoggerKey));
  EXPECT_EQ(sorvanehost::GetLiveCounts().loggers, baseline.loggers + 1);
  module.End();
  EXPECT_EQ(sorvanehost::GetLiveCounts().loggers, baseline.loggers);
}

// Another logger under the module's identifier is left alone at start-up and erased at end.
TEST_F(ModuleTest, ForeignLoggerUnderOurIdentifier)
{
  maxon::Result<maxon::LoggerRef> other = maxon::LoggerInterface::Alloc();
  ASSERT_TRUE(other == maxon::OK);
  other.GetValue().SetName("Other"_s);
  ASSERT_TRUE(maxon::Loggers::Insert(kLoggerKey, other.GetValue()) == maxon::OK);
  sorvanehost::ClearEvents();

  EXPECT_TRUE(module.RunStartup().started);
  EXPECT_EQ(maxon::Loggers::Find(kLoggerKey), other.GetValue());
  EXPECT_EQ(sorvanehost::CountEvents(sorvanehost::EVENTKIND::SPECIALEVENT), 0);

  module.End();
  EXPECT_FALSE(maxon::Loggers::Find(kLoggerKey));
}

// A refused registration fails start-up; the module still ends and unloads cleanly.
TEST_F(ModuleTest, RefusedRegistrationFailsStartUp)
{
  sorvanehost::FailNextWithKey(sorvanehost::FAULT::REGISTER, 1041037);
  EXPECT_FALSE(module.RunStartup().started);
  EXPECT_EQ(sorvanehost::GetPlugins().size(), 2u);
}

}
