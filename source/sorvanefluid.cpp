#include "sorvanefluid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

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

Bool IsHybridSolver(Int32 solver)
{
  return solver == SORVANEFLUID_SOLVER_PIC || solver == SORVANEFLUID_SOLVER_FLIP || solver == SORVANEFLUID_SOLVER_APIC;
}

const Gradient* GetColorGradient(const BaseContainer& data)
{
  return static_cast<const Gradient*>(data.GetCustomDataType(SORVANEFLUID_COLOR_GRADIENT, CUSTOMDATATYPE_GRADIENT));
}

// The built-in ramp: deep blue at the base, cyan from half the height up.
Vector RampColor(Float w)
{
  const auto clamp01 = [](Float x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); };
  return Vector(0.0, clamp01(3.0 * w + 0.2), clamp01(w + 0.5));
}

Vector32 ToVector32(const Vector& v)
{
  return Vector32(static_cast<Float32>(v.x), static_cast<Float32>(v.y), static_cast<Float32>(v.z));
}

Vector ToVector64(const Vector32& v)
{
  return Vector(v.x, v.y, v.z);
}

// The colour arrays come in two precisions; the conversion is the only difference.
template <typename T>
T ConvertColor(const Vector32& c);

template <>
Vector32 ConvertColor<Vector32>(const Vector32& c)
{
  return c;
}

template <>
Vector ConvertColor<Vector>(const Vector32& c)
{
  return ToVector64(c);
}

// What the rest of the file can still hand over, in bytes.
Int BytesLeft(const HyperFile* hf)
{
  const Int limit = hf->GetLimit();
  const Int end = (limit >= 0 && limit < hf->GetLength()) ? limit : hf->GetLength();
  return end > hf->GetPosition() ? end - hf->GetPosition() : 0;
}

// The smallest number of bytes the host needs for one value of a kind, measured on its own
// encoding. A whole object is at least as large as one Int32.
template <typename WRITE>
Int EncodedSize(WRITE write)
{
  HyperFile probe;
  write(probe);
  return probe.GetLength() > 0 ? probe.GetLength() : 1;
}

Int MinInt32Bytes()
{
  static const Int size = EncodedSize([](HyperFile& hf) { hf.WriteInt32(0); });
  return size;
}

Int MinVector32Bytes()
{
  static const Int size = EncodedSize([](HyperFile& hf) { hf.WriteVector32(Vector32()); });
  return size;
}

// A stored count is believed only when the rest of the file can hold that many items.
Bool CountFits(Int32 count, Int itemBytes, const HyperFile* hf)
{
  return count >= 0 && static_cast<Int>(count) <= BytesLeft(hf) / itemBytes;
}

// The stored lists hold ids and colours, each with its own typed call.
Bool WriteValue(HyperFile* hf, Int32 value)
{
  return hf->WriteInt32(value);
}

Bool WriteValue(HyperFile* hf, const Vector32& value)
{
  return hf->WriteVector32(value);
}

Bool ReadValue(HyperFile* hf, Int32* value)
{
  return hf->ReadInt32(value);
}

Bool ReadValue(HyperFile* hf, Vector32* value)
{
  return hf->ReadVector32(value);
}

Int MinValueBytes(const Int32*)
{
  return MinInt32Bytes();
}

Int MinValueBytes(const Vector32*)
{
  return MinVector32Bytes();
}

// A list as stored: its count, then every item in order.
template <typename T>
Bool WriteList(HyperFile* hf, const maxon::BaseArray<T>& items)
{
  if (items.GetCount() > std::numeric_limits<Int32>::max() || !hf->WriteInt32(static_cast<Int32>(items.GetCount())))
    return false;
  for (const T& item : items)
    if (!WriteValue(hf, item))
      return false;
  return true;
}

// Reads a stored list into items; a count the rest of the file cannot hold makes nothing.
template <typename T>
Bool ReadList(HyperFile* hf, maxon::BaseArray<T>& items)
{
  Int32 count = 0;
  if (!hf->ReadInt32(&count) || !CountFits(count, MinValueBytes(static_cast<const T*>(nullptr)), hf))
    return false;
  if (items.Resize(count) == maxon::FAILED)
    return false;
  for (T& item : items)
    if (!ReadValue(hf, &item))
      return false;
  return true;
}

}

SorvaneFluid::SorvaneFluid()
  : particleGroupLink(BaseLink::Alloc())
{
}

SorvaneFluid::~SorvaneFluid()
{
  // No worker may still append once the cache goes; neither wait holds the cache lock.
  simulationThread.End(true);
  simulationThread.meshThread.End(true);
  // Frames that arrived after the host's Free are still ours.
  ClearCache();
  BaseObject::Free(retiredOutput);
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
  {
    BaseObject* frame = frameCache[i];
    // The host may still hold the object it got last; it goes at its next evaluation.
    if (frame == handedOut && frame != nullptr)
    {
      BaseObject::Free(retiredOutput);
      retiredOutput = frame;
      handedOut = nullptr;
      continue;
    }
    BaseObject::Free(frame);
  }
  frameCache.Flush();
}

Int32 SorvaneFluid::GetCurrentFrame(const BaseDocument* doc)
{
  if (doc == nullptr)
    return -1;
  const BaseTime time = doc->GetTime();
  const Float fps = static_cast<Float>(doc->GetFps());
  const Float frame = std::floor(time.GetNumerator() * fps) / std::floor(time.GetDenominator());
  // A zero denominator or a huge time gives no frame at all; -1 has no cached object.
  if (!(frame > -2147483649.0 && frame < 2147483648.0))
    return -1;
  return static_cast<Int32>(frame);
}

BaseObject* SorvaneFluid::GetVirtualObjects(BaseObject* op, HierarchyHelp*)
{
  std::lock_guard<std::recursive_mutex> lock(frameCacheLock);

  // A new evaluation: the host lets go of what it got last time.
  BaseObject::Free(retiredOutput);
  handedOut = nullptr;

  BaseDocument* doc = op->GetDocument();
  if (doc == nullptr)
    return placeholderObject;

  const BaseContainer& settings = *op->GetDataInstance();
  if (IsHybridSolver(settings.GetInt32(SORVANEFLUID_SOLVER, 0)))
  {
    if (!settings.GetBool(SORVANEFLUID_THINKING_PARTICLES, false))
      RemoveParticleGroup();
    else if (!MirrorParticles(doc))
      return nullptr;
  }

  const Int count = frameCache.GetCount();
  if (count == 0)
    return placeholderObject;
  const Int32 frame = GetCurrentFrame(doc);
  if (frame < 0 || frame >= count)
    return placeholderObject;

  if (frame != lastInstanceFrame)
  {
    UpdateRenderInstances();
    lastInstanceFrame = frame;
    op->SetDirty(DIRTYFLAGS::MATRIX);
  }
  handedOut = frameCache[frame];
  return handedOut;
}

Bool SorvaneFluid::Message(GeListNode* node, Int32 type, void* data)
{
  switch (type)
  {
    case MSG_DESCRIPTION_COMMAND:
    {
      const auto* command = static_cast<const DescriptionCommand*>(data);
      if (command == nullptr)
        break;
      switch (command->_descId[0].id)
      {
        case SORVANEFLUID_SIMULATE:
        {
          if (simulationThread.IsRunning())
            break;
          // The new run is marked first, so a frame of the last run still being meshed is
          // refused rather than landing in the emptied cache.
          auto* op = static_cast<BaseObject*>(node);
          simulationThread.SetFluid(op);
          ClearCache();
          simulationThread.Start(THREADMODE::ASYNC, THREADPRIORITYEX::NORMAL);
          break;
        }
        case SORVANEFLUID_STOP:
          simulationThread.End(true);
          break;
        case SORVANEFLUID_CLEAR_CACHE:
          ClearCache();
          RemoveParticleGroup();
          EventAdd(EVENT::FORCEREDRAW);
          break;
        case SORVANEFLUID_CREATE_RENDER_INSTANCES:
          // Out of memory fails the press; what it made stays, in its undo step.
          try
          {
            CreateRenderInstances();
          }
          catch (const std::bad_alloc&)
          {
          }
          break;
        default:
          break;
      }
      break;
    }
    case MSG_MENUPREPARE:
      static_cast<BaseObject*>(node)->SetPhong(true, false, 0.0);
      break;
    default:
      break;
  }
  return true;
}

Bool SorvaneFluid::SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, DESCFLAGS_SET& flags)
{
  const Int32 which = id[0].id;
  if (which == SORVANEFLUID_DRAW_PARTICLES || which == SORVANEFLUID_THINKING_PARTICLES)
    EventAdd(EVENT::FORCEREDRAW);
  return ObjectData::SetDParameter(node, id, t_data, flags);
}

Bool SorvaneFluid::GetDEnabling(GeListNode* node, const DescID& id, const GeData&, DESCFLAGS_ENABLE, const BaseContainer*)
{
  switch (id[0].id)
  {
    case SORVANEFLUID_DRAW_PARTICLES:
    case SORVANEFLUID_COLOR_GRADIENT:
    case SORVANEFLUID_THINKING_PARTICLES:
      return IsHybridSolver(static_cast<BaseList2D*>(node)->GetDataInstance()->GetInt32(SORVANEFLUID_SOLVER, 0));
    default:
      return true;
  }
}

Bool SorvaneFluid::CopyTo(NodeData* dest, GeListNode*, GeListNode*, COPYFLAGS, AliasTrans* trn)
{
  auto* target = dynamic_cast<SorvaneFluid*>(dest);
  if (target == nullptr)
    return false;

  // Clone under our lock, append under the destination's: never both locks at once.
  maxon::BaseArray<BaseObject*> clones;
  Bool complete = true;
  {
    std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
    for (BaseObject* frame : frameCache)
    {
      auto* clone = static_cast<BaseObject*>(frame->GetClone(COPYFLAGS::NONE, trn));
      if (clone == nullptr)
      {
        complete = false;
        break;
      }
      if (clones.Append(clone) == maxon::FAILED)
      {
        BaseObject::Free(clone);
        complete = false;
        break;
      }
    }
  }
  {
    // The clones made before a failure still go over, up to the first one the destination
    // cannot take; that one and the rest are freed.
    std::lock_guard<std::recursive_mutex> lock(target->frameCacheLock);
    Bool appending = true;
    for (Int i = 0; i < clones.GetCount(); ++i)
    {
      if (appending && target->frameCache.Append(clones[i]) == maxon::OK)
        continue;
      appending = false;
      complete = false;
      BaseObject::Free(clones[i]);
    }
  }
  if (!complete)
    return false;

  if (target != this && target->particleColors.CopyFrom(particleColors) == maxon::FAILED)
    return false;
  return true;
}

Bool SorvaneFluid::Write(GeListNode* node, HyperFile* hf)
{
  const Int32 dontSave = static_cast<BaseList2D*>(node)->GetDataInstance()->GetInt32(SORVANEFLUID_DONT_SAVE_CACHE, 0);
  {
    // The count must match the frames that follow, also while a run appends.
    std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
    const Int count = dontSave == 0 ? frameCache.GetCount() : 0;
    if (count > std::numeric_limits<Int32>::max() || !hf->WriteInt32(static_cast<Int32>(count)))
      return false;
    for (Int i = 0; i < count; ++i)
      if (!frameCache[i]->WriteObject(hf))
        return false;
  }
  if (!particleGroupLink->Write(hf))
    return false;
  // The parked particles stay in the group: kept in the file, they are still ours after a load.
  return WriteList(hf, particleIds) && WriteList(hf, particleColors) && WriteList(hf, spareParticleIds);
}

Bool SorvaneFluid::Read(GeListNode*, HyperFile* hf, Int32 level)
{
  Int32 frames = 0;
  if (!hf->ReadInt32(&frames) || !CountFits(frames, MinInt32Bytes(), hf))
    return false;
  for (Int32 i = 0; i < frames; ++i)
  {
    BaseObject* frame = BaseObject::Alloc(Opolygon);
    if (frame == nullptr)
      return false;
    // An object that cannot be read is kept as it came; a file that ends early is refused.
    if (!frame->ReadObject(hf, true) && hf->HasError())
    {
      BaseObject::Free(frame);
      return false;
    }
    Bool stored = false;
    {
      std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
      stored = frameCache.Append(frame) == maxon::OK;
    }
    if (!stored)
    {
      BaseObject::Free(frame);
      return false;
    }
  }

  if (level >= 1)
  {
    if (!particleGroupLink->Read(hf))
      return false;
    realParticleIds = 0;
    spareParticleIds.Flush();
    if (!ReadList(hf, particleIds))
      return false;
    // Stored ids name the particles of the stored group.
    realParticleIds = particleIds.GetCount();
  }
  if (level >= 3 && !ReadList(hf, particleColors))
    return false;
  if (level >= 4 && !ReadList(hf, spareParticleIds))
    return false;
  return true;
}

DRAWRESULT SorvaneFluid::Draw(BaseObject* op, DRAWPASS drawpass, BaseDraw* bd, BaseDrawHelp* bh)
{
  const auto baseResult = [&] { return ObjectData::Draw(op, drawpass, bd, bh); };
  if (drawpass != DRAWPASS::OBJECT)
    return baseResult();

  const BaseContainer& data = *op->GetDataInstance();
  const Vector extension = data.GetVector(SORVANEFLUID_BOX_EXTENSION, Vector());
  const Float sx = data.GetFloat(SORVANEFLUID_DOMAIN_SIZE_X, 0.0) + extension.x;
  const Float sy = data.GetFloat(SORVANEFLUID_DOMAIN_SIZE_Y, 0.0) + extension.y;
  const Float sz = data.GetFloat(SORVANEFLUID_DOMAIN_SIZE_Z, 0.0) + extension.z;

  bd->SetPen(GetViewColor(VIEWCOLOR_DOMAIN_BOX), 0);
  bd->SetMatrix_Matrix(op, op->GetMg());
  // The domain starts at the object's origin: face z = 0, face z = sz, then the edges joining them.
  const Vector corners[2][4] = {
    {Vector(0, 0, 0), Vector(0, sy, 0), Vector(sx, sy, 0), Vector(sx, 0, 0)},
    {Vector(0, 0, sz), Vector(0, sy, sz), Vector(sx, sy, sz), Vector(sx, 0, sz)},
  };
  for (const auto& face : corners)
    for (Int32 i = 0; i < 4; ++i)
      bd->DrawLine(face[i], face[(i + 1) % 4], NOCLIP_D);
  for (Int32 i = 0; i < 4; ++i)
    bd->DrawLine(corners[0][i], corners[1][i], NOCLIP_D);

  if (!data.GetBool(SORVANEFLUID_DRAW_PARTICLES, false) || !IsHybridSolver(data.GetInt32(SORVANEFLUID_SOLVER, 0)))
    return baseResult();

  BaseDocument* doc = op->GetDocument();
  const Gradient* gradient = GetColorGradient(data);
  if (gradient != nullptr)
  {
    // Without a working gradient there are no colours to draw with.
    if (gradient->InitRender(InitRenderStruct(doc)) == maxon::FAILED)
      return baseResult();
    gradient->FreeRender();
  }

  // The frame object must stay alive until the view has copied its points.
  std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
  const Int32 frame = GetCurrentFrame(doc);
  if (frame < 0 || frame >= frameCache.GetCount())
    return baseResult();
  const auto* points = static_cast<const PointObject*>(frameCache[frame]);
  bd->SetMatrix_Matrix(op, op->GetMg());

  maxon::BaseArray<Vector32> colors;
  ComputeParticleColors(&colors, nullptr);

  const Int32 n = points->GetPointCount();
  maxon::BaseArray<Vector32> positions;
  if (positions.EnsureCapacity(n) == maxon::FAILED)
    return baseResult();
  const Vector* source = points->GetPointR();
  for (Int32 i = 0; i < n; ++i)
    if (positions.Append(ToVector32(source[i])) == maxon::FAILED)
      return baseResult();

  // Fewer colours than points: the points go without colours rather than past the array's end.
  static_assert(sizeof(Vector32) == 3 * sizeof(Float32), "a colour is three packed floats");
  const Float32* rgb = colors.GetCount() == n ? reinterpret_cast<const Float32*>(colors.GetFirst()) : nullptr;
  bd->DrawPointArray(n, positions.GetFirst(), rgb, 3, nullptr);
  return baseResult();
}

void SorvaneFluid::ComputeParticleColors(maxon::BaseArray<Vector32>* colors32, maxon::BaseArray<Vector>* colors64)
{
  const auto* op = static_cast<const BaseObject*>(Get());
  if (op == nullptr)
    return;
  BaseDocument* doc = op->GetDocument();
  if (doc == nullptr)
    return;
  const BaseContainer& data = *op->GetDataInstance();
  const Float height = data.GetFloat(SORVANEFLUID_DOMAIN_SIZE_Y, 0.0);
  const Float32 blend = static_cast<Float32>(data.GetFloat(SORVANEFLUID_COLOR_BLEND, 0.0));
  const Gradient* gradient = GetColorGradient(data);
  if (gradient != nullptr && gradient->InitRender(InitRenderStruct(doc)) == maxon::FAILED)
    return;
  struct RenderRelease
  {
    const Gradient* gradient;
    ~RenderRelease()
    {
      if (gradient != nullptr)
        gradient->FreeRender();
    }
  } release{gradient};

  std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
  const Int32 frame = GetCurrentFrame(doc);
  if (frame < 0 || frame >= frameCache.GetCount() || frameCache[frame] == nullptr)
    return;
  const auto* points = static_cast<const PointObject*>(frameCache[frame]);
  const Int32 n = points->GetPointCount();

  const auto fill = [&](auto& out) {
    using Color = std::remove_reference_t<decltype(out[0])>;
    if (out.Resize(n) == maxon::FAILED)
      return;
    const Bool storedMatch = particleColors.GetCount() == n;
    if (storedMatch && blend == 0.0f)
    {
      for (Int32 i = 0; i < n; ++i)
        out[i] = ConvertColor<Color>(particleColors[i]);
      return;
    }
    const Vector* source = points->GetPointR();
    for (Int32 i = 0; i < n; ++i)
    {
      Float w = source[i].y / height;
      // Below the base, and a height that is no number, count as the base.
      if (!(w >= 0.0))
        w = 0.0;
      else if (w > 1.0)
        w = 1.0;
      Vector32 color = ToVector32(gradient != nullptr ? gradient->CalcGradientPixel(w) : RampColor(w));
      if (blend > 0.0f && storedMatch)
        color = color * blend + particleColors[i] * (1.0f - blend);
      out[i] = ConvertColor<Color>(color);
    }
  };
  if (colors32 != nullptr)
    fill(*colors32);
  else if (colors64 != nullptr)
    fill(*colors64);
}

TP_MasterSystem* SorvaneFluid::GetParticleMaster(BaseDocument* doc)
{
  // Nothing may call into a library the host could not load: without it there is no master.
  if (doc == nullptr || g_tpLibrary == nullptr)
    return nullptr;
  BaseSceneHook* hook = doc->FindSceneHook(ID_THINKINGPARTICLES);
  if (hook == nullptr || hook->GetType() != ID_THINKINGPARTICLES)
    return nullptr;
  return static_cast<TP_MasterSystem*>(hook);
}

TP_PGroup* SorvaneFluid::GetRootParticleGroup(TP_MasterSystem* master)
{
  if (master == nullptr)
    return nullptr;
  TP_PGroupArray groups;
  if (!master->GetParticleGroups(nullptr, &groups, 0, false) || groups.GetCount() == 0)
    return nullptr;
  return groups[0];
}

TP_PGroup* SorvaneFluid::GetParticleGroup(BaseDocument* doc) const
{
  return static_cast<TP_PGroup*>(particleGroupLink->GetLink(doc, Tpgroup));
}

SorvaneFluid::ParticleTarget SorvaneFluid::FindParticleTarget() const
{
  ParticleTarget target;
  target.op = static_cast<BaseObject*>(Get());
  target.doc = target.op != nullptr ? target.op->GetDocument() : nullptr;
  target.master = GetParticleMaster(target.doc);
  target.group = target.master != nullptr ? GetParticleGroup(target.doc) : nullptr;
  return target;
}

const PointObject* SorvaneFluid::GetCachedFrame(const BaseDocument* doc) const
{
  const Int32 frame = GetCurrentFrame(doc);
  if (frame < 0 || frame >= frameCache.GetCount())
    return nullptr;
  return static_cast<const PointObject*>(frameCache[frame]);
}

Bool SorvaneFluid::CreateParticleGroup()
{
  auto* op = static_cast<BaseObject*>(Get());
  BaseDocument* doc = op != nullptr ? op->GetDocument() : nullptr;
  TP_MasterSystem* master = GetParticleMaster(doc);
  TP_PGroup* root = GetRootParticleGroup(master);
  if (root == nullptr)
    return false;
  TP_PGroup* group = master->AllocParticleGroup();
  if (group == nullptr)
    return false;
  maxon::String name = op->GetName();
  name.Insert(name.GetLength(), " Particle Group"_s);
  group->SetName(name);
  if (!master->InsertParticleGroup(root, group, TP_INSERT_UNDERLAST))
  {
    // A group in no tree is ours; kept, a new one would pile up at every evaluation.
    master->FreeParticleGroup(group);
    return false;
  }
  particleGroupLink->SetLink(group);
  // The ids name particles of an earlier group, if any: the new group holds none of them.
  realParticleIds = 0;
  spareParticleIds.Flush();
  return true;
}

Bool SorvaneFluid::ResizeParticleIds(Int count)
{
  // Real ids past the new end wait for their points to come back, the one at the end last.
  Int parked = 0;
  for (Int i = realParticleIds - 1; i >= count; --i, ++parked)
    if (spareParticleIds.Append(particleIds[i]) == maxon::FAILED)
      break; // those not parked stay in the group unused
  if (particleIds.Resize(count) == maxon::FAILED)
  {
    while (parked-- > 0)
      spareParticleIds.Pop();
    return false;
  }
  if (realParticleIds > count)
    realParticleIds = count;
  while (realParticleIds < count && spareParticleIds.Pop(&particleIds[realParticleIds]))
    ++realParticleIds;
  return true;
}

void SorvaneFluid::DropDeadParticleIds(const TP_MasterSystem* master)
{
  Int kept = 0;
  for (Int i = 0; i < realParticleIds; ++i)
    if (master->IsAlive(particleIds[i]))
      particleIds[kept++] = particleIds[i];
  for (Int i = kept; i < realParticleIds; ++i)
    particleIds[i] = 0;
  realParticleIds = kept;
  // A parked id that names no particle has nothing to give back.
  Int parked = 0;
  for (Int i = 0; i < spareParticleIds.GetCount(); ++i)
    if (master->IsAlive(spareParticleIds[i]))
      spareParticleIds[parked++] = spareParticleIds[i];
  spareParticleIds.Erase(parked, spareParticleIds.GetCount() - parked);
}

BaseTime SorvaneFluid::ParticleLife() const
{
  // As many seconds as there are cached frames.
  return BaseTime(static_cast<Float>(frameCache.GetCount()));
}

Bool SorvaneFluid::MirrorIsCurrent(const TP_MasterSystem* master, const TP_PGroup* group, Int32 count) const
{
  if (particleIds.GetCount() != count || realParticleIds != count)
    return false;
  const BaseTime life = ParticleLife();
  for (const Int32 id : particleIds)
    if (master->GetGroup(id) != group || !(master->GetLife(id) == life))
      return false;
  return true;
}

Bool SorvaneFluid::AllocateParticles()
{
  const ParticleTarget target = FindParticleTarget();
  if (target.group == nullptr)
    return false;

  std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
  const PointObject* points = GetCachedFrame(target.doc);
  if (points == nullptr)
  {
    EventAdd(EVENT::NONE);
    return true;
  }
  const Int32 count = points->GetPointCount();
  if (!ResizeParticleIds(count))
    return false;
  DropDeadParticleIds(target.master);
  // New particles only for the entries that name none.
  const Int32 missing = count - static_cast<Int32>(realParticleIds);
  if (missing > 0)
  {
    if (target.master->AllocParticles(missing, particleIds.GetFirst() + realParticleIds) != missing)
      return false;
    realParticleIds = count;
  }
  const BaseTime life = ParticleLife();
  for (const Int32 id : particleIds)
  {
    target.master->SetGroup(id, target.group);
    target.master->SetLife(id, life);
  }
  EventAdd(EVENT::NONE);
  return true;
}

Bool SorvaneFluid::UpdateParticlePositions()
{
  const ParticleTarget target = FindParticleTarget();
  if (target.group == nullptr)
    return false;

  std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
  const PointObject* points = GetCachedFrame(target.doc);
  DropDeadParticleIds(target.master);
  if (points != nullptr && points->GetPointCount() <= particleIds.GetCount())
  {
    const Matrix mg = target.op->GetMg();
    // Placeholders name no particle of ours, and the writes stay within the group.
    const Int limit = std::min({static_cast<Int>(points->GetPointCount()), realParticleIds, static_cast<Int>(target.group->NumParticles(true))});
    const Vector* source = points->GetPointR();
    for (Int i = 0; i < limit; ++i)
      target.master->SetPosition(particleIds[i], mg * source[i]);
  }
  EventAdd(EVENT::NONE);
  return true;
}

void SorvaneFluid::RemoveParticleGroup()
{
  const ParticleTarget target = FindParticleTarget();
  if (target.group == nullptr)
    return;
  target.master->FreeParticleGroup(target.group);
  particleGroupLink->SetLink(nullptr);
  // The ids are kept, but their particles went with the group.
  realParticleIds = 0;
  spareParticleIds.Flush();
}

Bool SorvaneFluid::MirrorParticles(BaseDocument* doc)
{
  if (GetParticleMaster(doc) == nullptr)
    return true;
  TP_PGroup* group = GetParticleGroup(doc);
  const Bool created = group == nullptr;
  if (created)
  {
    CreateParticleGroup();
    group = GetParticleGroup(doc);
    if (group == nullptr)
      return false;
  }
  if (const PointObject* points = GetCachedFrame(doc))
  {
    const Int32 count = points->GetPointCount();
    const TP_MasterSystem* master = GetParticleMaster(doc);
    DropDeadParticleIds(master);
    // Parked particles keep the group's count above the frame's for as long as the frame stays:
    // an allocation that would change nothing must not post an event at every evaluation.
    if ((group->NumParticles(true) != count || particleIds.GetCount() != count || realParticleIds != count) &&
        !MirrorIsCurrent(master, group, count))
      AllocateParticles();
  }
  const Int32 frame = GetCurrentFrame(doc);
  if (frame != lastParticleFrame || created || !particlesInitialized)
  {
    particlesInitialized = true;
    lastParticleFrame = frame;
    UpdateParticlePositions();
  }
  return true;
}

InstanceObject* SorvaneFluid::GetInstanceObject(BaseDocument* doc) const
{
  const auto* op = static_cast<const BaseObject*>(Get());
  if (op == nullptr || doc == nullptr)
    return nullptr;
  BaseObject* linked = op->GetDataInstance()->GetObjectLink(SORVANEFLUID_RENDER_INSTANCES, doc);
  return linked != nullptr && linked->GetType() == Oinstance ? static_cast<InstanceObject*>(linked) : nullptr;
}

void SorvaneFluid::CreateRenderInstances()
{
  auto* op = static_cast<BaseObject*>(Get());
  BaseDocument* doc = op != nullptr ? op->GetDocument() : nullptr;
  if (doc == nullptr)
    return;
  BaseContainer* data = op->GetDataInstance();
  {
    doc->StartUndo();
    struct CloseUndo
    {
      BaseDocument* doc;
      ~CloseUndo() { doc->EndUndo(); }
    } closeUndo{doc};

    // Without the library an Instance object could not take its reference: nothing is made.
    if (CheckLib(LIBRARY_INSTANCEOBJECT, 0, nullptr) == nullptr)
      return;
    maxon::String name = op->GetName();
    name.Insert(name.GetLength(), " Render Instances"_s);

    InstanceObject* instance = GetInstanceObject(doc);
    if (instance == nullptr)
    {
      instance = InstanceObject::Alloc();
      if (instance == nullptr)
        return;
      doc->AddUndo(UNDOTYPE::NEWOBJ, instance);
      doc->InsertObject(instance, nullptr, nullptr);
      data->SetLink(SORVANEFLUID_RENDER_INSTANCES, instance);
    }

    BaseObject* reference = data->GetObjectLink(SORVANEFLUID_RENDER_INSTANCE_SPHERE, doc);
    if (reference == nullptr)
    {
      // A unit sphere under a Null that keeps it out of the render; only its instances show.
      BaseObject* holder = BaseObject::Alloc(Onull);
      if (holder == nullptr)
        return;
      doc->InsertObject(holder, nullptr, nullptr);
      doc->AddUndo(UNDOTYPE::NEWOBJ, holder);
      BaseObject* sphere = BaseObject::Alloc(Osphere);
      if (sphere == nullptr)
        return;
      holder->SetRenderMode(MODE_OFF);
      sphere->SetParameter(DescID(PRIM_SPHERE_RAD), GeData(1.0), DESCFLAGS_SET::FORCESET);
      sphere->MakeTag(Tphong);
      sphere->Message(MSG_UPDATE);
      data->SetLink(SORVANEFLUID_RENDER_INSTANCE_SPHERE, sphere);
      sphere->InsertUnder(holder);
      doc->AddUndo(UNDOTYPE::NEWOBJ, sphere);
      reference = sphere;
    }

    // Named on every press, so a renamed Fluid carries its name over.
    instance->SetName(name);
    if (instance->SetReferenceObject(reference) == maxon::FAILED)
      return;
    instance->SetParameter(DescID(INSTANCEOBJECT_RENDERINSTANCE_MODE), GeData(Int32(2)), DESCFLAGS_SET::NONE);
    instance->SetParameter(DescID(INSTANCEOBJECT_PARAMETER_1004), GeData(Int32(0)), DESCFLAGS_SET::NONE);
    op->SetDirty(DIRTYFLAGS::DATA);
  }
  UpdateRenderInstances();
}

Bool SorvaneFluid::UpdateRenderInstances()
{
  auto* op = static_cast<BaseObject*>(Get());
  BaseDocument* doc = op != nullptr ? op->GetDocument() : nullptr;
  InstanceObject* instance = GetInstanceObject(doc);
  if (instance == nullptr)
    return false;

  std::lock_guard<std::recursive_mutex> lock(frameCacheLock);
  const PointObject* points = GetCachedFrame(doc);
  if (points == nullptr)
  {
    EventAdd(EVENT::NONE);
    return true;
  }
  const Matrix mg = op->GetMg();
  const Int32 count = points->GetPointCount();
  const Vector* source = points->GetPointR();

  // Each instance at its point's global position, unrotated and unscaled.
  maxon::BaseArray<Matrix> matrices;
  if (matrices.EnsureCapacity(count) == maxon::FAILED)
    return false;
  for (Int32 i = 0; i < count; ++i)
  {
    Matrix m;
    m.off = mg * source[i];
    if (matrices.Append(m) == maxon::FAILED)
      return false;
  }
  if (instance->SetInstanceMatrices(matrices) == maxon::FAILED)
    return false;

  maxon::BaseArray<Vector> colors;
  ComputeParticleColors(nullptr, &colors);
  if (instance->SetInstanceColors(colors) == maxon::FAILED)
    return false;
  EventAdd(EVENT::NONE);
  return true;
}

NodeData* SorvaneFluid::Alloc()
{
  SorvaneFluid* fluid = NewObjClear(SorvaneFluid);
  // Every operation expects both links to exist: no link, no node.
  if (fluid != nullptr && (fluid->particleGroupLink == nullptr || fluid->simulationThread.fluidLink == nullptr))
    DeleteObj(fluid);
  return fluid;
}

Bool RegisterSorvaneFluid()
{
  AutoBitmap icon("Fluid.png"_s, 1.0);
  // Only a generator hands its output to the host.
  const Int32 info = PLUGINFLAG_HIDEPLUGINMENU | OBJECT_FLAG_0X4000 | OBJECT_FLAG_0X800 | OBJECT_GENERATOR;
  return RegisterObjectPlugin(ID_SORVANEFLUID, "Fluid"_s, info, SorvaneFluid::Alloc, "Osorvanefluid"_s, icon, SorvaneFluid::kDiskLevel);
}
