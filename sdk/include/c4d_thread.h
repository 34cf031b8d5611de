// Host threads: C4DThread runs Main on an OS thread of its own.
#pragma once

#include <memory>

#include "maxon_core.h"
#include "c4d_hostconstants.h"

namespace sorvanehost
{
struct ThreadState;
} // namespace sorvanehost

class C4DThread
{
public:
	C4DThread();
	// A thread still running here is a misuse (the derived class must end it first); the base
	// then ends it, waiting, as a safety net.
	virtual ~C4DThread();
	C4DThread(const C4DThread&) = delete;
	C4DThread& operator=(const C4DThread&) = delete;

	// Runs Main on a new OS thread; IsRunning is true when Start returns. Clears the stop request.
	// Starting a thread that is already running is a misuse (the contract log notes it); the
	// thread is left running and Start answers true. SYNCHRONOUS runs Main on the calling thread
	// before returning. False when the host cannot start a thread.
	Bool Start(THREADMODE mode = THREADMODE::ASYNC, THREADPRIORITYEX priority = THREADPRIORITYEX::NORMAL);
	// Asks the thread to stop; with wait, returns once Main has returned. Answers at once when
	// the thread is not running. Must not be called from the thread itself.
	void End(Bool wait = true);
	// Waits until Main has returned, without asking it to stop.
	void Wait();
	// True once a stop was asked, or when TestDBreak answers true (or the host injects a break).
	Bool TestBreak();
	// True from Start until Main has returned.
	Bool IsRunning() const;

	virtual void Main() = 0;
	virtual const Char* GetThreadName() { return "C4DThread"; }
	// The base answers false.
	virtual Bool TestDBreak() { return false; }

private:
	std::unique_ptr<sorvanehost::ThreadState> _state;
};
