// The Fluid's Thinking Particles group: one particle per point of the current frame, at the
// point's global position, kept in step as the frame and the switches change.
#include <algorithm>
#include <functional>
#include <set>

#include "fluid_fixture.h"

namespace
{

using sorvanehost::EVENTKIND;
using sorvanehost::FAULT;

// A Fluid in PIC mode with the switch on, in a document with a master system, the library loaded.
class FluidParticlesTest : public FluidTest
{
protected:
  void SetUp() override
  {
    FluidTest::SetUp();
    if (HasFatalFailure())
      return;
    PluginMessage(C4DPL_LOADLIBRARIES, nullptr);
    ASSERT_NE(g_tpLibrary, nullptr);
    master = sorvanehost::AddParticleMaster(doc);
    ASSERT_NE(master, nullptr);
    fluid->SetName("Fluid"_s);
    Configure(fluid, SORVANEFLUID_SOLVER_PIC, true);
    // Moved, turned and scaled, so local and global positions differ.
    fluid->SetMl(Matrix(Vector(10, 20, 30), Vector(0, 0, -2), Vector(0, 2, 0), Vector(2, 0, 0)));
  }

  static void Configure(BaseObject* op, Int32 solver, Bool on)
  {
    op->GetDataInstance()->SetInt32(SORVANEFLUID_SOLVER, solver);
    op->GetDataInstance()->SetBool(SORVANEFLUID_THINKING_PARTICLES, on);
  }

  // Frames holding these many points; point i of frame k at (i, k, -0.5 i).
  static void AddFrames(SorvaneFluid* target, std::initializer_list<Int32> counts)
  {
    for (const Int32 n : counts)
    {
      const Int32 k = static_cast<Int32>(target->frameCache.GetCount());
      PolygonObject* frame = PolygonObject::Alloc(n, 0);
      ASSERT_NE(frame, nullptr);
      for (Int32 i = 0; i < n; ++i)
        frame->GetPointW()[i] = Vector(i, k, -0.5 * i);
      ASSERT_TRUE(target->frameCache.Append(frame) == maxon::OK);
    }
  }

  TP_PGroup* Group(const SorvaneFluid* f, BaseDocument* in) const
  {
    return static_cast<TP_PGroup*>(f->particleGroupLink->GetLink(in, Tpgroup));
  }
  TP_PGroup* Group() const { return Group(data, doc); }

  TP_PGroup* Root() const { return SorvaneFluid::GetRootParticleGroup(master); }

  std::vector<Int32> Ids() const { return std::vector<Int32>(data->particleIds.begin(), data->particleIds.end()); }

  // Every point of the frame has its particle in the group, at the point's global position.
  void ExpectMirrored(Int32 frame, TP_MasterSystem* in, const SorvaneFluid* f, BaseObject* op)
  {
    const auto* points = static_cast<const PointObject*>(f->frameCache[frame]);
    ASSERT_LE(points->GetPointCount(), f->particleIds.GetCount());
    TP_PGroup* group = Group(f, op->GetDocument());
    ASSERT_NE(group, nullptr);
    const Matrix mg = op->GetMg();
    for (Int32 i = 0; i < points->GetPointCount(); ++i)
    {
      const Int32 id = f->particleIds[i];
      ASSERT_TRUE(in->IsAlive(id)) << "point " << i;
      EXPECT_EQ(in->GetGroup(id), group) << "point " << i;
      EXPECT_EQ(in->GetPosition(id), mg * points->GetPointR()[i]) << "point " << i;
    }
  }
  void ExpectMirrored(Int32 frame) { ExpectMirrored(frame, master, data, fluid); }

  // The document saved and loaded again: its Fluid object and data and its master system.
  struct Reloaded
  {
    BaseDocument* doc = nullptr;
    BaseObject* op = nullptr;
    SorvaneFluid* data = nullptr;
    TP_MasterSystem* master = nullptr;
  };
  Reloaded SaveAndLoad() { return SaveAndLoad(doc); }
  Reloaded SaveAndLoad(BaseDocument* from)
  {
    Reloaded r;
    std::vector<UChar> bytes;
    std::string error;
    EXPECT_TRUE(sorvanehost::SaveDocument(from, &bytes, &error)) << error;
    r.doc = Keep(sorvanehost::LoadDocument(bytes, &error));
    EXPECT_NE(r.doc, nullptr) << error;
    if (r.doc == nullptr)
      return r;
    r.op = r.doc->GetFirstObject();
    r.data = r.op != nullptr ? Data(r.op) : nullptr;
    r.master = static_cast<TP_MasterSystem*>(r.doc->FindSceneHook(ID_THINKINGPARTICLES));
    return r;
  }

  TP_MasterSystem* master = nullptr;
};

TEST_F(FluidParticlesTest, CurrentFrameBecomesANamedGroupWithALifeOfTheCachedSeconds)
{
  doc->SetFps(25);
  AddFrames(data, {3, 500, 7});
  SetFrame(1.0);
  EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[1]);

  TP_PGroup* group = Group();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->GetName(), "Fluid Particle Group"_s);
  EXPECT_EQ(group->GetUp(), Root()); // the last child of the root group
  EXPECT_EQ(group->NumParticles(), 500);
  EXPECT_EQ(master->NumParticles(), 500);
  ASSERT_EQ(data->particleIds.GetCount(), 500);
  ExpectMirrored(1);
  // Three cached frames: three seconds, whatever the frame rate.
  for (const Int32 id : data->particleIds)
    EXPECT_EQ(master->GetLife(id).Get(), 3.0);
  EXPECT_TRUE(data->particlesInitialized);
  EXPECT_EQ(data->lastParticleFrame, 1);
}

// The group goes under the first top-level group of the master system, after the children it
// already has.
TEST_F(FluidParticlesTest, GroupIsTheLastChildOfTheFirstTopLevelGroup)
{
  TP_PGroup* root = Root();
  ASSERT_NE(root, nullptr);
  TP_PGroup* child = master->AllocParticleGroup();
  TP_PGroup* second = master->AllocParticleGroup();
  ASSERT_NE(child, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(master->InsertParticleGroup(root, child, TP_INSERT_UNDERLAST));
  ASSERT_TRUE(master->InsertParticleGroup(nullptr, second, TP_INSERT_UNDERLAST));
  ASSERT_EQ(root->GetNext(), second); // two top-level groups, the root first

  AddFrames(data, {4});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);
  TP_PGroup* group = Group();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->GetUp(), root);
  EXPECT_EQ(root->GetDown(), child);
  EXPECT_EQ(group->GetPred(), child);
  EXPECT_EQ(group->GetNext(), nullptr);
  EXPECT_EQ(second->GetDown(), nullptr);
  ExpectMirrored(0);
}

// Growing, shrinking and growing again: the entries left without a particle by a smaller frame get
// their own particles back, so every point lands on a particle of the group and nothing else moves.
TEST_F(FluidParticlesTest, SteppingThroughFramesOfChangingSize)
{
  // A particle of another group that nothing of the Fluid may touch.
  Int32 foreign = 0;
  ASSERT_EQ(master->AllocParticles(1, &foreign), 1);
  master->SetPosition(foreign, Vector(-7, -7, -7));

  AddFrames(data, {500, 520, 500, 520, 540, 0});
  const struct
  {
    Int32 frame;
    Int32 ids;        // entries of particleIds
    Int32 group;      // particles in the group
  } steps[] = {
    {0, 500, 500},
    {1, 520, 520},    // 20 new
    {2, 500, 520},    // none freed
    {3, 520, 520},    // the 20 parked ones come back; none new
    {4, 540, 540},    // 20 new
    {5, 0, 540},
    {1, 520, 540},
  };
  std::set<Int32> seen;
  for (const auto& s : steps)
  {
    SCOPED_TRACE(testing::Message() << "frame " << s.frame);
    SetFrame(s.frame);
    EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[s.frame]);
    EXPECT_EQ(data->particleIds.GetCount(), s.ids);
    ASSERT_NE(Group(), nullptr);
    EXPECT_EQ(Group()->NumParticles(), s.group);
    EXPECT_EQ(master->NumParticles(), s.group + 1);
    ExpectMirrored(s.frame);
    seen.insert(data->particleIds.begin(), data->particleIds.end());
    EXPECT_EQ(master->GetPosition(foreign), Vector(-7, -7, -7));
    EXPECT_EQ(master->GetGroup(foreign), Root());
  }
  EXPECT_EQ(seen.size(), 540u); // each entry kept its particle: no id was handed out twice
}

TEST_F(FluidParticlesTest, ParticlesFollowAMovedFluidAtTheNextFrameChange)
{
  AddFrames(data, {4, 4});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);
  ExpectMirrored(0);
  const Vector before = master->GetPosition(data->particleIds[3]);

  fluid->SetMl(Matrix(Vector(-50, 0, 5), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  sorvanehost::Evaluate(fluid);
  EXPECT_EQ(master->GetPosition(data->particleIds[3]), before); // same frame: not moved

  SetFrame(1.0);
  sorvanehost::Evaluate(fluid);
  ExpectMirrored(1);
}

// Every listed particle gets the group and the life again whenever particles are allocated, not
// only the new ones: one moved out of the group comes back, and all follow the grown cache.
TEST_F(FluidParticlesTest, AllocationSetsGroupAndLifeOfEveryParticle)
{
  AddFrames(data, {5, 7});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);
  ASSERT_EQ(data->particleIds.GetCount(), 5);
  for (const Int32 id : data->particleIds)
    ASSERT_EQ(master->GetLife(id).Get(), 2.0);

  AddFrames(data, {3, 3});
  const Int32 moved = data->particleIds[1];
  master->SetGroup(moved, Root());
  SetFrame(1.0);
  sorvanehost::Evaluate(fluid);
  ASSERT_EQ(data->particleIds.GetCount(), 7);
  EXPECT_EQ(data->particleIds[1], moved);
  ExpectMirrored(1);
  for (const Int32 id : data->particleIds)
    EXPECT_EQ(master->GetLife(id).Get(), 4.0) << id;
}

// Parked particles keep the group larger than a smaller frame. Once the mirror holds, evaluating
// the same frame again changes nothing and posts no event (an event at every evaluation would
// keep the host evaluating for ever); a change made meanwhile is still mended.
TEST_F(FluidParticlesTest, EvaluationThatChangesNothingPostsNoEvent)
{
  AddFrames(data, {520, 500});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);
  SetFrame(1.0);
  sorvanehost::ClearEvents();
  sorvanehost::Evaluate(fluid);
  ASSERT_EQ(Group()->NumParticles(), 520);
  ASSERT_EQ(data->particleIds.GetCount(), 500);
  EXPECT_GT(sorvanehost::CountEvents(EVENTKIND::EVENTADD), 0);
  const std::vector<Int32> ids = Ids();

  for (Int32 again = 0; again < 2; ++again)
  {
    SCOPED_TRACE(again);
    sorvanehost::ClearEvents();
    EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[1]);
    EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::EVENTADD), 0);
    EXPECT_EQ(Ids(), ids);
    EXPECT_EQ(master->NumParticles(), 520);
  }

  // A particle taken out of the group is a change: it comes back, with an event.
  master->SetGroup(ids[7], Root());
  sorvanehost::ClearEvents();
  sorvanehost::Evaluate(fluid);
  EXPECT_EQ(master->GetGroup(ids[7]), Group());
  EXPECT_GT(sorvanehost::CountEvents(EVENTKIND::EVENTADD), 0);
  EXPECT_EQ(Ids(), ids);
  ExpectMirrored(1);
}

// The switch and the solver over a sequence of evaluations of one Fluid.
TEST_F(FluidParticlesTest, SwitchAndSolverDecideWhetherTheGroupLives)
{
  AddFrames(data, {6});
  SetFrame(0.0);
  const struct
  {
    const char* what;
    Int32 solver;
    Bool on;
    Bool group;    // a group is linked afterwards
    Bool same;     // the group of the step before
  } steps[] = {
    {"on, SPH: none made", SORVANEFLUID_SOLVER_SPH, true, false, false},
    {"on, PIC: made", SORVANEFLUID_SOLVER_PIC, true, true, false},
    {"off, PIC: freed", SORVANEFLUID_SOLVER_PIC, false, false, false},
    {"off again: nothing to free", SORVANEFLUID_SOLVER_APIC, false, false, false},
    {"on again: a new group", SORVANEFLUID_SOLVER_FLIP, true, true, false},
    {"off, SPH: kept", SORVANEFLUID_SOLVER_SPH, false, true, true},
    {"off, level set: kept", SORVANEFLUID_SOLVER_LEVELSET, false, true, true},
    {"on, APIC: the same group", SORVANEFLUID_SOLVER_APIC, true, true, true},
  };
  Int64 lastGroup = 0;
  std::vector<Int32> lastIds;
  for (const auto& s : steps)
  {
    SCOPED_TRACE(s.what);
    Configure(fluid, s.solver, s.on);
    EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[0]);
    TP_PGroup* group = Group();
    ASSERT_EQ(group != nullptr, s.group);
    if (group == nullptr)
    {
      EXPECT_EQ(data->particleGroupLink->GetLinkId(), 0);
      EXPECT_EQ(master->NumParticles(), 0);   // the particles went with the group
      EXPECT_EQ(Ids(), lastIds);              // the ids are kept
      lastGroup = 0;
      continue;
    }
    EXPECT_EQ(group->GetPersistentId() == lastGroup, s.same);
    EXPECT_EQ(group->NumParticles(), 6);
    ExpectMirrored(0);
    if (!s.same)
    {
      for (const Int32 id : data->particleIds) // a full set of new particles
        EXPECT_EQ(std::count(lastIds.begin(), lastIds.end(), id), 0);
    }
    lastGroup = group->GetPersistentId();
    lastIds = Ids();
  }

  // The clear button takes the group away whatever the solver and the switch.
  Configure(fluid, SORVANEFLUID_SOLVER_SPH, false);
  DescriptionCommand clear{DescID(SORVANEFLUID_CLEAR_CACHE)};
  fluid->Message(MSG_DESCRIPTION_COMMAND, &clear);
  EXPECT_EQ(Group(), nullptr);
  EXPECT_EQ(data->particleGroupLink->GetLinkId(), 0);
  EXPECT_EQ(master->NumParticles(), 0);
  EXPECT_EQ(Ids(), lastIds);
}

// Where no group can be had: the output goes on unless a master system exists and refuses one.
TEST_F(FluidParticlesTest, WithoutAGroupTheOutputDependsOnTheMasterSystem)
{
  const struct
  {
    const char* what;
    std::function<void(BaseDocument*)> prepare;
    Bool output;   // the cached frame, else null
  } cases[] = {
    {"no master system", [](BaseDocument*) {}, true},
    {"library missing",
     [](BaseDocument* d) {
       sorvanehost::AddParticleMaster(d);
       g_tpLibrary = nullptr;
       sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, false);
       PluginMessage(C4DPL_LOADLIBRARIES, nullptr);
     },
     true},
    {"a scene hook of another kind under the id",
     [](BaseDocument* d) { sorvanehost::AddSceneHook(d, ID_THINKINGPARTICLES, Tbasescenehook); }, true},
    {"no root group", [](BaseDocument* d) { sorvanehost::AddParticleMaster(d, false); }, false},
    {"group allocation fails",
     [](BaseDocument* d) {
       sorvanehost::AddParticleMaster(d);
       sorvanehost::FailNext(FAULT::PGROUP_ALLOC);
     },
     false},
    {"group insertion fails",
     [](BaseDocument* d) {
       sorvanehost::AddParticleMaster(d);
       sorvanehost::FailNext(FAULT::PGROUP_INSERT);
     },
     false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    BaseDocument* d = NewDocument();
    BaseObject* op = NewFluid(d);
    ASSERT_NE(op, nullptr);
    Configure(op, SORVANEFLUID_SOLVER_FLIP, true);
    AddFrames(Data(op), {5});
    const Int64 nodes = sorvanehost::GetLiveCounts().nodes;
    c.prepare(d);
    const Int64 hooks = sorvanehost::GetLiveCounts().nodes - nodes;

    BaseObject* out = sorvanehost::Evaluate(op);
    EXPECT_EQ(out, c.output ? Data(op)->frameCache[0] : nullptr);
    EXPECT_EQ(Data(op)->particleGroupLink->GetLinkId(), 0);
    EXPECT_EQ(sorvanehost::GetLiveCounts().nodes, nodes + hooks); // no stray group
    EXPECT_TRUE(sorvanehost::GetContractLog().empty()) << sorvanehost::GetContractLog().front();
    sorvanehost::ClearFaults();
    sorvanehost::SetLibraryInstalled(ID_THINKINGPARTICLES, true);
    PluginMessage(C4DPL_LOADLIBRARIES, nullptr);
  }
}

// A failed allocation leaves placeholders that nothing acts on; the next evaluation mends it.
TEST_F(FluidParticlesTest, FailedParticleAllocationIsMendedLater)
{
  AddFrames(data, {8, 8});
  SetFrame(0.0);
  sorvanehost::FailNext(FAULT::PARTICLE_ALLOC);
  EXPECT_EQ(sorvanehost::Evaluate(fluid), data->frameCache[0]);
  ASSERT_NE(Group(), nullptr);
  EXPECT_EQ(Group()->NumParticles(), 0);
  EXPECT_EQ(data->particleIds.GetCount(), 8);

  sorvanehost::Evaluate(fluid);
  EXPECT_EQ(Group()->NumParticles(), 8);
  SetFrame(1.0);
  sorvanehost::Evaluate(fluid);
  ExpectMirrored(1);
}

// Particles the user took out of the group are not the Fluid's to move while it cannot take them
// back (here: its id list cannot be sized).
TEST_F(FluidParticlesTest, WritesStayWithinTheGroup)
{
  AddFrames(data, {10, 10});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);
  ASSERT_EQ(Group()->NumParticles(), 10);
  for (Int i = 7; i < 10; ++i)
  {
    master->SetGroup(data->particleIds[i], Root());
    master->SetPosition(data->particleIds[i], Vector(-1, -1, -1));
  }
  sorvanehost::FaultRule rule;
  rule.kind = FAULT::ARRAY_GROW;
  rule.address = &data->particleIds;
  rule.count = -1;
  sorvanehost::AddFault(rule);

  SetFrame(1.0);
  sorvanehost::Evaluate(fluid);
  const Matrix mg = fluid->GetMg();
  const Vector* points = static_cast<const PointObject*>(data->frameCache[1])->GetPointR();
  for (Int i = 0; i < 10; ++i)
    EXPECT_EQ(master->GetPosition(data->particleIds[i]), i < 7 ? mg * points[i] : Vector(-1, -1, -1)) << i;
}

TEST_F(FluidParticlesTest, SaveAndLoadKeepTheGroupAndIdsAndWritePositionsAgain)
{
  AddFrames(data, {12, 12});
  SetFrame(1.0);
  sorvanehost::Evaluate(fluid);
  const std::vector<Int32> ids = Ids();
  const maxon::String groupName = Group()->GetName();

  const Reloaded r = SaveAndLoad();
  ASSERT_NE(r.data, nullptr);
  ASSERT_NE(r.master, nullptr);
  TP_PGroup* group = Group(r.data, r.doc);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->GetName(), groupName);
  EXPECT_EQ(std::vector<Int32>(r.data->particleIds.begin(), r.data->particleIds.end()), ids);

  // Scatter the loaded particles: the first evaluation puts them back, allocating nothing.
  for (const Int32 id : r.data->particleIds)
    r.master->SetPosition(id, Vector());
  sorvanehost::Evaluate(r.op);
  EXPECT_EQ(r.master->NumParticles(), 12);
  EXPECT_EQ(std::vector<Int32>(r.data->particleIds.begin(), r.data->particleIds.end()), ids);
  ExpectMirrored(1, r.master, r.data, r.op);
}

// The particles a smaller frame left without a point stay in the group across saving and
// loading and come back when the points do: the group never holds more particles than the
// largest frame has points, cycle after cycle.
TEST_F(FluidParticlesTest, ParkedParticlesSurviveSaveAndLoad)
{
  AddFrames(data, {20, 8, 26});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);
  const std::vector<Int32> largest = Ids();

  const SorvaneFluid* f = data;
  BaseDocument* d = doc;
  BaseObject* op = fluid;
  TP_MasterSystem* m = master;
  for (Int32 cycle = 0; cycle < 2; ++cycle)
  {
    SCOPED_TRACE(cycle);
    // Shrink, then save and load.
    d->SetTime(BaseTime(1.0, static_cast<Float>(d->GetFps())));
    sorvanehost::Evaluate(op);
    ASSERT_EQ(f->particleIds.GetCount(), 8);
    const Reloaded r = SaveAndLoad(d);
    ASSERT_NE(r.data, nullptr);
    ASSERT_NE(r.master, nullptr);
    f = r.data;
    d = r.doc;
    op = r.op;
    m = r.master;
    const Int32 held = cycle == 0 ? 20 : 26;
    ASSERT_EQ(m->NumParticles(), held);

    // Regrow: the parked particles take their points back; none is made for them.
    d->SetTime(BaseTime(0.0, static_cast<Float>(d->GetFps())));
    sorvanehost::Evaluate(op);
    EXPECT_EQ(m->NumParticles(), held);
    EXPECT_EQ(std::vector<Int32>(f->particleIds.begin(), f->particleIds.end()), largest);
    ExpectMirrored(0, m, f, op);
    d->SetTime(BaseTime(2.0, static_cast<Float>(d->GetFps())));
    sorvanehost::Evaluate(op);
    EXPECT_EQ(m->NumParticles(), 26);
    EXPECT_EQ(Group(f, d)->NumParticles(), 26);
    ExpectMirrored(2, m, f, op);
    EXPECT_TRUE(sorvanehost::GetContractLog().empty()) << sorvanehost::GetContractLog().front();
  }
}

// A stored parked id whose particle is gone (freed elsewhere before saving, or a damaged file's)
// is dropped as soon as it is seen: its point gets a new particle and nothing is asked of it.
TEST_F(FluidParticlesTest, DeadParkedIdsAreDropped)
{
  AddFrames(data, {10, 4});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);
  SetFrame(1.0);
  sorvanehost::Evaluate(fluid);
  ASSERT_EQ(data->ParkedParticleIds().GetCount(), 6);
  const Int32 gone = data->ParkedParticleIds()[2];
  // Freed with a group of its own, without another evaluation.
  TP_PGroup* elsewhere = master->AllocParticleGroup();
  ASSERT_NE(elsewhere, nullptr);
  ASSERT_TRUE(master->InsertParticleGroup(Root(), elsewhere, TP_INSERT_UNDERLAST));
  master->SetGroup(gone, elsewhere);
  master->FreeParticleGroup(elsewhere);
  ASSERT_FALSE(master->IsAlive(gone));

  const Reloaded r = SaveAndLoad();
  ASSERT_NE(r.data, nullptr);
  ASSERT_NE(r.master, nullptr);
  ASSERT_EQ(r.data->ParkedParticleIds().GetCount(), 6);
  // Seen at the first evaluation, before any point wants it back: it is not kept (nor stored again).
  r.doc->SetTime(BaseTime(1.0, static_cast<Float>(r.doc->GetFps())));
  sorvanehost::Evaluate(r.op);
  const std::vector<Int32> parked(r.data->ParkedParticleIds().begin(), r.data->ParkedParticleIds().end());
  EXPECT_EQ(parked.size(), 5u);
  EXPECT_EQ(std::count(parked.begin(), parked.end(), gone), 0);

  r.doc->SetTime(BaseTime(0.0, static_cast<Float>(r.doc->GetFps())));
  sorvanehost::Evaluate(r.op);
  EXPECT_EQ(r.master->NumParticles(), 10); // five parked came back, one is new
  EXPECT_EQ(std::count(r.data->particleIds.begin(), r.data->particleIds.end(), gone), 0);
  ExpectMirrored(0, r.master, r.data, r.op);
  EXPECT_TRUE(sorvanehost::GetContractLog().empty()) << sorvanehost::GetContractLog().front();
}

// Ids of a damaged scene file, or of particles freed by someone else, name no live particle:
// their points get new particles and nothing is asked of the dead ids.
TEST_F(FluidParticlesTest, DeadStoredIdsGetNewParticles)
{
  AddFrames(data, {12, 12, 12});
  SetFrame(0.0);
  sorvanehost::Evaluate(fluid);

  const Reloaded r = SaveAndLoad();
  ASSERT_NE(r.data, nullptr);
  ASSERT_NE(r.master, nullptr);
  ASSERT_EQ(r.data->particleIds.GetCount(), 12);
  // As a damaged file gives them.
  r.data->particleIds[3] = 999999;
  r.data->particleIds[11] = -5;
  ASSERT_FALSE(r.master->IsAlive(999999));

  for (const Float frame : {1.0, 2.0})
  {
    SCOPED_TRACE(frame);
    r.doc->SetTime(BaseTime(frame, static_cast<Float>(r.doc->GetFps())));
    sorvanehost::Evaluate(r.op);
    ExpectMirrored(static_cast<Int32>(frame), r.master, r.data, r.op);
  }
}

}
