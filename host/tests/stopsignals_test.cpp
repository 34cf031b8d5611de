// The stop-signal handlers, in-process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "stopsignals.h"

using namespace sorvanecli;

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
	ResetStopSignal();
	for (const int s : {SIGINT, SIGTERM, SIGHUP})
		std::signal(s, SIG_DFL);
	EXPECT_EQ(stop, SIGTERM);
	EXPECT_EQ(seen, ENOENT);
}
