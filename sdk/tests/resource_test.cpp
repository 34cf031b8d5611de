// Icons, description resources, string tables and libraries.
#include "host_fixture.h"
#include "test_files.h"

namespace
{
// Fixture that builds a temporary module folder: a valid 32 by 32 PNG and a non-PNG file inside
// its res folder, and a valid 8 by 8 PNG beside res so that lookups escaping res have a real file
// to find.
class ResourceTest : public HostTest
{
protected:
	void SetUp() override
	{
		HostTest::SetUp();
		ASSERT_FALSE(dir.Path().empty());
		res = dir.Path() + "/res";
		ASSERT_TRUE(testfiles::WritePng(res + "/Fluid.png", 32, 32));
		testfiles::WriteFile(res + "/Bad.png", "not a png at all");
		testfiles::WriteFile(dir.Path() + "/Outside.png", "");
		ASSERT_TRUE(testfiles::WritePng(dir.Path() + "/Outside.png", 8, 8));
		// Resource lookups in these tests resolve against this folder, so it is set only after
		// every file is written.
		sorvanehost::SetModuleFolder(dir.Path());
	}
	void TearDown() override
	{
		// Cleared before the base teardown so the host keeps no folder path past this fixture.
		sorvanehost::SetModuleFolder("");
		HostTest::TearDown();
	}
	testfiles::TempDir dir;
	std::string res;
};
} // namespace

TEST_F(ResourceTest, AutoBitmapLoadsOnlyFromTheResFolder)
{
	// The live bitmap count shows that AutoBitmap owns its bitmap and frees it when it leaves
	// scope.
	const Int64 before = sorvanehost::GetLiveCounts().bitmaps;
	{
		AutoBitmap icon("Fluid.png"_s, 1.0);
		BaseBitmap* bmp = icon;
		ASSERT_NE(bmp, nullptr);
		EXPECT_EQ(bmp->GetBw(), 32);
		EXPECT_EQ(bmp->GetBh(), 32);
		EXPECT_EQ(bmp->GetPixels()[0], 200);
		EXPECT_EQ(sorvanehost::GetLiveCounts().bitmaps, before + 1);
	}
	EXPECT_EQ(sorvanehost::GetLiveCounts().bitmaps, before); // freed at scope end
	// The link sits inside res but points at a valid PNG outside it, so a load must refuse it even
	// though the file itself would decode.
	std::filesystem::create_symlink(dir.Path() + "/Outside.png", res + "/Linked.png");
	// Each name is missing, not a PNG, leaves res or a plain file name, or is empty, and each must
	// give a null bitmap.
	for (const char* name : {"Linked.png", "Missing.png", "Bad.png", "../Outside.png", "..", "sub/Fluid.png", "/tmp/Fluid.png", "..\\Outside.png", ""})
	{
		AutoBitmap icon(name);
		EXPECT_EQ(static_cast<BaseBitmap*>(icon), nullptr) << name;
	}
}

TEST_F(ResourceTest, RegistrationParsesTheDescriptionResource)
{
	// The comment, form-feed and whitespace-only lines must be skipped; three PARAM entries
	// remain, and the second gets both CYCLE entries.
	testfiles::WriteFile(res + "/description/otestnode.res",
		"# a test node\n"
		"DESCRIPTION Otestnode Obase\n"
		"GROUP 1000 ID_MAIN\n"
		"\f\n"
		" \v \t\n"
		"PARAM 1001 TEST_SCENE LINK\n"
		"PARAM 1100 TEST_MODE LONG default=1101 min=1101 max=1102\n"
		"CYCLE TEST_MODE 1101 TEST_MODE_A\n"
		"CYCLE TEST_MODE 1102 TEST_MODE_B\n"
		"PARAM 2001 TEST_SIZE REAL default=100 unit=METER\n"
		"END\n");
	// Labels are given for only two of the three parameters, which is why labelCount is expected
	// to be 2.
	testfiles::WriteFile(res + "/strings_en-US/description/otestnode.str", "TEST_SCENE \"Scene\"\nTEST_MODE \"Mode\"\n");
	testfiles::WriteFile(res + "/description/obroken.res", "DESCRIPTION Obroken Obase\nPARAM x Y LONG\nEND\n");
	AutoBitmap icon("Fluid.png"_s);
	ASSERT_TRUE(RegisterObjectPlugin(1999201, "Test"_s, 0x10000000, [] { return static_cast<NodeData*>(NewObj(ObjectData)); }, "Otestnode"_s, icon, 3));
	ASSERT_TRUE(RegisterObjectPlugin(1999202, "Broken"_s, 0, [] { return static_cast<NodeData*>(NewObj(ObjectData)); }, "Obroken"_s, nullptr, 0));
	// No description file exists for this tag, yet registration still succeeds and only the
	// description stays unloaded.
	ASSERT_TRUE(RegisterTagPlugin(1999203, "Missing"_s, 0, [] { return static_cast<NodeData*>(NewObj(TagData)); }, "Tmissing"_s, nullptr, 0));

	sorvanehost::PluginRecord p;
	ASSERT_TRUE(sorvanehost::FindPlugin(1999201, &p));
	EXPECT_TRUE(p.hasIcon);
	EXPECT_EQ(p.iconWidth, 32);
	EXPECT_EQ(p.diskLevel, 3);
	EXPECT_EQ(p.info, 0x10000000);
	ASSERT_TRUE(p.descriptionInfo.loaded) << p.descriptionInfo.error;
	ASSERT_EQ(p.descriptionInfo.params.size(), 3u);
	EXPECT_EQ(p.descriptionInfo.params[1].cycle.size(), 2u);
	EXPECT_EQ(p.descriptionInfo.params[0].label, "Scene");
	EXPECT_EQ(p.descriptionInfo.labelCount, 2);

	ASSERT_TRUE(sorvanehost::FindPlugin(1999202, &p));
	EXPECT_FALSE(p.descriptionInfo.loaded);
	EXPECT_NE(p.descriptionInfo.error.find("line 2"), std::string::npos) << p.descriptionInfo.error;
	ASSERT_TRUE(sorvanehost::FindPlugin(1999203, &p));
	EXPECT_FALSE(p.descriptionInfo.loaded);
	EXPECT_EQ(p.kind, sorvanehost::PLUGINKIND::TAG);

	// GetPlugins keeps registration order, including plugins whose description failed to load.
	const auto plugins = sorvanehost::GetPlugins();
	ASSERT_EQ(plugins.size(), 3u);
	EXPECT_EQ(plugins[2].id, 1999203); // in registration order
}

namespace
{
// Counts destructions through a static pointer so the test can see when the host frees a command
// instance.
struct Cmd : CommandData
{
	static Int32* destroyed;
	~Cmd() override { ++*destroyed; }
};
Int32* Cmd::destroyed = nullptr;
} // namespace

TEST_F(ResourceTest, RegistrationRefusalsAndCommands)
{
	Int32 destroyed = 0;
	Cmd::destroyed = &destroyed;
	// The fault applies only to the registration keyed 1999302, so the first registration still
	// goes through.
	sorvanehost::FailNextWithKey(sorvanehost::FAULT::REGISTER, 1999302);
	EXPECT_TRUE(RegisterCommandPlugin(1999301, "One"_s, 0, nullptr, ""_s, NewObj(Cmd)));
	EXPECT_FALSE(RegisterCommandPlugin(1999302, "Two"_s, 0, nullptr, ""_s, NewObj(Cmd)));
	EXPECT_EQ(destroyed, 1); // the host owns a refused instance too
	// A null instance is refused, and the refusal is still logged as an attempt, giving three
	// entries.
	EXPECT_FALSE(RegisterCommandPlugin(1999303, "Three"_s, 0, nullptr, ""_s, nullptr));
	const auto attempts = sorvanehost::GetRegistrationAttempts();
	ASSERT_EQ(attempts.size(), 3u);
	EXPECT_TRUE(attempts[0].second);
	EXPECT_FALSE(attempts[1].second);
	BaseDocument* doc = BaseDocument::Alloc();
	EXPECT_TRUE(sorvanehost::ExecuteCommand(1999301, doc));
	EXPECT_FALSE(sorvanehost::ExecuteCommand(1999302, doc));
	// Clearing the plugins frees the one accepted command, which brings the destroyed count to 2.
	sorvanehost::ClearPlugins();
	EXPECT_EQ(destroyed, 2);
	// Reset so that no later destruction writes through a pointer to this test's local counter.
	Cmd::destroyed = nullptr;
}

TEST_F(ResourceTest, GeResourceReadsTheStringTable)
{
	// The line with a non-numeric id is expected to be skipped without failing Init; id 1002 is
	// absent, so it loads as an empty string.
	testfiles::WriteFile(res + "/strings_en-US/c4d_strings.str", "# strings\n1000 \"Sorvanes\"\n1001 \"Fluid\"\nbad \"x\"\n");
	GeResource r;
	ASSERT_TRUE(r.Init());
	EXPECT_EQ(r.LoadString(1000).GetStd(), "Sorvanes");
	EXPECT_EQ(r.LoadString(1002).GetStd(), "");
	// A failed re-Init after a successful one leaves the resource unloaded, not holding the
	// earlier table.
	sorvanehost::FailNext(sorvanehost::FAULT::RESOURCE_INIT);
	EXPECT_FALSE(r.Init());
	EXPECT_FALSE(r.IsLoaded());
}

TEST_F(ResourceTest, CheckLibKeepsTheHandle)
{
	C4DLibrary* cache = nullptr;
	const Int64 before = sorvanehost::GetLibraryLookupCount(ID_THINKINGPARTICLES);
	// The first call looks the library up and stores it in the cache; the second call answers from
	// the cache, so the lookup count rises by one only.
	C4DLibrary* lib = CheckLib(ID_THINKINGPARTICLES, 0, &cache);
	ASSERT_NE(lib, nullptr);
	EXPECT_EQ(cache, lib);
	EXPECT_EQ(CheckLib(ID_THINKINGPARTICLES, 0, &cache), lib);
	EXPECT_EQ(sorvanehost::GetLibraryLookupCount(ID_THINKINGPARTICLES), before + 1);

	// With the library uninstalled, a fresh cache gets nothing; it is reinstalled afterwards so
	// later tests still find it.
	sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, false);
	C4DLibrary* none = nullptr;
	EXPECT_EQ(CheckLib(ID_THINKINGPARTICLES, 0, &none), nullptr);
	EXPECT_EQ(none, nullptr);
	sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, true);
}

using MenuTest = HostTest;

TEST_F(MenuTest, MainMenuHoldsAPluginsEntry)
{
	BaseContainer* menu = GetMenuResource("M_EDITOR"_s);
	ASSERT_NE(menu, nullptr);
	EXPECT_EQ(GetMenuResource("M_NOPE"_s), nullptr);
	GeData* plugins = SearchPluginSubMenuResource("IDS_EDITOR_PLUGINS"_s, menu);
	ASSERT_NE(plugins, nullptr);
	ASSERT_NE(plugins->GetContainer(), nullptr);
	BaseContainer mine;
	mine.InsData(MENURESOURCE_SUBTITLE, GeData("Sorvanes"));
	// Inserts a sub-menu with id 5 right after the plugins entry; the returned pointer is used to
	// add a command to the copy stored in the menu.
	GeData* inserted = menu->InsDataAfter(5, GeData(mine), plugins);
	inserted->GetContainer()->InsData(MENURESOURCE_COMMAND, GeData("PLUGIN_CMD_1041044"));
	UpdateMenus();
	EXPECT_EQ(sorvanehost::GetUpdateMenusCount(), 1);
	// the edit persists in the host's menu
	const BaseContainer* again = GetMenuResource("M_EDITOR"_s);
	// The entry before id 5 must be the plugins entry, which shows that the insertion position was
	// kept.
	const Int32 at = again->FindIndex(5);
	ASSERT_GT(at, 0);
	EXPECT_EQ(again->GetIndexData(at - 1), plugins);
	EXPECT_NE(sorvanehost::FormatMenu(*again).find("PLUGIN_CMD_1041044"), std::string::npos);
	// Shown with the host's own titles; a plugin's title as it gave it.
	const std::string shown = sorvanehost::FormatMenu(*again);
	EXPECT_NE(shown.find("[Edit] (entry 1)\n  Undo\n  Redo\n[Create] (entry 1)\n[Plugins] (entry 1)\n[Sorvanes] (entry 5)\n"), std::string::npos)
		<< shown;
	EXPECT_EQ(shown.find("IDS_"), std::string::npos) << shown;
	EXPECT_EQ(sorvanehost::MenuText("Sorvanes"), "Sorvanes");

	// A menu whose only sub-menu has no title gives no plugins entry to find, so the search
	// returns null.
	BaseContainer bare;
	bare.InsData(MENURESOURCE_SUBMENU, GeData(BaseContainer()));
	sorvanehost::SetMenuResource("M_EDITOR", bare);
	EXPECT_EQ(SearchPluginSubMenuResource("IDS_EDITOR_PLUGINS"_s, GetMenuResource("M_EDITOR"_s)), nullptr);
}
