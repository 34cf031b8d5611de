// Following a run: what the module shows while it simulates (status bar, notices, stored frames),
// gathered on its threads, and the progress the host draws from it.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/hostcontrol.h"

namespace sorvanecli
{

using Clock = std::chrono::steady_clock;

// The module's progress text, shown before each frame is stepped: "Calculating Fluids: k/N".
constexpr const char* kProgressPrefix = "Calculating Fluids: ";

// A tenth of the run reached on the status bar, with the progress text it came with.
struct ProgressStep
{
	Int32 percent = 0;
	std::string text; // empty when the status bar held no progress text
	Int64 stored = 0; // frames stored by then
};

// What the module shows while it runs, gathered from the host's observer (worker threads) and
// taken by the host's thread to draw. Never blocks a worker for longer than a copy.
class RunMonitor
{
public:
	struct Snapshot
	{
		std::string progress; // the last progress text, kept once the status bar is cleared
		Int32 bar = -1;
		Int64 stored = 0;
		Int32 stepped = 0; // frames whose progress text was shown: each is stored or ends the run with a notice
		Clock::time_point lastFrame;
		Clock::duration longestGap{};
		std::vector<std::string> lines;
		Int64 droppedLines = 0;
		std::vector<ProgressStep> steps; // tenths reached since the last Take
		std::string notice;     // the module's last notice
		std::string stopNotice; // the last notice that ended the run early
	};

	RunMonitor(Int64 docId, std::thread::id host, Bool verbose);

	// Runs on the module's threads: nothing may leave it.
	void OnEvent(const sorvanehost::CapturedEvent& ev) noexcept;

	// The state, and the lines and steps since the last Take.
	Snapshot Take();

private:
	void Note(const sorvanehost::CapturedEvent& ev);
	void NoteNotice(const std::string& text);
	void AddLine(std::string line);

	const Int64 _docId;
	const std::thread::id _host;
	const Bool _verbose;
	std::mutex _mutex;
	Snapshot _state;      // guarded by _mutex
	Int32 _lastTenth = 0; // guarded by _mutex
};

// Whether a run whose threads (those the host started) have all ended has stored all it will:
// every expected frame is in; a notice ended it (a refusal, a frame that could not be stored:
// nothing is stored after one); or every frame whose progress was shown is stored (a run that
// ended quietly before its frames). Otherwise the mesh-creation thread may still be storing.
Bool RunHasSettled(const RunMonitor::Snapshot& s, Int64 expected);

// The progress bar: redrawn in place on a terminal, a line per tenth reached otherwise
// ("progress: 40%  Calculating Fluids: 2/5  (1 stored)").
class ProgressDisplay
{
public:
	ProgressDisplay(Bool quiet, Bool terminal, std::FILE* out = stdout);

	void Show(const RunMonitor::Snapshot& s);
	// Every frame of the run is done: the progress ends at 100%, with "Calculating Fluids: N/N".
	void Complete(Int32 frames, Int64 stored);
	// A line of its own (the bar is drawn again below it by the next Show).
	void Line(const std::string& text);
	// The bar keeps its last state on its own line.
	void Finish();

private:
	void Draw(Int32 bar, const std::string& text, Int64 stored);
	void Print(Int32 percent, const std::string& text, Int64 stored);
	void ClearBar();

	const Bool _quiet;
	const Bool _tty;
	std::FILE* const _out;
	Bool _barShown = false;
	std::string _lastBar;
	Int32 _lastPercent = -1; // of the last progress line
};

} // namespace sorvanecli
