#ifndef SORVANE_TESTS_PLUGIN_FIXTURE_H__
#define SORVANE_TESTS_PLUGIN_FIXTURE_H__

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c4d.h"
#include "sorvane/hostcontrol.h"

#include "main.h"

// Host state reset around every test of the directly linked plugin: capture, faults, plugin
// registry, loggers, menus and the module globals. The module folder is the source tree, whose
// res/ holds the resources as they ship.
class PluginTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ResetHost();
    sorvanehost::SetModuleFolder(SORVANE_TEST_SOURCE_ROOT);
  }

  void TearDown() override
  {
    for (BaseDocument* doc : documents)
      BaseDocument::Free(doc);
    documents.clear();
    const std::vector<std::string> misuse = sorvanehost::GetContractLog();
    EXPECT_TRUE(misuse.empty()) << "contract breach: " << (misuse.empty() ? std::string() : misuse.front());
    ResetHost();
  }

  BaseDocument* NewDocument() { return Keep(BaseDocument::Alloc()); }

  // A document made elsewhere, freed at the end of the test.
  BaseDocument* Keep(BaseDocument* doc)
  {
    if (doc != nullptr)
      documents.push_back(doc);
    return doc;
  }

  static std::vector<sorvanehost::CapturedEvent> Events(sorvanehost::EVENTKIND kind)
  {
    return sorvanehost::GetEvents(kind);
  }

private:
  static void ResetHost()
  {
    FreeLogger();
    g_tpLibrary = nullptr;
    sorvanehost::ClearPlugins();
    sorvanehost::ResetLoggers();
    sorvanehost::ResetMenus();
    sorvanehost::ResetCapture();
    sorvanehost::ClearFaults();
    sorvanehost::ClearContractLog();
  }

  std::vector<BaseDocument*> documents;
};

// The plugin started and one empty document to work in.
class StartedPluginTest : public PluginTest
{
protected:
  void SetUp() override
  {
    PluginTest::SetUp();
    ASSERT_TRUE(PluginStart());
    doc = NewDocument();
    ASSERT_NE(doc, nullptr);
  }

  BaseDocument* doc = nullptr;
};

#endif
