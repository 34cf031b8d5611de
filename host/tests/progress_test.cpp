// The run's progress as the host draws it, and when it takes a run to be over, from the events a
// module shows (no module needed).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "progress.h"

using namespace sorvanecli;
using sorvanehost::CapturedEvent;
using sorvanehost::EVENTKIND;

namespace
{

constexpr Int64 kDoc = 77;

CapturedEvent Event(EVENTKIND kind, std::string text = {}, Int64 value = 0)
{
	CapturedEvent ev;
	ev.kind = kind;
	ev.text = std::move(text);
	ev.value = value;
	ev.node = kDoc;
	return ev;
}

// What a worker shows for frame k of n: its progress, the bar, and (stored) the time moved.
void ShowFrame(RunMonitor& monitor, Int32 k, Int32 n, Bool stored)
{
	monitor.OnEvent(Event(EVENTKIND::STATUS_TEXT, kProgressPrefix + std::to_string(k) + "/" + std::to_string(n)));
	monitor.OnEvent(Event(EVENTKIND::STATUS_BAR, {}, k * 100 / n));
	if (stored)
		monitor.OnEvent(Event(EVENTKIND::SETTIME));
}

// The display's output into a memory buffer.
class Output
{
public:
	Output() : _file(open_memstream(&_data, &_size)) {}
	~Output()
	{
		if (_file)
			std::fclose(_file);
		std::free(_data);
	}
	std::FILE* File() { return _file; }
	std::string Text()
	{
		std::fflush(_file);
		return std::string(_data, _size);
	}

private:
	char* _data = nullptr;
	size_t _size = 0;
	std::FILE* _file;
};

// The host is this thread; the events come from none (a worker's, as far as it can tell).
RunMonitor MakeMonitor()
{
	return RunMonitor(kDoc, std::this_thread::get_id(), false);
}

// What the display shows of a 5-frame run that stored every frame when the host looks only once
// the run is over (the frames came faster than it polls): the module's last bar was 80%, and its
// status bar is cleared by then.
std::string ShownOfADoneRun(Bool quiet, Bool terminal)
{
	RunMonitor monitor = MakeMonitor();
	for (Int32 k = 0; k < 5; ++k)
		ShowFrame(monitor, k, 5, true);
	monitor.OnEvent(Event(EVENTKIND::STATUS_CLEAR));
	Output out;
	ProgressDisplay display(quiet, terminal, out.File());
	display.Show(monitor.Take());
	display.Complete(5, 5);
	display.Finish();
	return out.Text();
}

} // namespace

// Every tenth the bar reaches is told once, with the progress text it came with, even when the
// host looks only after the run (the frames came faster than it polls); a run that did every
// frame ends at 100%, after the module cleared its status bar.
TEST(ProgressTest, EveryTenthIsToldWithItsTextAndADoneRunEndsAt100)
{
	EXPECT_EQ(ShownOfADoneRun(false, false),
		"progress: 20%  Calculating Fluids: 1/5  (1 stored)\n"
		"progress: 40%  Calculating Fluids: 2/5  (2 stored)\n"
		"progress: 60%  Calculating Fluids: 3/5  (3 stored)\n"
		"progress: 80%  Calculating Fluids: 4/5  (4 stored)\n"
		"progress: 100%  Calculating Fluids: 5/5  (5 stored)\n");

	// A long run tells each tenth once, the first value past it.
	RunMonitor longer = MakeMonitor();
	Output lines;
	ProgressDisplay many(false, false, lines.File());
	for (Int32 k = 0; k < 90; ++k)
	{
		ShowFrame(longer, k, 90, true);
		if (k % 7 == 0)
			many.Show(longer.Take());
	}
	many.Show(longer.Take());
	const std::string text = lines.Text();
	for (const char* tenth : {"progress: 10%  Calculating Fluids: 9/90  (9 stored)\n", "progress: 50%  Calculating Fluids: 45/90  (45 stored)\n",
			 "progress: 90%  Calculating Fluids: 81/90  (81 stored)\n"})
		EXPECT_NE(text.find(tenth), std::string::npos) << text;
	size_t count = 0;
	for (size_t at = text.find("progress:"); at != std::string::npos; at = text.find("progress:", at + 1))
		++count;
	EXPECT_EQ(count, 9u) << text;
}

// On a terminal the bar is drawn in place and stays on screen at its end: 100% with its text for
// a run that did every frame, where the module's last bar was 80% and its text was cleared.
TEST(ProgressTest, TheTerminalBarEndsAt100WithItsText)
{
	const std::string text = ShownOfADoneRun(false, true);
	EXPECT_NE(text.find("[########################------]  80%  Calculating Fluids: 4/5  (5 stored)"), std::string::npos) << text;
	const std::string end = "\r\x1b[K[##############################] 100%  Calculating Fluids: 5/5  (5 stored)\n";
	ASSERT_GE(text.size(), end.size());
	EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;

	// Quiet draws nothing.
	EXPECT_EQ(ShownOfADoneRun(true, true), "");
	EXPECT_EQ(ShownOfADoneRun(true, false), "");
}

// Once the threads the host started have ended: whether more frames can still come.
TEST(ProgressTest, ARunIsOverWhenNoFrameCanStillCome)
{
	struct Case
	{
		const char* name;
		Int64 stored;
		Int32 stepped;
		const char* stopNotice;
		Int64 expected;
		Bool over;
	};
	const Case cases[] = {
		{"every frame is in", 5, 5, "", 5, true},
		{"a refusal: nothing stepped, nothing stored", 0, 0, "Simulation not started: the Fluid's SPH target density must be a positive number", 90, true},
		{"a refusal before any notice got through", 0, 0, "", 90, true},
		{"a frame that could not be stored ends the storing", 1, 3, "Simulation stopped: frame 1 could not be stored", 3, true},
		{"the mesher still has frames to store", 2, 5, "", 5, false},
		{"every frame shown is stored, though fewer than asked", 3, 3, "", 5, true},
		{"smoke stores nothing", 0, 5, "", 0, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		RunMonitor::Snapshot s;
		s.stored = c.stored;
		s.stepped = c.stepped;
		s.stopNotice = c.stopNotice;
		EXPECT_EQ(RunHasSettled(s, c.expected), c.over);
	}

	// As the monitor counts them.
	RunMonitor monitor = MakeMonitor();
	ShowFrame(monitor, 0, 3, true);
	ShowFrame(monitor, 1, 3, false);
	EXPECT_FALSE(RunHasSettled(monitor.Take(), 3));
	monitor.OnEvent(Event(EVENTKIND::LOG, "Simulation stopped: frame 1 could not be stored"));
	const RunMonitor::Snapshot s = monitor.Take();
	EXPECT_EQ(s.stepped, 2);
	EXPECT_EQ(s.stored, 1);
	EXPECT_TRUE(RunHasSettled(s, 3));
}
