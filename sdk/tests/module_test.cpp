// Loading, starting, ending and unloading a module through the harness.
#include "host_fixture.h"
#include "sorvane_harness.h"
#include "test_files.h"

namespace
{
// Each test gets a temporary module folder. It holds a copy of the test module library, a 32 by 32
// PNG icon and a description resource for Otestgen with one link parameter, 1001.
class HarnessTest : public HostTest
{
protected:
	void SetUp() override
	{
		HostTest::SetUp();
		folder = dir.Path() + "/testmodule";
		std::filesystem::create_directories(folder + "/res/description");
		std::filesystem::copy_file(TESTMODULE_LIBRARY, folder + "/testmodule.so");
		ASSERT_TRUE(testfiles::WritePng(folder + "/res/Gen.png", 32, 32));
		testfiles::WriteFile(folder + "/res/description/otestgen.res", "DESCRIPTION Otestgen Obase\nPARAM 1001 GEN_LINK LINK\nEND\n");
	}
	// Returns the texts of the captured console events, in the order they were captured.
	std::vector<std::string> Console()
	{
		std::vector<std::string> out;
		for (const auto& e : sorvanehost::GetEvents(sorvanehost::EVENTKIND::CONSOLE))
			out.push_back(e.text);
		return out;
	}
	testfiles::TempDir dir;
	std::string folder;
};
} // namespace

TEST_F(HarnessTest, StartupSequenceAndRegistration)
{
	sorvaneharness::Module m;
	std::string error;
	ASSERT_TRUE(m.Load(folder, &error)) << error;
	EXPECT_EQ(m.GetModuleId(), "net.sorvane.tests.module");
	// RunStartup reports the priority and the answer of each startup step. The expected values are
	// priority 80, answers of 1 for the priority and init steps, and -1 for the libraries and menu
	// steps.
	const auto r = m.RunStartup();
	EXPECT_EQ(r.priority, 80);
	EXPECT_EQ(r.priorityAnswer, 1);
	EXPECT_EQ(r.initSysAnswer, 1);
	EXPECT_TRUE(r.started);
	EXPECT_EQ(r.librariesAnswer, -1);
	EXPECT_EQ(r.menuAnswer, -1);
	EXPECT_EQ(Console(), (std::vector<std::string>{"message 0", "message 1", "start", "message 1000", "message 1001188"}));
	EXPECT_EQ(sorvanehost::GetLibraryLookupCount(ID_THINKINGPARTICLES) > 0, true);

	const auto plugins = sorvanehost::GetPlugins();
	// The module registers three plugins. The first, 1999101, has its icon and its description
	// loaded from the folder; the second has neither; the third is a command.
	ASSERT_EQ(plugins.size(), 3u);
	EXPECT_EQ(plugins[0].id, 1999101);
	EXPECT_TRUE(plugins[0].hasIcon);
	EXPECT_TRUE(plugins[0].descriptionInfo.loaded) << plugins[0].descriptionInfo.error;
	EXPECT_EQ(plugins[0].diskLevel, 2);
	EXPECT_FALSE(plugins[1].hasIcon);
	EXPECT_FALSE(plugins[1].descriptionInfo.loaded);
	EXPECT_EQ(plugins[2].kind, sorvanehost::PLUGINKIND::COMMAND);
	// The command's entry must appear in the editor menu as formatted by FormatMenu.
	EXPECT_NE(sorvanehost::FormatMenu(*GetMenuResource("M_EDITOR"_s)).find("New Scene (PLUGIN_CMD_1041044)"), std::string::npos);
	const auto logs = sorvanehost::GetEvents(sorvanehost::EVENTKIND::LOG);
	ASSERT_EQ(logs.size(), 1u);
	// The single log line comes from the module and is recorded with the file "testmodule".
	EXPECT_EQ(logs[0].file, "testmodule");
	m.Unload();
}

TEST_F(HarnessTest, EndFreesEverythingBeforeTheCodeGoes)
{
	// Counts are taken before the module loads so the end state can be compared against them.
	const auto before = sorvanehost::GetLiveCounts();
	{
		sorvaneharness::Module m;
		std::string error;
		ASSERT_TRUE(m.Load(folder, &error)) << error;
		ASSERT_TRUE(m.RunStartup().started);
		BaseDocument* doc = BaseDocument::Alloc();
		// Running command 1041044 builds a Root null that has a link parameter pointing back to it
		// and a Marker tag. The generator it creates runs one extra thread.
		ASSERT_TRUE(sorvanehost::ExecuteCommand(1041044, doc));
		const std::string tree = sorvaneharness::FormatTree(doc);
		EXPECT_NE(tree.find("\"Root\" (Null"), std::string::npos) << tree;
		EXPECT_NE(tree.find("param 1001 -> \"Root\""), std::string::npos) << tree;
		EXPECT_NE(tree.find("tags: Marker"), std::string::npos) << tree;
		EXPECT_EQ(sorvanehost::GetLiveCounts().threads, before.threads + 1); // the generator's thread
		// Creating an object from the menu inserts it first in the document and sends it
		// MSG_MENUPREPARE exactly once.
		BaseObject* fromMenu = sorvaneharness::CreateFromMenu(doc, Onull);
		ASSERT_NE(fromMenu, nullptr);
		EXPECT_EQ(doc->GetFirstObject(), fromMenu);
		EXPECT_EQ(sorvanehost::GetMessageCount(fromMenu, MSG_MENUPREPARE), 1);
		EXPECT_FALSE(maxon::Loggers::Find("net.sorvane.tests.module.logger").IsEmpty());
		// Events are cleared here so the console check after the block sees only what Unload
		// produced.
		sorvanehost::ClearEvents();
		m.Unload(); // ends the module, frees the document (and the node's thread), then unloads
		EXPECT_FALSE(m.IsLoaded());
	}
	// The console must show exactly this order. Threads, nodes and loggers must be back at their
	// starting counts, and no plugins may remain registered.
	EXPECT_EQ(Console(), (std::vector<std::string>{"end", "free step", "generator destroyed", "command destroyed", "static release"}));
	EXPECT_TRUE(maxon::Loggers::Find("net.sorvane.tests.module.logger").IsEmpty());
	const auto after = sorvanehost::GetLiveCounts();
	EXPECT_EQ(after.threads, before.threads);
	EXPECT_EQ(after.nodes, before.nodes);
	EXPECT_EQ(after.loggers, before.loggers);
	EXPECT_TRUE(sorvanehost::GetPlugins().empty());
}

TEST_F(HarnessTest, StrayNodesAreFreedAndReported)
{
	sorvaneharness::Module m;
	std::string error;
	ASSERT_TRUE(m.Load(folder, &error)) << error;
	ASSERT_TRUE(m.RunStartup().started);
	// An object of the module's first plugin type is never inserted anywhere and is still alive
	// when the module unloads. Unload frees it and notes one misuse.
	BaseObject* loose = BaseObject::Alloc(1999101);
	ASSERT_NE(loose, nullptr);
	m.Unload();
	ExpectMisuse("outside a document");
	EXPECT_EQ(sorvanehost::FindNode(0), nullptr);
}

TEST_F(HarnessTest, LoadRefusesFoldersWithoutAModule)
{
	sorvaneharness::Module m;
	std::string error;
	// Load fails with an error text for a folder that has no library and for one whose .so is not
	// a loadable library.
	EXPECT_FALSE(m.Load(dir.Path() + "/nothing", &error));
	EXPECT_NE(error.find("no module library"), std::string::npos);
	testfiles::WriteFile(dir.Path() + "/fake/fake.so", "not an ELF file");
	EXPECT_FALSE(m.Load(dir.Path() + "/fake", &error));
	EXPECT_FALSE(m.IsLoaded());
}

// Names read from a file are printed only as printable UTF-8: whatever is not (a byte outside
// valid UTF-8, a control character) shows as \xNN per byte, the rest as it is.
TEST(PrintableTextTest, OnlyWhatIsNotPrintableUtf8IsEscaped)
{
	// Backslashes and quotes are printable and pass unchanged. Each byte of an invalid or control
	// sequence is escaped on its own, while valid text after a bad sequence is left as it is. The
	// last case is built with an explicit length of 8 so the NUL byte stays in the string.
	const struct
	{
		std::string text;
		std::string shown;
	} cases[] = {
		{"Fluid", "Fluid"},
		{"", ""},
		{"Wasser \xC3\xBC \xE6\xB0\xB4 \xF0\x9F\x8C\x8A", "Wasser \xC3\xBC \xE6\xB0\xB4 \xF0\x9F\x8C\x8A"}, // ü, a CJK sign, an emoji
		{"a\\b \"q\"", "a\\b \"q\""},
		{"Fl\xFFuid", "Fl\\xFFuid"},
		{"\x1B[2Jcleared", "\\x1B[2Jcleared"},
		{"two\nlines\ttab\x7F", "two\\x0Alines\\x09tab\\x7F"},
		{"next line \xC2\x85", "next line \\xC2\\x85"},            // C1 control
		{"cut \xE6\xB0", "cut \\xE6\\xB0"},                        // a sequence cut short
		{"\xE6\xB0 then \xE6\xB0\xB4", "\\xE6\\xB0 then \xE6\xB0\xB4"}, // and valid text after it
		{"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
		{"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
		{"past U+10FFFF \xF4\x90\x80\x80", "past U+10FFFF \\xF4\\x90\\x80\\x80"},
		{std::string("nul\0byte", 8), "nul\\x00byte"},
	};
	// On failure the expected text is printed to identify the case.
	for (const auto& c : cases)
		EXPECT_EQ(sorvaneharness::PrintableText(c.text), c.shown) << c.shown;
}
