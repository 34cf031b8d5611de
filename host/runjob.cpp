// The run: press simulate, follow the status bar, wait for the workers, write the results.
#include "runjob.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "meshfiles.h"
#include "progress.h"
#include "quitwriter.h"
#include "sorvane_harness.h"
#include "stopsignals.h"

namespace sorvanecli
{

namespace
{

// After a stop the mesh-creation thread may still hand in the frame in hand.
constexpr auto kSettleAfterStop = std::chrono::milliseconds(500);
constexpr auto kPollInterval = std::chrono::milliseconds(50);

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

// The Fluid's cached frames as the host sees them, counted up to limit.
Int32 CountCachedFrames(BaseObject* fluid, Int32 limit = INT32_MAX)
{
	Int32 n = 0;
	ForEachCachedFrame(fluid, [&](Int32, const PolygonObject&) { return ++n < limit; });
	return n;
}

std::string Seconds(Float s)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), "%.3f s", s);
	return buf;
}

// Keeps why writing stopped when memory ran out at a frame (or before any, frame < 0), unless it
// stopped before; with no memory for the whole reason, a short one that fits the string's own
// room.
void NoteOutOfMemory(std::string& error, Int32 frame) noexcept
{
	if (!error.empty())
		return;
	try
	{
		error = frame >= 0 ? "frame " + std::to_string(frame) + " not written: out of memory" : std::string("the frames could not be written: out of memory");
	}
	catch (const std::bad_alloc&)
	{
		error = "out of memory";
	}
}

// One cached frame into its file (OBJ or PLY); after a failed write the frames are only counted.
void WriteFrame(Int32 f, const C4DAtom& object, Int32 solver, OutputFolder& out, ExportResult& r)
{
	if (object.GetType() != Opolygon)
	{
		if (r.error.empty())
			r.error = "frame " + std::to_string(f) + " is no polygon object; it was not written";
		return;
	}
	const auto& op = static_cast<const PolygonObject&>(object);
	if (op.GetPointCount() == 0)
		++r.empty;
	if (!r.error.empty())
		return;
	const std::span<const Vector> points(op.GetPointR(), static_cast<size_t>(op.GetPointCount()));
	const std::span<const CPolygon> polys(op.GetPolygonR(), static_cast<size_t>(op.GetPolygonCount()));
	const FrameFormat format = ChooseFormat(op.GetPointCount(), polys, IsParticleSolver(solver));
	const std::string name = FrameFileName(f, format);
	const std::string comment = "sorvane " + SolverName(solver) + " frame " + std::to_string(f) + ", centimetres";
	const std::optional<std::string> text = format == FrameFormat::OBJ ? ObjText(points, polys, comment) : PlyText(points, comment);
	if (!text)
	{
		r.error = name + " not written: frame " + std::to_string(f) + " holds " + std::to_string(CountNonFinite(points)) +
			" non-finite coordinates (NaN or infinity), which are no results";
		return;
	}
	if (!out.WriteFile(name, *text, &r.error))
		return;
	if (r.written++ == 0)
		r.first = name;
	r.last = name;
}

// Hands each cached frame the Fluid writes into its own record to WriteFrame, counting them
// (other nodes' objects pass by). It runs inside the Fluid's code: nothing may leave it.
HyperFile::ObjectSink FrameWriter(BaseObject* fluid, OutputFolder& out, ExportResult& r)
{
	const Int32 solver = fluid->GetDataInstance()->GetInt32(kFluidSolver, 0);
	return [fluid, solver, &out, &r](const C4DAtom* node, const C4DAtom& object) {
		if (node != fluid)
			return true;
		const Int32 f = r.frames++;
		try
		{
			WriteFrame(f, object, solver, out, r);
		}
		catch (const std::bad_alloc&)
		{
			NoteOutOfMemory(r.error, f);
		}
		return true;
	};
}

} // namespace

ExportResult ExportFrames(BaseObject* fluid, OutputFolder& out)
{
	ExportResult r;
	// A Fluid told to keep its frames out of scene files writes none into its record: it is told
	// otherwise for the moment.
	const Int32 dontSave = fluid->GetDataInstance()->GetInt32(kFluidDontSaveCache, 0);
	if (dontSave != 0)
		sorvaneharness::SetParam(fluid, kFluidDontSaveCache, GeData(Int32(0)));
	try
	{
		// An earlier run's files go first: its scene file never stands beside new frames.
		out.RemoveEarlierFiles(kRunSceneFile);
		HyperFile frames(FrameWriter(fluid, out, r));
		if (!sorvanehost::WriteNodeRecord(fluid, &frames) && r.error.empty())
			r.error = "the Fluid did not hand over all of its frames";
	}
	catch (const std::bad_alloc&)
	{
		NoteOutOfMemory(r.error, -1);
	}
	if (dontSave != 0)
		sorvaneharness::SetParam(fluid, kFluidDontSaveCache, GeData(dontSave));
	return r;
}

RunResults WriteResults(BaseDocument* doc, BaseObject* fluid, OutputFolder& out)
{
	RunResults res;
	const auto saveScene = [&](const HyperFile::ObjectSink& frames) {
		try
		{
			res.sceneSaved = out.WriteWith(
				kRunSceneFile, [&](int fd, std::string* e) { return sorvanehost::SaveDocumentTo(doc, fd, e, frames); }, &res.sceneError);
		}
		catch (const std::bad_alloc&)
		{
			res.sceneSaved = false;
			res.sceneError = "out of memory"; // fits the string's own room
		}
	};
	const Bool together = fluid->GetDataInstance()->GetInt32(kFluidDontSaveCache, 0) == 0;
	if (together)
	{
		try
		{
			out.RemoveEarlierFiles(kRunSceneFile);
			saveScene(FrameWriter(fluid, out, res.frames));
		}
		catch (const std::bad_alloc&)
		{
			res.sceneError = "out of memory";
		}
		if (res.sceneSaved)
			return res;
		// No scene file: the frames are written on their own, all of them.
		res.frames = ExportResult();
	}
	res.frames = ExportFrames(fluid, out);
	if (!together)
		saveScene(nullptr);
	return res;
}

void PrintWritten(const RunResults& results, const std::string& folder)
{
	const ExportResult& written = results.frames;
	if (written.written > 0)
		std::printf("  frame files:    %d in %s (%s .. %s)\n", static_cast<int>(written.written), folder.c_str(), written.first.c_str(), written.last.c_str());
	else
		std::printf("  frame files:    none\n");
	if (!written.error.empty())
		std::printf("  write failed:   %s\n", written.error.c_str());
	if (results.sceneSaved)
		std::printf("  scene file:     %s/%s\n", folder.c_str(), kRunSceneFile);
	else
		std::printf("  scene file:     not written: %s\n", results.sceneError.c_str());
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
		std::fprintf(stderr, "sorvane-host: warning: %s\n", sorvaneharness::PrintableText(warnings).c_str());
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
	std::printf("simulating \"%s\": %s solver, %d frame%s at %d fps, %s -> %s\n", sorvaneharness::PrintableText(fluid->GetName().GetStd()).c_str(), SolverName(solver).c_str(),
		static_cast<int>(frames), frames == 1 ? "" : "s", static_cast<int>(doc->GetFps()), grid.text.c_str(), out.GetPath().c_str());
	std::fflush(stdout);

	// From here until the results are written, a quit at once writes them from its own thread.
	QuitWriter quitWriter(doc, fluid, out, frames);
	const std::thread::id host = std::this_thread::get_id();
	RunMonitor monitor(doc->GetPersistentId(), host, options.verbose);
	const Int32 observer = sorvanehost::AddObserver([&monitor](const sorvanehost::CapturedEvent& ev) { monitor.OnEvent(ev); });
	ProgressDisplay display(options.quiet, isatty(STDOUT_FILENO) == 1);
	// A stop asked for before the simulation began (while the module loaded, say) is kept.
	const int stoppedBefore = StopSignal();
	Bool stopped = stoppedBefore != 0;
	Bool started = false;
	Float wall = 0.0;
	RunMonitor::Snapshot last;
	Int32 runFrames = 0; // what the run stored, before a button changes the cache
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
				if (!stopped && RunHasSettled(s, expected))
					break;
				const Clock::time_point now = Clock::now();
				if (!endSeen)
				{
					endSeen = true;
					ended = now;
				}
				const auto settle = stopped ? std::chrono::duration_cast<Clock::duration>(kSettleAfterStop)
											: std::max<Clock::duration>(options.idleLimit, s.longestGap * 3);
				if (s.stored >= expected || now - std::max(ended, s.lastFrame) >= settle)
					break;
			}
			std::this_thread::sleep_for(kPollInterval);
		}
		wall = std::chrono::duration<Float>(Clock::now() - begin).count();
		last = monitor.Take();
		display.Show(last);
		// Counting evaluates the Fluid: from here on a quit waits for the results instead of
		// saving the document beside this thread.
		quitWriter.BeginWriting();
		runFrames = CountCachedFrames(fluid);
		if (!stopped && started && last.stopNotice.empty() && frames > 0 && last.stepped >= frames && runFrames >= expected)
			display.Complete(frames, runFrames);
		display.Finish();
	}

	// The buttons, then every stored frame in the Fluid's own document, as a user would play the
	// timeline: its particle group and render instances follow, ending on the last frame.
	std::string clearedBy; // the button that emptied the cache the run filled
	for (size_t k = 0; k < buttons.size(); ++k)
	{
		if (!options.quiet)
			std::printf("pressing %s\n", options.presses[k].c_str());
		sorvaneharness::PressButton(fluid, buttons[k]);
		if (clearedBy.empty() && runFrames > 0 && CountCachedFrames(fluid, 1) == 0)
			clearedBy = options.presses[k];
	}
	PlayCachedFrames(fluid);

	const RunResults results = WriteResults(doc, fluid, out);
	const ExportResult& written = results.frames;
	const Bool sceneSaved = results.sceneSaved;

	// Why the run ended before its frames, unless a stop signal ended it.
	// The module may refuse without starting a thread; its reason comes first.
	std::string early;
	if (!stopped)
	{
		if (!last.stopNotice.empty())
			early = last.stopNotice;
		else if (!started)
			early = "the simulation thread could not start";
		else if (runFrames < ExpectedFrames(solver, frames))
			early = "only " + std::to_string(runFrames) + " of " + std::to_string(frames) + " frames were stored" +
				(last.notice.empty() ? std::string(" (the module gave no reason; --verbose shows its log)") : ": " + last.notice);
	}
	const Bool emptyGrid = grid.empty && runFrames > 0;

	std::printf("summary:\n");
	std::printf("  frames stored:  %d of %d%s%s\n", static_cast<int>(runFrames), static_cast<int>(frames),
		written.frames > 0 && written.empty == written.frames ? " (all empty)" : "",
		solver == kSolverSmoke && runFrames == 0 && frames > 0 ? " (the smoke solver keeps no frames: its density stays inside the solver)" : "");
	if (!clearedBy.empty())
		std::printf("  cache cleared:  by %s, as asked: no frame files; the scene file holds the empty cache\n", clearedBy.c_str());
	std::printf("  wall time:      %s\n", Seconds(wall).c_str());
	if (runFrames > 0)
		std::printf("  time per frame: %s\n", Seconds(wall / runFrames).c_str());
	else
		std::printf("  time per frame: -\n");
	PrintWritten(results, out.GetPath());
	if (stopped)
		std::printf("  stopped:        by %s%s\n", StopSignalName(StopSignal()), stoppedBefore ? " before the simulation began" : "");
	if (!early.empty())
		std::printf("  ended early:    %s\n", sorvaneharness::PrintableText(early).c_str());
	if (emptyGrid)
		std::printf("  grid:           empty (%s): the frames hold nothing; %s\n", grid.cells.c_str(), grid.cause.c_str());
	std::fflush(stdout);
	quitWriter.EndWriting();

	// The Fluid's destructor ends its workers; only then may the observer go.
	sorvanehost::SetActiveDocument(nullptr);
	BaseDocument::Free(doc);
	sorvanehost::RemoveObserver(observer);
	if (!early.empty() || emptyGrid || !written.error.empty() || !sceneSaved)
		return 1;
	return stopped ? 128 + StopSignal() : 0;
}

} // namespace sorvanecli
