// The Fluid node: current frame, output of the current frame, buttons, parameter enabling and
// redraws, duplication.
#include <cmath>
#include <limits>

#include "fluid_fixture.h"

namespace
{

using sorvanehost::FAULT;

// Adds two helpers to the shared Fluid fixture: Press delivers a button, and Redraws reads the
// host's event log so tests can compare redraw counts before and after an action.
class FluidNodeTest : public FluidTest
{
protected:
  // Wraps the button id in a DescriptionCommand and sends it as MSG_DESCRIPTION_COMMAND, the same
  // path a button click takes; the node's Message answer is returned unchanged.
  Bool Press(Int32 button)
  {
    DescriptionCommand command{DescID(button)};
    return fluid->Message(MSG_DESCRIPTION_COMMAND, &command);
  }

  // Counts only the EVENTADD entries whose value is FORCEREDRAW, so other events in the log do not
  // affect the count.
  static Int64 Redraws()
  {
    Int64 n = 0;
    // The comparison yields 0 or 1, so each matching event adds exactly one.
    for (const auto& e : Events(sorvanehost::EVENTKIND::EVENTADD))
      n += e.value == static_cast<Int64>(EVENT::FORCEREDRAW);
    return n;
  }
};

// Each row is a document time (num/den seconds) and a frame rate, with the frame GetCurrentFrame
// must return; -1 means the time has no usable frame.
TEST_F(FluidNodeTest, CurrentFrameTruncatesTowardZero)
{
  // NaN is one of the inputs that must give -1.
  const Float nan = std::numeric_limits<Float>::quiet_NaN();
  struct Case
  {
    Float num, den;
    Int32 fps;
    Int32 frame;
  };
  // Negative times truncate toward zero, not down: -0.5 gives 0 and -1.5 gives -1. One second at
  // 30 fps gives frame 30.
  const Case cases[] = {
    {0.0, 30.0, 30, 0},
    {7.0, 30.0, 30, 7},            // BaseTime(f, fps) gives f back
    {89.0, 25.0, 25, 89},
    {-0.5, 30.0, 30, 0},           // half a frame before 0 is frame 0
    {-1.5, 30.0, 30, -1},
    {-3.0, 30.0, 30, -3},
    {1.0, 1.0, 30, 30},            // one second
    {2.9, 3.0, 30, 29},            // floor(87) / floor(3)
    {1.0, 0.0, 30, -1},            // no frame at all
    {1.0, 0.5, 30, -1},            // floor of the denominator is 0
    {nan, 30.0, 30, -1},
    {1e300, 1.0, 30, -1},          // beyond Int32
    {-1e300, 1.0, 30, -1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.num << "/" << c.den << " at " << c.fps);
    doc->SetFps(c.fps);
    doc->SetTime(BaseTime(c.num, c.den));
    EXPECT_EQ(SorvaneFluid::GetCurrentFrame(doc), c.frame);
  }
  // A null document also answers -1.
  EXPECT_EQ(SorvaneFluid::GetCurrentFrame(nullptr), -1);
}

// The output is the cached object at the current frame, the placeholder everywhere else.
TEST_F(FluidNodeTest, OutputAtEachEdgeOfTheCache)
{
  ASSERT_NE(data->placeholderObject, nullptr);
  // With the cache empty, every solver id from 1101 to 1107 must answer the placeholder at a
  // negative, a zero and a positive frame.
  for (const Int32 solver : {1101, 1102, 1103, 1104, 1105, 1106, 1107})
  {
    fluid->GetDataInstance()->SetInt32(SORVANEFLUID_SOLVER, solver);
    for (const Float f : {-1.0, 0.0, 5.0})
    {
      SetFrame(f);
      EXPECT_EQ(sorvanehost::Evaluate(fluid), data->placeholderObject) << "empty cache, solver " << solver << " frame " << f;
    }
  }

  // Three cached frames make indices 0 to 2 valid. Frame 2.5 truncates to 2, and -0.5 truncates to
  // 0. Frame 3.0 is one past the last index, so it answers the placeholder, as does -1.
  FillCache(data, 3);
  struct Case
  {
    Float frame;
    Int expected; // cache index, -1 for the placeholder
  };
  const Case cases[] = {{-1.0, -1}, {-0.5, 0}, {0.0, 0}, {1.0, 1}, {2.0, 2}, {2.5, 2}, {3.0, -1}, {100.0, -1}};
  for (const Case& c : cases)
  {
    SetFrame(c.frame);
    BaseObject* expected = c.expected < 0 ? data->placeholderObject : data->frameCache[c.expected];
    EXPECT_EQ(sorvanehost::Evaluate(fluid), expected) << "frame " << c.frame;
  }
}

TEST_F(FluidNodeTest, FluidInNoDocumentAnswersThePlaceholder)
{
  // A Fluid outside any document answers the placeholder even with two cached frames, matching
  // GetCurrentFrame(nullptr) being -1.
  BaseObject* loose = NewFluid(nullptr);
  ASSERT_NE(loose, nullptr);
  FillCache(Data(loose), 2);
  EXPECT_EQ(sorvanehost::Evaluate(loose), Data(loose)->placeholderObject);
  // The loose Fluid belongs to no document, so the test must free it itself.
  BaseObject::Free(loose);
}

// Either link missing: the host gets no node, and nothing is left behind.
TEST_F(FluidNodeTest, NoNodeWithoutBothLinks)
{
  // The counts are compared after the loop, so any node, link or node data left by a failed
  // allocation shows up as a difference.
  const sorvanehost::LiveCounts before = sorvanehost::GetLiveCounts();
  for (Int64 n : {1, 2})
  {
    // With n = 1 the first link allocation fails, and with n = 2 the second one fails; Alloc must
    // return null in both cases.
    sorvanehost::FailNth(FAULT::LINK_ALLOC, n);
    EXPECT_EQ(BaseObject::Alloc(ID_SORVANEFLUID), nullptr) << "link " << n;
    // Clearing the faults keeps a rule from carrying into the next iteration or the next test.
    sorvanehost::ClearFaults();
  }
  const sorvanehost::LiveCounts after = sorvanehost::GetLiveCounts();
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.nodeData, before.nodeData);
}

// A second Init writes the defaults again and keeps the placeholder the host may still hold.
TEST_F(FluidNodeTest, SecondInitKeepsThePlaceholder)
{
  // The pointer is kept so the test can check that Init leaves this same object in place.
  BaseObject* placeholder = data->placeholderObject;
  ASSERT_NE(placeholder, nullptr);
  ASSERT_EQ(sorvanehost::Evaluate(fluid), placeholder);
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  // The frame count is moved away from its default so the second Init can be seen writing 90 back.
  fluid->GetDataInstance()->SetInt32(SORVANEFLUID_FRAME_COUNT, 5);
  EXPECT_TRUE(data->Init(fluid));
  EXPECT_EQ(data->placeholderObject, placeholder);
  // No object is allocated by the second Init, so no second placeholder is made.
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
  EXPECT_EQ(fluid->GetDataInstance()->GetInt32(SORVANEFLUID_FRAME_COUNT), 90);
}

TEST_F(FluidNodeTest, WithoutAPlaceholderTheOutputIsNull)
{
  // Once the placeholder is freed, an empty cache yields null, while a cached frame is still
  // handed out.
  BaseObject::Free(data->placeholderObject);
  EXPECT_EQ(sorvanehost::Evaluate(fluid), nullptr);
  FillCache(data, 1);
  SetFrame(0.0);
  EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[0]);
}

// A frame change marks the matrix dirty once; staying on the frame does not.
TEST_F(FluidNodeTest, FrameChangeMarksTheFluidOnce)
{
  // Trace of the steps: frame 0 marks once, and repeating frame 0 adds nothing. Frame 1 makes two
  // marks. Frame 5 is outside the cache, so it adds no mark and lastInstanceFrame stays 1.
  // Returning to 1 matches lastInstanceFrame, so again no mark. Frame 0 makes three.
  FillCache(data, 2);
  const UInt32 start = fluid->GetDirty(DIRTYFLAGS::MATRIX);
  const struct
  {
    Float frame;
    UInt32 marks;
    Int32 lastInstanceFrame;
  } steps[] = {{0.0, 1, 0}, {0.0, 1, 0}, {1.0, 2, 1}, {5.0, 2, 1}, {1.0, 2, 1}, {0.0, 3, 0}};
  for (const auto& s : steps)
  {
    SetFrame(s.frame);
    sorvanehost::Evaluate(fluid);
    EXPECT_EQ(fluid->GetDirty(DIRTYFLAGS::MATRIX) - start, s.marks) << "frame " << s.frame;
    EXPECT_EQ(data->lastInstanceFrame, s.lastInstanceFrame);
  }
  // Instance evaluation alone leaves the particle state untouched.
  EXPECT_EQ(data->lastParticleFrame, -1);
  EXPECT_FALSE(data->particlesInitialized);
}

// The host keeps the object it got until it evaluates the Fluid again, whatever empties the cache.
TEST_F(FluidNodeTest, HandedOutObjectOutlivesClearAndFreeUntilTheNextEvaluation)
{
  FillCache(data, 3);
  SetFrame(1.0);
  BaseObject* out = sorvanehost::Evaluate(fluid);
  ASSERT_EQ(out, data->frameCache[1]);
  const Int64 outId = out->GetPersistentId();
  const Int64 otherId = data->frameCache[0]->GetPersistentId();

  // Clearing frees every cached frame except the one handed to the host, which stays alive.
  EXPECT_TRUE(Press(SORVANEFLUID_CLEAR_CACHE));
  EXPECT_EQ(data->frameCache.GetCount(), 0);
  EXPECT_TRUE(Alive(outId));
  EXPECT_FALSE(Alive(otherId));

  // The next evaluation answers the placeholder, and only then is the old output freed.
  EXPECT_EQ(sorvanehost::Evaluate(fluid), data->placeholderObject);
  EXPECT_FALSE(Alive(outId));

  // The same through the host's Free, and then the node's destruction.
  const Int64 before = sorvanehost::GetLiveCounts().objects;
  FillCache(data, 2);
  SetFrame(0.0);
  const Int64 kept = sorvanehost::Evaluate(fluid)->GetPersistentId();
  // Free empties the cache but must also spare the object the host holds.
  data->Free(fluid);
  EXPECT_EQ(data->frameCache.GetCount(), 0);
  EXPECT_TRUE(Alive(kept));
  // A frame added after Free must still be released when the node is destroyed.
  FillCache(data, 1); // a frame that arrives after Free
  fluid->Remove();
  BaseObject::Free(fluid);
  EXPECT_FALSE(Alive(kept));
  // The frames added after the baseline are all gone, so the net change is exactly the two objects
  // named.
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, before - 2); // the Fluid and its placeholder
}

TEST_F(FluidNodeTest, ClearButtonEmptiesTheCacheAndRedraws)
{
  // Four frames are cached so the clear has something to free; exactly one redraw must follow it.
  FillCache(data, 4);
  const Int64 before = Redraws();
  EXPECT_TRUE(Press(SORVANEFLUID_CLEAR_CACHE));
  EXPECT_EQ(data->frameCache.GetCount(), 0);
  EXPECT_EQ(Redraws(), before + 1);
  // Frames that come afterwards start at index 0 again.
  FillCache(data, 1);
  SetFrame(0.0);
  EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[0]);
}

// An unknown button id, a null command and unrelated message ids must all answer true and leave
// the cache, the tags and the redraw count alone.
TEST_F(FluidNodeTest, OtherMessagesChangeNothingAndAnswerTrue)
{
  FillCache(data, 2);
  DescriptionCommand unknown{DescID(SORVANEFLUID_DOMAIN_SIZE_X)};
  EXPECT_TRUE(fluid->Message(MSG_DESCRIPTION_COMMAND, &unknown));
  EXPECT_TRUE(fluid->Message(MSG_DESCRIPTION_COMMAND, nullptr));
  EXPECT_TRUE(fluid->Message(MSG_HOSTNOTIFY, nullptr));
  EXPECT_TRUE(fluid->Message(MSG_UPDATE, nullptr));
  EXPECT_EQ(data->frameCache.GetCount(), 2);
  EXPECT_EQ(fluid->GetTag(Tphong), nullptr);
  EXPECT_EQ(Redraws(), 0);
}

TEST_F(FluidNodeTest, MenuPrepareGivesAPhongTag)
{
  // The getters are given defaults opposite to the expected values, so a missing entry fails the
  // check.
  EXPECT_TRUE(fluid->Message(MSG_MENUPREPARE, nullptr));
  BaseTag* phong = fluid->GetTag(Tphong);
  ASSERT_NE(phong, nullptr);
  EXPECT_FALSE(phong->GetDataInstance()->GetBool(PHONGTAG_PHONG_ANGLELIMIT, true));
  EXPECT_EQ(phong->GetDataInstance()->GetFloat(PHONGTAG_PHONG_ANGLE, 1.0), 0.0);
}

TEST_F(FluidNodeTest, ParticleSettingsAreEnabledForHybridSolversOnly)
{
  // Only solvers 1105 to 1107 enable the particle settings; 0 and 1108 bound that range. The
  // settings in the always list, including the unknown id 12345, stay enabled for every solver.
  const Int32 hybridOnly[] = {SORVANEFLUID_DRAW_PARTICLES, SORVANEFLUID_COLOR_GRADIENT, SORVANEFLUID_THINKING_PARTICLES};
  const Int32 always[] = {SORVANEFLUID_BOX_EXTENSION, SORVANEFLUID_DOMAIN_SIZE_X, SORVANEFLUID_SOLVER, SORVANEFLUID_RENDER_INSTANCES, 12345};
  for (const Int32 solver : {0, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108})
  {
    fluid->GetDataInstance()->SetInt32(SORVANEFLUID_SOLVER, solver);
    const Bool hybrid = solver >= 1105 && solver <= 1107;
    for (const Int32 id : hybridOnly)
      EXPECT_EQ(sorvanehost::GetDEnabling(fluid, DescID(id)), hybrid) << "solver " << solver << " id " << id;
    for (const Int32 id : always)
      EXPECT_TRUE(sorvanehost::GetDEnabling(fluid, DescID(id))) << "solver " << solver << " id " << id;
  }
  // With no solver entry at all, the particle settings are disabled.
  fluid->GetDataInstance()->RemoveData(SORVANEFLUID_SOLVER);
  EXPECT_FALSE(sorvanehost::GetDEnabling(fluid, DescID(SORVANEFLUID_DRAW_PARTICLES)));
}

TEST_F(FluidNodeTest, ParticleSwitchesForceARedraw)
{
  // The two particle switches force one redraw each, while the domain size and the solver force
  // none. Every value must be stored whether or not a redraw followed.
  const struct
  {
    Int32 id;
    GeData value;
    Int64 redraws;
  } cases[] = {
    {SORVANEFLUID_DRAW_PARTICLES, GeData(false), 1},
    {SORVANEFLUID_THINKING_PARTICLES, GeData(true), 1},
    {SORVANEFLUID_DOMAIN_SIZE_X, GeData(50.0), 0},
    {SORVANEFLUID_SOLVER, GeData(Int32(1105)), 0},
  };
  for (const auto& c : cases)
  {
    const Int64 before = Redraws();
    EXPECT_TRUE(fluid->SetParameter(DescID(c.id), c.value, DESCFLAGS_SET::NONE));
    EXPECT_EQ(Redraws() - before, c.redraws) << c.id;
    EXPECT_EQ(fluid->GetDataInstance()->GetData(c.id), c.value) << c.id;
  }
}

// The source holds three frames, two colours, one particle id and a group link pointing at itself;
// dest is a fresh Fluid in the same document.
class FluidCopyTest : public FluidNodeTest
{
protected:
  void SetUp() override
  {
    FluidNodeTest::SetUp();
    FillCache(data, 3);
    for (const Vector32 c : {Vector32(1, 0, 0), Vector32(0, 1, 0)})
      ASSERT_TRUE(data->particleColors.Append(c) == maxon::OK);
    ASSERT_TRUE(data->particleIds.Append(7) == maxon::OK);
    // The link is given a target so that the copy's empty link id shows the link was not carried
    // over.
    data->particleGroupLink->SetLink(fluid);
    dest = NewFluid(doc);
    ASSERT_NE(dest, nullptr);
  }

  // Checks that a cloned frame is a distinct polygon object, outside any document, with the
  // original's points.
  void ExpectCloneAt(Int index, SorvaneFluid* target, Int sourceIndex)
  {
    BaseObject* clone = target->frameCache[index];
    BaseObject* original = data->frameCache[sourceIndex];
    EXPECT_NE(clone, original);
    EXPECT_EQ(clone->GetType(), Opolygon);
    EXPECT_EQ(clone->GetDocument(), nullptr);
    EXPECT_EQ(Points(clone), Points(original));
  }

  BaseObject* dest = nullptr;
};

TEST_F(FluidCopyTest, DuplicateHasClonesAndColoursButNoParticleLinks)
{
  // The duplicate clones every frame and copies the colours, but gets no particle ids, an empty
  // group link and a placeholder of its own.
  auto* clone = static_cast<BaseObject*>(fluid->GetClone(COPYFLAGS::NONE, nullptr));
  ASSERT_NE(clone, nullptr);
  SorvaneFluid* copy = Data(clone);
  ASSERT_EQ(copy->frameCache.GetCount(), 3);
  for (Int i = 0; i < 3; ++i)
    ExpectCloneAt(i, copy, i);
  ASSERT_EQ(copy->particleColors.GetCount(), 2);
  EXPECT_EQ(copy->particleColors[1], Vector32(0, 1, 0));
  EXPECT_EQ(copy->particleIds.GetCount(), 0);
  EXPECT_EQ(copy->particleGroupLink->GetLinkId(), 0);
  EXPECT_NE(copy->placeholderObject, data->placeholderObject);
  BaseObject::Free(clone);
}

// Dest already holds one frame and one colour. The three clones are appended after that frame
// (source i lands at i + 1), while the colours are replaced, giving 2 rather than 3.
TEST_F(FluidCopyTest, ClonesFollowWhatTheDestinationHolds)
{
  SorvaneFluid* target = Data(dest);
  FillCache(target, 1);
  ASSERT_TRUE(target->particleColors.Append(Vector32(9, 9, 9)) == maxon::OK);
  ASSERT_TRUE(fluid->CopyTo(dest, COPYFLAGS::NONE, nullptr));
  ASSERT_EQ(target->frameCache.GetCount(), 4);
  for (Int i = 0; i < 3; ++i)
    ExpectCloneAt(i + 1, target, i);
  EXPECT_EQ(target->particleColors.GetCount(), 2);
}

// A clone that cannot be made or kept stops the copy: what was appended stays, nothing leaks, no
// empty entry.
TEST_F(FluidCopyTest, FailedCloneOrGrowthStopsTheCopy)
{
  SorvaneFluid* target = Data(dest);
  // Builds a rule that fails the cloning of a polygon object after skip clones have succeeded;
  // grow builds one that fails the growth of one given array after skip growths.
  const auto clone = [](Int64 skip) {
    sorvanehost::FaultRule f;
    f.kind = FAULT::CLONE;
    f.anyKey = false;
    f.key = Opolygon;
    f.skip = skip;
    return f;
  };
  const auto grow = [](const void* array, Int64 skip) {
    sorvanehost::FaultRule f;
    f.kind = FAULT::ARRAY_GROW;
    f.address = array;
    f.skip = skip;
    return f;
  };
  const struct
  {
    const char* what;
    sorvanehost::FaultRule fault;
    Int cached;
    Int colors;
  } cases[] = {
    {"first clone", clone(0), 0, 0},
    {"third clone", clone(2), 2, 0},
    {"second append", grow(&target->frameCache, 1), 1, 0},
    {"colours", grow(&target->particleColors, 0), 3, 0},
  };
  // Each frame a failed copy leaves in dest adds one live object, so the count checks that nothing
  // else leaked. For example, failing the second append keeps one frame and frees the second
  // clone.
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    sorvanehost::AddFault(c.fault);
    EXPECT_FALSE(fluid->CopyTo(dest, COPYFLAGS::NONE, nullptr));
    sorvanehost::ClearFaults();
    ASSERT_EQ(target->frameCache.GetCount(), c.cached);
    for (Int i = 0; i < c.cached; ++i)
      ExpectCloneAt(i, target, i);
    EXPECT_EQ(target->particleColors.GetCount(), c.colors);
    EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects + c.cached);
    // Emptying dest between cases makes each case start from zero frames.
    target->ClearCache();
  }
}

}
