// sorvane-host: the headless host. Loads a module folder, runs the host's start-up sequence,
// runs one subcommand and ends the module.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "echo.h"
#include "meshfiles.h"
#include "runjob.h"
#include "scenejobs.h"
#include "sorvane_harness.h"
#include "stopsignals.h"

namespace
{

// Printed to stdout for --help (exit 0) and to stderr after a bad --module or when no command is
// given (exit 2).
const char* const kUsage =
	"usage: sorvane-host [--module DIR] [--quiet] <command> [arguments]\n"
	"\n"
	"Loads the plugin module from DIR (default: <dir of this program>/../module/sorvane), runs the\n"
	"host's start-up sequence (messages 0 and 1, PluginStart, messages 1000 and 1001188), runs the\n"
	"command, then ends the module (PluginEnd, module end) and unloads it.\n"
	"\n"
	"commands:\n"
	"  run [options]   the main job: simulate a Fluid, show the progress, then write the scene file\n"
	"                  and every cached frame (OBJ meshes, ASCII PLY point clouds) to the output\n"
	"                  folder. Without --scene: a new document at 30 fps, \"New Scene\", and a\n"
	"                  Sphere (radius 15 cm at (50, 75, 50) cm) as the Emitter's source.\n"
	"      --solver NAME    levelset, smoke, sph, pcisph, pic, flip or apic (1101..1107)\n"
	"      --frames N       the Fluid's frame count (0 to 10000)\n"
	"      --cell-size CM   the Fluid's grid cell size in centimetres (0.01 to 1e6)\n"
	"      --set NAME=VALUE set a Fluid parameter by its description name, as the attribute\n"
	"                       manager does (repeatable, after the options above), e.g.\n"
	"                       --set SORVANEFLUID_SPH_TARGET_SPACING=0.02\n"
	"      --out DIR        output folder, made when missing (default ./sorvane-out); holds\n"
	"                       frame_0000.obj (or .ply) ... and scene.sorv\n"
	"      --scene FILE     simulate the first Fluid of this scene file instead\n"
	"      --press NAME     press a Fluid button by its description name once the run is over,\n"
	"                       then play every stored frame (repeatable), e.g.\n"
	"                       --press SORVANEFLUID_CREATE_RENDER_INSTANCES\n"
	"      --verbose        also echo the module's log and console lines (the engine's\n"
	"                       included): [log <file>:<line>] <text>, [console] <text>\n"
	"                  Ctrl-C (or SIGTERM, SIGHUP) stops the simulation and still writes what\n"
	"                  was stored; a second one (0.25 s or more later) quits at once, leaving\n"
	"                  the frame in progress but still writing what was stored.\n"
	"  save [--scene IN] [--solver NAME] [--frames N] [--cell-size CM] [--set NAME=VALUE] FILE\n"
	"                  write a scene file: the scene run would start from (or the scene file IN),\n"
	"                  with the given settings on its first Fluid\n"
	"  load FILE       load a scene file and print the object tree, the particle groups with\n"
	"                  their particle counts, each Instance object with its reference and\n"
	"                  matrix count and, for each Fluid, its cached frames with their point and\n"
	"                  polygon counts\n"
	"  info            list the registered plugins in order (id, kind, name, info flags,\n"
	"                  description resource, icon, disk level) and the plugin menu\n"
	"  new-scene       run the \"New Scene\" command (1041044) on a new document and print the\n"
	"                  object tree with names, types and links\n"
	"\n"
	"options:\n"
	"  --module DIR  the module folder (the module library and its res/ folder)\n"
	"  --quiet       do not echo status-bar, console and log lines (run: only its first line,\n"
	"                problems and the summary; it wins over --verbose)\n"
	"  --help        this text\n"
	"\n"
	"While it runs, the host echoes what the module shows the user (run draws a progress bar):\n"
	"  [status] <text>        status-bar text      [status] bar <n>%   status-bar progress\n"
	"  [console] <text>       a console line       [log <file>:<line>] <text>  a logger line\n"
	"Exit status: 0 on success (--help too), 1 when the module cannot be loaded or started, a file\n"
	"cannot be read or written, or run ended early (a thread that could not start, the module's\n"
	"refusal or error, frames missing, an empty grid), 2 on a usage error (no command, an unknown\n"
	"--set name or a value of the wrong type included), 128 + the signal when run was stopped by\n"
	"one (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).\n";

// Appended to usage errors that occur after a command was recognised, in place of the full usage
// text.
const char* const kHelpHint = "(sorvane-host --help lists the commands and their options)\n";

using sorvanecli::kNewSceneCommand;

// Shared state for one invocation: main fills args and quiet, the command's parser fills the
// parsed fields, and main loads the module and runs start-up before the command's run function
// reads them.
struct Context
{
	sorvaneharness::Module module;
	sorvaneharness::StartupResult startup;
	// Every argument after the command name, in order, except --module and --quiet, which main
	// takes wherever they appear.
	std::vector<std::string> args; // after the command name
	// Copied from main's --quiet before the parser runs; ParseRun passes it on to the run options.
	Bool quiet = false;
	// parsed arguments
	sorvanecli::RunOptions run;
	// Filled by ParseSave; RunSave applies it to the first Fluid only when it is not empty.
	sorvanecli::SceneSettings settings;
	// Empty means RunSave builds the default scene rather than loading one.
	std::string sceneIn;
	// Set once by TakeFile; a second file argument is a usage error.
	std::string file;
};

// Takes the command's arguments before the module loads; false with a reason (usage error).
using ParseFn = Bool (*)(Context&, std::string*);
using CommandFn = int (*)(Context&);

// A subcommand: its name, its argument parser, what it does once the module has started (the
// module is ended and unloaded afterwards whatever it answers), whether the host echoes what the
// module shows (run draws its own progress), and whether a stop signal asks it to stop (and
// still write what it has) instead of ending the process.
struct Command
{
	// Matched exactly against the first argument that is not a host option.
	const char* name;
	ParseFn parse;
	CommandFn run;
	// When false, or with --quiet, main registers no Echo observer.
	Bool echo;
	// When true, main installs the stop-signal handlers before parsing and loading.
	Bool stoppable;
};

// Returns the folder holding the running executable, or "." when it cannot be read; for
// /opt/x/bin/sorvane-host it gives /opt/x/bin.
std::string ProgramDir()
{
	char buf[PATH_MAX];
	// readlink does not add a terminator, so one byte of the buffer is held back for it.
	const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return ".";
	buf[n] = '\0';
	std::string p(buf);
	const size_t slash = p.rfind('/');
	return slash == std::string::npos ? "." : p.substr(0, slash);
}

const char* KindName(sorvanehost::PLUGINKIND k)
{
	switch (k)
	{
		case sorvanehost::PLUGINKIND::OBJECT: return "object";
		case sorvanehost::PLUGINKIND::TAG: return "tag";
		case sorvanehost::PLUGINKIND::COMMAND: return "command";
	}
	return "?";
}

// Formats v as eight uppercase hex digits; for example -1 prints as 0xFFFFFFFF. The ten characters
// plus the terminator fit in 16.
std::string Hex(Int32 v)
{
	char buf[16];
	std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(v));
	return buf;
}

// Trailing slashes are dropped before the last component is taken, so "out/dir//" gives "dir",
// while a lone "/" is kept and gives "".
std::string BaseName(std::string p)
{
	while (p.size() > 1 && p.back() == '/')
		p.pop_back();
	const size_t slash = p.rfind('/');
	return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Echo of what the module shows the user, as it happens (on the module's threads too: nothing
// may leave it).
void Echo(const sorvanehost::CapturedEvent& ev) noexcept
{
	// Observers may be called on the module's threads, and the function is noexcept, so allocation
	// failure is caught here and the line is dropped.
	try
	{
		const std::string line = sorvanecli::EchoLine(ev);
		if (line.empty())
			return;
		std::printf("%s\n", line.c_str());
		// Flushing each line keeps echoed lines in order with the host's own output when stdout is
		// a pipe.
		std::fflush(stdout);
	}
	catch (const std::bad_alloc&)
	{
		// the line is lost
	}
}

// Prints the module identity, every registered plugin in registration order, any refused
// registration ids, and then the main menu entries that concern plugins.
int RunInfo(Context& ctx)
{
	const auto plugins = sorvanehost::GetPlugins();
	std::printf("module %s (%s)\n", ctx.module.GetModuleId().c_str(), ctx.module.GetFolder().c_str());
	std::printf("registered plugins (%zu, in registration order):\n", plugins.size());
	for (const auto& p : plugins)
	{
		std::printf("  %d  %-7s \"%s\"  flags %s", p.id, KindName(p.kind), p.name.c_str(), Hex(p.info).c_str());
		// Command plugins print help text and icon state and skip the description block that the
		// other kinds print.
		if (p.kind == sorvanehost::PLUGINKIND::COMMAND)
		{
			std::printf("  help \"%s\"  icon %s\n", p.help.c_str(), p.hasIcon ? "loaded" : "none");
			continue;
		}
		std::printf("  description \"%s\"", p.description.c_str());
		const auto& d = p.descriptionInfo;
		if (d.loaded)
			std::printf(" (%zu parameters, %d labels)", d.params.size(), d.labelCount);
		else
			std::printf(" (not loaded: %s)", d.error.c_str());
		if (p.hasIcon)
			std::printf("  icon loaded %dx%d", p.iconWidth, p.iconHeight);
		else
			std::printf("  icon not loaded");
		std::printf("  disk level %d\n", p.diskLevel);
	}
	// Each attempt pairs a plugin id with whether registration was accepted; only the refused ones
	// are listed.
	for (const auto& a : sorvanehost::GetRegistrationAttempts())
		if (!a.second)
			std::printf("  refused registration: %d\n", a.first);
	std::printf("plugin menu in the main menu (M_EDITOR):\n");
	BaseContainer* menu = GetMenuResource("M_EDITOR");
	if (!menu)
	{
		std::printf("  (no main menu)\n");
		return 0;
	}
	BrowseContainer br(menu);
	Int32 id = 0;
	GeData* data = nullptr;
	Bool found = false;
	// Walks only the top-level entries of M_EDITOR; entries that are not sub-containers are
	// skipped.
	while (br.GetNext(&id, &data))
	{
		BaseContainer* sub = data->GetContainer();
		if (!sub)
			continue;
		const std::string title = sub->GetString(MENURESOURCE_SUBTITLE).GetStd();
		// The standard plugins submenu shows its translated title; the "Sorvanes" submenu is
		// printed in full with indent 2 and counts as found.
		if (title == "IDS_EDITOR_PLUGINS")
			std::printf("  [%s] (entry %d)\n", sorvanehost::MenuText(title).c_str(), id);
		else if (title == "Sorvanes")
		{
			found = true;
			std::printf("  [%s] (entry %d)\n%s", title.c_str(), id, sorvanehost::FormatMenu(*sub, 2).c_str());
		}
	}
	if (!found)
		std::printf("  (no plugin menu was added)\n");
	return 0;
}

// Runs the "New Scene" command on a fresh document, prints the resulting tree indented by two
// spaces, and exits 0 only if the command answered true.
int RunNewScene(Context&)
{
	BaseDocument* doc = BaseDocument::Alloc();
	if (!doc)
	{
		std::fprintf(stderr, "sorvane-host: cannot make a document\n");
		return 1;
	}
	sorvanehost::PluginRecord rec;
	// The id must exist and be registered as a command; an object or tag with the same id is
	// rejected as well.
	if (!sorvanehost::FindPlugin(kNewSceneCommand, &rec) || rec.kind != sorvanehost::PLUGINKIND::COMMAND)
	{
		std::fprintf(stderr, "sorvane-host: the module registered no \"New Scene\" command (%d)\n", kNewSceneCommand);
		BaseDocument::Free(doc);
		return 1;
	}
	const Bool ok = sorvanehost::ExecuteCommand(kNewSceneCommand, doc);
	std::printf("ran \"%s\" (%d): %s\n", rec.name.c_str(), kNewSceneCommand, ok ? "true" : "false");
	std::printf("object tree:\n");
	const std::string tree = sorvaneharness::FormatTree(doc);
	std::istringstream lines(tree);
	std::string line;
	while (std::getline(lines, line))
		std::printf("  %s\n", line.c_str());
	// The tree is printed whatever the command answered, so a failed run still shows what it left.
	if (tree.empty())
		std::printf("  (empty)\n");
	std::printf("undo steps: %zu\n", sorvanehost::GetUndoSteps(doc).size());
	BaseDocument::Free(doc);
	return ok ? 0 : 1;
}

// Parser for commands that take no arguments: the first leftover argument is reported.
Bool ParseNothing(Context& ctx, std::string* error)
{
	if (ctx.args.empty())
		return true;
	*error = "unexpected argument \"" + ctx.args.front() + "\"";
	return false;
}

// FILE must end in a plain file name.
Bool TakeFile(Context& ctx, const std::string& arg, std::string* error)
{
	// Only one file argument is accepted; any later one is reported as unexpected.
	if (!ctx.file.empty())
	{
		*error = "unexpected argument \"" + arg + "\"";
		return false;
	}
	// BaseName strips trailing slashes, so the trailing '/' is checked on the raw argument; "out/"
	// is rejected even though its base name "out" passes.
	if (!sorvanecli::IsPlainName(BaseName(arg)) || arg.back() == '/')
	{
		*error = "\"" + arg + "\" does not name a file";
		return false;
	}
	ctx.file = arg;
	return true;
}

// Every argument must be the scene file, so a second one, or any option, fails inside TakeFile.
Bool ParseLoad(Context& ctx, std::string* error)
{
	for (const std::string& a : ctx.args)
		if (!TakeFile(ctx, a, error))
			return false;
	if (ctx.file.empty())
	{
		*error = "load needs a scene file";
		return false;
	}
	return true;
}

// Scene options go to ParseSceneOption first, then --scene, then anything starting with '-' is an
// unknown option, and the rest is the output file. A lone "-" is one character long, so it goes to
// TakeFile.
Bool ParseSave(Context& ctx, std::string* error)
{
	for (size_t i = 0; i < ctx.args.size(); ++i)
	{
		// A negative result is a usage error with error already set, and a positive one means the
		// option was handled. Zero means it is not a scene option, and it falls through to the
		// checks below.
		const Int32 taken = sorvanecli::ParseSceneOption(ctx.args, i, &ctx.settings, error);
		if (taken < 0)
			return false;
		if (taken > 0)
			continue;
		const std::string& a = ctx.args[i];
		if (a == "--scene")
		{
			// An empty path after --scene is refused the same way as a missing one.
			if (i + 1 >= ctx.args.size() || ctx.args[i + 1].empty())
			{
				*error = "--scene needs a path";
				return false;
			}
			ctx.sceneIn = ctx.args[++i];
			continue;
		}
		if (a.size() > 1 && a[0] == '-')
		{
			*error = "unknown option \"" + a + "\"";
			return false;
		}
		if (!TakeFile(ctx, a, error))
			return false;
	}
	if (ctx.file.empty())
	{
		*error = "save needs a file to write";
		return false;
	}
	return true;
}

Bool ParseRun(Context& ctx, std::string* error)
{
	// Must come before ParseRunArgs, which fills the rest of ctx.run.
	ctx.run.quiet = ctx.quiet;
	return sorvanecli::ParseRunArgs(ctx.args, &ctx.run, error);
}

// Resolves the --set names before building anything, so a bad name fails without touching a
// document. It then applies the settings to the first Fluid found and writes the file, freeing the
// document on every path after it is made.
int RunSave(Context& ctx)
{
	std::vector<sorvanecli::ResolvedParameter> parameters;
	// A nonzero code from resolving is returned unchanged as the exit status.
	if (const int rc = sorvanecli::ResolveForCommand("save", ctx.settings, &parameters); rc != 0)
		return rc;
	std::string error;
	BaseDocument* doc = ctx.sceneIn.empty() ? sorvanecli::BuildDefaultScene(&error) : sorvanecli::LoadScene(ctx.sceneIn, &error);
	if (!doc)
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		return 1;
	}
	const sorvanecli::SceneSettings& s = ctx.settings;
	if (!s.IsEmpty())
	{
		const std::vector<BaseObject*> fluids = sorvanecli::FindFluids(doc);
		// Without a Fluid, the message says so; otherwise ApplySettings' own error is printed.
		if (fluids.empty() || !sorvanecli::ApplySettings(fluids.front(), s, &error, parameters))
		{
			std::fprintf(stderr, "sorvane-host: %s\n", fluids.empty() ? "the scene holds no Fluid to take the settings" : error.c_str());
			BaseDocument::Free(doc);
			return 1;
		}
	}
	if (!sorvanehost::SaveDocumentFile(doc, ctx.file, &error))
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		BaseDocument::Free(doc);
		return 1;
	}
	std::printf("saved %s\n", ctx.file.c_str());
	// The saved document is described from memory after writing, not read back from the file.
	std::fputs(sorvanecli::DescribeDocument(doc).c_str(), stdout);
	BaseDocument::Free(doc);
	return 0;
}

int RunLoad(Context& ctx)
{
	std::string error, warnings;
	// Warnings do not stop the load; they are printed before the description.
	BaseDocument* doc = sorvanecli::LoadScene(ctx.file, &error, &warnings);
	if (!doc)
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		return 1;
	}
	std::printf("scene file %s\n", ctx.file.c_str());
	if (!warnings.empty())
		std::printf("warning: %s\n", sorvaneharness::PrintableText(warnings).c_str());
	std::fputs(sorvanecli::DescribeDocument(doc).c_str(), stdout);
	BaseDocument::Free(doc);
	return 0;
}

int RunMain(Context& ctx)
{
	return sorvanecli::RunJob(ctx.run);
}

// Only run draws its own progress and responds to stop signals; the other commands echo the
// module's events and end on a signal.
const Command kCommands[] = {
	{"run", ParseRun, RunMain, false, true},
	{"save", ParseSave, RunSave, true, false},
	{"load", ParseLoad, RunLoad, true, false},
	{"info", ParseNothing, RunInfo, true, false},
	{"new-scene", ParseNothing, RunNewScene, true, false},
};

} // namespace

// Parses host options and the command, runs the command's parser before loading the module, then
// loads the module, runs start-up and the command, and unloads the module. Contract messages
// logged by the host can turn a zero status into 1.
int main(int argc, char** argv)
{
	std::string moduleDir = ProgramDir() + "/../module/sorvane";
	Bool quiet = false;
	const Command* command = nullptr;
	Context ctx;
	// --help, --module and --quiet are recognised at any position, so a command's parser never
	// sees them.
	for (int i = 1; i < argc; ++i)
	{
		const std::string a = argv[i];
		if (a == "--help" || a == "-h")
		{
			std::fputs(kUsage, stdout);
			return 0;
		}
		if (a == "--module")
		{
			if (i + 1 >= argc)
			{
				std::fprintf(stderr, "sorvane-host: --module needs a folder\n%s", kUsage);
				return 2;
			}
			moduleDir = argv[++i];
			continue;
		}
		if (a == "--quiet")
		{
			quiet = true;
			continue;
		}
		if (!command)
		{
			// The names are distinct, so at most one entry matches.
			for (const Command& c : kCommands)
				if (a == c.name)
					command = &c;
			if (!command)
			{
				std::fprintf(stderr, "sorvane-host: unknown command \"%s\"\n%s", a.c_str(), kHelpHint);
				return 2;
			}
			continue;
		}
		ctx.args.push_back(a);
	}
	if (!command)
	{
		std::fputs(kUsage, stderr);
		return 2;
	}
	// Before anything that takes time: a stop asked for while the module loads is kept.
	if (command->stoppable && !sorvanecli::InstallStopSignals())
		std::fprintf(stderr, "sorvane-host: warning: the stop signals could not be caught\n");
	ctx.quiet = quiet;
	std::string usageError;
	if (!command->parse(ctx, &usageError))
	{
		std::fprintf(stderr, "sorvane-host: %s: %s\n%s", command->name, usageError.c_str(), kHelpHint);
		return 2;
	}

	// The observer goes in before the module loads, so start-up output is echoed too; 0 marks that
	// none was added.
	const Int32 echo = quiet || !command->echo ? 0 : sorvanehost::AddObserver(Echo);
	std::string error;
	if (!ctx.module.Load(moduleDir, &error))
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		return 1;
	}
	ctx.startup = ctx.module.RunStartup();
	int rc = 0;
	// A failed start-up still runs the command and unloads the module, but the exit status stays 1
	// whatever the command returns.
	if (!ctx.startup.started)
	{
		std::fprintf(stderr, "sorvane-host: the module's start-up failed (PluginStart answered false)\n");
		rc = 1;
	}
	const int crc = command->run(ctx);
	if (rc == 0)
		rc = crc;
	ctx.module.Unload();
	// Every contract message is printed after the unload; a zero status becomes 1, while an
	// earlier nonzero status is kept.
	for (const std::string& m : sorvanehost::GetContractLog())
	{
		std::fprintf(stderr, "sorvane-host: host contract: %s\n", m.c_str());
		rc = rc ? rc : 1;
	}
	if (echo)
		sorvanehost::RemoveObserver(echo);
	return rc;
}
