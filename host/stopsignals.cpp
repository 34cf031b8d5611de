// The handlers only touch lock-free atomics and call clock_gettime, write(2) and _exit; errno is
// kept for the code they interrupt. A quit request reaches the listener through a pipe that is
// never closed, so a handler may write to it at any moment.
#include "stopsignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace sorvanecli
{

namespace
{

std::atomic<int> g_stop{0};                 // the signal of the first request
std::atomic<int> g_requests{0};             // requests taken so far
std::atomic<std::int64_t> g_lastRequest{0}; // when the last one was taken (monotonic ns; 0: none)
std::atomic<bool> g_listening{false};       // a QuitListener reads the pipe
int g_quitPipe[2] = {-1, -1};               // written before g_listening is set, never closed
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
	"the handlers use these atomics");

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::int64_t NowNs()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	const std::int64_t ns = std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
	return ns > 0 ? ns : 1; // 0 means none
}

template <size_t N>
void Say(const char (&msg)[N])
{
	const ssize_t n = write(STDERR_FILENO, msg, N - 1);
	(void)n;
}

// Taken unless it comes within kSameRequest of the last one taken. Two handlers may run at once
// (a signal to the process goes to any of its threads): the exchange lets one of them take it.
bool TakeRequest()
{
	const std::int64_t now = NowNs();
	const std::int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(kSameRequest).count();
	std::int64_t last = g_lastRequest.load();
	for (;;)
	{
		// now may lie before last when another thread took its time later and was faster
		if (last != 0 && now - last < window)
			return false;
		if (g_lastRequest.compare_exchange_weak(last, now))
			return true;
	}
}

void OnStop(int signal)
{
	const int savedErrno = errno;
	if (TakeRequest())
	{
		const int n = g_requests.fetch_add(1) + 1;
		if (n == 1)
		{
			g_stop.store(signal);
			Say("\nsorvane-host: stopping after the frame in progress (asking again quits at once, still writing what was stored)\n");
		}
		else if (n == 2 && g_listening.load())
		{
			const unsigned char b = static_cast<unsigned char>(signal);
			if (write(g_quitPipe[1], &b, 1) == 1)
				Say("\nsorvane-host: quitting at once: the frame in progress is abandoned (asking again quits without writing what was stored)\n");
			else
				_exit(128 + signal);
		}
		else
		{
			if (n > 2 && g_listening.load())
				Say("\nsorvane-host: quitting without writing what is left\n");
			else
				Say("\nsorvane-host: quitting at once\n");
			_exit(128 + signal);
		}
	}
	errno = savedErrno;
}

// The pipe is made once, on the host's thread, before any listener announces itself.
bool EnsurePipe()
{
	if (g_quitPipe[0] >= 0)
		return true;
	return pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

} // namespace

bool InstallStopSignals()
{
	EnsurePipe();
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
	g_requests.store(0);
	g_lastRequest.store(0);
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

QuitListener::QuitListener(std::function<void(int signal)> quit) : _quit(std::move(quit))
{
	// Without a pipe or a thread there is no listener: a quit ends the process as before.
	if (!EnsurePipe())
		return;
	// What a handler wrote for an earlier listener that had just ended is no request to this one.
	unsigned char stale[64];
	while (read(g_quitPipe[0], stale, sizeof(stale)) > 0)
		continue;
	try
	{
		_thread = std::thread([this] { Listen(); });
	}
	catch (const std::system_error&)
	{
		return;
	}
	g_listening.store(true);
}

QuitListener::~QuitListener()
{
	if (!_thread.joinable())
		return;
	g_listening.store(false);
	const unsigned char end = 0;
	while (write(g_quitPipe[1], &end, 1) < 0 && errno == EINTR)
		continue;
	_thread.join();
}

void QuitListener::Listen()
{
	for (;;)
	{
		pollfd p{g_quitPipe[0], POLLIN, 0};
		if (poll(&p, 1, -1) < 0 && errno != EINTR)
			return;
		unsigned char b = 0;
		const ssize_t n = read(g_quitPipe[0], &b, 1);
		if (n < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (n <= 0 || b == 0)
			return;
		try
		{
			_quit(b);
		}
		catch (...)
		{
			// a thread body lets nothing out; the quit that failed leaves the run to end as usual
		}
	}
}

} // namespace sorvanecli
