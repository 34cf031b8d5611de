// The run: press simulate, follow the status bar, wait for the workers, write the results.
#include "runjob.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "echo.h"
#include "meshfiles.h"
#include "sorvane_harness.h"
#include "stopsignals.h"

namespace sorvanecli
{

namespace
{

using Clock = std::chrono::steady_clock;

// After the simulation thread has ended, frames may still arrive from the mesh-creation thread;
// the run counts as finished when every expected frame is in, or when none arrived for this long
// (stretched to a few times the longest gap seen between two frames).
constexpr auto kSettleTime = std::chrono::seconds(3);
constexpr auto kSettleAfterStop = std::chrono::milliseconds(500);
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr size_t kMaxPendingLines = 2000;
constexpr const char* kProgressPrefix = "Calculating Fluids: ";

// The module's timing lines; any other log line of a run is a notice (a refusal, an engine
// error, a frame that could not be stored, an engine warning).
constexpr const char* kTimingLines[] = {"Starting Simulation: ", "Begin updating frame: ", "End updating frame (", "End Simulation ("};
// Notices that end a run before its frames.
constexpr const char* kStopNotices[] = {"Simulation not started", "Simulation stopped"};

Bool StartsWithAny(const std::string& text, const char* const* first, const char* const* last)
{
	return std::any_of(first, last, [&](const char* p) { return text.rfind(p, 0) == 0; });
}

// What the module shows while it runs, gathered from the host's observer (worker threads) and
// taken by the host's thread to draw. Never blocks a worker for longer than a copy.
class RunMonitor
{
public:
	struct Snapshot
	{
		std::string text;
		Int32 bar = -1;
		Int64 stored = 0;
		Clock::time_point lastFrame;
		Clock::duration longestGap{};
		std::vector<std::string> lines;
		Int64 droppedLines = 0;
		std::string notice;     // the module's last notice
		std::string stopNotice; // the last notice that ended the run early
	};

	RunMonitor(Int64 docId, std::thread::id host, Bool verbose) : _docId(docId), _host(host), _verbose(verbose)
	{
		_state.lastFrame = Clock::now();
	}

	// Runs on the module's threads: nothing may leave it.
	void OnEvent(const sorvanehost::CapturedEvent& ev) noexcept
	{
		try
		{
			Note(ev);
		}
		catch (const std::bad_alloc&)
		{
			// a line that cannot be kept is lost
		}
	}

	Snapshot Take()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		Snapshot s = _state;
		_state.lines.clear();
		_state.droppedLines = 0;
		return s;
	}

private:
	void Note(const sorvanehost::CapturedEvent& ev)
	{
		using sorvanehost::EVENTKIND;
		if (ev.kind == EVENTKIND::TESTBREAK || ev.kind == EVENTKIND::EVENTADD)
			return;
		std::lock_guard<std::mutex> lock(_mutex);
		switch (ev.kind)
		{
			case EVENTKIND::STATUS_TEXT:
				_state.text = ev.text;
				if (ev.text.rfind(kProgressPrefix, 0) != 0 && !ev.text.empty())
				{
					AddLine(EchoLine(ev));
					NoteNotice(ev.text);
				}
				break;
			case EVENTKIND::STATUS_BAR: _state.bar = static_cast<Int32>(ev.value); break;
			case EVENTKIND::STATUS_CLEAR: _state.text.clear(); break;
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

	void NoteNotice(const std::string& text)
	{
		_state.notice = text;
		if (StartsWithAny(text, std::begin(kStopNotices), std::end(kStopNotices)))
			_state.stopNotice = text;
	}

	void AddLine(std::string line)
	{
		if (_state.lines.size() < kMaxPendingLines)
			_state.lines.push_back(std::move(line));
		else
			++_state.droppedLines;
	}

	const Int64 _docId;
	const std::thread::id _host;
	const Bool _verbose;
	std::mutex _mutex;
	Snapshot _state; // guarded by _mutex
};

// The progress bar: redrawn in place on a terminal, a line per tenth otherwise.
class ProgressDisplay
{
public:
	ProgressDisplay(Bool quiet) : _quiet(quiet), _tty(isatty(STDOUT_FILENO) == 1) {}

	void Show(const RunMonitor::Snapshot& s)
	{
		if (_quiet)
			return;
		if (!s.lines.empty() || s.droppedLines > 0)
		{
			ClearBar();
			for (const std::string& l : s.lines)
				std::printf("%s\n", l.c_str());
			if (s.droppedLines > 0)
				std::printf("(%lld more lines not shown)\n", static_cast<long long>(s.droppedLines));
		}
		const Int32 bar = std::clamp(s.bar, -1, 100);
		const std::string text = s.text.rfind(kProgressPrefix, 0) == 0 ? s.text : std::string();
		if (_tty)
		{
			constexpr Int32 kWidth = 30;
			const Int32 filled = bar < 0 ? 0 : bar * kWidth / 100;
			std::string line = "\r\x1b[K[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kWidth - filled), '-') + "]";
			char buf[64];
			std::snprintf(buf, sizeof(buf), " %3d%%  ", bar < 0 ? 0 : static_cast<int>(bar));
			line += buf + text;
			std::snprintf(buf, sizeof(buf), "  (%lld stored)", static_cast<long long>(s.stored));
			line += buf;
			if (_barShown && line == _lastBar)
				return;
			std::fputs(line.c_str(), stdout);
			_lastBar = line;
			_barShown = true;
		}
		else if (bar >= 0 && bar / 10 != _lastTenth)
		{
			_lastTenth = bar / 10;
			std::printf("progress: %d%%  %s%s(%lld stored)\n", static_cast<int>(bar), text.c_str(), text.empty() ? "" : "  ",
				static_cast<long long>(s.stored));
		}
		std::fflush(stdout);
	}

	void Line(const std::string& text)
	{
		if (_quiet)
			return;
		ClearBar();
		std::printf("%s\n", text.c_str());
		std::fflush(stdout);
	}

	void Finish() { ClearBar(); }

private:
	void ClearBar()
	{
		if (_barShown)
			std::fputs("\r\x1b[K", stdout);
		_barShown = false;
	}

	const Bool _quiet;
	const Bool _tty;
	Bool _barShown = false;
	std::string _lastBar;
	Int32 _lastTenth = -1;
};

// The threads the host itself started from here since the given record (the simulation thread
// started by the button); helpers those threads start are not counted.
void OwnThreads(size_t since, std::thread::id host, Bool* started, Bool* running)
{
	*started = false;
	*running = false;
	const std::vector<sorvanehost::ThreadStart> starts = sorvanehost::GetThreadStarts();
	for (size_t i = since; i < starts.size(); ++i)
		if (starts[i].startedFrom == host)
		{
			*started = true;
			*running = *running || starts[i].running;
		}
}

Int32 ExpectedFrames(Int32 solver, Int32 frames)
{
	if (solver == kSolverSmoke || SolverName(solver) == "unknown")
		return 0; // smoke stores nothing
	return std::max(frames, 0);
}

std::string Seconds(Float s)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.3f s", s);
	return buf;
}

} // namespace

ExportResult ExportFrames(BaseObject* fluid, OutputFolder& out)
{
	ExportResult r;
	BaseDocument* view = BaseDocument::Alloc();
	BaseObject* copy = static_cast<BaseObject*>(fluid->GetClone(COPYFLAGS::NONE, nullptr));
	if (!view || !copy)
	{
		r.error = "cannot copy the Fluid to read its frames";
		if (copy)
			BaseObject::Free(copy);
		if (view)
			BaseDocument::Free(view);
		return r;
	}
	view->SetFps(fluid->GetDocument() ? fluid->GetDocument()->GetFps() : kDefaultFps);
	view->InsertObject(copy, nullptr, nullptr);
	const Int32 solver = copy->GetDataInstance()->GetInt32(kFluidSolver, 0);
	// An earlier run's files go first: its scene file never stands beside new frames.
	out.RemoveEarlierFiles(kRunSceneFile);
	r.frames = ForEachCachedFrame(copy, [&](Int32 f, const PolygonObject& op) {
		if (op.GetPointCount() == 0)
			++r.empty;
		// After a failed write the frames are still counted, not written.
		if (!r.error.empty())
			return true;
		const std::span<const Vector> points(op.GetPointR(), static_cast<size_t>(op.GetPointCount()));
		const std::span<const CPolygon> polys(op.GetPolygonR(), static_cast<size_t>(op.GetPolygonCount()));
		const FrameFormat format = ChooseFormat(op.GetPointCount(), polys, IsParticleSolver(solver));
		const std::string comment = "sorvane " + SolverName(solver) + " frame " + std::to_string(f) + ", centimetres";
		const std::string text = format == FrameFormat::OBJ ? ObjText(points, polys, comment, &r.nonFinite) : PlyText(points, comment, &r.nonFinite);
		const std::string name = FrameFileName(f, format);
		if (!out.WriteFile(name, text, &r.error))
			return true;
		if (r.written++ == 0)
			r.first = name;
		r.last = name;
		return true;
	});
	BaseDocument::Free(view);
	return r;
}

Bool ParseRunArgs(const std::vector<std::string>& args, RunOptions* options, std::string* error)
{
	for (size_t i = 0; i < args.size(); ++i)
	{
		const std::string& a = args[i];
		const Int32 scene = ParseSceneOption(args, i, &options->settings, error);
		if (scene < 0)
			return false;
		if (scene > 0)
			continue;
		if (a == "--out" || a == "--scene")
		{
			if (i + 1 >= args.size() || args[i + 1].empty())
			{
				*error = a + " needs a path";
				return false;
			}
			(a == "--out" ? options->outDir : options->scenePath) = args[++i];
			continue;
		}
		if (a == "--verbose")
		{
			options->verbose = true;
			continue;
		}
		if (a == "--press")
		{
			if (i + 1 >= args.size() || args[i + 1].empty())
			{
				*error = "--press needs a button's description name (e.g. SORVANEFLUID_CREATE_RENDER_INSTANCES)";
				return false;
			}
			options->presses.push_back(args[++i]);
			continue;
		}
		*error = "unexpected argument \"" + a + "\"";
		return false;
	}
	return true;
}

int RunJob(const RunOptions& options)
{
	std::vector<ResolvedParameter> parameters;
	if (const int rc = ResolveForCommand("run", options.settings, &parameters); rc != 0)
		return rc;
	std::vector<Int32> buttons;
	{
		std::string why;
		if (const int rc = ReportResolve("run", ResolveButtons(options.presses, &buttons, &why), why); rc != 0)
			return rc;
	}
	std::string error;
	std::string warnings;
	BaseDocument* doc = options.scenePath.empty() ? BuildDefaultScene(&error) : LoadScene(options.scenePath, &error, &warnings);
	if (!doc)
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		return 1;
	}
	if (!warnings.empty())
		std::fprintf(stderr, "sorvane-host: warning: %s\n", warnings.c_str());
	const std::vector<BaseObject*> fluids = FindFluids(doc);
	if (fluids.empty())
	{
		std::fprintf(stderr, "sorvane-host: %s holds no Fluid\n", options.scenePath.c_str());
		BaseDocument::Free(doc);
		return 1;
	}
	GiveParticleMaster(doc);
	BaseObject* fluid = fluids.front();
	if (!ApplySettings(fluid, options.settings, &error, parameters))
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		BaseDocument::Free(doc);
		return 1;
	}
	// The folder is made once the scene is known to be runnable, before the simulation starts.
	OutputFolder out;
	if (!out.Open(options.outDir, &error))
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		BaseDocument::Free(doc);
		return 1;
	}
	sorvanehost::SetActiveDocument(doc);
	const BaseContainer* bc = fluid->GetDataInstance();
	const Int32 solver = bc->GetInt32(kFluidSolver, 0);
	const Int32 frames = bc->GetInt32(kFluidFrameCount, 0);
	const GridInfo grid = DescribeGrid(fluid);
	std::printf("simulating \"%s\": %s solver, %d frame%s at %d fps, %s -> %s\n", fluid->GetName().GetStd().c_str(), SolverName(solver).c_str(),
		static_cast<int>(frames), frames == 1 ? "" : "s", static_cast<int>(doc->GetFps()), grid.text.c_str(), out.GetPath().c_str());
	std::fflush(stdout);

	const std::thread::id host = std::this_thread::get_id();
	RunMonitor monitor(doc->GetPersistentId(), host, options.verbose);
	const Int32 observer = sorvanehost::AddObserver([&monitor](const sorvanehost::CapturedEvent& ev) { monitor.OnEvent(ev); });
	ProgressDisplay display(options.quiet);
	// A stop asked for before the simulation began (while the module loaded, say) is kept.
	const int stoppedBefore = StopSignal();
	Bool stopped = stoppedBefore != 0;
	Bool started = false;
	Float wall = 0.0;
	RunMonitor::Snapshot last;
	{
		const size_t since = sorvanehost::GetThreadStarts().size();
		const Clock::time_point begin = Clock::now();
		if (!stopped)
			sorvaneharness::PressButton(fluid, kFluidSimulate);
		Bool running = false;
		OwnThreads(since, host, &started, &running);
		const Int32 expected = started ? ExpectedFrames(solver, frames) : 0;
		Clock::time_point ended{};
		Bool endSeen = false;
		for (;;)
		{
			if (StopSignal() != 0 && !stopped)
			{
				stopped = true;
				display.Line("stopping the simulation");
				sorvaneharness::PressButton(fluid, kFluidStop); // waits for the simulation thread
			}
			OwnThreads(since, host, &started, &running);
			RunMonitor::Snapshot s = monitor.Take();
			display.Show(s);
			if (!running)
			{
				const Clock::time_point now = Clock::now();
				if (!endSeen)
				{
					endSeen = true;
					ended = now;
				}
				const auto settle = stopped ? std::chrono::duration_cast<Clock::duration>(kSettleAfterStop)
											: std::max<Clock::duration>(kSettleTime, s.longestGap * 3);
				if (s.stored >= expected || now - std::max(ended, s.lastFrame) >= settle)
					break;
			}
			std::this_thread::sleep_for(kPollInterval);
		}
		wall = std::chrono::duration<Float>(Clock::now() - begin).count();
		last = monitor.Take();
		display.Show(last);
		display.Finish();
	}

	// The buttons, then every stored frame in the Fluid's own document, as a user would play the
	// timeline: its particle group and render instances follow, ending on the last frame.
	for (size_t k = 0; k < buttons.size(); ++k)
	{
		if (!options.quiet)
			std::printf("pressing %s\n", options.presses[k].c_str());
		sorvaneharness::PressButton(fluid, buttons[k]);
	}
	PlayCachedFrames(fluid);

	const ExportResult written = ExportFrames(fluid, out);
	std::string sceneError;
	const Bool sceneSaved = out.WriteWith(
		kRunSceneFile, [doc](int fd, std::string* e) { return sorvanehost::SaveDocumentTo(doc, fd, e); }, &sceneError);

	// Why the run ended before its frames, unless a stop signal ended it.
	std::string early;
	if (!stopped)
	{
		if (!started)
			early = "the simulation thread could not start";
		else if (!last.stopNotice.empty())
			early = last.stopNotice;
		else if (written.frames < ExpectedFrames(solver, frames))
			early = "only " + std::to_string(written.frames) + " of " + std::to_string(frames) + " frames were stored" +
				(last.notice.empty() ? std::string(" (the module gave no reason; --verbose shows its log)") : ": " + last.notice);
	}
	const Bool emptyGrid = grid.empty && written.frames > 0;

	std::printf("summary:\n");
	std::printf("  frames stored:  %d of %d%s\n", static_cast<int>(written.frames), static_cast<int>(frames),
		written.frames > 0 && written.empty == written.frames ? " (all empty)" : "");
	std::printf("  wall time:      %s\n", Seconds(wall).c_str());
	if (written.frames > 0)
		std::printf("  time per frame: %s\n", Seconds(wall / written.frames).c_str());
	else
		std::printf("  time per frame: -\n");
	if (written.written > 0)
		std::printf("  frame files:    %d in %s (%s .. %s)\n", static_cast<int>(written.written), out.GetPath().c_str(), written.first.c_str(),
			written.last.c_str());
	else
		std::printf("  frame files:    none\n");
	if (!written.error.empty())
		std::printf("  write failed:   %s\n", written.error.c_str());
	if (written.nonFinite > 0)
		std::printf("  warning:        %lld non-finite coordinates were written as 0\n", static_cast<long long>(written.nonFinite));
	if (sceneSaved)
		std::printf("  scene file:     %s/%s\n", out.GetPath().c_str(), kRunSceneFile);
	else
		std::printf("  scene file:     not written: %s\n", sceneError.c_str());
	if (stopped)
		std::printf("  stopped:        by %s%s\n", StopSignalName(StopSignal()), stoppedBefore ? " before the simulation began" : "");
	if (!early.empty())
		std::printf("  ended early:    %s\n", early.c_str());
	if (emptyGrid)
		std::printf("  grid:           empty (%s): the frames hold nothing; choose a --cell-size below the domain size\n", grid.cells.c_str());
	std::fflush(stdout);

	// The Fluid's destructor ends its workers; only then may the observer go.
	sorvanehost::SetActiveDocument(nullptr);
	BaseDocument::Free(doc);
	sorvanehost::RemoveObserver(observer);
	if (!early.empty() || emptyGrid || !written.error.empty() || !sceneSaved)
		return 1;
	return stopped ? 128 + StopSignal() : 0;
}

} // namespace sorvanecli
