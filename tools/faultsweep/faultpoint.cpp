// sorvane-faultpoint: one point of an allocation fault sweep (tools/alloc-sweep.sh runs many, each
// in a process of its own). It loads the plugin module, makes the n-th allocation made by module
// code fail, runs one job, ends and unloads the module, and reports what it saw.
//
//   sorvane-faultpoint --module DIR PLAN run [--frames N] [--cell-size CM] [--solver NAME]
//                                           [--set NAME=VALUE] [--press BUTTON]
//                                           (default: 2 frames, 20 cm cells, level set)
//   sorvane-faultpoint --module DIR PLAN load FILE
//
// The run goes as sorvane-host's: the default scene with a particle master system, the settings,
// the simulate button, the frames as they arrive, then the --press buttons, the cached frames
// played on the timeline (particle group and render instances follow), the scene stored.
//
// PLAN: --host N   the n-th allocation the module asks of the host fails (the fault plan: node
//                  data, objects, links, tags, array growth ...; the caller must be module code)
//       --cxx N    the n-th C++ allocation (operator new) made by module code throws
//                  std::bad_alloc (its nothrow forms answer null); code of the C++ runtime
//                  counts for the module when the module called it
//       N = 0 fails nothing and only counts.
//
// Last line on stdout: "point <plan> <n>: fired <0|1>, counted <c>, job <status>, left <what>".
// Exit status: 0, or 3 when host objects or threads were left alive or the host noticed a misuse
// (listed before the last line), or 2 on a usage error. A crash, a hang or a sanitizer report is
// what the sweep looks for beyond that.
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "alloc_faults.h"
#include "scenejobs.h"
#include "sorvane/coderange.h"
#include "sorvane_harness.h"

namespace
{

using Clock = std::chrono::steady_clock;

// The frames of a short run arrive within this much of one another; a run that goes quiet for
// longer has lost the rest.
constexpr std::chrono::milliseconds kQuiet(300);

std::string BaseName(std::string p)
{
	while (p.size() > 1 && p.back() == '/')
		p.pop_back();
	const size_t slash = p.rfind('/');
	return slash == std::string::npos ? p : p.substr(slash + 1);
}

// True while a thread started from this (the host's) thread still runs.
Bool OwnThreadRunning(std::thread::id host)
{
	for (const sorvanehost::ThreadStart& t : sorvanehost::GetThreadStarts())
		if (t.startedFrom == host && t.running)
			return true;
	return false;
}

// The host's short run (see the head of the file). Answers 0 when every step went through.
int ShortRun(const sorvanecli::SceneSettings& settings, const std::vector<std::string>& presses)
{
	std::string error;
	std::vector<sorvanecli::ResolvedParameter> parameters;
	std::vector<Int32> buttons;
	if (sorvanecli::ResolveParameters(settings.parameters, &parameters, &error) != sorvanecli::RESOLVE::OK ||
		sorvanecli::ResolveButtons(presses, &buttons, &error) != sorvanecli::RESOLVE::OK)
		return 1;
	BaseDocument* doc = sorvanecli::BuildDefaultScene(&error);
	if (doc == nullptr)
		return 1;
	sorvanecli::GiveParticleMaster(doc);
	const std::vector<BaseObject*> fluids = sorvanecli::FindFluids(doc);
	if (fluids.empty() || !sorvanecli::ApplySettings(fluids.front(), settings, &error, parameters))
	{
		BaseDocument::Free(doc);
		return 1;
	}
	std::atomic<Int64> stored{0};
	std::atomic<Int64> lastStore{Clock::now().time_since_epoch().count()};
	const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& ev) {
		if (ev.kind != sorvanehost::EVENTKIND::SETTIME || ev.object != doc)
			return;
		stored.fetch_add(1);
		lastStore.store(Clock::now().time_since_epoch().count());
	});
	const std::thread::id host = std::this_thread::get_id();
	sorvaneharness::PressButton(fluids.front(), sorvanecli::kFluidSimulate);
	sorvaneharness::WaitUntil([&] { return !OwnThreadRunning(host); }, std::chrono::minutes(2));
	const Int64 frames = settings.frames.value_or(0);
	sorvaneharness::WaitUntil(
		[&] {
			const Clock::time_point last{Clock::duration(lastStore.load())};
			return stored.load() >= frames || Clock::now() - last > kQuiet;
		},
		std::chrono::minutes(2));
	for (const Int32 button : buttons)
		sorvaneharness::PressButton(fluids.front(), button);
	sorvanecli::PlayCachedFrames(fluids.front());
	std::vector<UChar> bytes;
	const Bool saved = sorvanehost::SaveDocument(doc, &bytes, &error);
	sorvanehost::RemoveObserver(observer);
	BaseDocument::Free(doc);
	return saved && stored.load() >= frames ? 0 : 1;
}

int LoadJob(const std::string& path)
{
	std::string error, warnings;
	BaseDocument* doc = sorvanecli::LoadScene(path, &error, &warnings);
	if (doc == nullptr)
		return 1;
	const std::string description = sorvanecli::DescribeDocument(doc);
	BaseDocument::Free(doc);
	return description.empty() ? 1 : 0;
}

struct Left
{
	sorvanehost::LiveCounts before;
	std::string text;
	void Compare(const char* what, Int64 was, Int64 now)
	{
		if (now != was)
			text += (text.empty() ? "" : ", ") + std::string(what) + " " + std::to_string(now - was);
	}
};

} // namespace

// A sanitizer's stack printer (with file and line), when the program is built with one.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace
{

// An exception nobody catches: where it was thrown (the stack is not unwound yet), then abort.
[[noreturn]] void ShowTerminate()
{
	static const char head[] = "sorvane-faultpoint: std::terminate, called from:\n";
	(void)!write(STDERR_FILENO, head, sizeof(head) - 1);
	if (__sanitizer_print_stack_trace != nullptr)
	{
		__sanitizer_print_stack_trace();
	}
	else
	{
		void* frames[64];
		backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
	}
	std::abort();
}

int Usage(const char* why)
{
	std::fprintf(stderr, "sorvane-faultpoint: %s\n(see the head of tools/faultsweep/faultpoint.cpp)\n", why);
	return 2;
}

} // namespace

int main(int argc, char** argv)
{
	std::set_terminate(ShowTerminate);
	std::string moduleDir;
	std::string plan;
	Int64 point = -1;
	std::string job;
	std::vector<std::string> args;
	for (int i = 1; i < argc; ++i)
	{
		const std::string a = argv[i];
		if (job.empty() && a == "--module" && i + 1 < argc)
			moduleDir = argv[++i];
		else if (job.empty() && (a == "--host" || a == "--cxx") && i + 1 < argc)
		{
			plan = a.substr(2);
			point = std::atoll(argv[++i]);
		}
		else if (job.empty())
			job = a;
		else
			args.push_back(a);
	}
	if (moduleDir.empty())
		return Usage("--module DIR names the module folder");
	if (plan.empty() || point < 0)
		return Usage("a plan (--host N or --cxx N, N >= 0) is needed");
	sorvanecli::SceneSettings settings;
	settings.frames = 2;
	settings.cellSize = 20.0;
	std::string scene;
	std::vector<std::string> presses;
	if (job == "run")
	{
		for (size_t i = 0; i < args.size(); ++i)
		{
			if (args[i] == "--press" && i + 1 < args.size())
			{
				presses.push_back(args[++i]);
				continue;
			}
			std::string error;
			if (sorvanecli::ParseSceneOption(args, i, &settings, &error) != 1)
				return Usage(error.empty() ? ("unknown run option " + args[i]).c_str() : error.c_str());
		}
	}
	else if (job == "load" && args.size() == 1)
		scene = args[0];
	else
		return Usage("the job is \"run [options]\" or \"load FILE\"");

	// The host's default logger is made on first use and kept; it is no leak of the module.
	(void)sorvanehost::GetLoggerIds();
	Left left;
	left.before = sorvanehost::GetLiveCounts();
	sorvaneharness::Module module;
	std::string error;
	if (!module.Load(moduleDir, &error))
	{
		std::fprintf(stderr, "sorvane-faultpoint: %s\n", error.c_str());
		return 1;
	}
	const std::string library = "/" + BaseName(moduleDir) + ".so";
	const sorvanehost::CodeRange moduleCode = sorvanehost::FindLibraryCode(library.c_str());
	const void* inModule = reinterpret_cast<const void*>(moduleCode.begin);
	if (moduleCode.IsEmpty())
		return Usage("the module's code was not found among the loaded objects");

	// Armed from the start-up to the unload: every entry of the module is swept.
	Int32 hostRule = 0;
	if (plan == "host")
	{
		sorvanehost::FaultRule rule;
		rule.kind = sorvanehost::FAULT::ALLOCATION;
		rule.codeIn = inModule;
		rule.skip = point == 0 ? INT64_MAX : point - 1;
		hostRule = sorvanehost::AddFault(rule);
	}
	else if (plan == "cxx")
	{
		allocfaults::Plan cxx;
		cxx.codeIn = inModule;
		cxx.skip = point == 0 ? INT64_MAX : point - 1;
		allocfaults::Arm(cxx);
	}
	else
		return Usage("the plan is --host N or --cxx N");

	const sorvaneharness::StartupResult startup = module.RunStartup();
	const int status = !startup.started ? 1 : job == "run" ? ShortRun(settings, presses) : LoadJob(scene);
	module.Unload();

	allocfaults::Disarm();
	const Int64 fired = plan == "host" ? sorvanehost::GetFaultHits(sorvanehost::FAULT::ALLOCATION) : allocfaults::Failed();
	const Int64 counted = plan == "host" ? -1 : allocfaults::Counted();
	if (hostRule != 0)
		sorvanehost::RemoveFault(hostRule);

	const sorvanehost::LiveCounts now = sorvanehost::GetLiveCounts();
	left.Compare("nodes", left.before.nodes, now.nodes);
	left.Compare("objects", left.before.objects, now.objects);
	left.Compare("tags", left.before.tags, now.tags);
	left.Compare("documents", left.before.documents, now.documents);
	left.Compare("links", left.before.links, now.links);
	left.Compare("bitmaps", left.before.bitmaps, now.bitmaps);
	left.Compare("gradients", left.before.gradients, now.gradients);
	left.Compare("loggers", left.before.loggers, now.loggers);
	left.Compare("threads", left.before.threads, now.threads);
	left.Compare("node data", left.before.nodeData, now.nodeData);
	const std::vector<std::string> misuse = sorvanehost::GetContractLog();
	for (const std::string& m : misuse)
		std::printf("host contract: %s\n", m.c_str());
	if (!left.text.empty())
		std::printf("left alive: %s\n", left.text.c_str());
	std::printf("point %s %lld: fired %lld, counted %lld, job %d, left %s\n", plan.c_str(), static_cast<long long>(point),
		static_cast<long long>(fired), static_cast<long long>(counted), status, left.text.empty() ? "nothing" : left.text.c_str());
	std::fflush(stdout);
	return left.text.empty() && misuse.empty() ? 0 : 3;
}
