// C4DThread: start, stop, waiting, break tests. Clean under ThreadSanitizer.
#include <atomic>
#include <condition_variable>

#include "alloc_faults.h"
#include "host_fixture.h"

namespace
{
// Spins until asked to stop; counts its loops.
class Spinner : public C4DThread
{
public:
	~Spinner() override { End(true); }
	void Main() override
	{
		started.store(true);
		while (!TestBreak())
			loops.fetch_add(1);
		finished.store(true);
	}
	const Char* GetThreadName() override { return "FluidThread"; }
	std::atomic<Bool> started{false};
	std::atomic<Bool> finished{false};
	std::atomic<Int64> loops{0};
};

// Runs until released, without looking at TestBreak.
class Gate : public C4DThread
{
public:
	~Gate() override { End(true); }
	void Main() override
	{
		std::unique_lock<std::mutex> lock(mutex);
		cv.wait(lock, [&] { return open; });
		done = true;
	}
	void Open()
	{
		std::lock_guard<std::mutex> lock(mutex);
		open = true;
		cv.notify_all();
	}
	std::mutex mutex;
	std::condition_variable cv;
	Bool open = false;
	Bool done = false;
};
} // namespace

using ThreadTest = HostTest;

TEST_F(ThreadTest, StartRunsMainAndEndWaitsForIt)
{
	Spinner t;
	EXPECT_FALSE(t.IsRunning());
	ASSERT_TRUE(t.Start());
	EXPECT_TRUE(t.IsRunning()); // already true when Start returns
	while (!t.started.load())
		std::this_thread::yield();
	t.End(true);
	EXPECT_FALSE(t.IsRunning());
	EXPECT_TRUE(t.finished.load()); // Main has returned
	EXPECT_EQ(sorvanehost::GetThreadNames().back(), "FluidThread");

	// a second run after the first ended
	ASSERT_TRUE(t.Start(THREADMODE::ASYNC, THREADPRIORITYEX::NORMAL));
	EXPECT_TRUE(t.IsRunning());
	t.End(true);
	EXPECT_FALSE(t.IsRunning());
}

TEST_F(ThreadTest, EndWithoutWaitOnlyAsks)
{
	Gate g;
	ASSERT_TRUE(g.Start());
	g.End(false);
	EXPECT_TRUE(g.IsRunning()); // it does not look at TestBreak
	g.Open();
	g.Wait();
	EXPECT_FALSE(g.IsRunning());
	std::lock_guard<std::mutex> lock(g.mutex);
	EXPECT_TRUE(g.done);
}

TEST_F(ThreadTest, StartWhileRunningIsAMisuseAndLeavesItRunning)
{
	Gate g;
	ASSERT_TRUE(g.Start());
	EXPECT_TRUE(g.Start());
	ExpectMisuse("while the thread is running");
	EXPECT_TRUE(g.IsRunning());
	g.Open();
	g.End(true);
	EXPECT_FALSE(g.IsRunning());
}

// Starts a helper thread from its own Main and returns.
class Starter : public C4DThread
{
public:
	~Starter() override { End(true); }
	void Main() override { helper.Start(); }
	Spinner helper;
};

TEST_F(ThreadTest, ThreadStartsTellWhoStartedWhatAndWhatStillRuns)
{
	const size_t before = sorvanehost::GetThreadStarts().size();
	Starter t;
	ASSERT_TRUE(t.Start());
	t.Wait();
	auto starts = sorvanehost::GetThreadStarts();
	ASSERT_EQ(starts.size(), before + 2);
	EXPECT_EQ(starts[before].name, "C4DThread");
	EXPECT_EQ(starts[before].startedFrom, std::this_thread::get_id());
	EXPECT_FALSE(starts[before].running);
	EXPECT_EQ(starts[before + 1].name, "FluidThread");
	EXPECT_NE(starts[before + 1].startedFrom, std::this_thread::get_id());
	EXPECT_TRUE(starts[before + 1].running);
	t.helper.End(true);
	EXPECT_FALSE(sorvanehost::GetThreadStarts()[before + 1].running);
	// a synchronous start is recorded as well, and has ended when Start returns
	Starter sync;
	ASSERT_TRUE(sync.Start(THREADMODE::SYNCHRONOUS));
	starts = sorvanehost::GetThreadStarts();
	ASSERT_EQ(starts.size(), before + 4);
	EXPECT_FALSE(starts[before + 2].running);
	sync.helper.End(true);
}

TEST_F(ThreadTest, EndFromAnotherWorkerAndFromManyThreads)
{
	Spinner inner;
	ASSERT_TRUE(inner.Start());
	class Ender : public C4DThread
	{
	public:
		explicit Ender(C4DThread& t) : target(t) {}
		~Ender() override { End(true); }
		void Main() override { target.End(true); }
		C4DThread& target;
	};
	Ender a(inner), b(inner);
	ASSERT_TRUE(a.Start());
	ASSERT_TRUE(b.Start());
	a.End(true);
	b.End(true);
	EXPECT_FALSE(inner.IsRunning());
	EXPECT_TRUE(inner.finished.load());
}

TEST_F(ThreadTest, BreakHookAnswersAtTheNthCall)
{
	Spinner t;
	sorvanehost::SetBreakHook([&t](C4DThread* th, Int64 n) { return th == &t && n >= 5; });
	ASSERT_TRUE(t.Start());
	t.Wait();
	EXPECT_EQ(t.loops.load(), 4);
	sorvanehost::ClearBreakHook();
}

TEST_F(ThreadTest, TestBreakObserversRunOnTheWorker)
{
	Spinner t;
	std::atomic<Int64> seen{0};
	std::atomic<Bool> otherThread{false};
	const auto caller = std::this_thread::get_id();
	const Int32 h = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& ev) {
		if (ev.kind == sorvanehost::EVENTKIND::TESTBREAK && ev.object == &t)
		{
			seen.fetch_add(1);
			if (std::this_thread::get_id() != caller)
				otherThread.store(true);
		}
	});
	ASSERT_TRUE(t.Start());
	while (seen.load() < 3)
		std::this_thread::yield();
	t.End(true);
	sorvanehost::RemoveObserver(h);
	EXPECT_TRUE(otherThread.load());
}

TEST_F(ThreadTest, StartFailsOnRequestAndTestDBreakDefaultsToFalse)
{
	Spinner t;
	sorvanehost::FailNext(sorvanehost::FAULT::THREAD_START);
	EXPECT_FALSE(t.Start());
	EXPECT_FALSE(t.IsRunning());
	EXPECT_FALSE(t.TestDBreak());
	EXPECT_FALSE(t.TestBreak());
	t.End(true); // not running: answers at once
}

// Each allocation of a start failing in turn (std::bad_alloc): Start answers false and leaves no
// thread, or the thread runs.
TEST_F(ThreadTest, StartWithoutMemoryAnswersFalse)
{
	Int64 refused = 0;
	for (Int64 n = 1;; ++n)
	{
		Spinner t;
		allocfaults::Plan plan;
		plan.thisThreadOnly = true;
		plan.skip = n - 1;
		Bool started = false;
		{
			allocfaults::Scope faults(plan);
			started = t.Start();
		}
		const Bool failed = allocfaults::Failed() > 0;
		EXPECT_EQ(t.IsRunning(), started);
		t.End(true);
		if (!failed)
		{
			EXPECT_TRUE(started);
			break;
		}
		refused += started ? 0 : 1;
	}
	EXPECT_GT(refused, 0);
	EXPECT_EQ(sorvanehost::GetLiveCounts().threads, 0);
}

TEST_F(ThreadTest, StatusAndEventsAreThreadSafe)
{
	constexpr int kThreads = 4, kCalls = 200;
	std::vector<std::thread> threads;
	for (int i = 0; i < kThreads; ++i)
		threads.emplace_back([] {
			for (int k = 0; k < kCalls; ++k)
			{
				StatusSetText("Calculating Fluids: "_s + String::IntToString(Int32(k)));
				StatusSetBar(k % 100);
				EventAdd();
				GePrint("line"_s);
			}
		});
	for (auto& t : threads)
		t.join();
	StatusClear();
	EXPECT_EQ(sorvanehost::CountEvents(sorvanehost::EVENTKIND::EVENTADD), kThreads * kCalls);
	EXPECT_EQ(sorvanehost::CountEvents(sorvanehost::EVENTKIND::CONSOLE), kThreads * kCalls);
	EXPECT_EQ(sorvanehost::GetStatusText(), "");
	const auto ev = sorvanehost::GetEvents();
	for (size_t i = 1; i < ev.size(); ++i)
		ASSERT_LT(ev[i - 1].seq, ev[i].seq);
}

namespace
{
// Its destructor lets a worker read the document and waits for it, as a node ending its threads does.
struct ReaderOnFree : ObjectData
{
	static NodeData* Alloc() { return NewObj(ReaderOnFree); }
	void Free(GeListNode* node) override
	{
		BaseDocument* doc = node->GetDocument(); // null: the host took the object out before
		std::thread([doc] { DocumentReadLock lock(doc); }).join();
		BaseDocument* any = sorvanehost::GetDocuments().empty() ? nullptr : sorvanehost::GetDocuments().front();
		std::thread([any] { DocumentReadLock lock(any); }).join();
	}
};
} // namespace

TEST_F(ThreadTest, DocumentReadLockHoldsOffTheHostsEdits)
{
	BaseDocument* doc = BaseDocument::Alloc();
	BaseObject* op = BaseObject::Alloc(Onull);
	doc->InsertObject(op, nullptr, nullptr);
	std::atomic<Bool> holding{false}, released{false};
	std::thread worker([&] {
		DocumentReadLock lock(doc);
		DocumentReadLock again(doc); // the same thread: no second lock
		holding.store(true);
		std::this_thread::sleep_for(std::chrono::milliseconds(30));
		released.store(true);
	});
	while (!holding.load())
		std::this_thread::yield();
	op->SetAbsPos(Vector(1, 2, 3)); // waits for the reader
	EXPECT_TRUE(released.load());
	worker.join();

	{
		DocumentReadLock lock(doc);
		op->SetName("x"_s); // an edit under one's own read lock: noted, no deadlock
	}
	ExpectMisuse("holds its DocumentReadLock");

	ASSERT_TRUE(RegisterObjectPlugin(1999501, "Reader"_s, 0, ReaderOnFree::Alloc, ""_s, nullptr, 0));
	doc->InsertObject(BaseObject::Alloc(1999501), nullptr, nullptr);
	BaseDocument::Free(doc); // plugin code runs without the document's lock
	EXPECT_EQ(doc, nullptr);
}
