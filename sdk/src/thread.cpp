// C4DThread on std::thread: a stop flag, a running flag and a condition to wait on.
#include "internal.h"

namespace sorvanehost
{

// Held by unique_ptr so the worker lambda and every waiter share one fixed state. Waiters block on
// running under mutex; runningFlag mirrors it for lock-free IsRunning; End sets stop, which
// TestBreak reads.
struct ThreadState
{
	std::mutex mutex;
	std::condition_variable cv;
	std::thread thread;               // guarded by mutex
	Bool running = false;             // guarded by mutex
	std::atomic<Bool> runningFlag{false};
	std::atomic<Bool> stop{false};
	// Number of TestBreak calls on this thread object, handed 1-based to the break hook.
	std::atomic<Int64> breakCalls{0};
	std::thread::id id;               // guarded by mutex
};

namespace
{
std::mutex g_hookMutex;
std::shared_ptr<std::function<Bool(C4DThread*, Int64)>> g_breakHook;
std::mutex g_namesMutex;
std::vector<std::string> g_threadNames;

struct StartRecord
{
	std::string name;
	std::thread::id startedFrom;
	// Shared with the thread body, which clears it when Main returns, so GetThreadStarts can
	// report it after the C4DThread is gone.
	std::shared_ptr<std::atomic<Bool>> running;
};
std::vector<StartRecord> g_threadStarts; // guarded by g_namesMutex

// Notes a start; the flag stays valid after the C4DThread object is gone. Throws
// std::bad_alloc with nothing noted.
std::shared_ptr<std::atomic<Bool>> NoteStart(const Char* name)
{
	auto running = std::make_shared<std::atomic<Bool>>(true);
	std::string threadName = name ? name : "";
	StartRecord record{threadName, std::this_thread::get_id(), running};
	std::lock_guard<std::mutex> lock(g_namesMutex);
	// Both reserves come before either push, so a bad_alloc leaves the two lists unchanged and of
	// equal length.
	g_threadNames.reserve(g_threadNames.size() + 1);
	g_threadStarts.reserve(g_threadStarts.size() + 1);
	g_threadNames.push_back(std::move(threadName));
	g_threadStarts.push_back(std::move(record));
	return running;
}
} // namespace

void SetBreakHook(std::function<Bool(C4DThread*, Int64)> hook)
{
	std::lock_guard<std::mutex> lock(g_hookMutex);
	g_breakHook = std::make_shared<std::function<Bool(C4DThread*, Int64)>>(std::move(hook));
}

void ClearBreakHook()
{
	std::lock_guard<std::mutex> lock(g_hookMutex);
	g_breakHook.reset();
}

std::vector<std::string> GetThreadNames()
{
	std::lock_guard<std::mutex> lock(g_namesMutex);
	return g_threadNames;
}

std::vector<ThreadStart> GetThreadStarts()
{
	std::lock_guard<std::mutex> lock(g_namesMutex);
	std::vector<ThreadStart> out;
	out.reserve(g_threadStarts.size());
	for (const StartRecord& r : g_threadStarts)
		out.push_back(ThreadStart{r.name, r.startedFrom, r.running->load()});
	return out;
}

} // namespace sorvanehost

using namespace sorvanehost;

C4DThread::C4DThread() : _state(std::make_unique<ThreadState>()) {}

// A running thread is stopped and waited for, then joined. When destruction happens on that thread
// itself it is detached instead, since a thread cannot join itself.
C4DThread::~C4DThread()
{
	if (IsRunning())
	{
		ReportMisuse("C4DThread destroyed while its thread is running");
		End(true);
	}
	std::thread t;
	{
		std::lock_guard<std::mutex> lock(_state->mutex);
		t = std::move(_state->thread);
	}
	if (t.joinable())
	{
		if (t.get_id() == std::this_thread::get_id())
			t.detach();
		else
			t.join();
	}
}

// While running, a second Start only reports misuse and answers true without starting anything. A
// finished earlier thread is joined first, outside the lock.
Bool C4DThread::Start(THREADMODE mode, THREADPRIORITYEX /*priority*/)
{
	ThreadState& s = *_state;
	std::thread finished;
	{
		std::unique_lock<std::mutex> lock(s.mutex);
		if (s.running)
		{
			lock.unlock();
			// What a host does then is its own choice; a plugin checks IsRunning first.
			ReportMisuse("C4DThread::Start called while the thread is running");
			return true;
		}
		finished = std::move(s.thread);
	}
	if (finished.joinable())
		finished.join(); // Main has returned already
	if (ShouldFail(FAULT::THREAD_START))
		return false;
	// Without memory for the record or the thread there is no thread: Start answers false.
	std::shared_ptr<std::atomic<Bool>> started;
	try
	{
		started = NoteStart(GetThreadName());
	}
	catch (const std::bad_alloc&)
	{
		return false;
	}
	// Cleared so that a stop left over from an earlier End does not end the new run at once.
	s.stop.store(false);
	// Main runs on the caller's thread, and id is set to the caller, so End(wait) or Wait from
	// inside Main is caught as misuse.
	if (mode == THREADMODE::SYNCHRONOUS)
	{
		{
			std::lock_guard<std::mutex> lock(s.mutex);
			s.running = true;
			s.runningFlag.store(true);
			s.id = std::this_thread::get_id();
		}
		Main();
		started->store(false);
		std::lock_guard<std::mutex> lock(s.mutex);
		s.running = false;
		s.runningFlag.store(false);
		s.cv.notify_all();
		return true;
	}
	// The lock is held across thread creation, so the worker's final lock waits until s.thread and
	// s.id are set. running is set first, so a Wait right after Start blocks.
	std::lock_guard<std::mutex> lock(s.mutex);
	s.running = true;
	s.runningFlag.store(true);
	try
	{
		// started is captured by value so the flag outlives this object's record of it. The live
		// count drops here when Main ends and rises after creation.
		s.thread = std::thread([this, started] {
			Main();
			started->store(false);
			ThreadState& st = *_state;
			std::lock_guard<std::mutex> l(st.mutex);
			st.running = false;
			st.runningFlag.store(false);
			CountLive("threads", -1);
			st.cv.notify_all();
		});
	}
	catch (const std::exception&) // no OS thread, or no memory for its state
	{
		started->store(false);
		s.running = false;
		s.runningFlag.store(false);
		return false;
	}
	s.id = s.thread.get_id();
	CountLive("threads", 1);
	return true;
}

// Without wait only stop is set; Main notices it only through TestBreak. With wait, the call
// returns at once when nothing runs and nothing is left to join.
void C4DThread::End(Bool wait)
{
	ThreadState& s = *_state;
	s.stop.store(true);
	if (!wait)
		return;
	std::thread t;
	{
		std::unique_lock<std::mutex> lock(s.mutex);
		if (!s.running && !s.thread.joinable())
			return;
		if (s.id == std::this_thread::get_id())
		{
			lock.unlock();
			ReportMisuse("C4DThread::End(wait) called from the thread itself");
			return;
		}
		// The predicate covers spurious wakeups and a thread that has already finished.
		s.cv.wait(lock, [&] { return !s.running; });
		t = std::move(s.thread);
	}
	if (t.joinable())
		t.join();
}

// Unlike End, stop is not set. If nothing was started, running is false and the call returns
// immediately.
void C4DThread::Wait()
{
	ThreadState& s = *_state;
	std::thread t;
	{
		std::unique_lock<std::mutex> lock(s.mutex);
		if (s.id == std::this_thread::get_id() && s.running)
		{
			lock.unlock();
			ReportMisuse("C4DThread::Wait called from the thread itself");
			return;
		}
		s.cv.wait(lock, [&] { return !s.running; });
		t = std::move(s.thread);
	}
	if (t.joinable())
		t.join();
}

// Answers true for stop, TestDBreak or the hook. The hook runs on every call, even when the result
// is already true, so it sees each count. The event reaches observers only and is not stored in
// the capture list.
Bool C4DThread::TestBreak()
{
	ThreadState& s = *_state;
	const Int64 n = s.breakCalls.fetch_add(1) + 1;
	Bool result = s.stop.load() || TestDBreak();
	std::shared_ptr<std::function<Bool(C4DThread*, Int64)>> hook;
	{
		std::lock_guard<std::mutex> lock(g_hookMutex);
		hook = g_breakHook;
	}
	if (hook && (*hook)(this, n))
		result = true;
	CapturedEvent ev;
	ev.kind = EVENTKIND::TESTBREAK;
	ev.value = n;
	ev.object = this;
	ev.thread = std::this_thread::get_id();
	NotifyObservers(ev);
	return result;
}

Bool C4DThread::IsRunning() const
{
	// Lock-free, so the answer may be out of date by the time the caller acts on it.
	return _state->runningFlag.load();
}
