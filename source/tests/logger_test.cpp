// The plugin logger: every state CreateLogger can leave behind, where lines go in each, and
// logging from a worker thread.
#include <atomic>
#include <sstream>
#include <thread>

#include "plugin_fixture.h"

namespace
{

using sorvanehost::EVENTKIND;
using sorvanehost::FAULT;
using LoggerTest = PluginTest;

const maxon::Id kId(kLoggerId);
const maxon::SourceLocation kWhere{"sorvanesimulationthread", 35};

// Writes one line and answers where it went: the logger's name, or "console".
std::string RouteOfOneLine(const char* text)
{
  sorvanehost::ClearEvents();
  LogMessage(maxon::String(text), kWhere);
  const auto logs = sorvanehost::GetEvents(EVENTKIND::LOG);
  const auto console = sorvanehost::GetEvents(EVENTKIND::CONSOLE);
  if (logs.size() == 1 && console.empty())
  {
    EXPECT_EQ(logs[0].text, text);
    EXPECT_EQ(logs[0].file, "sorvanesimulationthread");
    EXPECT_EQ(logs[0].line, 35);
    EXPECT_EQ(logs[0].value, 14);
    return logs[0].logger;
  }
  if (logs.empty() && console.size() == 1)
  {
    // The console line is the message alone, without its location.
    EXPECT_EQ(console[0].text, text);
    return "console";
  }
  ADD_FAILURE() << logs.size() << " log lines, " << console.size() << " console lines";
  return "";
}

Int64 RegisteredEvents()
{
  Int64 n = 0;
  for (const auto& e : sorvanehost::GetEvents(EVENTKIND::SPECIALEVENT))
    n += (e.value == LOGGER_REGISTERED_EVENT && e.p1 == 0 && e.p2 == 0) ? 1 : 0;
  return n;
}

TEST_F(LoggerTest, NoLoggerBeforeStartUpWritesToTheConsole)
{
  EXPECT_FALSE(maxon::Loggers::Find(kId));
  EXPECT_FALSE(g_pluginLogger);
  EXPECT_EQ(RouteOfOneLine("before start"), "console");
}

TEST_F(LoggerTest, CreatedLoggerIsRegisteredWithOneConsoleType)
{
  CreateLogger();

  const maxon::LoggerRef found = maxon::Loggers::Find(kId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found, g_pluginLogger);
  EXPECT_EQ(found.GetName(), "Sorvanes"_s);
  ASSERT_EQ(found->GetLoggerTypeCount(), 1);
  maxon::TARGETAUDIENCE audience = maxon::TARGETAUDIENCE::NONE;
  maxon::LoggerTypeRef type;
  maxon::LoggerLineCallback callback = nullptr;
  ASSERT_TRUE(found->GetLoggerTypeEntry(0, &audience, &type, &callback));
  EXPECT_EQ(static_cast<UInt32>(audience), 14u);
  EXPECT_EQ(type, maxon::LoggerTypes::ApplicationConsole());
  EXPECT_EQ(callback, &maxon::LoggerLineAcceptAll);
  EXPECT_EQ(RegisteredEvents(), 1);

  EXPECT_EQ(RouteOfOneLine("frame 3"), "Sorvanes");

  // Module end: the entry and our reference are gone; later lines reach the console.
  FreeLogger();
  EXPECT_FALSE(maxon::Loggers::Find(kId));
  EXPECT_FALSE(g_pluginLogger);
  EXPECT_EQ(RouteOfOneLine("after end"), "console");
  // A second release finds nothing left to do.
  FreeLogger();
  EXPECT_FALSE(g_pluginLogger);
}

TEST_F(LoggerTest, IdentifierTakenByAnotherLoggerIsLeftToIt)
{
  maxon::Result<maxon::LoggerRef> other = maxon::LoggerInterface::Alloc();
  ASSERT_TRUE(other == maxon::OK);
  ASSERT_TRUE(other.GetValue().AddLoggerType(maxon::TARGETAUDIENCE::ALL, maxon::LoggerTypes::ApplicationConsole(), maxon::LoggerLineAcceptAll) == maxon::OK);
  other.GetValue().SetName("Other"_s);
  ASSERT_TRUE(maxon::Loggers::Insert(kId, other.GetValue()) == maxon::OK);
  sorvanehost::ClearEvents();

  CreateLogger();
  EXPECT_FALSE(g_pluginLogger);
  EXPECT_EQ(maxon::Loggers::Find(kId), other.GetValue());
  EXPECT_EQ(RegisteredEvents(), 0);
  EXPECT_EQ(RouteOfOneLine("to the other"), "Other");

  // The entry is erased at module end whoever made it.
  FreeLogger();
  EXPECT_FALSE(maxon::Loggers::Find(kId));
}

// Each failing step of CreateLogger leaves no registry entry, so lines reach the console; what
// the module still holds differs by step.
TEST_F(LoggerTest, FailedCreationFallsBackToTheConsole)
{
  struct Case
  {
    FAULT fault;
    bool holdsDefaultLogger;
    bool named;
  };
  const Case cases[] = {
    {FAULT::LOGGER_ALLOC, true, false},
    {FAULT::LOGGER_ADDTYPE, false, false},
    {FAULT::LOGGER_INSERT, false, true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(static_cast<int>(c.fault));
    TearDown();
    SetUp();
    const Int64 loggersBefore = sorvanehost::GetLiveCounts().loggers;
    sorvanehost::FailNext(c.fault);

    CreateLogger();

    EXPECT_FALSE(maxon::Loggers::Find(kId));
    ASSERT_TRUE(g_pluginLogger);
    if (c.holdsDefaultLogger)
    {
      EXPECT_EQ(g_pluginLogger, maxon::Loggers::Default());
    }
    else
    {
      EXPECT_NE(g_pluginLogger, maxon::Loggers::Default());
      EXPECT_EQ(g_pluginLogger.GetName() == "Sorvanes"_s, c.named);
    }
    EXPECT_EQ(RegisteredEvents(), 0);
    EXPECT_EQ(RouteOfOneLine("fallback"), "console");

    // The unregistered logger is released at module end.
    FreeLogger();
    EXPECT_FALSE(g_pluginLogger);
    EXPECT_EQ(sorvanehost::GetLiveCounts().loggers, loggersBefore);
  }
}

TEST_F(LoggerTest, FailedWriteIsIgnored)
{
  CreateLogger();
  sorvanehost::ClearEvents();
  sorvanehost::FailNext(FAULT::LOGGER_WRITE);
  LogMessage("lost"_s, kWhere);
  EXPECT_TRUE(sorvanehost::GetEvents(EVENTKIND::CONSOLE).empty());
  EXPECT_EQ(RouteOfOneLine("next"), "Sorvanes");
}

// The simulation logs from its own thread while the host's threads log too.
TEST_F(LoggerTest, WorkerAndHostThreadLogTogether)
{
  CreateLogger();
  sorvanehost::ClearEvents();
  constexpr int kLines = 200;
  std::atomic<bool> go{false};
  std::thread worker([&] {
    while (!go.load())
      std::this_thread::yield();
    for (int i = 0; i < kLines; ++i)
      LogMessage("worker"_s, kWhere);
  });
  go.store(true);
  for (int i = 0; i < kLines; ++i)
    LogMessage("host"_s, maxon::SourceLocation{"main", 7});
  worker.join();

  int fromWorker = 0, fromHost = 0;
  for (const auto& e : sorvanehost::GetEvents(EVENTKIND::LOG))
  {
    EXPECT_EQ(e.logger, "Sorvanes");
    fromWorker += e.text == "worker" ? 1 : 0;
    fromHost += e.text == "host" ? 1 : 0;
  }
  EXPECT_EQ(fromWorker, kLines);
  EXPECT_EQ(fromHost, kLines);
  EXPECT_TRUE(sorvanehost::GetEvents(EVENTKIND::CONSOLE).empty());
}

// Lines keep arriving while the host ends the module: each goes to the logger or the console,
// none is lost.
TEST_F(LoggerTest, WorkerLogsWhileTheLoggerIsRemoved)
{
  CreateLogger();
  sorvanehost::ClearEvents();
  constexpr int kLines = 300;
  std::atomic<int> written{0};
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i)
    {
      LogMessage("line"_s, kWhere);
      written.fetch_add(1);
    }
  });
  while (written.load() < kLines / 3)
    std::this_thread::yield();
  FreeLogger();
  worker.join();

  const auto logs = sorvanehost::GetEvents(EVENTKIND::LOG);
  const auto console = sorvanehost::GetEvents(EVENTKIND::CONSOLE);
  EXPECT_EQ(logs.size() + console.size(), static_cast<size_t>(kLines));
  EXPECT_GE(logs.size(), static_cast<size_t>(kLines / 3));
}

// The engine's own lines reach the plugin's logger while the module runs, and the engine's
// streams again once the module's logging has ended.
TEST_F(LoggerTest, EngineLinesGoThroughThePluginLogger)
{
  std::ostringstream streams;
  jet::Logging::setAllStream(&streams);
  ASSERT_TRUE(PluginStart());
  sorvanehost::ClearEvents();
  const int warnLine = __LINE__ + 1;
  JET_WARN << "Empty grid. Skipping the simulation.";
  const auto logs = sorvanehost::GetEvents(EVENTKIND::LOG);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "Jet warning: Empty grid. Skipping the simulation.");
  EXPECT_EQ(logs[0].logger, "Sorvanes");
  EXPECT_NE(logs[0].file.find("logger_test.cpp"), std::string::npos) << logs[0].file;
  EXPECT_EQ(logs[0].line, warnLine);
  EXPECT_EQ(streams.str(), "");

  FreeLogger();
  JET_WARN << "after the module";
  jet::Logging::setAllStream(nullptr);
  EXPECT_NE(streams.str().find("[WARN] "), std::string::npos) << streams.str();
  EXPECT_EQ(sorvanehost::GetEvents(EVENTKIND::LOG).size(), 1u);
}

} // namespace
