// sorvane-host, run as a program against the stand-in's test module.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "test_files.h"

namespace
{
// Result of one program run: status stays -1 when popen fails or the program ends by a signal
// instead of exiting, and out holds stdout and stderr merged.
struct HostRun
{
	int status = -1;
	std::string out;
};

// Runs the host through the shell, pasting args into the command line as they are, so callers
// quote their own paths (as Module() does). Reading to end of file before pclose collects all
// output before the wait.
HostRun RunHost(const std::string& args)
{
	HostRun r;
	// The executable path is single-quoted so a build folder with spaces survives the shell; 2>&1
	// sends error messages into the same captured text.
	const std::string cmd = std::string("'") + SORVANE_HOST_EXE + "' " + args + " 2>&1";
	FILE* p = popen(cmd.c_str(), "r");
	if (!p)
		return r;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		r.out.append(buf, n);
	const int st = pclose(p);
	// A signal-ended program has WIFEXITED false and so reports -1, which no test expects as an
	// exit code.
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	return r;
}

class HostProgram : public ::testing::Test
{
protected:
	// Builds a module folder the host can load: the test library renamed testmodule.so, a 32x32
	// PNG icon and a description with one LINK parameter. The info test's "icon loaded 32x32" and
	// "1 parameters, 0 labels" come from these files.
	void SetUp() override
	{
		folder = dir.Path() + "/testmodule";
		std::filesystem::create_directories(folder + "/res/description");
		std::filesystem::copy_file(TESTMODULE_LIBRARY, folder + "/testmodule.so");
		ASSERT_TRUE(testfiles::WritePng(folder + "/res/Gen.png", 32, 32));
		testfiles::WriteFile(folder + "/res/description/otestgen.res", "DESCRIPTION Otestgen Obase\nPARAM 1001 GEN_LINK LINK\nEND\n");
	}
	// The trailing space lets a command be appended directly, as in Module() + "info".
	std::string Module() const { return "--module '" + folder + "' "; }
	testfiles::TempDir dir;
	std::string folder;
};
} // namespace

TEST_F(HostProgram, UsageAndErrors)
{
	const HostRun help = RunHost("--help");
	EXPECT_EQ(help.status, 0);
	EXPECT_NE(help.out.find("info"), std::string::npos);
	EXPECT_NE(help.out.find("new-scene"), std::string::npos);
	// Usage errors (no command, unknown command, extra argument) exit 2, while a module folder
	// without a library is a run-time failure that exits 1.
	EXPECT_EQ(RunHost("").status, 2);
	EXPECT_EQ(RunHost(Module() + "bogus").status, 2);
	EXPECT_EQ(RunHost(Module() + "info extra").status, 2);
	const HostRun missing = RunHost("--module '" + dir.Path() + "/none' info");
	EXPECT_EQ(missing.status, 1);
	EXPECT_NE(missing.out.find("no module library"), std::string::npos) << missing.out;
}

TEST_F(HostProgram, InfoListsPluginsAndTheMenu)
{
	const HostRun r = RunHost(Module() + "info");
	ASSERT_EQ(r.status, 0) << r.out;
	const size_t gen = r.out.find("1999101  object  \"Generator\"  flags 0x10000004  description \"Otestgen\" (1 parameters, 0 labels)  icon loaded 32x32  disk level 2");
	const size_t tag = r.out.find("1999102  tag     \"Marker\"");
	const size_t cmd = r.out.find("1041044  command \"New Scene\"");
	ASSERT_NE(gen, std::string::npos) << r.out;
	ASSERT_NE(tag, std::string::npos) << r.out;
	ASSERT_NE(cmd, std::string::npos) << r.out;
	// Positions in the output prove the order: the object plugin before the tag before the
	// command.
	EXPECT_LT(gen, tag);
	EXPECT_LT(tag, cmd);
	EXPECT_NE(r.out.find("  [Plugins] (entry 1)\n  [Sorvanes] (entry 5)\n    ----\n    New Scene (PLUGIN_CMD_1041044)"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("IDS_EDITOR"), std::string::npos) << r.out; // the host's title, not its resource id
	// what the module showed, in order: start-up, then end
	const size_t start = r.out.find("[console] start\n");
	const size_t log = r.out.find("[log testmodule:77] logger ready\n");
	const size_t end = r.out.find("[console] end\n");
	ASSERT_NE(start, std::string::npos) << r.out;
	ASSERT_NE(log, std::string::npos) << r.out;
	ASSERT_NE(end, std::string::npos) << r.out;
	EXPECT_LT(start, log);
	EXPECT_LT(log, end);
}

TEST_F(HostProgram, NewScenePrintsTheTree)
{
	const HostRun r = RunHost(Module() + "--quiet new-scene");
	ASSERT_EQ(r.status, 0) << r.out;
	EXPECT_NE(r.out.find("  \"Root\" (Null, type 5140)\n    \"Generator\" (Generator, type 1999101)  links: param 1001 -> \"Root\"  tags: Marker\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("[console]"), std::string::npos) << r.out; // quiet
}

TEST_F(HostProgram, CommandArgumentErrorsStopBeforeTheModuleLoads)
{
	struct Case
	{
		const char* args;
		const char* message;
	};
	// Every case is a usage error the host must report with status 2 before the module loads, so
	// "[console] start" never appears.
	const Case cases[] = {
		{"run --frames", "--frames needs a value"},
		{"run --frames -1", "--frames takes a whole number from 0 to 10000"},
		{"run --frames 10001", "--frames takes a whole number"},
		{"run --frames 2.5", "--frames takes a whole number"},
		{"run --cell-size 0", "--cell-size takes a length in centimetres"},
		{"run --cell-size nan", "--cell-size takes a length"},
		{"run --cell-size 1e400", "--cell-size takes a length"},
		{"run --cell-size 0.009", "--cell-size takes a length in centimetres from 0.01 to 1e+06"},
		{"run --cell-size 1000001", "--cell-size takes a length in centimetres from 0.01 to 1e+06"},
		{"run --solver water", "unknown solver \"water\""},
		{"run --set", "--set needs a value"},
		{"run --set SORVANEFLUID_FRAME_COUNT", "--set takes NAME=VALUE"},
		{"run --set =5", "--set takes NAME=VALUE"},
		{"save --set x f.sorv", "--set takes NAME=VALUE"},
		{"run --out", "--out needs a path"},
		{"run --scene", "--scene needs a path"},
		{"run --bogus", "unexpected argument \"--bogus\""},
		{"run extra", "unexpected argument \"extra\""},
		{"load", "load needs a scene file"},
		{"load a.sorv b.sorv", "unexpected argument \"b.sorv\""},
		{"load dir/", "does not name a file"},
		{"save", "save needs a file to write"},
		{"save --frames x f.sorv", "--frames takes a whole number"},
		{"save --what f.sorv", "unknown option \"--what\""},
		{"save f.sorv ..", "unexpected argument"},
		{"save ..", "does not name a file"},
	};
	for (const Case& c : cases)
	{
		const HostRun r = RunHost(Module() + c.args);
		EXPECT_EQ(r.status, 2) << c.args << "\n" << r.out;
		EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
		EXPECT_EQ(r.out.find("[console] start"), std::string::npos) << c.args; // the module never started
		// the command's prefix comes once
		const std::string command = std::string(c.args).substr(0, std::string_view(c.args).find(' '));
		EXPECT_NE(r.out.find("sorvane-host: " + command + ": "), std::string::npos) << r.out;
		// Guards against the prefix being added twice, e.g. "run: run:".
		EXPECT_EQ(r.out.find(command + ": " + command + ":"), std::string::npos) << r.out;
	}
}
