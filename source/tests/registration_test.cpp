// Start-up: the five registrations, their order and attributes, refusals and missing icons.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "plugin_fixture.h"
#include "makecommands.h"
#include "sorvanecollidertag.h"
#include "sorvaneemitter.h"
#include "sorvanefluid.h"
#include "sorvanescene.h"

namespace
{

using sorvanehost::PLUGINKIND;

// One row per plugin, in the order the host must record them. Kind, id, name, info, description
// and disk level are compared field by field with the host's PluginRecord. The icon file name is
// not compared; it only chooses which group of checks applies.
struct ExpectedPlugin
{
  PLUGINKIND kind;
  Int32 id;
  const char* name;
  Int32 info;
  const char* description;
  // Null marks the command row. The loop then expects no icon, an empty help text and a command
  // instance in place of an icon and a description.
  const char* icon;
  Int32 diskLevel;
};

// Registration order and attributes as the host must see them.
const ExpectedPlugin kExpected[] = {
  {PLUGINKIND::OBJECT, 1040956, "Fluid", 0x10004804, "Osorvanefluid", "Fluid.png", 4},
  {PLUGINKIND::TAG, 1040984, "Collider", 0x10000001, "tsorvanecollider", "Collider.png", 0},
  {PLUGINKIND::OBJECT, 1041037, "Emitter", 0x10000000, "osorvaneemitter", "Emitter.png", 0},
  {PLUGINKIND::OBJECT, 1041045, "Scene", 0x10000000, "osorvanescene", "Scene.png", 0},
  {PLUGINKIND::COMMAND, 1041044, "New Scene", 0x10000000, "", nullptr, 0},
};
// Five rows. Tests use this both as the number of registrations a full start-up makes and as the
// bound on the positions where a refusal is injected.
constexpr size_t kPluginCount = sizeof(kExpected) / sizeof(kExpected[0]);

using RegistrationTest = PluginTest;

TEST_F(RegistrationTest, AllAcceptedRegistersFivePluginsInOrder)
{
  // Taken before start-up, so the final comparison counts only bitmaps made while the plugins
  // registered.
  const Int64 bitmapsBefore = sorvanehost::GetLiveCounts().bitmaps;
  ASSERT_TRUE(PluginStart());

  // The index order is the registration order, so plugins[i] is matched against kExpected[i].
  const std::vector<sorvanehost::PluginRecord> plugins = sorvanehost::GetPlugins();
  // ASSERT rather than EXPECT, so the indexed loop below never reads past a shorter list.
  ASSERT_EQ(plugins.size(), kPluginCount);
  for (size_t i = 0; i < kPluginCount; ++i)
  {
    SCOPED_TRACE(kExpected[i].name);
    const sorvanehost::PluginRecord& p = plugins[i];
    EXPECT_EQ(p.kind, kExpected[i].kind);
    EXPECT_EQ(p.id, kExpected[i].id);
    EXPECT_EQ(p.name, kExpected[i].name);
    EXPECT_EQ(p.info, kExpected[i].info);
    EXPECT_EQ(p.description, kExpected[i].description);
    EXPECT_EQ(p.diskLevel, kExpected[i].diskLevel);
    if (kExpected[i].icon != nullptr)
    {
      EXPECT_TRUE(p.hasIcon);
      EXPECT_EQ(p.iconWidth, 32);
      EXPECT_EQ(p.iconHeight, 32);
      EXPECT_NE(p.allocator, nullptr);
      // Streams the host's load error into the failure message when the description did not load.
      EXPECT_TRUE(p.descriptionInfo.loaded) << p.descriptionInfo.error;
    }
    else
    {
      EXPECT_FALSE(p.hasIcon);
      EXPECT_EQ(p.help, "");
      EXPECT_NE(p.command, nullptr);
    }
  }
  // Every attempt was accepted, and the icons were released again.
  EXPECT_EQ(sorvanehost::GetRegistrationAttempts().size(), kPluginCount);
  // Equal counts mean every icon bitmap made during registration was freed again once the host had
  // it.
  EXPECT_EQ(sorvanehost::GetLiveCounts().bitmaps, bitmapsBefore);
  // The logger comes first, whatever follows.
  EXPECT_TRUE(maxon::Loggers::Find(maxon::Id(kLoggerId)));
}

TEST_F(RegistrationTest, AllocatorsMakeTheirOwnNodeClass)
{
  ASSERT_TRUE(PluginStart());
  BaseDocument* doc = NewDocument();
  ASSERT_NE(doc, nullptr);

  BaseObject* fluid = BaseObject::Alloc(ID_SORVANEFLUID);
  BaseObject* emitter = BaseObject::Alloc(ID_SORVANEEMITTER);
  BaseObject* scene = BaseObject::Alloc(ID_SORVANESCENE);
  ASSERT_NE(fluid, nullptr);
  ASSERT_NE(emitter, nullptr);
  ASSERT_NE(scene, nullptr);
  doc->InsertObject(fluid, nullptr, nullptr);
  doc->InsertObject(emitter, nullptr, nullptr);
  doc->InsertObject(scene, nullptr, nullptr);
  // The tag is attached to the Scene object only to get a tag node; what is checked is that the
  // Collider id makes the collision tag data.
  BaseTag* tag = scene->MakeTag(ID_SORVANECOLLIDER);
  ASSERT_NE(tag, nullptr);

  // A null dynamic_cast means the id's allocator made some other NodeData class, or none.
  EXPECT_NE(dynamic_cast<SorvaneFluid*>(fluid->GetNodeData()), nullptr);
  EXPECT_NE(dynamic_cast<SorvaneEmitter*>(emitter->GetNodeData()), nullptr);
  EXPECT_NE(dynamic_cast<SorvaneScene*>(scene->GetNodeData()), nullptr);
  EXPECT_NE(dynamic_cast<SorvaneCollisionTagData*>(tag->GetNodeData()), nullptr);
  EXPECT_EQ(fluid->GetType(), ID_SORVANEFLUID);
  EXPECT_EQ(tag->GetType(), ID_SORVANECOLLIDER);

  // Only the Fluid is a generator.
  EXPECT_TRUE(sorvanehost::IsGenerator(fluid));
  EXPECT_FALSE(sorvanehost::IsGenerator(emitter));
  EXPECT_FALSE(sorvanehost::IsGenerator(scene));
}

// A refusal at any position stops start-up there: the plugins before it stay registered, none
// after it is attempted, and the logger was made first.
TEST_F(RegistrationTest, RefusalStopsTheRest)
{
  // Each position is refused in turn. For refused = 2 (Emitter), the attempts must read Fluid
  // accepted, Collider accepted, Emitter refused, with two plugins registered.
  for (size_t refused = 0; refused < kPluginCount; ++refused)
  {
    SCOPED_TRACE(kExpected[refused].name);
    // Tearing down and setting up again gives each position a fresh fixture. The attempt and
    // plugin counts below assume nothing is left from the previous pass.
    TearDown();
    SetUp();
    // Keyed by plugin id, so only the registration with that id is refused.
    sorvanehost::FailNextWithKey(sorvanehost::FAULT::REGISTER, kExpected[refused].id);

    EXPECT_FALSE(PluginStart());

    const auto attempts = sorvanehost::GetRegistrationAttempts();
    // Plus one, because the refused attempt is itself recorded.
    ASSERT_EQ(attempts.size(), refused + 1);
    for (size_t i = 0; i <= refused; ++i)
    {
      EXPECT_EQ(attempts[i].first, kExpected[i].id);
      // The second member tells whether the attempt was accepted: true before the refused
      // position, false at it.
      EXPECT_EQ(attempts[i].second, i != refused);
    }
    EXPECT_EQ(sorvanehost::GetPlugins().size(), refused);
    EXPECT_TRUE(maxon::Loggers::Find(maxon::Id(kLoggerId)));
  }
}

TEST_F(RegistrationTest, NoMemoryForTheCommandFailsStartUpAfterTheNodes)
{
  // The only host allocation of start-up is the command instance.
  sorvanehost::FailNext(sorvanehost::FAULT::NEWOBJ);
  EXPECT_FALSE(PluginStart());
  const auto plugins = sorvanehost::GetPlugins();
  // The four node plugins register before the command. The failed allocation therefore stops only
  // the last registration.
  ASSERT_EQ(plugins.size(), 4u);
  EXPECT_EQ(plugins.back().id, ID_SORVANESCENE);
  EXPECT_FALSE(sorvanehost::FindPlugin(ID_MAKESCENECOMMAND, nullptr));
}

// Icons that are missing or cannot be decoded do not stop a registration.
TEST_F(RegistrationTest, UnusableIconsStillRegister)
{
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / "sorvane-noicons";
  // The false pass has no icon files at all; the true pass has icon files that exist but hold
  // plain text.
  for (const bool corrupt : {false, true})
  {
    SCOPED_TRACE(corrupt ? "corrupt icons" : "missing icons");
    TearDown();
    SetUp();
    // Clears what an earlier pass or run left, so the missing-icon pass really has no PNGs.
    fs::remove_all(root);
    fs::create_directories(root / "res");
    // The descriptions are copied so the registrations can still load them; only the icons differ
    // from the source tree.
    fs::copy(fs::path(SORVANE_TEST_SOURCE_ROOT) / "res" / "description", root / "res" / "description");
    if (corrupt)
    {
      for (const char* name : {"Fluid.png", "Collider.png", "Emitter.png", "Scene.png"})
        std::ofstream(root / "res" / name) << "not a picture";
    }
    // Makes the plugin look for its resources in the temporary folder.
    sorvanehost::SetModuleFolder(root.string());
    // Taken after the fixture is reset, so a bitmap made for an icon that failed to decode and was
    // never freed would show as a difference.
    const Int64 bitmapsBefore = sorvanehost::GetLiveCounts().bitmaps;

    ASSERT_TRUE(PluginStart());
    const auto plugins = sorvanehost::GetPlugins();
    ASSERT_EQ(plugins.size(), kPluginCount);
    for (const auto& p : plugins)
      EXPECT_FALSE(p.hasIcon) << p.name;
    EXPECT_EQ(sorvanehost::GetLiveCounts().bitmaps, bitmapsBefore);
  }
  // Removes the temporary folder once both passes are done.
  fs::remove_all(root);
}

}
