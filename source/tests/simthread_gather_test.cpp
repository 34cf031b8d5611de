// What a run gathers from its document: the depth-first walk, the colliders and emitters of the
// Fluid's Scene, and the surfaces and bindings made from them.
#include <functional>
#include <vector>

#include "plugin_fixture.h"
#include "osorvaneemitter.h"
#include "sorvanesimulationthread.h"
#include "tsorvanecollider.h"

namespace
{

using sorvanehost::FAULT;

class GatherTest : public PluginTest
{
public:
  void SetUp() override
  {
    PluginTest::SetUp();
    ASSERT_TRUE(PluginStart());
    doc = NewDocument();
    ASSERT_NE(doc, nullptr);
    // The Scene is inserted first, so it heads every depth-first walk and takes no part as a
    // collider.
    scene = Insert(BaseObject::Alloc(ID_SORVANESCENE));
  }

  // Appends op as the last child of parent, or as the last top-level object.
  BaseObject* Insert(BaseObject* op, BaseObject* parent = nullptr)
  {
    EXPECT_NE(op, nullptr);
    if (parent != nullptr)
    {
      op->InsertUnderLast(parent);
      return op;
    }
    // Walk to the last top-level object so InsertObject with it as predecessor appends; on an
    // empty document last stays null and the object becomes the first. Gather order follows
    // document order, so where objects land matters to every expectation below.
    BaseObject* last = doc->GetFirstObject();
    while (last != nullptr && last->GetNext() != nullptr)
      last = last->GetNext();
    doc->InsertObject(op, nullptr, last);
    return op;
  }

  // A sphere whose radius (in centimetres) names it.
  BaseObject* Sphere(Float radius, BaseObject* parent = nullptr)
  {
    BaseObject* op = Insert(BaseObject::Alloc(Osphere), parent);
    // Radii maps surfaces back to this value, so each sphere's radius doubles as its name in the
    // expected lists.
    op->GetDataInstance()->SetFloat(PRIM_SPHERE_RAD, radius);
    return op;
  }

  // By default the tag passes every rule of ColliderTagRules: enabled, rigid, static and linked to
  // the given Scene.
  BaseTag* Collider(BaseObject* op, BaseObject* linked, Bool enabled = true, Int32 mode = SORVANECOLLIDER_MODE_RIGID,
                    Int32 motion = SORVANECOLLIDER_MOTION_STATIC)
  {
    BaseTag* tag = op->MakeTag(ID_SORVANECOLLIDER);
    EXPECT_NE(tag, nullptr);
    BaseContainer* bc = tag->GetDataInstance();
    bc->SetLink(SORVANECOLLIDER_SCENE, linked);
    bc->SetBool(SORVANECOLLIDER_ENABLED, enabled);
    bc->SetInt32(SORVANECOLLIDER_MODE, mode);
    bc->SetInt32(SORVANECOLLIDER_MOTION, motion);
    return tag;
  }

  BaseObject* Emitter(BaseObject* linked, BaseObject* source, Bool enabled, Bool oneShot)
  {
    BaseObject* op = Insert(BaseObject::Alloc(ID_SORVANEEMITTER));
    BaseContainer* bc = op->GetDataInstance();
    bc->SetLink(SORVANEEMITTER_SCENE, linked);
    bc->SetLink(SORVANEEMITTER_SOURCE, source);
    bc->SetBool(SORVANEEMITTER_ENABLED, enabled);
    bc->SetBool(SORVANEEMITTER_ONE_SHOT, oneShot);
    return op;
  }

  Bool Gather()
  {
    // Releasing first means a second Gather in one test does not add to what the last one left.
    gathered.Release();
    return GatherScene(doc, scene, gathered);
  }

  // Sphere radii (centimetres) of a list, in order; -1 for any other surface.
  static std::vector<Float> Radii(const maxon::BaseArray<jet::Surface3Ptr>& list)
  {
    std::vector<Float> radii;
    for (const jet::Surface3Ptr& s : list)
    {
      const auto* sphere = dynamic_cast<const jet::Sphere3*>(s.get());
      // The tests expect a 10 cm sphere to come back as 10, so the gathered radius is scaled by
      // 100 here; surfaces that are not spheres give -1.
      radii.push_back(sphere != nullptr ? sphere->radius * 100.0 : -1.0);
    }
    return radii;
  }

  // Bindings are flattened to plain pointers and a flag so a whole list can be compared with one
  // EXPECT_EQ; the defaulted == compares the resolved object, the surface pointer and perFrame.
  struct BindingView
  {
    BaseList2D* object;
    const jet::Surface3* surface;
    Bool perFrame;
    bool operator==(const BindingView&) const = default;
  };
  std::vector<BindingView> Bindings() const
  {
    std::vector<BindingView> views;
    for (const SurfaceBinding& b : gathered.surfaceBindings)
      views.push_back({b.link->ForceGetLink(), b.surface.get(), b.perFrame});
    return views;
  }

  void TearDown() override
  {
    // Gathered bindings hold links, so they are released before the plugin's own teardown runs.
    gathered.Release();
    PluginTest::TearDown();
  }

  BaseDocument* doc = nullptr;
  BaseObject* scene = nullptr;
  GatheredScene gathered;
};

TEST_F(GatherTest, WalkIsDepthFirstInDocumentOrder)
{
  // A(B(C), D), E: every object before its children, a subtree before the next sibling.
  BaseObject* a = Sphere(1);
  BaseObject* b = Sphere(2, a);
  BaseObject* c = Sphere(3, b);
  BaseObject* d = Sphere(4, a);
  BaseObject* e = Sphere(5);
  // Tags are made out of document order; the gather still has to follow the walk, not the order
  // the tags were made in.
  for (BaseObject* op : {e, c, a, d, b})
    Collider(op, scene);

  std::vector<BaseObject*> walk;
  for (BaseObject* op = doc->GetFirstObject(); op != nullptr; op = GetNextObject(op))
    walk.push_back(op);
  EXPECT_EQ(walk, (std::vector<BaseObject*>{scene, a, b, c, d, e}));
  // The walk ends on null and stays null when asked to go on from there.
  EXPECT_EQ(GetNextObject(nullptr), nullptr);

  ASSERT_TRUE(Gather());
  EXPECT_EQ(Radii(gathered.colliderPrimitives), (std::vector<Float>{1, 2, 3, 4, 5}));
  ASSERT_EQ(gathered.surfaceBindings.GetCount(), 5);
  for (Int i = 0; i < 5; ++i)
  {
    EXPECT_EQ(gathered.surfaceBindings[i].surface, gathered.colliderPrimitives[i]);
    // The walk is offset by one because walk[0] is the Scene, which has no collider and so no
    // binding.
    EXPECT_EQ(gathered.surfaceBindings[i].link->ForceGetLink(), walk[static_cast<size_t>(i) + 1]);
  }
  EXPECT_TRUE(gathered.emitterPrimitives.IsEmpty());
}

TEST_F(GatherTest, ColliderTagRules)
{
  struct Case
  {
    const char* name;
    // When a case returns null, nothing may be gathered.
    std::function<BaseObject*(GatherTest&)> build; // answers the object expected as collider, or null
    Bool perFrame;
  };
  const Case cases[] = {
    {"enabled rigid static", [](GatherTest& t) { BaseObject* s = t.Sphere(10); t.Collider(s, t.scene); return s; }, false},
    {"animated follows", [](GatherTest& t) {
       BaseObject* s = t.Sphere(10);
       t.Collider(s, t.scene, true, SORVANECOLLIDER_MODE_RIGID, SORVANECOLLIDER_MOTION_ANIMATED);
       return s; }, true},
    {"other motion value stays", [](GatherTest& t) {
       BaseObject* s = t.Sphere(10);
       // Any motion value other than the animated one keeps the binding static, with perFrame
       // false.
       t.Collider(s, t.scene, true, SORVANECOLLIDER_MODE_RIGID, 1109);
       return s; }, false},
    {"disabled", [](GatherTest& t) { t.Collider(t.Sphere(10), t.scene, false); return nullptr; }, false},
    {"not rigid", [](GatherTest& t) { t.Collider(t.Sphere(10), t.scene, true, 1104); return nullptr; }, false},
    {"mode missing", [](GatherTest& t) {
       t.Collider(t.Sphere(10), t.scene)->GetDataInstance()->RemoveData(SORVANECOLLIDER_MODE);
       return nullptr; }, false},
    {"no scene link", [](GatherTest& t) { t.Collider(t.Sphere(10), nullptr); return nullptr; }, false},
    {"a copy of the Scene", [](GatherTest& t) {
       // A clone of the Scene is another object, so a tag linked to it counts for no Scene being
       // gathered.
       BaseObject* copy = t.Insert(static_cast<BaseObject*>(t.scene->GetClone(COPYFLAGS::NONE, nullptr)));
       t.Collider(t.Sphere(10), copy);
       return nullptr; }, false},
    {"only the first tag counts", [](GatherTest& t) {
       BaseObject* s = t.Sphere(10);
       // A disabled first tag hides an enabled second one: only the first collider tag of an
       // object is read.
       t.Collider(s, t.scene, false);
       t.Collider(s, t.scene);
       return nullptr; }, false},
    {"a second tag is not looked at", [](GatherTest& t) {
       BaseObject* s = t.Sphere(10);
       t.Collider(s, t.scene);
       // The second tag's missing link makes no difference once the first tag qualifies.
       t.Collider(s, nullptr);
       return s; }, false},
    {"tag on a Null", [](GatherTest& t) { t.Collider(t.Insert(BaseObject::Alloc(Onull)), t.scene); return nullptr; }, false},
    {"tag on the Scene", [](GatherTest& t) { t.Collider(t.scene, t.scene); return nullptr; }, false},
    {"tag on a Floor", [](GatherTest& t) { t.Collider(t.Insert(BaseObject::Alloc(Ofloor)), t.scene); return nullptr; }, false},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // A fresh document per case.
    doc = NewDocument();
    scene = Insert(BaseObject::Alloc(ID_SORVANESCENE));
    BaseObject* expected = c.build(*this);
    ASSERT_TRUE(Gather());
    if (expected == nullptr)
    {
      EXPECT_TRUE(gathered.colliderPrimitives.IsEmpty());
      EXPECT_TRUE(gathered.surfaceBindings.IsEmpty());
    }
    else
    {
      ASSERT_EQ(gathered.colliderPrimitives.GetCount(), 1);
      EXPECT_EQ(Bindings(), (std::vector<BindingView>{{expected, gathered.colliderPrimitives[0].get(), c.perFrame}}));
    }
    // Spheres never become meshes, and collider tags never yield emitter surfaces.
    EXPECT_TRUE(gathered.colliderMeshes.IsEmpty());
    EXPECT_TRUE(gathered.emitterPrimitives.IsEmpty());
    gathered.Release();
  }
}

TEST_F(GatherTest, OneShotIsTheOrOfEveryEmitterOfTheScene)
{
  struct Case
  {
    const char* name;
    std::function<void(GatherTest&)> build;
    Bool oneShot;
    std::vector<Float> emitterRadii;
  };
  const Case cases[] = {
    {"a disabled one-shot emitter beside an enabled one", [](GatherTest& t) {
       // The disabled emitter makes no surface, but its one-shot flag still counts.
       t.Emitter(t.scene, t.Sphere(10), false, true);
       t.Emitter(t.scene, t.Sphere(20), true, false);
     }, true, {20}},
    {"one-shot emitter of another Scene", [](GatherTest& t) {
       BaseObject* other = t.Insert(BaseObject::Alloc(ID_SORVANESCENE));
       // Only emitters linked to this Scene take part; the other Scene's one-shot flag is ignored.
       t.Emitter(other, t.Sphere(10), true, true);
       t.Emitter(t.scene, t.Sphere(20), true, false);
     }, false, {20}},
    {"emitters without a usable source", [](GatherTest& t) {
       t.Emitter(t.scene, nullptr, true, false);
       t.Emitter(t.scene, t.Insert(BaseObject::Alloc(Onull)), true, false);
       // This emitter has no source yet still sets oneShot. It then serves as another emitter's
       // source, which yields no surface, just like the null, Null and Floor sources.
       BaseObject* inner = t.Emitter(t.scene, nullptr, true, true);
       t.Emitter(t.scene, inner, true, false);
       t.Emitter(t.scene, t.Insert(BaseObject::Alloc(Ofloor)), true, false);
     }, true, {}},
    {"the source needs no link and may lie anywhere", [](GatherTest& t) {
       BaseObject* holder = t.Insert(BaseObject::Alloc(Onull));
       // The source sits two levels deep under a Null and carries no collider tag, yet it still
       // yields its surface.
       BaseObject* source = t.Sphere(30, t.Sphere(5, holder));
       t.Emitter(t.scene, source, true, false);
     }, false, {30}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    doc = NewDocument();
    scene = Insert(BaseObject::Alloc(ID_SORVANESCENE));
    c.build(*this);
    ASSERT_TRUE(Gather());
    EXPECT_EQ(gathered.oneShot, c.oneShot);
    EXPECT_EQ(Radii(gathered.emitterPrimitives), c.emitterRadii);
    EXPECT_EQ(gathered.surfaceBindings.GetCount(), static_cast<Int>(c.emitterRadii.size()));
    // Each emitter surface is followed frame by frame, whatever the emitter's other settings.
    for (const SurfaceBinding& b : gathered.surfaceBindings)
      EXPECT_TRUE(b.perFrame);
    // No collider tag exists in these cases, so only emitter surfaces may appear.
    EXPECT_TRUE(gathered.colliderPrimitives.IsEmpty());
    gathered.Release();
  }
}

TEST_F(GatherTest, OneObjectCanFeedSeveralSurfaces)
{
  // A collider-tagged sphere that two emitters also use as source: three surfaces.
  BaseObject* sphere = Sphere(10);
  Collider(sphere, scene);
  Emitter(scene, sphere, true, false);
  Emitter(scene, sphere, true, false);
  ASSERT_TRUE(Gather());
  ASSERT_EQ(gathered.colliderPrimitives.GetCount(), 1);
  ASSERT_EQ(gathered.emitterPrimitives.GetCount(), 2);
  // Each use of the sphere makes its own surface object, even when two emitters share one source.
  EXPECT_NE(gathered.emitterPrimitives[0], gathered.emitterPrimitives[1]);
  EXPECT_NE(gathered.emitterPrimitives[0], gathered.colliderPrimitives[0]);
  // Bindings come in gather order: the collider first, then the emitters in the order they were
  // inserted.
  EXPECT_EQ(Bindings(), (std::vector<BindingView>{
                          {sphere, gathered.colliderPrimitives[0].get(), false},
                          {sphere, gathered.emitterPrimitives[0].get(), true},
                          {sphere, gathered.emitterPrimitives[1].get(), true},
                        }));
}

TEST_F(GatherTest, PolygonObjectsBecomeMeshesWithoutBindings)
{
  PolygonObject* poly = PolygonObject::Alloc(3, 1);
  ASSERT_NE(poly, nullptr);
  // Points at 100 cm along x and y make one triangle with point 0.
  poly->GetPointW()[1] = Vector(100, 0, 0);
  poly->GetPointW()[2] = Vector(0, 100, 0);
  poly->GetPolygonW()[0] = CPolygon(0, 1, 2);
  Insert(poly);
  // Even an animated collider on a polygon object gets no binding, because it is gathered as a
  // mesh, not a surface.
  Collider(poly, scene, true, SORVANECOLLIDER_MODE_RIGID, SORVANECOLLIDER_MOTION_ANIMATED);
  Emitter(scene, poly, true, false);
  ASSERT_TRUE(Gather());
  ASSERT_EQ(gathered.colliderMeshes.GetCount(), 1);
  ASSERT_EQ(gathered.emitterMeshes.GetCount(), 1);
  // The single polygon comes out as exactly one triangle.
  EXPECT_EQ(gathered.colliderMeshes[0]->numberOfTriangles(), 1u);
  EXPECT_TRUE(gathered.surfaceBindings.IsEmpty());
  EXPECT_TRUE(gathered.colliderPrimitives.IsEmpty());
}

TEST_F(GatherTest, RunningOutOfMemoryReleasesWhatWasGathered)
{
  for (Int32 i = 0; i < 3; ++i)
    Collider(Sphere(10 + i), scene);
  const Int64 links = sorvanehost::GetLiveCounts().links;
  // The third primitive cannot be kept.
  sorvanehost::FaultRule rule;
  // Two grows of colliderPrimitives are let through, so the third sphere's primitive is the one
  // that fails.
  rule.kind = FAULT::ARRAY_GROW;
  rule.address = &gathered.colliderPrimitives;
  rule.skip = 2;
  sorvanehost::AddFault(rule);
  // A failed gather answers false and empties what it had gathered, not just the part that failed.
  EXPECT_FALSE(Gather());
  EXPECT_TRUE(gathered.colliderPrimitives.IsEmpty());
  EXPECT_TRUE(gathered.surfaceBindings.IsEmpty());
  // The bindings made for the first two spheres have had their links freed, so the live count is
  // back where it started.
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
  // Exactly one hit shows the gather stops at the first failure instead of trying again.
  EXPECT_EQ(sorvanehost::GetFaultHits(FAULT::ARRAY_GROW), 1);
}

} // namespace
