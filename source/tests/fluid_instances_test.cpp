// Render instances: the button sets up an Instance object with a small sphere in one undo step, and
// the update gives it one matrix and one colour per point of the current frame.
#include <functional>

#include "fluid_fixture.h"

namespace
{

using sorvanehost::FAULT;

// Each test starts with a fluid named "Fluid", three cached frames and the time at frame 2, so the
// current frame holds three points.
class FluidInstancesTest : public FluidTest
{
protected:
  void SetUp() override
  {
    FluidTest::SetUp();
    if (HasFatalFailure())
      return;
    // The name feeds the Instance object's name, "Fluid Render Instances".
    fluid->SetName("Fluid"_s);
    FillCache(data, 3); // frame k holds k + 1 points
    SetFrame(2.0);
  }

  // Stands in for clicking the button: the description command carries the button's id, and
  // Message must report that it handled it.
  void Press()
  {
    DescriptionCommand command{DescID(SORVANEFLUID_CREATE_RENDER_INSTANCES)};
    EXPECT_TRUE(fluid->Message(MSG_DESCRIPTION_COMMAND, &command));
  }

  BaseObject* Link(Int32 id) const { return fluid->GetDataInstance()->GetObjectLink(id, doc); }
  // The cast is unchecked, so it is only used where the link is expected to hold an Instance
  // object.
  InstanceObject* Instance() const { return static_cast<InstanceObject*>(Link(SORVANEFLUID_RENDER_INSTANCES)); }

  static std::vector<Matrix> Matrices(const InstanceObject* inst)
  {
    maxon::BaseArray<Matrix> out;
    EXPECT_EQ(inst->GetInstanceMatrices(out), maxon::OK);
    return std::vector<Matrix>(out.begin(), out.end());
  }

  static std::vector<Vector> Colors(const InstanceObject* inst)
  {
    maxon::BaseArray<Vector> out;
    EXPECT_EQ(inst->GetInstanceColors(out), maxon::OK);
    return std::vector<Vector>(out.begin(), out.end());
  }

  // The top-level objects in order.
  std::vector<BaseObject*> TopLevel() const
  {
    std::vector<BaseObject*> out;
    for (BaseObject* op = doc->GetFirstObject(); op != nullptr; op = op->GetNext())
      out.push_back(op);
    return out;
  }

  // The entries of the newest undo step, or none when the document has no step yet.
  std::vector<sorvanehost::UndoEntry> LastUndoStep() const
  {
    const auto steps = sorvanehost::GetUndoSteps(doc);
    return steps.empty() ? std::vector<sorvanehost::UndoEntry>() : steps.back();
  }

  // Counts the EventAdd calls made with exactly these flags; with EVENT::NONE this counts redraw
  // requests.
  static Int64 Events(EVENT flags)
  {
    Int64 n = 0;
    for (const auto& e : FluidTest::Events(sorvanehost::EVENTKIND::EVENTADD))
      n += e.value == static_cast<Int64>(flags);
    return n;
  }
};

TEST_F(FluidInstancesTest, FirstPressMakesTheSetUpAtTheTopInOneUndoStep)
{
  // The press must raise the fluid's data dirty count by exactly one (checked below).
  const UInt32 dirty = fluid->GetDirty(DIRTYFLAGS::DATA);
  Press();

  // The holder Null and the Instance object are both inserted at the top, ahead of the fluid, in
  // that order.
  const std::vector<BaseObject*> top = TopLevel();
  ASSERT_EQ(top.size(), 3u);
  BaseObject* holder = top[0];
  BaseObject* sphere = holder->GetDown();
  auto* instance = static_cast<InstanceObject*>(top[1]);
  EXPECT_EQ(top[2], fluid);

  EXPECT_EQ(holder->GetType(), Onull);
  // The holder is set not to render, so only the instances show the sphere: radius 1, a Phong tag,
  // one MSG_UPDATE.
  EXPECT_EQ(holder->GetRenderMode(), MODE_OFF);
  ASSERT_NE(sphere, nullptr);
  EXPECT_EQ(sphere->GetType(), Osphere);
  EXPECT_EQ(sphere->GetNext(), nullptr);
  EXPECT_EQ(sphere->GetDataInstance()->GetFloat(PRIM_SPHERE_RAD, 0.0), 1.0);
  EXPECT_NE(sphere->GetTag(Tphong), nullptr);
  EXPECT_EQ(sorvanehost::GetMessageCount(sphere, MSG_UPDATE), 1);

  EXPECT_EQ(instance->GetType(), Oinstance);
  EXPECT_EQ(instance->GetName(), "Fluid Render Instances"_s);
  EXPECT_EQ(instance->GetReferenceObject(), sphere);
  EXPECT_EQ(instance->GetDataInstance()->GetInt32(INSTANCEOBJECT_RENDERINSTANCE_MODE, -1), 2);
  EXPECT_EQ(instance->GetDataInstance()->GetInt32(INSTANCEOBJECT_PARAMETER_1004, -1), 0);
  EXPECT_EQ(Link(SORVANEFLUID_RENDER_INSTANCES), instance);
  EXPECT_EQ(Link(SORVANEFLUID_RENDER_INSTANCE_SPHERE), sphere);
  EXPECT_EQ(fluid->GetDirty(DIRTYFLAGS::DATA) - dirty, 1u);
  // The update at the end of the press sees frame 2 and its three points.
  EXPECT_EQ(Matrices(instance).size(), 3u); // the press ends with an update

  // One undo step holds three NEWOBJ entries, in the order Instance object, holder, sphere.
  const auto steps = sorvanehost::GetUndoSteps(doc);
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0].size(), 3u);
  const Int64 order[] = {instance->GetPersistentId(), holder->GetPersistentId(), sphere->GetPersistentId()};
  for (Int i = 0; i < 3; ++i)
  {
    EXPECT_EQ(steps[0][i].type, UNDOTYPE::NEWOBJ);
    EXPECT_EQ(steps[0][i].node, order[i]) << i;
  }
  // Undo takes all three out again.
  EXPECT_TRUE(doc->DoUndo());
  // Undoing takes all three new objects out and leaves the fluid alone.
  EXPECT_EQ(TopLevel(), std::vector<BaseObject*>{fluid});
}

TEST_F(FluidInstancesTest, SecondPressRenamesAndMakesNothing)
{
  Press();
  InstanceObject* instance = Instance();
  BaseObject* sphere = Link(SORVANEFLUID_RENDER_INSTANCE_SPHERE);
  ASSERT_NE(instance, nullptr);
  // The mode is changed so that the second press can be seen setting it again.
  instance->GetDataInstance()->SetInt32(INSTANCEOBJECT_RENDERINSTANCE_MODE, 0);
  // A press that finds its objects in place must allocate no new object.
  const Int64 objects = sorvanehost::GetLiveCounts().objects;

  fluid->SetName("Water"_s);
  Press();
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
  EXPECT_EQ(Instance(), instance);
  EXPECT_EQ(instance->GetName(), "Water Render Instances"_s);
  EXPECT_EQ(instance->GetReferenceObject(), sphere);
  EXPECT_EQ(instance->GetDataInstance()->GetInt32(INSTANCEOBJECT_RENDERINSTANCE_MODE, -1), 2);
  // The second press still opens an undo step, but adds no entry to it.
  EXPECT_EQ(sorvanehost::GetUndoSteps(doc).size(), 2u);
  EXPECT_TRUE(LastUndoStep().empty());
}

// A reference the user linked is used as it stands: no data change, no tag, and the undo step
// holds only the new Instance object.
TEST_F(FluidInstancesTest, UserLinkedReferenceIsUsedUnchanged)
{
  BaseObject* cube = BaseObject::Alloc(Ocube);
  ASSERT_NE(cube, nullptr);
  doc->InsertObject(cube, nullptr, nullptr);
  fluid->GetDataInstance()->SetLink(SORVANEFLUID_RENDER_INSTANCE_SPHERE, cube);
  const BaseContainer before = cube->GetData();

  Press();
  ASSERT_NE(Instance(), nullptr);
  EXPECT_EQ(Instance()->GetReferenceObject(), cube);
  EXPECT_EQ(TopLevel().size(), 3u); // the Instance object, the Cube, the Fluid
  EXPECT_EQ(cube->GetData(), before);
  EXPECT_EQ(cube->GetFirstTag(), nullptr);
  EXPECT_EQ(LastUndoStep().size(), 1u);
}

// A missing sphere brings a new Null and Sphere at the top; the old holder stays, now empty. The
// existing Instance object is reused, so the step holds two entries.
TEST_F(FluidInstancesTest, DeletedSphereGetsASecondNullAndSphere)
{
  Press();
  BaseObject* firstHolder = TopLevel()[0];
  BaseObject* sphere = Link(SORVANEFLUID_RENDER_INSTANCE_SPHERE);
  sphere->Remove();
  BaseObject::Free(sphere);

  Press();
  const std::vector<BaseObject*> top = TopLevel();
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0]->GetType(), Onull);
  ASSERT_NE(top[0]->GetDown(), nullptr);
  EXPECT_EQ(top[0]->GetDown(), Link(SORVANEFLUID_RENDER_INSTANCE_SPHERE));
  EXPECT_EQ(top[1], firstHolder); // kept, now empty
  EXPECT_EQ(firstHolder->GetDown(), nullptr);
  EXPECT_EQ(Instance()->GetReferenceObject(), top[0]->GetDown());
  EXPECT_EQ(LastUndoStep().size(), 2u);
}

// Each instance at the global position of its point, unrotated and unscaled, coloured like the
// point; the output follows the frame, once per frame change.
TEST_F(FluidInstancesTest, OneMatrixAndColourPerPointOfTheCurrentFrame)
{
  // Point i stands at (i, 0.8 i, 3 - i); the frame is appended after frames 0 to 2, so it becomes
  // frame 3.
  PolygonObject* frame = PolygonObject::Alloc(100, 0);
  ASSERT_NE(frame, nullptr);
  for (Int32 i = 0; i < 100; ++i)
    frame->GetPointW()[i] = Vector(i, 0.8 * i, 3.0 - i);
  ASSERT_NE(data->frameCache.Append(frame), maxon::FAILED);
  // Turned 90 degrees about Y and moved.
  const Matrix mg(Vector(5, -2, 40), Vector(0, 0, -1), Vector(0, 1, 0), Vector(1, 0, 0));
  fluid->SetMg(mg);
  SetFrame(3.0);
  Press();

  InstanceObject* instance = Instance();
  ASSERT_NE(instance, nullptr);
  const std::vector<Matrix> matrices = Matrices(instance);
  ASSERT_EQ(matrices.size(), 100u);
  for (Int32 i = 0; i < 100; ++i)
  {
    // For point 1, (1, 0.8, 2): (5, -2, 40) + 1·(0, 0, -1) + 0.8·(0, 1, 0) + 2·(1, 0, 0) = (7,
    // -1.2, 39).
    EXPECT_EQ(matrices[i].off, mg * frame->GetPointR()[i]) << i;
    // The axes stay at identity although the fluid is turned: instances are neither rotated nor
    // scaled.
    EXPECT_EQ(matrices[i].v1, Vector(1, 0, 0));
    EXPECT_EQ(matrices[i].v2, Vector(0, 1, 0));
    EXPECT_EQ(matrices[i].v3, Vector(0, 0, 1));
  }
  maxon::BaseArray<Vector> expected;
  data->ComputeParticleColors(nullptr, &expected);
  ASSERT_EQ(expected.GetCount(), 100);
  EXPECT_EQ(Colors(instance), std::vector<Vector>(expected.begin(), expected.end()));
  // Point heights run from 0 to 79.2, so the first and last colours must differ.
  EXPECT_NE(Colors(instance).front(), Colors(instance).back());

  // The output updates the instances when the frame changes, not on every evaluation.
  sorvanehost::Evaluate(fluid);
  ASSERT_EQ(Matrices(instance).size(), 100u);
  // Clearing the matrices by hand shows whether the next evaluation rewrites them; at the same
  // frame it does not.
  ASSERT_EQ(instance->SetInstanceMatrices(maxon::BaseArray<Matrix>()), maxon::OK);
  sorvanehost::Evaluate(fluid);
  EXPECT_TRUE(Matrices(instance).empty());
  SetFrame(1.0);
  sorvanehost::Evaluate(fluid);
  // At frame 1 the update writes two matrices and two colours.
  EXPECT_EQ(Matrices(instance).size(), 2u);
  EXPECT_EQ(Colors(instance).size(), 2u);
}

TEST_F(FluidInstancesTest, UpdateAtEmptyAndMissingFrames)
{
  Press();
  InstanceObject* instance = Instance();
  ASSERT_NE(instance, nullptr);
  ASSERT_EQ(Matrices(instance).size(), 3u);

  // Out of range: untouched, true, a redraw.
  for (const Float f : {-1.0, 3.0, 50.0})
  {
    // Frames -1, 3 and 50 are outside the cached 0 to 2: the instances are left as they were, but
    // the update returns true and asks for one redraw.
    const Int64 redraws = Events(EVENT::NONE);
    SetFrame(f);
    EXPECT_TRUE(data->UpdateRenderInstances()) << f;
    EXPECT_EQ(Matrices(instance).size(), 3u) << f;
    EXPECT_EQ(Colors(instance).size(), 3u) << f;
    EXPECT_EQ(Events(EVENT::NONE), redraws + 1) << f;
  }

  // A frame without points: empty arrays.
  ASSERT_NE(data->frameCache.Append(MakeFrame({})), maxon::FAILED);
  SetFrame(3.0);
  EXPECT_TRUE(data->UpdateRenderInstances());
  EXPECT_TRUE(Matrices(instance).empty());
  EXPECT_TRUE(Colors(instance).empty());
}

// A step that fails ends the update; colours that cannot be computed go over as they are.
TEST_F(FluidInstancesTest, FailedUpdateStepsKeepWhatCameBefore)
{
  Press(); // frame 2: three points
  InstanceObject* instance = Instance();
  ASSERT_NE(instance, nullptr);
  const struct
  {
    FAULT fault;
    Bool result;
    // INIT_RENDER failing still sets matrices and empty colours and returns true. A failed
    // SET_MATRICES stops before the colours and leaves both at 3. A failed SET_COLORS keeps the
    // new matrices and the old colours.
    size_t matrices; // after the update at frame 1 (two points)
    size_t colors;
  } cases[] = {
    {FAULT::INIT_RENDER, true, 2, 0},
    {FAULT::SET_MATRICES, false, 3, 3},
    {FAULT::SET_COLORS, false, 2, 3},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(static_cast<int>(c.fault));
    // Each case first refreshes at frame 2, so it starts from three matrices and three colours.
    SetFrame(2.0);
    ASSERT_TRUE(data->UpdateRenderInstances());
    SetFrame(1.0);
    sorvanehost::FailNext(c.fault);
    EXPECT_EQ(data->UpdateRenderInstances(), c.result);
    sorvanehost::ClearFaults();
    EXPECT_EQ(Matrices(instance).size(), c.matrices);
    EXPECT_EQ(Colors(instance).size(), c.colors);
  }
}

// Only an Instance object counts as linked: anything else is left alone, and the button puts a
// proper Instance object in its place.
TEST_F(FluidInstancesTest, InstanceLinkTakesInstanceObjectsOnly)
{
  const Int64 redraws = Events(EVENT::NONE);
  // With no link the update returns false and asks for no redraw.
  EXPECT_FALSE(data->UpdateRenderInstances());
  EXPECT_EQ(Events(EVENT::NONE), redraws);

  BaseObject* cube = BaseObject::Alloc(Ocube);
  ASSERT_NE(cube, nullptr);
  doc->InsertObject(cube, nullptr, nullptr);
  // A Cube in the instance link counts as no link: false, no redraw, and later the press leaves
  // the cube alone, name included.
  fluid->GetDataInstance()->SetLink(SORVANEFLUID_RENDER_INSTANCES, cube);
  EXPECT_FALSE(data->UpdateRenderInstances());
  EXPECT_EQ(Events(EVENT::NONE), redraws);

  Press();
  InstanceObject* instance = Instance();
  ASSERT_NE(instance, nullptr);
  EXPECT_NE(static_cast<BaseObject*>(instance), cube);
  EXPECT_EQ(instance->GetType(), Oinstance);
  EXPECT_EQ(Matrices(instance).size(), 3u);
  EXPECT_EQ(cube->GetName(), "Cube"_s);

  sorvanehost::PluginRecord rec;
  ASSERT_TRUE(sorvanehost::FindPlugin(ID_SORVANEFLUID, &rec));
  Bool restricted = false;
  // The link parameter's description must restrict it with accept = Oinstance.
  for (const auto& p : rec.descriptionInfo.params)
    if (p.id == SORVANEFLUID_RENDER_INSTANCES)
      for (const auto& [key, value] : p.keys)
        restricted = restricted || (key == "accept" && value == "Oinstance");
  EXPECT_TRUE(restricted);
}

// A press that cannot finish closes its undo step and leaves what it inserted to the user.
TEST_F(FluidInstancesTest, FailedPressClosesTheUndoStep)
{
  const struct
  {
    const char* what;
    std::function<void()> prepare;
    Int newObjects;     // top-level objects the press added
    Int entries;        // entries of its undo step
    Bool sphere;        // a Sphere was made and linked
    Bool named;         // the Instance object got its name (never its parameters or an update)
  } cases[] = {
    {"library missing", [] { sorvanehost::SetLibraryInstalled(LIBRARY_INSTANCEOBJECT, false); }, 0, 0, false, false},
    {"library missing, an Instance object linked",
     [this] {
       // The Instance object linked here is left without parameters, so the check of the mode
       // below still reads -1.
       InstanceObject* inst = InstanceObject::Alloc();
       doc->InsertObject(inst, nullptr, nullptr);
       fluid->GetDataInstance()->SetLink(SORVANEFLUID_RENDER_INSTANCES, inst);
       sorvanehost::SetLibraryInstalled(LIBRARY_INSTANCEOBJECT, false);
     },
     0, 0, false, false},
    {"Instance object not allocated", [] { sorvanehost::FailNext(FAULT::INSTANCE_ALLOC); }, 0, 0, false, false},
    {"Null not allocated", [] { sorvanehost::FailNextWithKey(FAULT::OBJECT_ALLOC, Onull); }, 1, 1, false, false},
    {"Sphere not allocated", [] { sorvanehost::FailNextWithKey(FAULT::OBJECT_ALLOC, Osphere); }, 2, 2, false, false},
    {"reference refused", [] { sorvanehost::FailNext(FAULT::SET_REFERENCE); }, 2, 3, true, true},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Each case runs in a new document, so the press makes the only undo step there.
    fluid->Remove();
    doc = NewDocument();
    doc->InsertObject(fluid, nullptr, nullptr);
    SetFrame(2.0);
    c.prepare();
    const Int top = static_cast<Int>(TopLevel().size());
    Press();
    // The library and the faults are restored right after the press, so the checks and the next
    // case run normally.
    sorvanehost::SetLibraryInstalled(LIBRARY_INSTANCEOBJECT, true);
    sorvanehost::ClearFaults();

    // A failed Null allocation leaves the inserted Instance object; a failed Sphere allocation
    // leaves the Instance object and an empty Null; a refused reference leaves all three objects
    // with the sphere linked.
    EXPECT_EQ(static_cast<Int>(TopLevel().size()) - top, c.newObjects);
    ASSERT_EQ(sorvanehost::GetUndoSteps(doc).size(), 1u);
    EXPECT_EQ(LastUndoStep().size(), c.entries);
    EXPECT_EQ(Link(SORVANEFLUID_RENDER_INSTANCE_SPHERE) != nullptr, c.sphere);
    if (InstanceObject* inst = Instance())
    {
      EXPECT_EQ(inst->GetName() == "Fluid Render Instances"_s, c.named);
      EXPECT_EQ(inst->GetDataInstance()->GetInt32(INSTANCEOBJECT_RENDERINSTANCE_MODE, -1), -1);
      EXPECT_TRUE(Matrices(inst).empty()); // no update followed
    }
    // The host records no broken call contract, such as an undo step left open.
    EXPECT_TRUE(sorvanehost::GetContractLog().empty()) << sorvanehost::GetContractLog().front();
  }
}

}
