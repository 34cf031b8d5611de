// The "New Scene" command.
#include "plugin_fixture.h"
#include "osorvaneemitter.h"
#include "osorvanefluid.h"

namespace
{

using sorvanehost::EVENTKIND;

class MakeSceneTest : public StartedPluginTest
{
protected:
  void SetUp() override
  {
    StartedPluginTest::SetUp();
    if (HasFatalFailure())
      return;
    sorvanehost::ClearEvents();
  }

  Bool Run()
  {
    return sorvanehost::ExecuteCommand(ID_MAKESCENECOMMAND, doc);
  }

  // One laid-out tree: the Scene with its children in order, each linked to it.
  void ExpectTree(BaseObject* scene, const std::vector<Int32>& children)
  {
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(scene->GetType(), ID_SORVANESCENE);
    EXPECT_EQ(scene->GetName(), "Scene"_s);
    EXPECT_EQ(scene->GetUp(), nullptr);
    BaseObject* child = scene->GetDown();
    for (const Int32 type : children)
    {
      ASSERT_NE(child, nullptr);
      EXPECT_EQ(child->GetType(), type);
      EXPECT_EQ(child->GetName(), type == ID_SORVANEFLUID ? "Fluid"_s : "Emitter"_s);
      // Both the Fluid's and the Emitter's scene link is parameter 1001.
      EXPECT_EQ(child->GetDataInstance()->GetObjectLink(1001, doc), scene);
      EXPECT_EQ(child->GetDown(), nullptr);
      if (type == ID_SORVANEEMITTER)
      {
        EXPECT_EQ(child->GetDataInstance()->GetObjectLink(SORVANEEMITTER_SOURCE, doc), nullptr);
      }
      child = child->GetNext();
    }
    EXPECT_EQ(child, nullptr);
  }

};

std::vector<Int32> TopLevelTypes(BaseDocument* doc)
{
  std::vector<Int32> out;
  for (BaseObject* op = doc->GetFirstObject(); op != nullptr; op = op->GetNext())
    out.push_back(op->GetType());
  return out;
}

TEST_F(MakeSceneTest, OneRunLaysOutSceneFluidAndEmitterAsOneUndoStep)
{
  EXPECT_TRUE(Run());

  BaseObject* scene = doc->GetFirstObject();
  ExpectTree(scene, {ID_SORVANEFLUID, ID_SORVANEEMITTER});
  EXPECT_EQ(scene->GetNext(), nullptr);

  // One step whose entries name the new objects in the order they were made.
  const auto steps = sorvanehost::GetUndoSteps(doc);
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0].size(), 3u);
  const Int32 order[] = {ID_SORVANESCENE, ID_SORVANEEMITTER, ID_SORVANEFLUID};
  for (size_t i = 0; i < 3; ++i)
  {
    EXPECT_EQ(steps[0][i].type, UNDOTYPE::NEWOBJ);
    const C4DAtom* node = sorvanehost::FindNode(steps[0][i].node);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetType(), order[i]);
  }

  const auto redraws = Events(EVENTKIND::EVENTADD);
  ASSERT_EQ(redraws.size(), 1u);
  EXPECT_EQ(redraws[0].value, static_cast<Int64>(EVENT::NONE));

  // One undo takes all three away again.
  EXPECT_TRUE(doc->DoUndo());
  EXPECT_EQ(doc->GetFirstObject(), nullptr);
}

TEST_F(MakeSceneTest, TwoRunsMakeTwoSeparateTreesNewestFirst)
{
  EXPECT_TRUE(Run());
  BaseObject* older = doc->GetFirstObject();
  EXPECT_TRUE(Run());
  BaseObject* newer = doc->GetFirstObject();

  ASSERT_NE(newer, older);
  EXPECT_EQ(TopLevelTypes(doc), (std::vector<Int32>{ID_SORVANESCENE, ID_SORVANESCENE}));
  EXPECT_EQ(newer->GetNext(), older);
  ExpectTree(newer, {ID_SORVANEFLUID, ID_SORVANEEMITTER});
  ExpectTree(older, {ID_SORVANEFLUID, ID_SORVANEEMITTER});
  EXPECT_EQ(sorvanehost::GetUndoSteps(doc).size(), 2u);

  // Undo goes back one run at a time.
  EXPECT_TRUE(doc->DoUndo());
  EXPECT_EQ(doc->GetFirstObject(), older);
  EXPECT_EQ(older->GetNext(), nullptr);
}

// Each object that cannot be made is left out; the rest is laid out, the step is closed, the
// views are told, and the command still succeeds.
TEST_F(MakeSceneTest, EachAllocationFailingInTurn)
{
  struct Case
  {
    Int32 failing;
    bool sceneMade;
    std::vector<Int32> children;
  };
  const Case cases[] = {
    {ID_SORVANESCENE, false, {}},
    {ID_SORVANEEMITTER, true, {ID_SORVANEFLUID}},
    {ID_SORVANEFLUID, true, {ID_SORVANEEMITTER}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.failing);
    TearDown();
    SetUp();
    sorvanehost::FailNextWithKey(sorvanehost::FAULT::OBJECT_ALLOC, c.failing);

    EXPECT_TRUE(Run());

    const auto steps = sorvanehost::GetUndoSteps(doc);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].size(), c.sceneMade ? 1u + c.children.size() : 0u);
    EXPECT_EQ(Events(EVENTKIND::EVENTADD).size(), 1u);
    if (!c.sceneMade)
    {
      EXPECT_EQ(doc->GetFirstObject(), nullptr);
      continue;
    }
    ExpectTree(doc->GetFirstObject(), c.children);
    EXPECT_TRUE(doc->DoUndo());
    EXPECT_EQ(doc->GetFirstObject(), nullptr);
  }
}

// Without a document the command makes nothing, tells no view, and still succeeds.
TEST_F(MakeSceneTest, NoDocumentMakesNothing)
{
  const Int64 nodes = sorvanehost::GetLiveCounts().nodes;
  EXPECT_TRUE(sorvanehost::ExecuteCommand(ID_MAKESCENECOMMAND, nullptr));
  EXPECT_EQ(sorvanehost::GetLiveCounts().nodes, nodes);
  EXPECT_TRUE(Events(EVENTKIND::EVENTADD).empty());
}

}
