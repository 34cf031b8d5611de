// The handlers only touch a lock-free atomic and write(2); errno is kept for the code they
// interrupt.
#include "stopsignals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace sorvanecli
{

namespace
{

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is written from a signal handler");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStop(int signal)
{
	const int savedErrno = errno;
	int none = 0;
	if (!g_stop.compare_exchange_strong(none, signal))
		_exit(128 + signal); // asked twice: at once
	static const char msg[] = "\nsorvane-host: stopping after the frame in progress (asking again quits at once)\n";
	const ssize_t n = write(STDERR_FILENO, msg, sizeof(msg) - 1);
	(void)n;
	errno = savedErrno;
}

} // namespace

bool InstallStopSignals()
{
	struct sigaction sa{};
	sa.sa_handler = OnStop;
	sigemptyset(&sa.sa_mask);
	// The other stop signals wait while one is handled.
	for (const int s : kStopSignals)
		sigaddset(&sa.sa_mask, s);
	sa.sa_flags = SA_RESTART;
	bool ok = true;
	for (const int s : kStopSignals)
	{
		// A signal the caller ignores stays ignored (nohup, a background job of a script).
		struct sigaction current{};
		if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
			continue;
		ok = sigaction(s, &sa, nullptr) == 0 && ok;
	}
	return ok;
}

int StopSignal()
{
	return g_stop.load();
}

void ResetStopSignal()
{
	g_stop.store(0);
}

const char* StopSignalName(int signal)
{
	switch (signal)
	{
		case SIGINT: return "Ctrl-C";
		case SIGTERM: return "SIGTERM";
		case SIGHUP: return "SIGHUP";
		default: return "a signal";
	}
}

} // namespace sorvanecli
