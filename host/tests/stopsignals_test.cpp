// The stop-signal handlers, in-process (the cases that end the process in a child of the test).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "meshfiles.h"
#include "quitwriter.h"
#include "stopsignals.h"

using namespace sorvanecli;

namespace
{

void Forget()
{
	ResetStopSignal();
	for (const int s : {SIGINT, SIGTERM, SIGHUP})
		std::signal(s, SIG_DFL);
}

// Past the moment in which a second request is the same one.
void Later()
{
	std::this_thread::sleep_for(kSameRequest + std::chrono::milliseconds(100));
}

// A stop request, then later a second one: a quit.
void StopThenQuit(int stop, int quit)
{
	raise(stop);
	Later();
	raise(quit);
}

} // namespace

// The handler's own write fails here (standard error refuses it), and still the code it
// interrupted finds errno as it left it.
TEST(StopSignals, TheHandlerKeepsErrno)
{
	ASSERT_TRUE(InstallStopSignals());
	const int kept = dup(STDERR_FILENO);
	const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(kept, 0);
	ASSERT_GE(readOnly, 0);
	ASSERT_EQ(dup2(readOnly, STDERR_FILENO), STDERR_FILENO);
	errno = ENOENT;
	raise(SIGTERM);
	const int seen = errno;
	dup2(kept, STDERR_FILENO);
	close(kept);
	close(readOnly);
	const int stop = StopSignal();
	Forget();
	EXPECT_EQ(stop, SIGTERM);
	EXPECT_EQ(seen, ENOENT);
}

// Requests that come together are one: a signal sent to the program and then to its process
// group, or to several of its threads at once (their handlers run side by side). The process goes
// on with one stop asked for, the first signal's.
TEST(StopSignalsDeathTest, RequestsThatComeTogetherAreOne)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			InstallStopSignals();
			// the threads are all made first, then let go together right after the program's
			// own two requests
			std::latch ready(9);
			std::vector<std::thread> threads;
			for (int k = 0; k < 8; ++k)
				threads.emplace_back([&ready] {
					ready.arrive_and_wait();
					pthread_kill(pthread_self(), SIGTERM);
				});
			raise(SIGINT);
			raise(SIGINT);
			ready.arrive_and_wait();
			for (std::thread& t : threads)
				t.join();
			std::exit(StopSignal() == SIGINT ? 0 : 3);
		},
		testing::ExitedWithCode(0), "stopping after the frame in progress");
}

// A request that comes later quits at once; with nobody listening (nothing stored yet, or a
// listener that ended once everything was written), the process ends with 128 + that request's
// signal.
TEST(StopSignalsDeathTest, ALaterRequestWithNobodyListeningEndsTheProcess)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const bool hadListener : {false, true})
	{
		SCOPED_TRACE(hadListener ? "a listener that ended" : "no listener");
		EXPECT_EXIT(
			{
				InstallStopSignals();
				if (hadListener)
					QuitListener listener([](int) { std::exit(4); });
				StopThenQuit(SIGINT, SIGTERM);
				std::this_thread::sleep_for(std::chrono::seconds(1));
				std::exit(0);
			},
			testing::ExitedWithCode(128 + SIGTERM), "quitting at once");
	}
}

// With a listener the later request reaches it, on its own thread, with its signal, and the
// process goes on; a third request ends the process whatever is left.
TEST(StopSignalsDeathTest, ALaterRequestReachesTheListener)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			InstallStopSignals();
			std::promise<int> heard;
			const std::thread::id self = std::this_thread::get_id();
			std::thread::id on;
			QuitListener listener([&](int signal) {
				on = std::this_thread::get_id();
				heard.set_value(signal);
			});
			StopThenQuit(SIGHUP, SIGTERM);
			std::future<int> got = heard.get_future();
			if (got.wait_for(std::chrono::seconds(30)) != std::future_status::ready || got.get() != SIGTERM || on == self)
				std::exit(4);
			Later();
			raise(SIGINT);
			std::exit(0);
		},
		testing::ExitedWithCode(128 + SIGINT), "quitting without writing what is left");
}

// A quit asked for while the run's own thread writes the results lets the writing finish (the
// process goes on meanwhile) and ends the process once it is told, with 128 + its signal.
TEST(StopSignalsDeathTest, AQuitWhileTheResultsAreWrittenWaitsForThem)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			InstallStopSignals();
			OutputFolder out;
			QuitWriter writer(nullptr, nullptr, out, 0);
			writer.BeginWriting();
			StopThenQuit(SIGINT, SIGTERM);
			Later(); // the listener has heard it
			std::fprintf(stderr, "results written\n");
			writer.EndWriting();
			std::exit(0);
		},
		testing::ExitedWithCode(128 + SIGTERM), "quitting once the stored frames and the scene file are written\n(.|\n)*results written");
}
