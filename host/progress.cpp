// Following a run: the monitor on the module's threads and the progress the host draws.
#include "progress.h"

#include <algorithm>
#include <charconv>

#include "echo.h"

namespace sorvanecli
{

namespace
{

// Caps the lines held between two Takes; past it lines are only counted, so a flood of log output
// cannot grow memory while the host thread is slow to take.
constexpr size_t kMaxPendingLines = 2000;

// The module's timing lines; any other log line of a run is a notice (a refusal, an engine
// error, a frame that could not be stored, an engine warning).
constexpr const char* kTimingLines[] = {"Starting Simulation: ", "Begin updating frame: ", "End updating frame (", "End Simulation ("};
// Notices that end a run before its frames.
constexpr const char* kStopNotices[] = {"Simulation not started", "Simulation stopped"};

Bool StartsWithAny(const std::string& text, const char* const* first, const char* const* last)
{
	// rfind at position 0 can only match there, making this a prefix test.
	return std::any_of(first, last, [&](const char* p) { return text.rfind(p, 0) == 0; });
}

Bool IsProgressText(const std::string& text)
{
	return text.rfind(kProgressPrefix, 0) == 0;
}

// k of "Calculating Fluids: k/N", or -1.
Int32 ProgressFrame(const std::string& text)
{
	if (!IsProgressText(text))
		return -1;
	// Parsing starts right after the prefix: "Calculating Fluids: 3/8" gives k = 3 with r.ptr on
	// '/'; no digits, a negative number or a missing slash give -1.
	const char* first = text.data() + std::char_traits<char>::length(kProgressPrefix);
	const char* last = text.data() + text.size();
	Int32 k = -1;
	const auto r = std::from_chars(first, last, k);
	return r.ec == std::errc() && r.ptr != last && *r.ptr == '/' && k >= 0 ? k : -1;
}

} // namespace

RunMonitor::RunMonitor(Int64 docId, std::thread::id host, Bool verbose) : _docId(docId), _host(host), _verbose(verbose)
{
	// longestGap is only updated once a frame is stored, so the wait before the first frame never
	// counts as a gap.
	_state.lastFrame = Clock::now();
}

void RunMonitor::OnEvent(const sorvanehost::CapturedEvent& ev) noexcept
{
	try
	{
		// Note can allocate while copying text; bad_alloc is swallowed so the module's thread
		// continues.
		Note(ev);
	}
	catch (const std::bad_alloc&)
	{
		// a line that cannot be kept is lost
	}
}

RunMonitor::Snapshot RunMonitor::Take()
{
	std::lock_guard<std::mutex> lock(_mutex);
	// Copied under the lock; only the per-interval parts are cleared, while progress, bar, stored
	// and the notices carry over to the next Take.
	Snapshot s = _state;
	_state.lines.clear();
	_state.droppedLines = 0;
	_state.steps.clear();
	return s;
}

void RunMonitor::Note(const sorvanehost::CapturedEvent& ev)
{
	using sorvanehost::EVENTKIND;
	// These kinds are dropped before locking, so they never contend for the mutex.
	if (ev.kind == EVENTKIND::TESTBREAK || ev.kind == EVENTKIND::EVENTADD)
		return;
	std::lock_guard<std::mutex> lock(_mutex);
	switch (ev.kind)
	{
		case EVENTKIND::STATUS_TEXT:
			if (IsProgressText(ev.text))
			{
				_state.progress = ev.text;
				// stepped only grows: "Calculating Fluids: 4/10" raises it to at least 5, and an
				// unparsable text gives -1 + 1 = 0, which max ignores.
				_state.stepped = std::max(_state.stepped, ProgressFrame(ev.text) + 1);
			}
			else if (!ev.text.empty())
			{
				AddLine(EchoLine(ev));
				NoteNotice(ev.text);
			}
			break;
		case EVENTKIND::STATUS_BAR:
		{
			_state.bar = static_cast<Int32>(ev.value);
			// Every tenth is kept as it is reached, however briefly the bar stays there.
			const Int32 percent = std::clamp(_state.bar, 0, 100);
			// _lastTenth starts at 0, so 0–9% adds no step; a jump from 25% to 73% records a
			// single step at 73, not one per tenth passed.
			if (percent / 10 > _lastTenth)
			{
				_lastTenth = percent / 10;
				_state.steps.push_back(ProgressStep{percent, _state.progress, _state.stored});
			}
			break;
		}
		case EVENTKIND::SETTIME:
			// Every stored frame moves the document's time from a worker thread.
			if (ev.node == _docId && ev.thread != _host)
			{
				const Clock::time_point now = Clock::now();
				if (_state.stored > 0)
					_state.longestGap = std::max(_state.longestGap, now - _state.lastFrame);
				_state.lastFrame = now;
				++_state.stored;
			}
			break;
		case EVENTKIND::LOG:
		case EVENTKIND::CONSOLE:
			if (_verbose)
				AddLine(EchoLine(ev));
			if (!StartsWithAny(ev.text, std::begin(kTimingLines), std::end(kTimingLines)))
				NoteNotice(ev.text);
			break;
		default: break;
	}
}

void RunMonitor::NoteNotice(const std::string& text)
{
	_state.notice = text;
	if (StartsWithAny(text, std::begin(kStopNotices), std::end(kStopNotices)))
		_state.stopNotice = text;
}

void RunMonitor::AddLine(std::string line)
{
	if (_state.lines.size() < kMaxPendingLines)
		_state.lines.push_back(std::move(line));
	else
		++_state.droppedLines;
}

Bool RunHasSettled(const RunMonitor::Snapshot& s, Int64 expected)
{
	// Example: expected 10, stored 4, stepped 4 and no stop notice is settled, because every frame
	// whose progress was shown is stored.
	return s.stored >= expected || !s.stopNotice.empty() || s.stored >= s.stepped;
}

ProgressDisplay::ProgressDisplay(Bool quiet, Bool terminal, std::FILE* out) : _quiet(quiet), _tty(terminal), _out(out) {}

void ProgressDisplay::Show(const RunMonitor::Snapshot& s)
{
	if (_quiet)
		return;
	if (!s.lines.empty() || s.droppedLines > 0)
	{
		// The bar row is erased before the pending lines are printed, so they do not land on the
		// same row as the bar.
		ClearBar();
		for (const std::string& l : s.lines)
			std::fprintf(_out, "%s\n", l.c_str());
		if (s.droppedLines > 0)
			std::fprintf(_out, "(%lld more lines not shown)\n", static_cast<long long>(s.droppedLines));
	}
	if (_tty)
		Draw(s.bar, s.progress, s.stored);
	else
		for (const ProgressStep& step : s.steps)
			Print(step.percent, step.text, step.stored);
	std::fflush(_out);
}

void ProgressDisplay::Complete(Int32 frames, Int64 stored)
{
	if (_quiet)
		return;
	const std::string text = kProgressPrefix + std::to_string(frames) + "/" + std::to_string(frames);
	if (_tty)
		Draw(100, text, stored);
	else
		Print(100, text, stored);
	std::fflush(_out);
}

void ProgressDisplay::Line(const std::string& text)
{
	if (_quiet)
		return;
	ClearBar();
	std::fprintf(_out, "%s\n", text.c_str());
	std::fflush(_out);
}

void ProgressDisplay::Finish()
{
	// Ends the bar's row with a newline so later output starts on its own line; with no bar shown
	// nothing is written.
	if (_barShown)
		std::fputs("\n", _out);
	_barShown = false;
	std::fflush(_out);
}

void ProgressDisplay::Draw(Int32 bar, const std::string& text, Int64 stored)
{
	constexpr Int32 kWidth = 30;
	const Int32 percent = std::clamp(bar, 0, 100);
	// Example: 47% fills 47 * 30 / 100 = 14 of the 30 cells.
	const Int32 filled = percent * kWidth / 100;
	// \r returns to column 0 and ESC[K erases the rest of the row, so a shorter line leaves
	// nothing of the previous bar behind.
	std::string line = "\r\x1b[K[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kWidth - filled), '-') + "]";
	char buf[64];
	std::snprintf(buf, sizeof(buf), " %3d%%  ", static_cast<int>(percent));
	line += buf + text;
	std::snprintf(buf, sizeof(buf), "  (%lld stored)", static_cast<long long>(stored));
	line += buf;
	// An unchanged line is not rewritten, so repeated Shows without news write nothing.
	if (_barShown && line == _lastBar)
		return;
	std::fputs(line.c_str(), _out);
	_lastBar = line;
	_barShown = true;
}

void ProgressDisplay::Print(Int32 percent, const std::string& text, Int64 stored)
{
	// A tenth is told once, in order.
	if (percent <= _lastPercent)
		return;
	_lastPercent = percent;
	std::fprintf(_out, "progress: %d%%  %s%s(%lld stored)\n", static_cast<int>(percent), text.c_str(), text.empty() ? "" : "  ",
		static_cast<long long>(stored));
}

void ProgressDisplay::ClearBar()
{
	if (_barShown)
		std::fputs("\r\x1b[K", _out);
	_barShown = false;
}

} // namespace sorvanecli
