// The plugin menu in the host's main menu.
#include "plugin_fixture.h"

namespace
{

using MenuTest = PluginTest;

// One container entry as BrowseContainer hands it out: its id and a pointer to its value.
struct Entry
{
  Int32 id;
  GeData* value;
};

// Walks the container from the start until GetNext reports no more, so entries keep container
// order and an empty container gives an empty vector.
std::vector<Entry> Entries(const BaseContainer* bc)
{
  std::vector<Entry> out;
  BrowseContainer browse(bc);
  Int32 id = 0;
  GeData* value = nullptr;
  while (browse.GetNext(&id, &value))
    out.push_back({id, value});
  return out;
}

// Commands and separators carry no sub-container, so they yield an empty string and never match a
// menu title.
std::string Title(const GeData* value)
{
  const BaseContainer* bc = value->GetContainer();
  return bc ? bc->GetString(MENURESOURCE_SUBTITLE).GetStd() : std::string();
}

// Every top-level container titled "Sorvanes".
std::vector<BaseContainer*> PluginMenus(BaseContainer* mainMenu)
{
  std::vector<BaseContainer*> out;
  for (const Entry& e : Entries(mainMenu))
    if (Title(e.value) == "Sorvanes")
      out.push_back(e.value->GetContainer());
  return out;
}

// The entries of a menu as (id, text) pairs, for comparisons.
std::vector<std::pair<Int32, std::string>> Flat(const BaseContainer* menu)
{
  std::vector<std::pair<Int32, std::string>> out;
  for (const Entry& e : Entries(menu))
    out.emplace_back(e.id, e.value->GetString().GetStd());
  return out;
}

// The block each build appends to the plugin menu: a separator, then five commands in this order.
// The tests put the subtitle, and any entries already there, in front of it.
const std::vector<std::pair<Int32, std::string>> kBlock = {
  {MENURESOURCE_SEPERATOR, ""},
  {MENURESOURCE_COMMAND, "PLUGIN_CMD_1040956"},
  {MENURESOURCE_COMMAND, "PLUGIN_CMD_1040984"},
  {MENURESOURCE_COMMAND, "PLUGIN_CMD_1041037"},
  {MENURESOURCE_COMMAND, "PLUGIN_CMD_1041045"},
  {MENURESOURCE_COMMAND, "PLUGIN_CMD_1041044"},
};

// A bare submenu holding only its subtitle, enough for the title search to find it.
BaseContainer Submenu(const char* title)
{
  BaseContainer bc;
  bc.InsData(MENURESOURCE_SUBTITLE, GeData(title));
  return bc;
}

TEST_F(MenuTest, FreshMenuGetsThePluginMenuAfterThePluginsEntry)
{
  BaseContainer* mainMenu = GetMenuResource("M_EDITOR"_s);
  ASSERT_NE(mainMenu, nullptr);
  const size_t before = Entries(mainMenu).size();

  EnhanceMainMenu();

  const std::vector<Entry> entries = Entries(mainMenu);
  ASSERT_EQ(entries.size(), before + 1);
  // plugins starts one past the end; if no entry has the plugins title, plugins + 1 is not below
  // the size and the ASSERT_LT fails. When several entries match, the last one wins.
  size_t plugins = entries.size();
  for (size_t i = 0; i < entries.size(); ++i)
    if (Title(entries[i].value) == "IDS_EDITOR_PLUGINS")
      plugins = i;
  ASSERT_LT(plugins + 1, entries.size());
  EXPECT_EQ(entries[plugins + 1].id, 5);
  ASSERT_EQ(Title(entries[plugins + 1].value), "Sorvanes");

  auto expected = kBlock;
  expected.insert(expected.begin(), {MENURESOURCE_SUBTITLE, "Sorvanes"});
  EXPECT_EQ(Flat(entries[plugins + 1].value->GetContainer()), expected);
  EXPECT_EQ(sorvanehost::GetUpdateMenusCount(), 1);
}

TEST_F(MenuTest, ExistingPluginMenuIsUsedUnderAnyId)
{
  BaseContainer mainMenu;
  mainMenu.InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_FILE")));
  BaseContainer existing = Submenu("Sorvanes");
  existing.InsData(MENURESOURCE_COMMAND, GeData("PLUGIN_CMD_42"));
  // The existing plugin menu sits under id 77 rather than MENURESOURCE_SUBMENU. It must be found
  // by its title alone and keep its command ahead of the new block.
  mainMenu.InsData(77, GeData(existing));
  mainMenu.InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_PLUGINS")));
  sorvanehost::SetMenuResource("M_EDITOR", mainMenu);

  EnhanceMainMenu();

  BaseContainer* live = GetMenuResource("M_EDITOR"_s);
  const std::vector<Entry> entries = Entries(live);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].id, 77);
  auto expected = kBlock;
  expected.insert(expected.begin(), {{MENURESOURCE_SUBTITLE, "Sorvanes"}, {MENURESOURCE_COMMAND, "PLUGIN_CMD_42"}});
  EXPECT_EQ(Flat(entries[1].value->GetContainer()), expected);
}

TEST_F(MenuTest, TwoBuildsShareOneMenuWithEverythingTwice)
{
  EnhanceMainMenu();
  EnhanceMainMenu();

  // The second build finds the first build's menu by its title, so one menu holds the block twice
  // instead of two menus holding it once each.
  const std::vector<BaseContainer*> menus = PluginMenus(GetMenuResource("M_EDITOR"_s));
  ASSERT_EQ(menus.size(), 1u);
  auto expected = kBlock;
  expected.insert(expected.end(), kBlock.begin(), kBlock.end());
  expected.insert(expected.begin(), {MENURESOURCE_SUBTITLE, "Sorvanes"});
  EXPECT_EQ(Flat(menus[0]), expected);
}

TEST_F(MenuTest, NoPluginsEntryAddsNothing)
{
  BaseContainer mainMenu;
  mainMenu.InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_FILE")));
  mainMenu.InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_HELP")));
  sorvanehost::SetMenuResource("M_EDITOR", mainMenu);

  EnhanceMainMenu();

  BaseContainer* live = GetMenuResource("M_EDITOR"_s);
  // Comparing the formatted text against the untouched local copy shows that no entry was added or
  // changed.
  EXPECT_EQ(sorvanehost::FormatMenu(*live), sorvanehost::FormatMenu(mainMenu));
  // Each of the six searches asked the host to update its menus.
  EXPECT_EQ(sorvanehost::GetUpdateMenusCount(), 6);
}

TEST_F(MenuTest, NoMainMenuChangesNothing)
{
  // With no main menu there is nothing to search, so the host is never asked to update its menus.
  sorvanehost::RemoveMenuResource("M_EDITOR");
  EnhanceMainMenu();
  EXPECT_EQ(GetMenuResource("M_EDITOR"_s), nullptr);
  EXPECT_EQ(sorvanehost::GetUpdateMenusCount(), 0);
}

}
