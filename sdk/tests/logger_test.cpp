// The MAXON logger registry and loggers.
#include "host_fixture.h"

using LoggerTest = HostTest;

namespace
{
// This filter is handed to AddLoggerType. An error result drops any line that contains "secret";
// OK lets the line through.
maxon::Result<void> DropSecret(maxon::LoggerLine& line)
{
	if (line.str.GetStd().find("secret") != std::string::npos)
		return maxon::GenericError(MAXON_SOURCE_LOCATION);
	return maxon::OK;
}
} // namespace

TEST_F(LoggerTest, RegistryFindInsertErase)
{
	const maxon::Id id("net.example.logger");
	EXPECT_TRUE(maxon::Loggers::Find(id).IsEmpty());
	auto made = maxon::LoggerInterface::Alloc();
	ASSERT_EQ(made, maxon::OK);
	maxon::LoggerRef logger = made.GetValue();
	ASSERT_EQ(logger.AddLoggerType(maxon::TARGETAUDIENCE::ALL, maxon::LoggerTypes::ApplicationConsole(), maxon::LoggerLineAcceptAll), maxon::OK);
	logger.SetName("Sorvanes");
	ASSERT_EQ(maxon::Loggers::Insert(id, logger), maxon::OK);
	EXPECT_EQ(maxon::Loggers::Insert(id, logger), maxon::FAILED); // taken
	EXPECT_EQ(maxon::Loggers::Find(id), logger);
	EXPECT_EQ(maxon::Loggers::Find(id)->GetName().GetStd(), "Sorvanes");
	EXPECT_EQ(maxon::Loggers::Erase(id), maxon::OK);
	EXPECT_TRUE(maxon::Loggers::Find(id).IsEmpty());
	// Erasing an id that is no longer registered fails.
	EXPECT_EQ(maxon::Loggers::Erase(id), maxon::FAILED);
	// A default logger is present even though the fixture's SetUp resets the loggers.
	EXPECT_FALSE(maxon::Loggers::Default().IsEmpty());
	EXPECT_EQ(maxon::LoggerTypes::Find(SORVANE_LOGGERTYPE_APPLICATIONCONSOLE_ID), maxon::LoggerTypes::ApplicationConsole());
}

TEST_F(LoggerTest, WriteCapturesTextLocationAndLogger)
{
	maxon::LoggerRef logger = maxon::LoggerInterface::Alloc().GetValue();
	// This logger type takes only the USERS audience and filters its lines through DropSecret.
	logger.AddLoggerType(maxon::TARGETAUDIENCE::USERS, maxon::LoggerTypes::ApplicationConsole(), DropSecret);
	logger.SetName("Sorvanes");
	ASSERT_EQ(logger.Write(maxon::TARGETAUDIENCE::ALL, "Begin updating frame: 3"_s, maxon::SourceLocation{"sorvanesimulationthread", 908}), maxon::OK);
	// Of the three writes, only the first reaches the log. DropSecret drops the second, and the
	// third is for DEVELOPERS, which the USERS type does not take.
	logger.Write(maxon::TARGETAUDIENCE::ALL, "a secret"_s, MAXON_SOURCE_LOCATION);
	logger.Write(maxon::TARGETAUDIENCE::DEVELOPERS, "not for users"_s, MAXON_SOURCE_LOCATION);
	const auto lines = sorvanehost::GetEvents(sorvanehost::EVENTKIND::LOG);
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "Begin updating frame: 3");
	EXPECT_EQ(lines[0].file, "sorvanesimulationthread");
	EXPECT_EQ(lines[0].line, 908);
	EXPECT_EQ(lines[0].logger, "Sorvanes");

	maxon::Loggers::Default().Write(maxon::TARGETAUDIENCE::ALL, "to the default"_s, MAXON_SOURCE_LOCATION);
	// Lines written to the default logger carry the logger name "Default".
	EXPECT_EQ(sorvanehost::GetEvents(sorvanehost::EVENTKIND::LOG).back().logger, "Default");
}

TEST_F(LoggerTest, FaultsAnswerErrors)
{
	using sorvanehost::FAULT;
	sorvanehost::FailNext(FAULT::LOGGER_ALLOC);
	EXPECT_EQ(maxon::LoggerInterface::Alloc(), maxon::FAILED);
	maxon::LoggerRef logger = maxon::LoggerInterface::Alloc().GetValue();
	sorvanehost::FailNext(FAULT::LOGGER_ADDTYPE);
	EXPECT_EQ(logger.AddLoggerType(maxon::TARGETAUDIENCE::ALL, maxon::LoggerTypes::ApplicationConsole()), maxon::FAILED);
	// A failed AddLoggerType leaves the logger with no types.
	EXPECT_EQ(logger->GetLoggerTypeCount(), 0);
	sorvanehost::FailNext(FAULT::LOGGER_INSERT);
	EXPECT_EQ(maxon::Loggers::Insert("net.example.x", logger), maxon::FAILED);
	// A failed Insert leaves nothing registered under the id.
	EXPECT_TRUE(maxon::Loggers::Find("net.example.x").IsEmpty());
	sorvanehost::FailNext(FAULT::LOGGER_WRITE);
	EXPECT_EQ(logger.Write(maxon::TARGETAUDIENCE::ALL, "x"_s, MAXON_SOURCE_LOCATION), maxon::FAILED);
}

TEST_F(LoggerTest, LoggersAreReleasedWithTheirLastReference)
{
	// The live logger count is compared against its value here, so loggers held elsewhere do not
	// affect the result.
	const Int64 before = sorvanehost::GetLiveCounts().loggers;
	{
		maxon::LoggerRef a = maxon::LoggerInterface::Alloc().GetValue();
		maxon::LoggerRef b = a;
		ASSERT_EQ(maxon::Loggers::Insert("net.example.y", a), maxon::OK);
		// With both references reset, the registry's own reference still keeps the logger alive.
		// Erasing it brings the count back to where it started.
		a.Reset();
		b.Reset();
		EXPECT_EQ(sorvanehost::GetLiveCounts().loggers, before + 1); // the registry holds it
		ASSERT_EQ(maxon::Loggers::Erase("net.example.y"), maxon::OK);
	}
	EXPECT_EQ(sorvanehost::GetLiveCounts().loggers, before);
}

TEST_F(LoggerTest, ConcurrentWritesAndLookups)
{
	maxon::LoggerRef logger = maxon::LoggerInterface::Alloc().GetValue();
	logger.AddLoggerType(maxon::TARGETAUDIENCE::ALL, maxon::LoggerTypes::ApplicationConsole());
	ASSERT_EQ(maxon::Loggers::Insert("net.example.z", logger), maxon::OK);
	std::vector<std::thread> threads;
	for (int i = 0; i < 4; ++i)
		threads.emplace_back([] {
			// Four threads each look up the logger and write 100 times. The logger is registered
			// before they start, so every lookup finds it, and all 4 × 100 = 400 lines must be
			// captured with none lost.
			for (int k = 0; k < 100; ++k)
			{
				maxon::LoggerRef l = maxon::Loggers::Find("net.example.z");
				if (!l.IsEmpty())
					l.Write(maxon::TARGETAUDIENCE::ALL, "frame"_s, maxon::SourceLocation{"f", k});
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(sorvanehost::CountEvents(sorvanehost::EVENTKIND::LOG), 400);
}
