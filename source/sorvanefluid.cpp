#include "sorvanefluid.h"

#include "main.h"
#include "osorvanefluid.h"

namespace
{

struct DefaultKnot
{
  Float pos;
  Vector col;
};

// Deep blue at the bottom of the domain, through cyan, to a pale top.
constexpr DefaultKnot kDefaultKnots[] = {
  {0.0, Vector(0.0, 0.2, 0.5)},
  {0.5, Vector(0.0, 0.8, 1.0)},
  {1.0, Vector(0.5, 1.0, 1.0)},
};

void WriteDefaultGradient(BaseContainer* data)
{
  Gradient* gradient = Gradient::Alloc();
  if (gradient == nullptr)
    return;
  for (const DefaultKnot& d : kDefaultKnots)
  {
    GradientKnot knot;
    knot.col = d.col;
    knot.brightness = 1.0;
    knot.pos = d.pos;
    knot.bias = 0.5;
    knot.index = 0;
    knot.interpolation = 2;
    gradient->InsertKnot(knot);
  }
  GeData value;
  value.SetCustomDataType(CUSTOMDATATYPE_GRADIENT, *gradient);
  data->SetData(SORVANEFLUID_COLOR_GRADIENT, value);
  Gradient::Free(gradient);
}

}

SorvaneFluid::SorvaneFluid()
  : particleGroupLink(BaseLink::Alloc())
{
}

SorvaneFluid::~SorvaneFluid()
{
  // Frames that arrived after the host's Free are still ours.
  ClearCache();
  BaseObject::Free(placeholderObject);
  particleColors.Reset();
  particleIds.Reset();
  BaseLink::Free(particleGroupLink);
  frameCache.Reset();
}

Bool SorvaneFluid::Init(GeListNode* node)
{
  BaseContainer* data = static_cast<BaseList2D*>(node)->GetDataInstance();

  data->SetInt32(SORVANEFLUID_START_FRAME, 0);
  data->SetInt32(SORVANEFLUID_FRAME_COUNT, 90);
  data->SetInt32(SORVANEFLUID_SOLVER, SORVANEFLUID_SOLVER_LEVELSET);
  data->SetBool(SORVANEFLUID_DRAW_PARTICLES, true);
  data->SetVector(SORVANEFLUID_BOX_EXTENSION, Vector(0.0, 0.0, 0.0));
  data->SetBool(SORVANEFLUID_THINKING_PARTICLES, false);
  data->SetFloat(SORVANEFLUID_COLOR_BLEND, 0.0);
  data->SetFloat(SORVANEFLUID_DOMAIN_SIZE_X, 100.0);
  data->SetFloat(SORVANEFLUID_DOMAIN_SIZE_Y, 100.0);
  data->SetFloat(SORVANEFLUID_DOMAIN_SIZE_Z, 100.0);
  data->SetFloat(SORVANEFLUID_CELL_SIZE, 2.0);
  data->SetBool(SORVANEFLUID_COMPRESSED_LINEAR_SYSTEM, true);
  data->SetFloat(SORVANEFLUID_VISCOSITY, 0.0);
  data->SetBool(SORVANEFLUID_GLOBAL_COMPENSATION, false);
  data->SetFloat(SORVANEFLUID_RESERVED, 0.0);
  data->SetFloat(SORVANEFLUID_SMOKE_BUOYANCY_DENSITY, -0.000625);
  data->SetFloat(SORVANEFLUID_SMOKE_DIFFUSION, 0.0);
  data->SetFloat(SORVANEFLUID_SMOKE_DECAY, 0.001);
  data->SetFloat(SORVANEFLUID_TEMPERATURE_DECAY, 0.001);
  data->SetFloat(SORVANEFLUID_TEMPERATURE_DIFFUSION, 0.0);
  data->SetFloat(SORVANEFLUID_TEMPERATURE_BUOYANCY, 5.0);
  data->SetFloat(SORVANEFLUID_SPH_TARGET_DENSITY, 1000.0);
  data->SetFloat(SORVANEFLUID_SPH_TARGET_SPACING, 0.1);
  data->SetFloat(SORVANEFLUID_SPH_KERNEL_RADIUS, 1.8);
  data->SetFloat(SORVANEFLUID_SPH_EOS_EXPONENT, 7.0);
  data->SetFloat(SORVANEFLUID_SPH_NEGATIVE_PRESSURE_SCALE, 0.0);
  data->SetFloat(SORVANEFLUID_SPH_VISCOSITY, 0.01);
  data->SetFloat(SORVANEFLUID_SPH_PSEUDO_VISCOSITY, 10.0);
  data->SetFloat(SORVANEFLUID_SPH_SPEED_OF_SOUND, 100.0);
  data->SetFloat(SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, 1.0);
  data->SetFloat(SORVANEFLUID_PCISPH_MAX_DENSITY_ERROR, 0.01);
  data->SetFloat(SORVANEFLUID_PCISPH_MAX_ITERATIONS, 5.0);
  data->SetInt32(SORVANEFLUID_DONT_SAVE_CACHE, 0);

  WriteDefaultGradient(data);

  // A second Init keeps the placeholder the host may still hold.
  if (placeholderObject == nullptr)
    placeholderObject = BaseObject::Alloc(Onull);
  return true;
}

void SorvaneFluid::Free(GeListNode*)
{
  ClearCache();
}

void SorvaneFluid::ClearCache()
{
  std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
  for (Int i = 0; i < frameCache.GetCount(); ++i)
    BaseObject::Free(frameCache[i]);
  frameCache.Flush();
}

NodeData* SorvaneFluid::Alloc()
{
  SorvaneFluid* fluid = NewObjClear(SorvaneFluid);
  // Every operation expects the group link to exist: no link, no node.
  if (fluid != nullptr && fluid->particleGroupLink == nullptr)
    DeleteObj(fluid);
  return fluid;
}

Bool RegisterSorvaneFluid()
{
  AutoBitmap icon("Fluid.png"_s, 1.0);
  // Only a generator hands its output to the host.
  const Int32 info = PLUGINFLAG_HIDEPLUGINMENU | OBJECT_FLAG_0X4000 | OBJECT_FLAG_0X800 | OBJECT_GENERATOR;
  return RegisterObjectPlugin(ID_SORVANEFLUID, "Fluid"_s, info, SorvaneFluid::Alloc, "Osorvanefluid"_s, icon, 3);
}
