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

#include "sorvane_harness.h"

namespace
{

const char* const kUsage =
	"usage: sorvane-host [--module DIR] [--quiet] <command>\n"
	"\n"
	"Loads the plugin module from DIR (default: <dir of this program>/../module/sorvane), runs the\n"
	"host's start-up sequence (messages 0 and 1, PluginStart, messages 1000 and 1001188), runs the\n"
	"command, then ends the module (PluginEnd, module end) and unloads it.\n"
	"\n"
	"commands:\n"
	"  info       list the registered plugins in order (id, kind, name, info flags, description\n"
	"             resource, icon, disk level) and the plugin menu as built in the main menu\n"
	"  new-scene  run the \"New Scene\" command (1041044) on a new document and print the object\n"
	"             tree with names, types and links\n"
	"\n"
	"options:\n"
	"  --module DIR  the module folder (the module library and its res/ folder)\n"
	"  --quiet       do not echo status-bar, console and log lines\n"
	"  --help        this text\n"
	"\n"
	"While it runs, the host echoes what the module shows the user:\n"
	"  [status] <text>        status-bar text      [status] bar <n>%   status-bar progress\n"
	"  [console] <text>       a console line       [log <file>:<line>] <text>  a logger line\n"
	"Exit status: 0 on success, 1 when the module cannot be loaded or started, 2 on a usage error.\n";

constexpr Int32 kNewSceneCommand = 1041044;

struct Context
{
	sorvaneharness::Module module;
	sorvaneharness::StartupResult startup;
	std::vector<std::string> args; // after the command name
};

using CommandFn = int (*)(Context&);

// A subcommand: its name, how many arguments it takes, and what it does once the module has
// started (the module is ended and unloaded afterwards whatever it answers).
struct Command
{
	const char* name;
	size_t minArgs;
	size_t maxArgs;
	CommandFn run;
};

std::string ProgramDir()
{
	char buf[PATH_MAX];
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

std::string Hex(Int32 v)
{
	char buf[16];
	std::snprintf(buf, sizeof(buf), "0x%08X", static_cast<unsigned>(v));
	return buf;
}

std::string BaseName(std::string p)
{
	while (p.size() > 1 && p.back() == '/')
		p.pop_back();
	const size_t slash = p.rfind('/');
	return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ShortFile(const std::string& file)
{
	return BaseName(file);
}

// Echo of what the module shows the user, as it happens.
void Echo(const sorvanehost::CapturedEvent& ev)
{
	using sorvanehost::EVENTKIND;
	switch (ev.kind)
	{
		case EVENTKIND::STATUS_TEXT: std::printf("[status] %s\n", ev.text.c_str()); break;
		case EVENTKIND::STATUS_BAR: std::printf("[status] bar %lld%%\n", static_cast<long long>(ev.value)); break;
		case EVENTKIND::STATUS_CLEAR: std::printf("[status] (cleared)\n"); break;
		case EVENTKIND::CONSOLE: std::printf("[console] %s\n", ev.text.c_str()); break;
		case EVENTKIND::LOG:
			std::printf("[log %s:%lld] %s\n", ShortFile(ev.file).c_str(), static_cast<long long>(ev.line), ev.text.c_str());
			break;
		default: return;
	}
	std::fflush(stdout);
}

int RunInfo(Context& ctx)
{
	const auto plugins = sorvanehost::GetPlugins();
	std::printf("module %s (%s)\n", ctx.module.GetModuleId().c_str(), ctx.module.GetFolder().c_str());
	std::printf("registered plugins (%zu, in registration order):\n", plugins.size());
	for (const auto& p : plugins)
	{
		std::printf("  %d  %-7s \"%s\"  flags %s", p.id, KindName(p.kind), p.name.c_str(), Hex(p.info).c_str());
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
	while (br.GetNext(&id, &data))
	{
		BaseContainer* sub = data->GetContainer();
		if (!sub)
			continue;
		const std::string title = sub->GetString(MENURESOURCE_SUBTITLE).GetStd();
		if (title == "IDS_EDITOR_PLUGINS")
			std::printf("  [%s] (entry %d)\n", title.c_str(), id);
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

int RunNewScene(Context&)
{
	BaseDocument* doc = BaseDocument::Alloc();
	if (!doc)
	{
		std::fprintf(stderr, "sorvane-host: cannot make a document\n");
		return 1;
	}
	sorvanehost::PluginRecord rec;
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
	if (tree.empty())
		std::printf("  (empty)\n");
	std::printf("undo steps: %zu\n", sorvanehost::GetUndoSteps(doc).size());
	BaseDocument::Free(doc);
	return ok ? 0 : 1;
}

const Command kCommands[] = {
	{"info", 0, 0, RunInfo},
	{"new-scene", 0, 0, RunNewScene},
};

} // namespace

int main(int argc, char** argv)
{
	std::string moduleDir = ProgramDir() + "/../module/sorvane";
	Bool quiet = false;
	const Command* command = nullptr;
	Context ctx;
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
			for (const Command& c : kCommands)
				if (a == c.name)
					command = &c;
			if (!command)
			{
				std::fprintf(stderr, "sorvane-host: unknown command \"%s\"\n%s", a.c_str(), kUsage);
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
	if (ctx.args.size() < command->minArgs || ctx.args.size() > command->maxArgs)
	{
		std::fprintf(stderr, "sorvane-host: wrong number of arguments for %s\n%s", command->name, kUsage);
		return 2;
	}

	const Int32 echo = quiet ? 0 : sorvanehost::AddObserver(Echo);
	std::string error;
	if (!ctx.module.Load(moduleDir, &error))
	{
		std::fprintf(stderr, "sorvane-host: %s\n", error.c_str());
		return 1;
	}
	ctx.startup = ctx.module.RunStartup();
	int rc = 0;
	if (!ctx.startup.started)
	{
		std::fprintf(stderr, "sorvane-host: the module's start-up failed (PluginStart answered false)\n");
		rc = 1;
	}
	const int crc = command->run(ctx);
	if (rc == 0)
		rc = crc;
	ctx.module.Unload();
	for (const std::string& m : sorvanehost::GetContractLog())
	{
		std::fprintf(stderr, "sorvane-host: host contract: %s\n", m.c_str());
		rc = rc ? rc : 1;
	}
	if (echo)
		sorvanehost::RemoveObserver(echo);
	return rc;
}
