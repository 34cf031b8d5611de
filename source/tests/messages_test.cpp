// Plugin messages: what each id does and answers.
#include "plugin_fixture.h"

namespace
{

using sorvanehost::EVENTKIND;
using MessageTest = PluginTest;

// Returns how often the host has been asked for the ID_THINKINGPARTICLES library, so tests can
// compare counts before and after a message.
Int64 TpLookups()
{
  return sorvanehost::GetLibraryLookupCount(ID_THINKINGPARTICLES);
}

TEST_F(MessageTest, PriorityQueryWrites80)
{
  // Starts at -7 so the check below can tell that the answer was written, not left over.
  Int32 priority = -7;
  EXPECT_TRUE(PluginMessage(PLUGIN_PRIORITY_QUERY, &priority));
  EXPECT_EQ(priority, 80);
  // A host that passes no value gets the answer but nothing is written.
  EXPECT_TRUE(PluginMessage(PLUGIN_PRIORITY_QUERY, nullptr));
}

TEST_F(MessageTest, InitSysLoadsTheResourceAndReportsFailure)
{
  g_resource.Free();
  EXPECT_TRUE(PluginMessage(C4DPL_INIT_SYS, nullptr));
  EXPECT_TRUE(g_resource.IsLoaded());

  // Arms a one-shot fault so the next resource initialisation fails; the message must then answer
  // false and leave the resource unloaded.
  sorvanehost::FailNext(sorvanehost::FAULT::RESOURCE_INIT);
  EXPECT_FALSE(PluginMessage(C4DPL_INIT_SYS, nullptr));
  EXPECT_FALSE(g_resource.IsLoaded());
  g_resource.Free();
}

TEST_F(MessageTest, LibraryMessageLooksThinkingParticlesUpOnce)
{
  // Only the difference is checked, because earlier lookups may already be counted; the second
  // message must reuse the stored handle, so the difference stays 1.
  const Int64 before = TpLookups();
  EXPECT_FALSE(PluginMessage(C4DPL_LOADLIBRARIES, nullptr));
  C4DLibrary* const first = g_tpLibrary;
  EXPECT_NE(first, nullptr);
  EXPECT_FALSE(PluginMessage(C4DPL_LOADLIBRARIES, nullptr));
  EXPECT_EQ(g_tpLibrary, first);
  EXPECT_EQ(TpLookups() - before, 1);
}

TEST_F(MessageTest, LibraryMessageWithoutThinkingParticlesLeavesNoHandle)
{
  sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, false);
  EXPECT_FALSE(PluginMessage(C4DPL_LOADLIBRARIES, nullptr));
  EXPECT_EQ(g_tpLibrary, nullptr);
  // Installed again so later tests find the library.
  sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, true);
}

TEST_F(MessageTest, BuildMenuMessageAddsThePluginMenuAndAnswersFalse)
{
  EXPECT_FALSE(PluginMessage(C4DPL_BUILDMENU, nullptr));
  const std::string menu = sorvanehost::FormatMenu(*GetMenuResource("M_EDITOR"_s));
  EXPECT_NE(menu.find("Sorvanes"), std::string::npos) << menu;
}

TEST_F(MessageTest, UnlistedIdsDoNothing)
{
  const std::string menuBefore = sorvanehost::FormatMenu(*GetMenuResource("M_EDITOR"_s));
  const Int64 lookupsBefore = TpLookups();
  // Each id must answer false and keep the value at 5; afterwards the menu, lookups, library
  // handle, events and plugin registry must be unchanged.
  for (const Int32 id : {2, 3, 999, 1001, 1003, 1001187, 1001189, -1})
  {
    Int32 value = 5;
    EXPECT_FALSE(PluginMessage(id, &value)) << id;
    EXPECT_EQ(value, 5) << id;
  }
  EXPECT_EQ(sorvanehost::FormatMenu(*GetMenuResource("M_EDITOR"_s)), menuBefore);
  EXPECT_EQ(TpLookups(), lookupsBefore);
  EXPECT_EQ(g_tpLibrary, nullptr);
  EXPECT_TRUE(sorvanehost::GetEvents().empty());
  EXPECT_TRUE(sorvanehost::GetPlugins().empty());
}

}
