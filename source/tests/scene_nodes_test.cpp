// The node plugins' parameters: defaults written by Init, reads of missing entries, and the
// description resources that lay them out.
#include <variant>

#include "plugin_fixture.h"
#include "osorvaneemitter.h"
#include "osorvanefluid.h"
#include "sorvanefluid.h"
#include "tsorvanecollider.h"

namespace
{

using Value = std::variant<std::monostate, Int32, Float, Vector>;

// A parameter as its description declares it and as Init leaves it. monostate: Init writes
// nothing (links, buttons, the gradient checked on its own).
struct Param
{
  // Looked up both in the node's container and in the registered description.
  Int32 id;
  // The description's type name, compared as text. BOOL rows still carry Int32 values, because
  // ExpectDefaults checks them as DA_LONG entries holding 0 or 1.
  const char* type;
  Value value;
};

// The Fluid's rows. ExpectDescription finds each row by id, so the order is free. Their number
// must still equal the description's parameter count.
const Param kFluidParams[] = {
  {SORVANEFLUID_SCENE, "LINK", {}},
  {SORVANEFLUID_SIMULATE, "BUTTON", {}},
  {SORVANEFLUID_STOP, "BUTTON", {}},
  {SORVANEFLUID_START_FRAME, "LONG", Int32(0)},
  {SORVANEFLUID_FRAME_COUNT, "LONG", Int32(90)},
  {SORVANEFLUID_CLEAR_CACHE, "BUTTON", {}},
  {SORVANEFLUID_SOLVER, "LONG", Int32(1101)},
  {SORVANEFLUID_DRAW_PARTICLES, "BOOL", Int32(1)},
  {SORVANEFLUID_BOX_EXTENSION, "VECTOR", Vector(0.0, 0.0, 0.0)},
  {SORVANEFLUID_COLOR_GRADIENT, "GRADIENT", {}},
  {SORVANEFLUID_THINKING_PARTICLES, "BOOL", Int32(0)},
  {SORVANEFLUID_RENDER_INSTANCES, "LINK", {}},
  {SORVANEFLUID_CREATE_RENDER_INSTANCES, "BUTTON", {}},
  {SORVANEFLUID_RENDER_INSTANCE_SPHERE, "LINK", {}},
  {SORVANEFLUID_COLOR_BLEND, "REAL", 0.0},
  {SORVANEFLUID_DOMAIN_SIZE_X, "REAL", 100.0},
  {SORVANEFLUID_DOMAIN_SIZE_Y, "REAL", 100.0},
  {SORVANEFLUID_DOMAIN_SIZE_Z, "REAL", 100.0},
  {SORVANEFLUID_CELL_SIZE, "REAL", 2.0},
  {SORVANEFLUID_COMPRESSED_LINEAR_SYSTEM, "BOOL", Int32(1)},
  {SORVANEFLUID_VISCOSITY, "REAL", 0.0},
  {SORVANEFLUID_GLOBAL_COMPENSATION, "BOOL", Int32(0)},
  {SORVANEFLUID_RESERVED, "REAL", 0.0},
  {SORVANEFLUID_SMOKE_BUOYANCY_DENSITY, "REAL", -0.000625},
  {SORVANEFLUID_SMOKE_DIFFUSION, "REAL", 0.0},
  {SORVANEFLUID_SMOKE_DECAY, "REAL", 0.001},
  {SORVANEFLUID_TEMPERATURE_DECAY, "REAL", 0.001},
  {SORVANEFLUID_TEMPERATURE_DIFFUSION, "REAL", 0.0},
  {SORVANEFLUID_TEMPERATURE_BUOYANCY, "REAL", 5.0},
  {SORVANEFLUID_SPH_TARGET_DENSITY, "REAL", 1000.0},
  {SORVANEFLUID_SPH_TARGET_SPACING, "REAL", 0.1},
  {SORVANEFLUID_SPH_KERNEL_RADIUS, "REAL", 1.8},
  {SORVANEFLUID_SPH_EOS_EXPONENT, "REAL", 7.0},
  {SORVANEFLUID_SPH_NEGATIVE_PRESSURE_SCALE, "REAL", 0.0},
  {SORVANEFLUID_SPH_VISCOSITY, "REAL", 0.01},
  {SORVANEFLUID_SPH_PSEUDO_VISCOSITY, "REAL", 10.0},
  {SORVANEFLUID_SPH_SPEED_OF_SOUND, "REAL", 100.0},
  {SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, "REAL", 1.0},
  {SORVANEFLUID_PCISPH_MAX_DENSITY_ERROR, "REAL", 0.01},
  {SORVANEFLUID_PCISPH_MAX_ITERATIONS, "REAL", 5.0},
  {SORVANEFLUID_DONT_SAVE_CACHE, "LONG", Int32(0)},
};

// Three of these rows carry values, matching the GetCount of 3 in the Emitter test; the two links
// have no entry.
const Param kEmitterParams[] = {
  {SORVANEEMITTER_SCENE, "LINK", {}},
  {SORVANEEMITTER_ENABLED, "BOOL", Int32(1)},
  {SORVANEEMITTER_ONE_SHOT, "BOOL", Int32(1)},
  {SORVANEEMITTER_MODE, "LONG", Int32(0)},
  {SORVANEEMITTER_SOURCE, "LINK", {}},
};

// ENABLED, MODE and MOTION carry values, matching the collider's GetCount of 3; the scene link has
// no entry.
const Param kColliderParams[] = {
  {SORVANECOLLIDER_SCENE, "LINK", {}},
  {SORVANECOLLIDER_ENABLED, "BOOL", Int32(1)},
  {SORVANECOLLIDER_MODE, "LONG", Int32(1103)},
  {SORVANECOLLIDER_MOTION, "LONG", Int32(1108)},
};

class SceneNodeTest : public StartedPluginTest
{
protected:
  // Inserting into the fixture's doc lets the document own the node. A failed Alloc returns null
  // untouched, so callers must check it.
  BaseObject* NewObject(Int32 type)
  {
    BaseObject* op = BaseObject::Alloc(type);
    if (op != nullptr)
      doc->InsertObject(op, nullptr, nullptr);
    return op;
  }

  // Init wrote the listed values with their kinds.
  static void ExpectDefaults(const BaseContainer& bc, const Param* params, size_t count)
  {
    for (size_t i = 0; i < count; ++i)
    {
      const Param& p = params[i];
      SCOPED_TRACE(p.id);
      // Fetched before the monostate skip, so rows without a value accept a null pointer here.
      const GeData* value = bc.GetDataPointer(p.id);
      if (std::holds_alternative<std::monostate>(p.value))
        continue;
      // ASSERT, because every branch below dereferences value.
      ASSERT_NE(value, nullptr);
      if (const Int32* v = std::get_if<Int32>(&p.value))
      {
        EXPECT_EQ(value->GetType(), DA_LONG);
        EXPECT_EQ(value->GetInt32(), *v);
      }
      else if (const Float* f = std::get_if<Float>(&p.value))
      {
        EXPECT_EQ(value->GetType(), DA_REAL);
        // EXPECT_DOUBLE_EQ tolerates a few ulps, so values such as -0.000625 pass despite rounding
        // in storage.
        EXPECT_DOUBLE_EQ(value->GetFloat(), *f);
      }
      else
      {
        // Reached only for the Vector alternative; the monostate case has already been skipped.
        EXPECT_EQ(value->GetType(), DA_VECTOR);
        EXPECT_EQ(value->GetVector(), std::get<Vector>(p.value));
      }
    }
  }

  // The registered description declares every parameter with its type.
  static void ExpectDescription(Int32 pluginId, const Param* params, size_t count)
  {
    sorvanehost::PluginRecord rec;
    ASSERT_TRUE(sorvanehost::FindPlugin(pluginId, &rec));
    const sorvanehost::DescriptionInfo& info = rec.descriptionInfo;
    ASSERT_TRUE(info.loaded) << info.error;
    // An equal count, together with every id being found below, means the description declares
    // exactly the table's parameters.
    EXPECT_EQ(info.params.size(), count);
    for (size_t i = 0; i < count; ++i)
    {
      SCOPED_TRACE(params[i].id);
      // Linear search by id, since the description's parameter order is not tied to the table's.
      auto it = std::find_if(info.params.begin(), info.params.end(), [&](const auto& d) { return d.id == params[i].id; });
      ASSERT_NE(it, info.params.end());
      EXPECT_EQ(it->type, params[i].type);
      // Prints the parameter's symbol on failure, because the id alone is hard to place.
      EXPECT_FALSE(it->label.empty()) << it->symbol;
    }
  }

};

TEST_F(SceneNodeTest, NewEmitterIsEnabledOneShotWithEmptyLinks)
{
  BaseObject* emitter = NewObject(ID_SORVANEEMITTER);
  ASSERT_NE(emitter, nullptr);
  const BaseContainer& bc = *emitter->GetDataInstance();
  ExpectDefaults(bc, kEmitterParams, std::size(kEmitterParams));
  // Only the three valued entries exist; GetObjectLink below reads the absent links as null.
  EXPECT_EQ(bc.GetCount(), 3);
  EXPECT_EQ(bc.GetObjectLink(SORVANEEMITTER_SCENE, doc), nullptr);
  EXPECT_EQ(bc.GetObjectLink(SORVANEEMITTER_SOURCE, doc), nullptr);
}

TEST_F(SceneNodeTest, NewColliderTagIsEnabledRigidAndStatic)
{
  // A tag needs an object to live on; a plain null object adds no parameters of its own.
  BaseObject* carrier = NewObject(Onull);
  ASSERT_NE(carrier, nullptr);
  BaseTag* tag = carrier->MakeTag(ID_SORVANECOLLIDER);
  ASSERT_NE(tag, nullptr);
  const BaseContainer& bc = *tag->GetDataInstance();
  ExpectDefaults(bc, kColliderParams, std::size(kColliderParams));
  EXPECT_EQ(bc.GetCount(), 3);
  EXPECT_EQ(bc.GetObjectLink(SORVANECOLLIDER_SCENE, doc), nullptr);
}

TEST_F(SceneNodeTest, NewSceneHasNoParameters)
{
  BaseObject* scene = NewObject(ID_SORVANESCENE);
  ASSERT_NE(scene, nullptr);
  // Scene Init writes nothing, so its container stays empty.
  EXPECT_EQ(scene->GetDataInstance()->GetCount(), 0);
}

// The simulation reads with zero presets: entries missing from a node's container read as
// disabled, not one-shot, and mode or motion 0.
TEST_F(SceneNodeTest, MissingEntriesReadAsZero)
{
  BaseObject* emitter = NewObject(ID_SORVANEEMITTER);
  BaseObject* carrier = NewObject(Onull);
  ASSERT_NE(emitter, nullptr);
  ASSERT_NE(carrier, nullptr);
  BaseTag* tag = carrier->MakeTag(ID_SORVANECOLLIDER);
  ASSERT_NE(tag, nullptr);
  // Emptying both containers makes every read below fall back to the default argument it passes.
  emitter->GetDataInstance()->FlushAll();
  tag->GetDataInstance()->FlushAll();

  const BaseContainer& e = *emitter->GetDataInstance();
  EXPECT_FALSE(e.GetBool(SORVANEEMITTER_ENABLED, false));
  EXPECT_FALSE(e.GetBool(SORVANEEMITTER_ONE_SHOT, false));
  EXPECT_EQ(e.GetInt32(SORVANEEMITTER_MODE, 0), 0);
  const BaseContainer& t = *tag->GetDataInstance();
  EXPECT_FALSE(t.GetBool(SORVANECOLLIDER_ENABLED, false));
  EXPECT_EQ(t.GetInt32(SORVANECOLLIDER_MODE, 0), 0);
  EXPECT_EQ(t.GetInt32(SORVANECOLLIDER_MOTION, 0), 0);
}

TEST_F(SceneNodeTest, NewFluidHasEveryDefaultAndAPlaceholder)
{
  BaseObject* fluid = NewObject(ID_SORVANEFLUID);
  ASSERT_NE(fluid, nullptr);
  const BaseContainer& bc = *fluid->GetDataInstance();
  ExpectDefaults(bc, kFluidParams, std::size(kFluidParams));
  for (const Int32 id : {SORVANEFLUID_SCENE, SORVANEFLUID_RENDER_INSTANCES, SORVANEFLUID_RENDER_INSTANCE_SPHERE})
    EXPECT_EQ(bc.GetObjectLink(id, doc), nullptr) << id;

  // Null when the entry is missing or is not a gradient, hence the ASSERT before any knot is read.
  const auto* gradient = static_cast<const Gradient*>(bc.GetCustomDataType(SORVANEFLUID_COLOR_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  ASSERT_NE(gradient, nullptr);
  ASSERT_EQ(gradient->GetKnotCount(), 3);
  const Float pos[] = {0.0, 0.5, 1.0};
  const Vector col[] = {Vector(0.0, 0.2, 0.5), Vector(0.0, 0.8, 1.0), Vector(0.5, 1.0, 1.0)};
  for (Int32 i = 0; i < 3; ++i)
  {
    const GradientKnot k = gradient->GetKnot(i);
    EXPECT_DOUBLE_EQ(k.pos, pos[i]);
    EXPECT_EQ(k.col, col[i]);
    EXPECT_DOUBLE_EQ(k.brightness, 1.0);
    EXPECT_DOUBLE_EQ(k.bias, 0.5);
    EXPECT_EQ(k.index, 0);
    EXPECT_EQ(k.interpolation, 2);
  }

  auto* data = dynamic_cast<SorvaneFluid*>(fluid->GetNodeData());
  ASSERT_NE(data, nullptr);
  // Init allocates a null object as a placeholder.
  ASSERT_NE(data->placeholderObject, nullptr);
  EXPECT_EQ(data->placeholderObject->GetType(), Onull);
  EXPECT_NE(data->particleGroupLink, nullptr);
  EXPECT_EQ(data->frameCache.GetCount(), 0);
  // Both frame markers start at -1, before any frame.
  EXPECT_EQ(data->lastParticleFrame, -1);
  EXPECT_EQ(data->lastInstanceFrame, -1);
  EXPECT_FALSE(data->particlesInitialized);
}

TEST_F(SceneNodeTest, FluidWithoutGradientOrNullObjectStillInitialises)
{
  const Int64 gradientsBefore = sorvanehost::GetLiveCounts().gradients;
  // Only the gradient allocation fails. Keying the object fault by Onull fails just the
  // placeholder, not the Fluid itself.
  sorvanehost::FailNext(sorvanehost::FAULT::GRADIENT_ALLOC);
  sorvanehost::FailNextWithKey(sorvanehost::FAULT::OBJECT_ALLOC, Onull);
  BaseObject* fluid = NewObject(ID_SORVANEFLUID);
  ASSERT_NE(fluid, nullptr);
  // With no gradient there is no entry at all, rather than an empty one.
  EXPECT_EQ(fluid->GetDataInstance()->GetDataPointer(SORVANEFLUID_COLOR_GRADIENT), nullptr);
  // The other defaults are still written after the gradient failure.
  EXPECT_EQ(fluid->GetDataInstance()->GetInt32(SORVANEFLUID_FRAME_COUNT), 90);
  auto* data = dynamic_cast<SorvaneFluid*>(fluid->GetNodeData());
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->placeholderObject, nullptr);
  // No gradient stays alive from the failed attempt.
  EXPECT_EQ(sorvanehost::GetLiveCounts().gradients, gradientsBefore);
}

// Node data that cannot be made leaves the host without a node, and nothing behind.
TEST_F(SceneNodeTest, FailedAllocationsGiveNoNode)
{
  const sorvanehost::LiveCounts before = sorvanehost::GetLiveCounts();
  // Each node type in turn has its next NodeData allocation fail, so Alloc must return null.
  for (const Int32 type : {ID_SORVANEFLUID, ID_SORVANEEMITTER, ID_SORVANESCENE})
  {
    sorvanehost::FailNext(sorvanehost::FAULT::NEWOBJ);
    EXPECT_EQ(BaseObject::Alloc(type), nullptr) << type;
  }
  // The Fluid needs its particle group link.
  sorvanehost::FailNext(sorvanehost::FAULT::LINK_ALLOC);
  // The node data is made, but the link allocation fails, so the Fluid must undo everything.
  EXPECT_EQ(BaseObject::Alloc(ID_SORVANEFLUID), nullptr);

  const sorvanehost::LiveCounts after = sorvanehost::GetLiveCounts();
  // Every counter back at its starting value shows that nothing made before the failure was left
  // behind.
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.gradients, before.gradients);
  EXPECT_EQ(after.nodeData, before.nodeData);
}

TEST_F(SceneNodeTest, FreedFluidLeavesNothingBehind)
{
  const sorvanehost::LiveCounts before = sorvanehost::GetLiveCounts();
  BaseObject* fluid = BaseObject::Alloc(ID_SORVANEFLUID);
  ASSERT_NE(fluid, nullptr);
  // Free must release the node, its data, the particle group link, the gradient and the
  // placeholder; the counters check all four kinds.
  BaseObject::Free(fluid);
  const sorvanehost::LiveCounts after = sorvanehost::GetLiveCounts();
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.links, before.links);
  EXPECT_EQ(after.gradients, before.gradients);
  EXPECT_EQ(after.nodeData, before.nodeData);
}

TEST_F(SceneNodeTest, DescriptionsDeclareEveryParameter)
{
  ExpectDescription(ID_SORVANEFLUID, kFluidParams, std::size(kFluidParams));
  ExpectDescription(ID_SORVANEEMITTER, kEmitterParams, std::size(kEmitterParams));
  ExpectDescription(ID_SORVANECOLLIDER, kColliderParams, std::size(kColliderParams));
  // A null table with count 0 checks that the Scene's description loads and declares no
  // parameters.
  ExpectDescription(ID_SORVANESCENE, nullptr, 0);

  sorvanehost::PluginRecord fluid;
  ASSERT_TRUE(sorvanehost::FindPlugin(ID_SORVANEFLUID, &fluid));
  for (const auto& p : fluid.descriptionInfo.params)
  {
    // Only SOLVER is checked here; ExpectDescription above has already failed if it is missing.
    if (p.id != SORVANEFLUID_SOLVER)
      continue;
    std::vector<Int32> values;
    for (const auto& c : p.cycle)
      values.push_back(c.first);
    // The cycle ids must be these seven in this order; 1101 is also the default that kFluidParams
    // expects Init to write.
    EXPECT_EQ(values, (std::vector<Int32>{1101, 1102, 1103, 1104, 1105, 1106, 1107}));
  }
}

}
