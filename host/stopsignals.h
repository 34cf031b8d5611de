// Stop requests by signal: Ctrl-C (SIGINT), SIGTERM and SIGHUP. The first asks the run to stop
// after the frame in progress and still write what was stored. A second quits at once: the frame
// in progress is abandoned, and what was stored is still written by the quit listener the run
// keeps (QuitListener); without one (nothing stored yet, or everything written) the process ends
// at once. A third ends the process at once, written or not. A request that comes within
// kSameRequest of the one before is that same request: `timeout` sends its signal to the
// program and then to the program's process group, so one stop arrives twice.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace sorvanecli
{

constexpr std::chrono::milliseconds kSameRequest{250};

// Installs the handlers for the rest of the process. The run installs them before the module
// loads, so a stop asked for at any time is kept. A signal that was ignored when the program
// started stays ignored (nohup, a background job of a script). False when the system refused
// one.
bool InstallStopSignals();
// The signal that asked for a stop, or 0.
int StopSignal();
// Forgets every stop request (tests).
void ResetStopSignal();
// "Ctrl-C", "SIGTERM", "SIGHUP" (or "a signal").
const char* StopSignalName(int signal);

// While one lives, a request to quit at once runs quit (with that request's signal) on the
// listener's own thread instead of ending the process; quit decides what to write and whether
// to end the process. One listener at a time.
class QuitListener
{
public:
	explicit QuitListener(std::function<void(int signal)> quit);
	// Stops listening and waits for the thread (and a quit it is running) to end.
	~QuitListener();
	QuitListener(const QuitListener&) = delete;
	QuitListener& operator=(const QuitListener&) = delete;

private:
	void Listen();

	std::function<void(int signal)> _quit;
	std::thread _thread;
};

} // namespace sorvanecli
