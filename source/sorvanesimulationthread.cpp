#include "sorvanesimulationthread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <vector>

#include "c4d_documentlock.h"

#include "jet/apic_solver3.h"
#include "jet/constants.h"
#include "jet/cubic_semi_lagrangian3.h"
#include "jet/flip_solver3.h"
#include "jet/grid_point_generator3.h"
#include "jet/implicit_triangle_mesh3.h"
#include "jet/marching_cubes.h"
#include "jet/parallel.h"
#include "jet/pci_sph_solver3.h"
#include "jet/particle_system_solver3.h"
#include "jet/rigid_body_collider3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_grid_emitter3.h"
#include "jet/volume_particle_emitter3.h"

#include "main.h"
#include "osorvaneemitter.h"
#include "osorvanefluid.h"
#include "sorvanefluid.h"
#include "tsorvanecollider.h"


namespace
{

constexpr Float kCentimetresToMetres = 0.01;
constexpr Float kMetresToCentimetres = 100.0;

// An idle mesh thread is woken by a new job or by End; this only bounds how late it notices a
// stop asked through the base class.
constexpr std::chrono::milliseconds kIdleBreakCheck(100);

jet::Vector3D ToJet(const Vector& v)
{
  return jet::Vector3D(v.x, v.y, v.z);
}

// The Fluid's own data, or null for any object that is not a Fluid.
SorvaneFluid* GetFluidData(BaseObject* op)
{
  if (op == nullptr || op->GetType() != ID_SORVANEFLUID)
    return nullptr;
  return op->GetNodeData<SorvaneFluid>();
}

// Places a surface at the rotation (axes normalised, so without scale) and position of mg.
void PlaceSurface(jet::Surface3& surface, const Matrix& mg)
{
  const Matrix rotation(Vector(), mg.v1.GetNormalized(), mg.v2.GetNormalized(), mg.v3.GetNormalized());
  const jet::QuaternionD q = MatrixToQuaternion(rotation);
  // q is the inverse rotation; its conjugate is the object's own.
  surface.transform.setOrientation(jet::QuaternionD(q.w, -q.x, -q.y, -q.z));
  surface.transform.setTranslation(ToJet(mg.off * kCentimetresToMetres));
}

template <typename PTR>
Bool AppendShared(maxon::BaseArray<PTR>& list, const PTR& item)
{
  return list.Append(item) == maxon::OK;
}

// Converts op by its type into the given lists; a primitive also gets a binding. False only
// when a list could not grow.
Bool CollectSurface(BaseObject* op, Bool perFrame, maxon::BaseArray<jet::TriangleMesh3Ptr>& meshes,
                    maxon::BaseArray<jet::Surface3Ptr>& primitives, maxon::BaseArray<SurfaceBinding>& bindings)
{
  jet::Surface3Ptr primitive;
  switch (op->GetType())
  {
    case Opolygon:
    {
      const jet::TriangleMesh3Ptr mesh = MakeTriangleMesh(op);
      return mesh == nullptr || AppendShared(meshes, mesh);
    }
    // A Floor goes the Plane's way; the plane converter takes Plane objects only, so it adds nothing.
    case Oplane:
    case Ofloor:
      primitive = MakePlaneSurface(op);
      break;
    case Ocube:
      primitive = MakeBoxSurface(op);
      break;
    case Osphere:
      primitive = MakeSphereSurface(op);
      break;
    case Ocylinder:
      primitive = MakeCylinderSurface(op);
      break;
    default:
      return true;
  }
  if (primitive == nullptr)
    return true;
  if (!AppendShared(primitives, primitive))
    return false;
  AddSurfaceBinding(bindings, op, primitive, perFrame);
  return true;
}

Bool GatherCollider(BaseDocument* doc, BaseObject* scene, BaseObject* op, GatheredScene& gathered)
{
  // Only the first Collider tag counts.
  BaseTag* tag = op->GetTag(ID_SORVANECOLLIDER, 0);
  if (tag == nullptr)
    return true;
  const BaseContainer* bc = tag->GetDataInstance();
  if (bc->GetObjectLink(SORVANECOLLIDER_SCENE, doc) != scene || !bc->GetBool(SORVANECOLLIDER_ENABLED, false)
      || bc->GetInt32(SORVANECOLLIDER_MODE, 0) != SORVANECOLLIDER_MODE_RIGID)
    return true;
  const Bool perFrame = bc->GetInt32(SORVANECOLLIDER_MOTION, 0) == SORVANECOLLIDER_MOTION_ANIMATED;
  return CollectSurface(op, perFrame, gathered.colliderMeshes, gathered.colliderPrimitives, gathered.surfaceBindings);
}

Bool GatherEmitter(BaseDocument* doc, BaseObject* scene, BaseObject* op, GatheredScene& gathered)
{
  if (op->GetType() != ID_SORVANEEMITTER)
    return true;
  const BaseContainer* bc = op->GetDataInstance();
  if (bc->GetObjectLink(SORVANEEMITTER_SCENE, doc) != scene)
    return true;
  // Every emitter of the Scene, enabled or not, can make the run one-shot.
  if (bc->GetBool(SORVANEEMITTER_ONE_SHOT, false))
    gathered.oneShot = true;
  if (!bc->GetBool(SORVANEEMITTER_ENABLED, false))
    return true;
  BaseObject* source = bc->GetObjectLink(SORVANEEMITTER_SOURCE, doc);
  if (source == nullptr)
    return true;
  return CollectSurface(source, true, gathered.emitterMeshes, gathered.emitterPrimitives, gathered.surfaceBindings);
}

// Where the run's lines come from, as the log shows it.
maxon::SourceLocation Where(Int line)
{
  return maxon::SourceLocation{"sorvanesimulationthread", line};
}

constexpr Int kRunBeginLine = 35;
constexpr Int kFrameBeginLine = 41;
constexpr Int kRunEndLine = 52;
constexpr Int kFrameEndLine = 59;

// The one line a run writes when a frame cannot go into the Fluid's cache.
maxon::String FrameNotStoredText(Int32 frame)
{
  return "Simulation stopped: frame "_s + maxon::String::IntToString(frame)
         + " could not be stored in the Fluid's cache; the frames before it are kept"_s;
}

// The line a run writes when a frame's results are not finite numbers: such a frame is no
// result, and the run stores nothing from it on.
maxon::String NonFiniteFrameText(Int32 frame, Bool particles)
{
  return "Simulation stopped: frame "_s + maxon::String::IntToString(frame) + " went non-finite ("_s
         + (particles ? "a particle position is not a finite number"_s
                      : "the liquid's distance field holds a value that is not a finite number"_s)
         + "); the frames before it are kept"_s;
}

// A number for a message in three significant digits.
maxon::String ShortNumber(Float value)
{
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g", value);
  return maxon::String(text);
}

// A bound for a message, in three significant digits rounded away from what is refused (up for a
// least value, down for a greatest), so that the value shown is accepted itself.
maxon::String BoundText(Float value, Bool up)
{
  if (!std::isfinite(value) || !(value > 0.0))
    return ShortNumber(value);
  const Float unit = std::pow(10.0, std::floor(std::log10(value)) - 2.0);
  const Float digits = up ? std::ceil(value / unit) : std::floor(value / unit);
  return ShortNumber(digits * unit);
}

Bool HasNonFinitePoint(const PolygonObject& frame)
{
  const Vector* points = frame.GetPointR();
  if (points == nullptr)
    return false;
  return std::any_of(points, points + frame.GetPointCount(), [](const Vector& p) {
    return !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z);
  });
}

Bool HasNonFiniteValue(const jet::ScalarGrid3& grid)
{
  const jet::Array3<double>& data = grid.data();
  return std::any_of(data.data(), data.data() + data.count(), [](double v) { return !std::isfinite(v); });
}

const maxon::String& MaxSubStepsText()
{
  static const maxon::String text = maxon::String::IntToString(static_cast<Int64>(kMaxSubStepsPerFrame));
  return text;
}

maxon::String RefusalText(PARTICLESETTINGS problem, Bool hybrid, const SphDerived& derived = SphDerived())
{
  switch (problem)
  {
    case PARTICLESETTINGS::BAD_TARGET_DENSITY:
      return "Simulation not started: the Fluid's SPH target density must be a positive number"_s;
    case PARTICLESETTINGS::BAD_TARGET_SPACING:
      return "Simulation not started: the Fluid's SPH target spacing must be a positive number"_s;
    case PARTICLESETTINGS::BAD_TIME_STEP_LIMIT_SCALE:
      return "Simulation not started: the Fluid's SPH time-step limit scale must be a positive number"_s;
    case PARTICLESETTINGS::NO_PARTICLE_MASS:
      return "Simulation not started: the Fluid's SPH target density and spacing give a particle mass of "_s
             + ShortNumber(derived.mass) + " kg; it must be a positive finite number"_s;
    case PARTICLESETTINGS::TARGET_DENSITY_TOO_HIGH:
      return "Simulation not started: the Fluid's SPH target density is too high for its spacing "_s
             + "(particles of "_s + ShortNumber(derived.mass) + " kg overflow the solver's forces); use at most "_s
             + BoundText(derived.highestDensity, false);
    case PARTICLESETTINGS::TARGET_DENSITY_TOO_LOW:
      return "Simulation not started: the Fluid's SPH target density is too low for its spacing "_s
             + "(particles of "_s + ShortNumber(derived.mass)
             + " kg are so light that the solver's drag overshoots within a sub-step); use at least "_s
             + BoundText(derived.lowestDensity, true);
    case PARTICLESETTINGS::TOO_MANY_SUB_STEPS:
      return "Simulation not started: the Fluid's SPH time-step limit scale asks for "_s
             + ShortNumber(derived.subStepsPerFrame) + " sub-steps per frame, more than "_s + MaxSubStepsText()
             + "; use a scale of at least "_s + BoundText(derived.lowestScale, true);
    case PARTICLESETTINGS::NO_ROOM_FOR_PARTICLES:
      if (!(derived.largestSpacing > 0.0))
        return "Simulation not started: the Fluid's domain has no room for SPH particles; "_s
               + "its size must be above zero on every axis"_s;
      return "Simulation not started: the Fluid's SPH target spacing leaves no room for a particle inside the "_s
             + "domain's walls; use at most half the domain's smallest size ("_s
             + BoundText(derived.largestSpacing, false) + " m)"_s;
    case PARTICLESETTINGS::TOO_MANY_POINTS:
      return "Simulation not started: the emitters would place more than "_s
             + maxon::String::IntToString(static_cast<Int64>(kMaxEmitterPoints)) + " particles; use a larger "_s
             + (hybrid ? "cell size"_s : "SPH target spacing"_s) + " or smaller emitters"_s;
    case PARTICLESETTINGS::OK:
      break;
  }
  return maxon::String();
}

// A run the settings cannot make: one line in the log and on the status bar, nothing built.
void RefuseRun(const maxon::String& text)
{
  LogMessage(text, Where(__LINE__));
  StatusSetText(text);
}

// A grid solver of the given kind on the grid of layout.
template <typename SOLVER>
std::shared_ptr<SOLVER> MakeGridSolver(const GridLayout& layout)
{
  return SOLVER::builder()
    .withResolution(layout.resolution)
    .withGridSpacing(jet::Vector3D(layout.spacing, layout.spacing, layout.spacing))
    .withOrigin(layout.origin)
    .makeShared();
}

// Where the log places the two missing-emitter reports.
constexpr Int kHybridNoEmitterLine = 780;
constexpr Int kSphNoEmitterLine = 908;

// A particle solver without an emitter surface: the text stays on the status bar, no frame loop.
void ReportMissingEmitter(const maxon::String& text, Int line)
{
  LogMessage(text, Where(line));
  StatusSetText(text);
}

maxon::String RefusalText(GRIDSETTINGS problem, Float fps)
{
  switch (problem)
  {
    case GRIDSETTINGS::BAD_CELL_SIZE:
      return "Simulation not started: the Fluid's cell size must be a positive number"_s;
    case GRIDSETTINGS::BAD_DOMAIN_SIZE:
      return "Simulation not started: the Fluid's domain size must be a number of zero or more on every axis"_s;
    case GRIDSETTINGS::BAD_FRAME_RATE:
      return "Simulation not started: the document's frame rate must be positive"_s;
    case GRIDSETTINGS::TOO_MANY_CELLS:
      return "Simulation not started: the grid would have more than "_s
             + maxon::String::IntToString(static_cast<Int64>(kMaxGridCells))
             + " cells; use a larger cell size or a smaller domain"_s;
    case GRIDSETTINGS::TOO_MANY_SUB_STEPS:
      return "Simulation not started: the Fluid's cell size is so small that liquid falling from rest "_s
             + "would need more than "_s + MaxSubStepsText() + " sub-steps per frame; use a cell size of at least "_s
             + BoundText(SmallestCellSize(fps), true) + " cm"_s;
    case GRIDSETTINGS::OK:
      break;
  }
  return maxon::String();
}

} // namespace

Int16 EncodeNormalComponent(Float value)
{
  if (!std::isfinite(value))
    return 0;
  const Float scaled = std::clamp(std::trunc(value * 32000.0), -32000.0, 32000.0);
  return static_cast<Int16>(scaled);
}

// ---------------------------------------------------------------------------------------------
// Converters

jet::TriangleMesh3Ptr MakeTriangleMesh(BaseObject* op)
{
  if (op == nullptr || op->GetType() != Opolygon)
    return nullptr;
  PolygonObject* poly = static_cast<PolygonObject*>(op);
  const Matrix mg = op->GetMg();
  jet::TriangleMesh3Ptr mesh = jet::TriangleMesh3::builder().makeShared();

  const Int32 pointCount = poly->GetPointCount();
  const Int32 polygonCount = poly->GetPolygonCount();
  const Vector* points = poly->GetPointR();
  const CPolygon* polygons = poly->GetPolygonR();

  for (Int32 i = 0; i < pointCount && points != nullptr; ++i)
    mesh->addPoint(ToJet((mg * points[i]) * kCentimetresToMetres));

  const auto inRange = [pointCount](Int32 index) { return index >= 0 && index < pointCount; };
  for (Int32 i = 0; i < polygonCount && polygons != nullptr; ++i)
  {
    const CPolygon& p = polygons[i];
    // A polygon naming a point that does not exist has no shape to give.
    if (!inRange(p.a) || !inRange(p.b) || !inRange(p.c) || !inRange(p.d))
      continue;
    mesh->addPointTriangle(jet::Point3UI(static_cast<size_t>(p.a), static_cast<size_t>(p.b), static_cast<size_t>(p.c)));
    if (p.c != p.d)
      mesh->addPointTriangle(jet::Point3UI(static_cast<size_t>(p.a), static_cast<size_t>(p.c), static_cast<size_t>(p.d)));
  }
  mesh->setFaceNormal();
  return mesh;
}

jet::Plane3Ptr MakePlaneSurface(BaseObject* op)
{
  if (op == nullptr || op->GetType() != Oplane)
    return nullptr;
  jet::Vector3D normal(0.0, 0.0, 0.0);
  switch (op->GetDataInstance()->GetInt32(PRIM_AXIS, 0))
  {
    case PRIM_AXIS_XP: normal = jet::Vector3D(1.0, 0.0, 0.0); break;
    case PRIM_AXIS_XN: normal = jet::Vector3D(-1.0, 0.0, 0.0); break;
    case PRIM_AXIS_YP: normal = jet::Vector3D(0.0, 1.0, 0.0); break;
    case PRIM_AXIS_YN: normal = jet::Vector3D(0.0, -1.0, 0.0); break;
    case PRIM_AXIS_ZP: normal = jet::Vector3D(0.0, 0.0, 1.0); break;
    case PRIM_AXIS_ZN: normal = jet::Vector3D(0.0, 0.0, -1.0); break;
    default: break;
  }
  return jet::Plane3::builder().withNormal(normal).makeShared();
}

jet::Box3Ptr MakeBoxSurface(BaseObject* op)
{
  if (op == nullptr || op->GetType() != Ocube)
    return nullptr;
  const Vector size = op->GetDataInstance()->GetVector(PRIM_CUBE_LEN, Vector());
  const jet::Vector3D half = ToJet(size * kCentimetresToMetres * 0.5);
  return jet::Box3::builder().withLowerCorner(-half).withUpperCorner(half).makeShared();
}

jet::Sphere3Ptr MakeSphereSurface(BaseObject* op)
{
  if (op == nullptr || op->GetType() != Osphere)
    return nullptr;
  const Float radius = op->GetDataInstance()->GetFloat(PRIM_SPHERE_RAD, 0.0);
  return jet::Sphere3::builder().withRadius(radius * kCentimetresToMetres).makeShared();
}

jet::Cylinder3Ptr MakeCylinderSurface(BaseObject* op)
{
  if (op == nullptr || op->GetType() != Ocylinder)
    return nullptr;
  const BaseContainer* bc = op->GetDataInstance();
  const Float radius = bc->GetFloat(PRIM_CYLINDER_RADIUS, 0.0);
  const Float height = bc->GetFloat(PRIM_CYLINDER_HEIGHT, 0.0);
  return jet::Cylinder3::builder()
    .withRadius(radius * kCentimetresToMetres)
    .withHeight(height * kCentimetresToMetres)
    .makeShared();
}

jet::QuaternionD MatrixToQuaternion(const Matrix& m)
{
  const Float tx = m.v1.x;
  const Float ty = m.v2.y;
  const Float tz = m.v3.z;
  const Float trace = tx + ty + tz;
  if (trace > 0.0)
  {
    const Float s = 0.5 / std::sqrt(trace + 1.0);
    return jet::QuaternionD(0.25 / s, (m.v3.y - m.v2.z) * s, (m.v1.z - m.v3.x) * s, (m.v2.x - m.v1.y) * s);
  }
  if (tx > ty && tx > tz)
  {
    const Float S = 2.0 * std::sqrt(tx + 1.0 - ty - tz);
    const Float inv = 1.0 / S;
    return jet::QuaternionD((m.v3.y - m.v2.z) * inv, 0.25 * S, (m.v2.x + m.v1.y) * inv, (m.v3.x + m.v1.z) * inv);
  }
  if (ty > tz)
  {
    const Float S = 2.0 * std::sqrt(ty + 1.0 - tx - tz);
    const Float inv = 1.0 / S;
    return jet::QuaternionD((m.v1.z - m.v3.x) * inv, (m.v2.x + m.v1.y) * inv, 0.25 * S, (m.v3.y + m.v2.z) * inv);
  }
  const Float S = 2.0 * std::sqrt(tz + 1.0 - tx - ty);
  const Float inv = 1.0 / S;
  return jet::QuaternionD((m.v2.x - m.v1.y) * inv, (m.v3.x + m.v1.z) * inv, (m.v3.y + m.v2.z) * inv, 0.25 * S);
}

// ---------------------------------------------------------------------------------------------
// Surface bindings

SurfaceBinding::SurfaceBinding() : link(BaseLink::Alloc()) {}

SurfaceBinding::SurfaceBinding(SurfaceBinding&& other) noexcept
  : link(other.link), surface(std::move(other.surface)), perFrame(other.perFrame)
{
  other.link = nullptr;
}

SurfaceBinding& SurfaceBinding::operator=(SurfaceBinding&& other) noexcept
{
  if (this != &other)
  {
    surface.reset();
    if (link != nullptr)
      BaseLink::Free(link);
    link = other.link;
    other.link = nullptr;
    surface = std::move(other.surface);
    perFrame = other.perFrame;
  }
  return *this;
}

SurfaceBinding::~SurfaceBinding()
{
  surface.reset();
  if (link != nullptr)
    BaseLink::Free(link);
}

void SurfaceBinding::UpdateTransform(BaseDocument* doc)
{
  if (link == nullptr || surface == nullptr)
    return;
  BaseList2D* node = link->GetLink(doc);
  if (node == nullptr || !node->IsInstanceOf(Obase))
    return;
  PlaceSurface(*surface, static_cast<BaseObject*>(node)->GetMg());
}

void AddSurfaceBinding(maxon::BaseArray<SurfaceBinding>& surfaceBindings, BaseObject* op,
                       const jet::Surface3Ptr& surface, Bool perFrame)
{
  if (op == nullptr || surface == nullptr)
    return;
  auto appended = surfaceBindings.Append();
  if (appended == maxon::FAILED)
    return;
  SurfaceBinding& binding = appended.GetValue();
  if (binding.link == nullptr)
  {
    // No link to follow the object with: the surface is placed once and stays there.
    surfaceBindings.Pop();
    PlaceSurface(*surface, op->GetMg());
    return;
  }
  binding.link->SetLink(op);
  binding.surface = surface;
  binding.perFrame = perFrame;
  binding.UpdateTransform(op->GetDocument());
}

void UpdateSurfaceBindings(maxon::BaseArray<SurfaceBinding>& surfaceBindings, BaseDocument* doc)
{
  DocumentReadLock guard(doc);
  for (SurfaceBinding& binding : surfaceBindings)
  {
    if (binding.perFrame)
      binding.UpdateTransform(doc);
  }
}

// ---------------------------------------------------------------------------------------------
// Gathering

BaseObject* GetNextObject(BaseObject* op)
{
  if (op == nullptr)
    return nullptr;
  if (BaseObject* down = op->GetDown())
    return down;
  if (BaseObject* next = op->GetNext())
    return next;
  for (BaseObject* up = op->GetUp(); up != nullptr; up = up->GetUp())
  {
    if (BaseObject* next = up->GetNext())
      return next;
  }
  return nullptr;
}

void GatheredScene::Release()
{
  // The bindings share the primitives; they go first.
  surfaceBindings.Reset();
  colliderMeshes.Reset();
  colliderPrimitives.Reset();
  emitterMeshes.Reset();
  emitterPrimitives.Reset();
  oneShot = false;
}

Bool GatherScene(BaseDocument* doc, BaseObject* scene, GatheredScene& gathered)
{
  if (doc == nullptr || scene == nullptr)
    return true;
  try
  {
    for (BaseObject* op = doc->GetFirstObject(); op != nullptr; op = GetNextObject(op))
    {
      if (!GatherCollider(doc, scene, op, gathered) || !GatherEmitter(doc, scene, op, gathered))
      {
        gathered.Release();
        return false;
      }
    }
  }
  catch (const std::bad_alloc&)
  {
    gathered.Release();
    return false;
  }
  return true;
}

UInt32 LowerJetThreadCap()
{
  // Read and write as one step, so two runs starting together each lower the cap.
  static std::mutex capLock;
  std::lock_guard<std::mutex> lock(capLock);
  const UInt32 cap = jet::maxNumberOfThreads();
  const UInt32 lowered = cap > 3 ? cap - 2 : 1;
  jet::setMaxNumberOfThreads(lowered);
  return lowered;
}

// ---------------------------------------------------------------------------------------------
// Particle frames

PolygonObject* MakeParticleFrame(const jet::ParticleSystemData3& particles, const Matrix& inverse)
{
  const size_t count = particles.numberOfParticles();
  if (count > static_cast<size_t>(std::numeric_limits<Int32>::max()))
    return nullptr;
  PolygonObject* frame = PolygonObject::Alloc(static_cast<Int32>(count), 1);
  if (frame == nullptr)
    return nullptr;
  Vector* points = frame->GetPointW();
  const jet::ParticleSystemData3::VectorData& positions = particles.positions();
  for (size_t i = 0; i < count && points != nullptr; ++i)
  {
    const jet::Vector3D& p = positions[i];
    points[i] = inverse * (Vector(p.x, p.y, p.z) * kMetresToCentimetres);
  }
  frame->Message(MSG_UPDATE);
  return frame;
}

Bool StoreFrame(BaseObject* fluid, BaseObject* object)
{
  Bool stored = false;
  if (SorvaneFluid* data = GetFluidData(fluid))
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    stored = data->frameCache.Append(object) == maxon::OK;
  }
  if (!stored)
    BaseObject::Free(object);
  return stored;
}

// ---------------------------------------------------------------------------------------------
// Mesh-creation thread

MeshCreationThread::MeshCreationThread() = default;

MeshCreationThread::~MeshCreationThread()
{
  // The owner has ended the thread already; this only guards against a missed End.
  End(true);
  std::list<MeshJob> left;
  {
    std::lock_guard<std::mutex> lock(meshJobQueueLock);
    left.swap(meshJobQueue);
  }
}

Bool MeshCreationThread::Start(THREADMODE mode, THREADPRIORITYEX priority)
{
  if (IsRunning())
    return true;
  {
    std::lock_guard<std::mutex> lock(meshJobQueueLock);
    stopWake = false;
  }
  return C4DThread::Start(mode, priority);
}

void MeshCreationThread::End(Bool wait)
{
  // The stop request first, so the woken thread sees it at its break test.
  C4DThread::End(false);
  {
    std::lock_guard<std::mutex> lock(meshJobQueueLock);
    stopWake = true;
  }
  meshJobQueueChanged.notify_all();
  if (wait)
    C4DThread::End(true);
}

Bool MeshCreationThread::QueueLevelSetFrame(const std::shared_ptr<jet::ScalarGrid3>& grid, Int32 frame, BaseObject* fluid)
{
  if (grid == nullptr)
    return true;
  if (storingEnded.load())
    return false;
  MeshJob job;
  job.grid = grid;
  job.fluid = fluid;
  job.frame = frame;
  job.run = currentRun.load();
  Bool queued = false;
  {
    std::lock_guard<std::mutex> lock(meshJobQueueLock);
    job.sequence = nextSequence++;
    try
    {
      meshJobQueue.push_back(job);
      queued = true;
    }
    catch (const std::bad_alloc&)
    {
    }
  }
  if (!queued)
  {
    // A lost frame would shift every later one an index early.
    std::unique_lock<std::mutex> runGuard(runLock);
    EndStoring(job, runGuard, false);
    return false;
  }
  meshJobQueueChanged.notify_one();
  return true;
}

void MeshCreationThread::EndStoring(const MeshJob& job, std::unique_lock<std::mutex>& runGuard,
                                    Bool nonFinite)
{
  const Bool ends = job.run == currentRun.load() && !storingEnded.exchange(true);
  runGuard.unlock();
  if (!ends)
    return;
  DiscardQueuedJobs();
  // Without memory for the line the storing still ends; nothing may leave the thread body.
  try
  {
    LogMessage(nonFinite ? NonFiniteFrameText(job.frame, false) : FrameNotStoredText(job.frame),
               Where(__LINE__));
  }
  catch (const std::exception&)
  {
  }
}

void MeshCreationThread::BeginRun(BaseObject* fluid)
{
  // Under the run lock and the cache lock: a frame of the old run being meshed now is either
  // stored and shown before this point or refused after it.
  std::lock_guard<std::mutex> runGuard(runLock);
  if (SorvaneFluid* data = GetFluidData(fluid))
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    currentRun.fetch_add(1);
  }
  else
  {
    currentRun.fetch_add(1);
  }
  storingEnded.store(false);
  DiscardQueuedJobs();
}

void MeshCreationThread::DiscardQueuedJobs()
{
  std::list<MeshJob> dropped;
  {
    std::lock_guard<std::mutex> lock(meshJobQueueLock);
    dropped.swap(meshJobQueue);
  }
  // The grids are freed here, outside the lock.
}

Int MeshCreationThread::GetQueuedJobCount()
{
  std::lock_guard<std::mutex> lock(meshJobQueueLock);
  return static_cast<Int>(meshJobQueue.size());
}

void MeshCreationThread::Main()
{
  if (TestBreak())
    return;
  for (;;)
  {
    MeshJob job;
    {
      std::unique_lock<std::mutex> lock(meshJobQueueLock);
      if (meshJobQueue.empty() && !stopWake)
        meshJobQueueChanged.wait_for(lock, kIdleBreakCheck, [this] { return !meshJobQueue.empty() || stopWake; });
      if (!meshJobQueue.empty())
        job = meshJobQueue.front();
    }
    if (job.grid != nullptr)
    {
      CreateMesh(job);
      std::lock_guard<std::mutex> lock(meshJobQueueLock);
      // A new run may have dropped the job meanwhile.
      if (!meshJobQueue.empty() && meshJobQueue.front().sequence == job.sequence)
        meshJobQueue.pop_front();
    }
    job = MeshJob();
    if (TestBreak())
      return;
  }
}

const Char* MeshCreationThread::GetThreadName()
{
  return "FluidThread";
}

void MeshCreationThread::CreateMeshFromLevelSet(const std::shared_ptr<jet::ScalarGrid3>& grid, Int32 frame, BaseObject* fluid)
{
  MeshJob job;
  job.grid = grid;
  job.fluid = fluid;
  job.frame = frame;
  job.run = currentRun.load();
  CreateMesh(job);
}

namespace
{

// The mesh object of one level-set frame in the Fluid's space as it stands now, or null when it
// cannot be made.
BaseObject* MakeLevelSetFrame(const MeshJob& job)
{
  BaseObject* object = nullptr;
  try
  {
    jet::TriangleMesh3 mesh;
    jet::marchingCubes(job.grid->constDataAccessor(), job.grid->gridSpacing(), job.grid->dataOrigin(), &mesh, 0.0,
                       jet::kDirectionAll);

    constexpr size_t kMaxCount = static_cast<size_t>(std::numeric_limits<Int32>::max());
    PolygonObject* poly = nullptr;
    if (mesh.numberOfPoints() <= kMaxCount && mesh.numberOfTriangles() <= kMaxCount)
      poly = PolygonObject::Alloc(static_cast<Int32>(mesh.numberOfPoints()), static_cast<Int32>(mesh.numberOfTriangles()));
    if (poly != nullptr)
    {
      object = poly;
      Matrix mg;
      {
        BaseDocument* doc = job.fluid->GetDocument();
        DocumentReadLock guard(doc);
        mg = job.fluid->GetMg();
      }
      // Taken when the job is meshed; a singular matrix inverts to the identity.
      const Matrix inverse = ~mg;

      const Int32 pointCount = poly->GetPointCount();
      const Int32 polygonCount = poly->GetPolygonCount();
      Vector* points = poly->GetPointW();
      CPolygon* polygons = poly->GetPolygonW();
      for (Int32 i = 0; i < pointCount && points != nullptr; ++i)
      {
        const jet::Vector3D& p = mesh.point(static_cast<size_t>(i));
        points[i] = inverse * (Vector(p.x, p.y, p.z) * kMetresToCentimetres);
      }
      for (Int32 i = 0; i < polygonCount && polygons != nullptr; ++i)
      {
        const jet::Point3UI& t = mesh.pointIndex(static_cast<size_t>(i));
        const Int32 c = static_cast<Int32>(t.z);
        polygons[i] = CPolygon(static_cast<Int32>(t.x), static_cast<Int32>(t.y), c, c);
      }

      const size_t uvCount = mesh.numberOfUvs();
      const auto uvAt = [&mesh, uvCount](size_t k) {
        return k < uvCount ? Vector(mesh.uv(k).x, mesh.uv(k).y, 0.0) : Vector();
      };
      if (mesh.hasUvs())
      {
        UVWTag* uvw = static_cast<UVWTag*>(poly->MakeVariableTag(Tuvw, polygonCount));
        UVWHandle handle = uvw != nullptr ? uvw->GetDataAddressW() : nullptr;
        for (Int32 i = 0; i < polygonCount && handle != nullptr; ++i)
        {
          const jet::Point3UI& t = mesh.uvIndex(static_cast<size_t>(i));
          const Vector c = uvAt(t.z);
          UVWTag::Set(handle, i, UVWStruct(uvAt(t.x), uvAt(t.y), c, c));
        }
      }

      if (mesh.hasNormals())
      {
        const size_t normalCount = mesh.numberOfNormals();
        NormalTag* normals = static_cast<NormalTag*>(poly->MakeVariableTag(Tnormal, polygonCount));
        NormalHandle handle = normals != nullptr ? normals->GetDataAddressW() : nullptr;
        for (Int32 i = 0; i < polygonCount && handle != nullptr; ++i)
        {
          const jet::Point3UI& t = mesh.normalIndex(static_cast<size_t>(i));
          Int16* entry = handle + static_cast<Int>(i) * 12;
          // Corners a, b and c; corner d keeps what the new tag holds.
          for (size_t corner = 0; corner < 3; ++corner)
          {
            const size_t k = t[corner];
            const jet::Vector3D n = k < normalCount ? mesh.normal(k) : jet::Vector3D();
            entry[corner * 3 + 0] = EncodeNormalComponent(n.x);
            entry[corner * 3 + 1] = EncodeNormalComponent(n.y);
            entry[corner * 3 + 2] = EncodeNormalComponent(n.z);
          }
        }
      }
      else
      {
        poly->MakeTag(Tphong);
      }
      poly->Message(MSG_UPDATE);
    }
  }
  catch (const std::exception&)
  {
    // Out of memory: nothing is stored for this frame, and a half-filled object never reaches
    // the cache.
    if (object != nullptr)
      BaseObject::Free(object);
    object = nullptr;
  }
  return object;
}

} // namespace

void MeshCreationThread::CreateMesh(const MeshJob& job)
{
  if (job.grid == nullptr || job.fluid == nullptr)
    return;

  // A field that is not finite is no result: it ends the run's storing like a frame that cannot
  // be stored, and marching cubes never sees it.
  const Bool finite = !HasNonFiniteValue(*job.grid);
  BaseObject* object = finite ? MakeLevelSetFrame(job) : nullptr;

  // Held until the time has moved, so a new run cannot begin between the check and the time
  // change of a frame of the run it replaces. Taken before the cache lock, as BeginRun does.
  std::unique_lock<std::mutex> runGuard(runLock);
  Bool stored = false;
  Bool current = true;
  if (SorvaneFluid* data = GetFluidData(job.fluid))
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    current = job.run == currentRun.load() && !storingEnded.load();
    if (object != nullptr && current)
      stored = data->frameCache.Append(object) == maxon::OK;
  }
  else
  {
    current = job.run == currentRun.load() && !storingEnded.load();
  }
  if (!stored && object != nullptr)
    BaseObject::Free(object);
  // A frame of an earlier run, or of a run whose storing has ended, leaves the time and the views
  // alone.
  if (!current)
    return;
  if (!stored)
  {
    // A lost frame would shift every later one an index early: the run stores no more.
    EndStoring(job, runGuard, !finite);
    return;
  }

  if (BaseDocument* doc = job.fluid->GetDocument())
  {
    const Float fps = static_cast<Float>(doc->GetFps());
    doc->SetTime(BaseTime(static_cast<Float>(static_cast<Int64>(job.frame) - 1), fps));
  }
  EventAdd(EVENT::NONE);
}

// ---------------------------------------------------------------------------------------------
// Simulation thread

SorvaneSimulationThread::SorvaneSimulationThread() : fluidLink(BaseLink::Alloc()) {}

SorvaneSimulationThread::~SorvaneSimulationThread()
{
  // Both threads end, each waiting, before anything they use goes away.
  End(true);
  meshThread.End(true);
  meshThread.DiscardQueuedJobs();
  if (fluidLink != nullptr)
    BaseLink::Free(fluidLink);
}

void SorvaneSimulationThread::SetFluid(BaseObject* op)
{
  if (fluidLink != nullptr)
    fluidLink->SetLink(op);
  meshThread.BeginRun(op);
}

void SorvaneSimulationThread::Main()
{
  LowerJetThreadCap();
  if (!meshThread.Start(THREADMODE::ASYNC, THREADPRIORITYEX::NORMAL))
  {
    // Without it no level-set frame would ever be meshed, while their fields piled up.
    LogMessage("Simulation not started: the mesh-creation thread could not start", Where(__LINE__));
    return;
  }

  BaseList2D* linked = fluidLink != nullptr ? fluidLink->ForceGetLink() : nullptr;
  if (linked == nullptr || !linked->IsInstanceOf(Obase))
    return;
  BaseObject* fluid = static_cast<BaseObject*>(linked);
  BaseDocument* doc = fluid->GetDocument();
  if (doc == nullptr)
    return;

  GatheredScene gathered;
  Float fps = 0.0;
  Bool gatheredAll = true;
  {
    DocumentReadLock guard(doc);
    fps = static_cast<Float>(doc->GetFps());
    BaseObject* scene = fluid->GetDataInstance()->GetObjectLink(SORVANEFLUID_SCENE, doc);
    // No Scene: the run ends quietly.
    if (scene == nullptr)
      return;
    gatheredAll = GatherScene(doc, scene, gathered);
  }
  if (!gatheredAll)
  {
    gathered.Release();
    LogMessage("Simulation stopped: memory ran out while gathering the scene", Where(__LINE__));
    return;
  }

  try
  {
    for (const jet::Surface3Ptr& surface : gathered.emitterPrimitives)
      surface->updateQueryEngine();
    RunSolver(fluid, doc, fps, gathered);
  }
  catch (const std::bad_alloc&)
  {
    EndFailedRun(gathered, nullptr);
    return;
  }
  catch (const std::exception& failure)
  {
    EndFailedRun(gathered, failure.what());
    return;
  }
  catch (...)
  {
    EndFailedRun(gathered, "unknown error");
    return;
  }

  gathered.Release();
}

void SorvaneSimulationThread::EndFailedRun(GatheredScene& gathered, const Char* what)
{
  CancelMeshing();
  gathered.Release();
  StatusClear();
  // The failure may be running out of memory: without room for the line the run still ends.
  try
  {
    if (what == nullptr)
      LogMessage("Simulation stopped: memory ran out; the frames before it are kept", Where(__LINE__));
    else
      LogMessage("Simulation stopped by an engine error: "_s + what, Where(__LINE__));
  }
  catch (const std::exception&)
  {
  }
}

const Char* SorvaneSimulationThread::GetThreadName()
{
  return "FluidThread";
}

void SorvaneSimulationThread::CancelMeshing()
{
  // Drop the queue before waiting: the mesher finishes the frame in hand and takes no other.
  meshThread.DiscardQueuedJobs();
  meshThread.End(true);
}

// ---------------------------------------------------------------------------------------------
// Grid settings, progress and the run's log lines

GRIDSETTINGS CheckDomainSettings(const Vector& domainSize, Float fps)
{
  for (Int32 axis = 0; axis < 3; ++axis)
  {
    if (!std::isfinite(domainSize[axis]) || domainSize[axis] < 0.0)
      return GRIDSETTINGS::BAD_DOMAIN_SIZE;
  }
  if (!(fps > 0.0))
    return GRIDSETTINGS::BAD_FRAME_RATE;
  return GRIDSETTINGS::OK;
}

GRIDSETTINGS CheckGridSettings(Float cellSize, const Vector& domainSize, Float fps, jet::Size3* resolution)
{
  if (!std::isfinite(cellSize) || !(cellSize > 0.0))
    return GRIDSETTINGS::BAD_CELL_SIZE;
  if (const GRIDSETTINGS problem = CheckDomainSettings(domainSize, fps); problem != GRIDSETTINGS::OK)
    return problem;

  // An axis of no cells still gets faces across the other two, so it counts as one here.
  jet::Size3 cells;
  UInt64 total = 1;
  for (Int32 axis = 0; axis < 3; ++axis)
  {
    const Float quotient = std::trunc(domainSize[axis] / cellSize);
    if (!(quotient <= static_cast<Float>(kMaxGridCells)))
      return GRIDSETTINGS::TOO_MANY_CELLS;
    cells[static_cast<size_t>(axis)] = static_cast<size_t>(quotient);
    total *= std::max<UInt64>(static_cast<UInt64>(quotient), 1);
    if (total > kMaxGridCells)
      return GRIDSETTINGS::TOO_MANY_CELLS;
  }
  // A grid without cells has no velocity to step (one sub-step a frame).
  const Bool hasCells = cells.x > 0 && cells.y > 0 && cells.z > 0;
  if (hasCells && RestingGridSubSteps(cellSize, fps) > kMaxSubStepsPerFrame)
    return GRIDSETTINGS::TOO_MANY_SUB_STEPS;
  if (resolution != nullptr)
    *resolution = cells;
  return GRIDSETTINGS::OK;
}

Float RestingGridSubSteps(Float cellSize, Float fps)
{
  // From rest the largest velocity component after dt is |g| dt, so the CFL number is |g| dt^2 / h.
  const Float dt = 1.0 / fps;
  const Float cfl = std::fabs(jet::kGravity) * dt * dt / (cellSize * kCentimetresToMetres);
  return cfl / jet::GridFluidSolver3::kDefaultMaxCfl;
}

Float SmallestCellSize(Float fps)
{
  // The resting count is inversely proportional to the cell size.
  return RestingGridSubSteps(1.0, fps) / kMaxSubStepsPerFrame;
}

PARTICLESETTINGS CheckSphSettings(const SphSettings& sph, const Vector& domainSize, Float fps, SphDerived* derived)
{
  SphDerived unused;
  SphDerived& d = derived != nullptr ? *derived : unused;
  const auto positive = [](Float v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(sph.targetSpacing))
    return PARTICLESETTINGS::BAD_TARGET_SPACING;
  if (!positive(sph.targetDensity))
    return PARTICLESETTINGS::BAD_TARGET_DENSITY;
  if (!positive(sph.timeStepLimitScale))
    return PARTICLESETTINGS::BAD_TIME_STEP_LIMIT_SCALE;

  // The engine's own numbers: its relative kernel radius, speed of sound and drag stay its defaults.
  const Float kernelRadius = jet::SphSystemData3::kDefaultRelativeKernelRadius * sph.targetSpacing;
  d.mass = jet::SphSystemData3::calibratedMass(sph.targetDensity, sph.targetSpacing, kernelRadius);
  if (!positive(d.mass))
    return PARTICLESETTINGS::NO_PARTICLE_MASS;

  const Float frame = 1.0 / fps;
  const Float speedLimit =
    jet::SphSolver3::timeStepLimitBySpeed(kernelRadius, jet::SphSolver3::kDefaultSpeedOfSound);
  // No sub-step is longer than the scaled speed limit, nor than the frame.
  const Float longestStep = std::min(sph.timeStepLimitScale * speedLimit, frame);
  // The solver squares the mass (its pressure and viscosity sums) and the largest force, the
  // weight among them.
  const Float heaviest = std::sqrt(std::numeric_limits<Float>::max()) / std::max(1.0, std::fabs(jet::kGravity));
  // v' = v (1 - dt drag / m) under the explicit drag: past 2 the velocity grows every sub-step.
  const Float lightest = jet::ParticleSystemSolver3::kDefaultDragCoefficient * longestStep / 2.0;
  // The mass is the density times a constant of the spacing.
  d.highestDensity = sph.targetDensity * (heaviest / d.mass);
  d.lowestDensity = sph.targetDensity * (lightest / d.mass);
  if (d.mass > heaviest)
    return PARTICLESETTINGS::TARGET_DENSITY_TOO_HIGH;
  if (d.mass < lightest)
    return PARTICLESETTINGS::TARGET_DENSITY_TOO_LOW;

  d.subStepsPerFrame = frame / (sph.timeStepLimitScale * speedLimit);
  d.lowestScale = frame / (kMaxSubStepsPerFrame * speedLimit);
  if (!(d.subStepsPerFrame <= kMaxSubStepsPerFrame))
    return PARTICLESETTINGS::TOO_MANY_SUB_STEPS;

  const jet::BoundingBox3D domain = SphDomain(domainSize);
  const jet::Vector3D extent = domain.upperCorner - domain.lowerCorner;
  d.largestSpacing = 0.5 * std::min({extent.x, extent.y, extent.z});
  if (CountLatticePoints(SphSourceBound(domain, sph.targetSpacing), sph.targetSpacing, true) == 0.0)
    return PARTICLESETTINGS::NO_ROOM_FOR_PARTICLES;
  return PARTICLESETTINGS::OK;
}

jet::BoundingBox3D GridLayout::Box() const
{
  const jet::Vector3D extent(static_cast<Float>(resolution.x) * spacing, static_cast<Float>(resolution.y) * spacing,
                             static_cast<Float>(resolution.z) * spacing);
  return jet::BoundingBox3D(origin, origin + extent);
}

GridLayout MakeGridLayout(const jet::Size3& resolution, Float cellSize, const Matrix& mg)
{
  GridLayout layout;
  layout.resolution = resolution;
  layout.spacing = cellSize * kCentimetresToMetres;
  layout.origin = ToJet(mg.off * kCentimetresToMetres);
  return layout;
}

jet::BoundingBox3D SphDomain(const Vector& domainSize)
{
  // Divided, not multiplied by 0.01: 35 cm is 0.35 m exactly.
  return jet::BoundingBox3D(jet::Vector3D(), ToJet(domainSize / kMetresToCentimetres));
}

jet::BoundingBox3D SphSourceBound(const jet::BoundingBox3D& domain, Float spacing)
{
  jet::BoundingBox3D bound = domain;
  bound.lowerCorner += jet::Vector3D(spacing, spacing, spacing);
  bound.upperCorner -= jet::Vector3D(spacing, spacing, spacing);
  return bound;
}

jet::BoundingBox3D EmitterLatticeRegion(const jet::BoundingBox3D& maxRegion, const GatheredScene& gathered)
{
  if (gathered.emitterPrimitives.IsEmpty() && gathered.emitterMeshes.IsEmpty())
    return jet::BoundingBox3D();
  jet::BoundingBox3D surfaces;
  for (const jet::Surface3Ptr& primitive : gathered.emitterPrimitives)
  {
    // One unbounded surface (a plane) leaves the whole max region.
    if (!primitive->isBounded())
      return maxRegion;
    surfaces.merge(primitive->boundingBox());
  }
  for (const jet::TriangleMesh3Ptr& mesh : gathered.emitterMeshes)
    surfaces.merge(mesh->boundingBox());
  jet::BoundingBox3D region;
  for (size_t axis = 0; axis < 3; ++axis)
  {
    region.lowerCorner[axis] = std::max(maxRegion.lowerCorner[axis], surfaces.lowerCorner[axis]);
    region.upperCorner[axis] = std::min(maxRegion.upperCorner[axis], surfaces.upperCorner[axis]);
  }
  return region;
}

Float CountLatticePoints(const jet::BoundingBox3D& region, Float spacing, Bool bcc)
{
  if (!std::isfinite(spacing) || !(spacing > 0.0))
    return 0.0;
  Float count = 1.0;
  for (size_t axis = 0; axis < 3; ++axis)
  {
    const Float extent = region.upperCorner[axis] - region.lowerCorner[axis];
    if (!(extent >= 0.0))
      return 0.0;
    // An unbounded extent counts as more than any limit.
    const Float step = bcc && axis == 2 ? spacing * 0.5 : spacing;
    count *= std::floor(extent / step) + 1.0;
  }
  return count;
}

Int32 ComputeProgressPercent(Int32 index, Int32 count)
{
  // No frame of an empty run is ever shown.
  if (count <= 0)
    return 0;
  // The quotient first: its rounding error shows in the truncated percentage, as the host's
  // users know it.
  const Float64 quotient = static_cast<Float64>(index) / static_cast<Float64>(count);
  return static_cast<Int32>(quotient * 100.0);
}


SimulationTimer::SimulationTimer(const maxon::String& runName, Int32 frameIndex, Int32 runFrameCount)
  : name(runName), frame(frameIndex), frameCount(runFrameCount)
{
  if (frameCount == 0)
    LogMessage("Starting Simulation: "_s + name, Where(kRunBeginLine));
  else
    LogMessage("Begin updating frame: "_s + maxon::String::IntToString(frame), Where(kFrameBeginLine));
}

SimulationTimer::~SimulationTimer()
{
  // The line needs memory; when there is none it is left out, as no exception may leave here.
  try
  {
    const maxon::String seconds = maxon::String::FloatToString(timer.durationInSeconds(), -1, -3, false, ' ');
    if (frameCount == 0)
      LogMessage("End Simulation (took "_s + seconds + " seconds)"_s, Where(kRunEndLine));
    else
      LogMessage("End updating frame (took "_s + seconds + " seconds)"_s, Where(kFrameEndLine));
  }
  catch (const std::exception&)
  {
  }
}

// ---------------------------------------------------------------------------------------------
// Solver construction

void SorvaneSimulationThread::RunSolver(BaseObject* fluid, BaseDocument* doc, Float fps, GatheredScene& gathered)
{
  if (fluid == nullptr)
    return;
  SolverSettings settings;
  {
    DocumentReadLock guard(doc);
    const BaseContainer* bc = fluid->GetDataInstance();
    settings.frameCount = bc->GetInt32(SORVANEFLUID_FRAME_COUNT, 0);
    settings.cellSize = bc->GetFloat(SORVANEFLUID_CELL_SIZE, 0.0);
    settings.domainSize.x = bc->GetFloat(SORVANEFLUID_DOMAIN_SIZE_X, 0.0);
    settings.domainSize.y = bc->GetFloat(SORVANEFLUID_DOMAIN_SIZE_Y, 0.0);
    settings.domainSize.z = bc->GetFloat(SORVANEFLUID_DOMAIN_SIZE_Z, 0.0);
    settings.viscosity = bc->GetFloat(SORVANEFLUID_VISCOSITY, 0.0);
    settings.compressedLinearSystem = bc->GetBool(SORVANEFLUID_COMPRESSED_LINEAR_SYSTEM, false);
    settings.globalCompensation = bc->GetBool(SORVANEFLUID_GLOBAL_COMPENSATION, false);
    settings.mg = fluid->GetMg();
    settings.solver = bc->GetInt32(SORVANEFLUID_SOLVER, 0);
  }

  switch (settings.solver)
  {
    case SORVANEFLUID_SOLVER_LEVELSET:
      RunLevelSet(settings, fps, gathered);
      return;
    case SORVANEFLUID_SOLVER_SMOKE:
      RunSmoke(settings, fps, gathered);
      return;
    case SORVANEFLUID_SOLVER_PIC:
    case SORVANEFLUID_SOLVER_FLIP:
    case SORVANEFLUID_SOLVER_APIC:
      RunHybrid(settings, fps, gathered);
      return;
    case SORVANEFLUID_SOLVER_SPH:
    case SORVANEFLUID_SOLVER_PCISPH:
      RunSph(fluid, doc, settings, fps, gathered);
      return;
    // Any other value: nothing is built and nothing reported.
    default:
      return;
  }
}

void SorvaneSimulationThread::RunHybrid(const SolverSettings& settings, Float fps, GatheredScene& gathered)
{
  jet::Size3 resolution;
  if (const GRIDSETTINGS problem = CheckGridSettings(settings.cellSize, settings.domainSize, fps, &resolution);
      problem != GRIDSETTINGS::OK)
  {
    RefuseRun(RefusalText(problem, fps));
    return;
  }
  const GridLayout layout = MakeGridLayout(resolution, settings.cellSize, settings.mg);
  // The emitter fills its lattice at half a cell.
  if (CountLatticePoints(EmitterLatticeRegion(layout.Box(), gathered), 0.5 * layout.spacing, false) > kMaxEmitterPoints)
  {
    RefuseRun(RefusalText(PARTICLESETTINGS::TOO_MANY_POINTS, true));
    return;
  }

  jet::PicSolver3Ptr solver;
  maxon::String name;
  switch (settings.solver)
  {
    case SORVANEFLUID_SOLVER_PIC:
      solver = MakeGridSolver<jet::PicSolver3>(layout);
      name = "Hybrid PIC Solver"_s;
      break;
    case SORVANEFLUID_SOLVER_FLIP:
      solver = MakeGridSolver<jet::FlipSolver3>(layout);
      name = "Hybrid FLIP Solver"_s;
      break;
    default:
      solver = MakeGridSolver<jet::ApicSolver3>(layout);
      name = "Hybrid APIC Solver"_s;
      break;
  }
  solver->setUseCompressedLinearSystem(settings.compressedLinearSystem);
  solver->setViscosityCoefficient(settings.viscosity);
  const Float dx = solver->gridSystemData()->gridSpacing().x;
  const jet::BoundingBox3D domain = solver->gridSystemData()->boundingBox();

  jet::ImplicitSurfaceSet3Ptr emitterSet;
  if (!MakeImplicitSurfaceSet(gathered.emitterPrimitives, gathered.emitterMeshes, false, emitterSet))
    return;
  if (TestBreak())
    return;
  const jet::VolumeParticleEmitter3Ptr emitter = jet::VolumeParticleEmitter3::builder()
                                                   .withSurface(emitterSet)
                                                   .withMaxRegion(domain)
                                                   .withSpacing(0.5 * dx)
                                                   .withIsOneShot(gathered.oneShot)
                                                   .makeShared();
  emitter->setPointGenerator(std::make_shared<jet::GridPointGenerator3>());
  solver->setParticleEmitter(emitter);

  // Without a collider surface the solver has no collider at all.
  jet::ImplicitSurfaceSet3Ptr colliderSet;
  if (!MakeImplicitSurfaceSet(gathered.colliderPrimitives, gathered.colliderMeshes, true, colliderSet))
    return;
  if (colliderSet != nullptr)
    solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(colliderSet).makeShared());

  if (gathered.emitterPrimitives.IsEmpty() && gathered.emitterMeshes.IsEmpty())
  {
    ReportMissingEmitter("Flip, Pic and APIC must all have at least one fluid emitter in the scene"_s, kHybridNoEmitterLine);
    return;
  }
  RunHybridSimulation(solver, settings.frameCount, fps, name, gathered.surfaceBindings);
}

void SorvaneSimulationThread::RunSph(BaseObject* fluid, BaseDocument* doc, const SolverSettings& settings, Float fps,
                                     GatheredScene& gathered)
{
  SphSettings sph;
  {
    DocumentReadLock guard(doc);
    const BaseContainer* bc = fluid->GetDataInstance();
    sph.targetDensity = bc->GetFloat(SORVANEFLUID_SPH_TARGET_DENSITY, 0.0);
    sph.targetSpacing = bc->GetFloat(SORVANEFLUID_SPH_TARGET_SPACING, 0.0);
    sph.timeStepLimitScale = bc->GetFloat(SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, 0.0);
    sph.pseudoViscosity = bc->GetFloat(SORVANEFLUID_SPH_PSEUDO_VISCOSITY, 0.0);
  }
  if (const GRIDSETTINGS problem = CheckDomainSettings(settings.domainSize, fps); problem != GRIDSETTINGS::OK)
  {
    RefuseRun(RefusalText(problem, fps));
    return;
  }
  SphDerived derived;
  if (const PARTICLESETTINGS problem = CheckSphSettings(sph, settings.domainSize, fps, &derived);
      problem != PARTICLESETTINGS::OK)
  {
    RefuseRun(RefusalText(problem, false, derived));
    return;
  }
  const jet::BoundingBox3D domain = SphDomain(settings.domainSize);
  const jet::BoundingBox3D sourceBound = SphSourceBound(domain, sph.targetSpacing);
  if (CountLatticePoints(EmitterLatticeRegion(sourceBound, gathered), sph.targetSpacing, true) > kMaxEmitterPoints)
  {
    RefuseRun(RefusalText(PARTICLESETTINGS::TOO_MANY_POINTS, false));
    return;
  }

  // The target spacing is metres already; the kernel radius stays the engine's.
  jet::SphSolver3Ptr solver;
  if (settings.solver == SORVANEFLUID_SOLVER_PCISPH)
    solver = jet::PciSphSolver3::builder()
               .withTargetDensity(sph.targetDensity)
               .withTargetSpacing(sph.targetSpacing)
               .makeShared();
  else
    solver =
      jet::SphSolver3::builder().withTargetDensity(sph.targetDensity).withTargetSpacing(sph.targetSpacing).makeShared();
  solver->setPseudoViscosityCoefficient(sph.pseudoViscosity);
  // The Fluid's scale for both kinds, PCISPH's own larger default included.
  solver->setTimeStepLimitScale(sph.timeStepLimitScale);

  jet::ImplicitSurfaceSet3Ptr emitterSet;
  if (!MakeImplicitSurfaceSet(gathered.emitterPrimitives, gathered.emitterMeshes, false, emitterSet))
    return;
  if (TestBreak())
    return;
  // The checks have made sure the source bound holds a lattice point.
  solver->setEmitter(jet::VolumeParticleEmitter3::builder()
                       .withSurface(emitterSet)
                       .withMaxRegion(sourceBound)
                       .withSpacing(sph.targetSpacing)
                       .withIsOneShot(gathered.oneShot)
                       .makeShared());

  // The domain's walls face inward; they stay the last collider of the run.
  const jet::Box3Ptr walls = jet::Box3::builder().withIsNormalFlipped(true).withBoundingBox(domain).makeShared();
  if (gathered.colliderPrimitives.Append(walls) == maxon::FAILED)
    throw std::bad_alloc();
  jet::ImplicitSurfaceSet3Ptr colliderSet;
  if (!MakeImplicitSurfaceSet(gathered.colliderPrimitives, gathered.colliderMeshes, true, colliderSet))
    return;
  solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(colliderSet).makeShared());

  if (gathered.emitterPrimitives.IsEmpty() && gathered.emitterMeshes.IsEmpty())
  {
    ReportMissingEmitter("SPH and PCISPH must all have at least one fluid emitter in the scene"_s, kSphNoEmitterLine);
    return;
  }
  RunSphSimulation(solver, settings.frameCount, fps, gathered.surfaceBindings);
}

Bool SorvaneSimulationThread::MakeImplicitSurfaceSet(const maxon::BaseArray<jet::Surface3Ptr>& primitives,
                                                     const maxon::BaseArray<jet::TriangleMesh3Ptr>& meshes,
                                                     Bool noSetWhenEmpty, jet::ImplicitSurfaceSet3Ptr& set)
{
  set.reset();
  std::vector<jet::ImplicitSurface3Ptr> surfaces;
  for (const jet::Surface3Ptr& primitive : primitives)
    surfaces.push_back(std::make_shared<jet::SurfaceToImplicit3>(primitive));
  for (const jet::TriangleMesh3Ptr& mesh : meshes)
  {
    // Each conversion samples a whole grid: the user may stop before every one.
    if (TestBreak())
      return false;
    if (jet::ImplicitSurface3Ptr converted = ConvertMesh(mesh))
      surfaces.push_back(std::move(converted));
  }
  if (TestBreak())
    return false;
  if (noSetWhenEmpty && surfaces.empty())
    return true;
  set = jet::ImplicitSurfaceSet3::builder().withSurfaces(surfaces).makeShared();
  return true;
}

jet::ImplicitSurface3Ptr SorvaneSimulationThread::ConvertMesh(const jet::TriangleMesh3Ptr& mesh)
{
  return jet::ImplicitTriangleMesh3::builder().withTriangleMesh(mesh).withResolutionX(50).withMargin(0.2).makeShared();
}

void SorvaneSimulationThread::RunLevelSet(const SolverSettings& settings, Float fps, GatheredScene& gathered)
{
  jet::Size3 resolution;
  const GRIDSETTINGS problem = CheckGridSettings(settings.cellSize, settings.domainSize, fps, &resolution);
  if (problem != GRIDSETTINGS::OK)
  {
    RefuseRun(RefusalText(problem, fps));
    return;
  }
  // The Fluid's position is the grid's lower corner; its rotation and scale play no part.
  jet::LevelSetLiquidSolver3Ptr solver =
    MakeGridSolver<jet::LevelSetLiquidSolver3>(MakeGridLayout(resolution, settings.cellSize, settings.mg));
  solver->setUseCompressedLinearSystem(settings.compressedLinearSystem);
  solver->setViscosityCoefficient(settings.viscosity);
  solver->setIsGlobalCompensationEnabled(settings.globalCompensation);
  if (TestBreak())
    return;

  jet::ImplicitSurfaceSet3Ptr emitterSet;
  if (!MakeImplicitSurfaceSet(gathered.emitterPrimitives, gathered.emitterMeshes, false, emitterSet))
    return;
  if (TestBreak())
    return;
  // Without an emitter surface the source region is an empty set and the run goes ahead.
  const jet::VolumeGridEmitter3Ptr emitter =
    jet::VolumeGridEmitter3::builder().withSourceRegion(emitterSet).withIsOneShot(gathered.oneShot).makeShared();
  solver->setEmitter(emitter);
  emitter->addSignedDistanceTarget(solver->signedDistanceField());

  jet::ImplicitSurfaceSet3Ptr colliderSet;
  if (!MakeImplicitSurfaceSet(gathered.colliderPrimitives, gathered.colliderMeshes, false, colliderSet))
    return;
  solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(colliderSet).makeShared());
  if (TestBreak())
    return;

  RunLevelSetSimulation(solver, settings.frameCount, fps, gathered.surfaceBindings);
}

void SorvaneSimulationThread::RunSmoke(const SolverSettings& settings, Float fps, GatheredScene& gathered)
{
  // A fixed set-up: the Fluid's grid settings and the Scene's surfaces play no part, so only a
  // frame rate that cannot make a frame is refused.
  if (!(fps > 0.0))
  {
    RefuseRun(RefusalText(GRIDSETTINGS::BAD_FRAME_RATE, fps));
    return;
  }
  jet::GridSmokeSolver3Ptr solver =
    jet::GridSmokeSolver3::builder().withResolution(jet::Size3(50, 100, 50)).withDomainSizeX(1.0).makeShared();
  solver->setAdvectionSolver(std::make_shared<jet::CubicSemiLagrangian3>());
  const jet::BoundingBox3D domain = solver->gridSystemData()->boundingBox();

  const jet::Box3Ptr source = jet::Box3::builder()
                                .withLowerCorner(jet::Vector3D(0.45, -1.0, 0.45))
                                .withUpperCorner(jet::Vector3D(0.55, 0.05, 0.55))
                                .makeShared();
  const jet::VolumeGridEmitter3Ptr emitter =
    jet::VolumeGridEmitter3::builder().withSourceRegion(source).withIsOneShot(gathered.oneShot).makeShared();
  solver->setEmitter(emitter);
  emitter->addStepFunctionTarget(solver->smokeDensity(), 0.0, 1.0);
  emitter->addStepFunctionTarget(solver->temperature(), 0.0, 1.0);

  const jet::Sphere3Ptr obstacle = jet::Sphere3::builder()
                                     .withCenter(jet::Vector3D(0.5, 0.3, 0.5))
                                     .withRadius(0.075 * (domain.upperCorner.x - domain.lowerCorner.x))
                                     .makeShared();
  solver->setCollider(jet::RigidBodyCollider3::builder().withSurface(obstacle).makeShared());

  RunSmokeSimulation(solver, settings.frameCount, fps, gathered.surfaceBindings);
}

// ---------------------------------------------------------------------------------------------
// Frame loops

void SorvaneSimulationThread::StepSolver(jet::Animation& solver, const jet::Frame& frame)
{
  solver.update(frame);
}

void SorvaneSimulationThread::RunFrames(const maxon::String& name, jet::Animation& solver, Int32 frameCount, Float fps,
                                        maxon::BaseArray<SurfaceBinding>& surfaceBindings, Int32 redraws,
                                        const std::function<void(BaseObject* fluid)>& begin,
                                        const std::function<Bool(BaseObject* fluid, Int32 index)>& output)
{
  SimulationTimer runTimer(name, 0, 0);
  BaseList2D* linked = fluidLink != nullptr ? fluidLink->ForceGetLink() : nullptr;
  if (linked == nullptr || !linked->IsInstanceOf(Obase))
    return;
  BaseObject* fluid = static_cast<BaseObject*>(linked);
  if (begin)
    begin(fluid);

  for (jet::Frame frame(0, 1.0 / fps); frame.index < frameCount; ++frame)
  {
    // Moving primitives follow their objects before the frame is stepped, the first included.
    UpdateSurfaceBindings(surfaceBindings, fluid->GetDocument());
    SimulationTimer frameTimer(maxon::String(), frame.index, frameCount);
    if (TestBreak())
    {
      CancelMeshing();
      break;
    }
    StatusSetText("Calculating Fluids: "_s + maxon::String::IntToString(static_cast<Int32>(frame.index)) + "/"_s
                  + maxon::String::IntToString(frameCount));
    StatusSetBar(ComputeProgressPercent(frame.index, frameCount));
    StepSolver(solver, frame);
    // A frame that cannot be stored ends the run as a stop does (its reason is logged already).
    if (!output(fluid, frame.index))
    {
      CancelMeshing();
      break;
    }
    for (Int32 i = 0; i < redraws; ++i)
      EventAdd(EVENT::NONE);
  }
  StatusClear();
}

void SorvaneSimulationThread::RunLevelSetSimulation(jet::LevelSetLiquidSolver3Ptr& solver, Int32 frameCount, Float fps,
                                                    maxon::BaseArray<SurfaceBinding>& surfaceBindings)
{
  if (solver == nullptr)
    return;
  jet::ScalarGrid3Ptr sdf = solver->signedDistanceField();
  // Each frame's field is copied for the mesher, so the solver never waits for marching cubes.
  RunFrames("LevelSet Liquid Solver"_s, *solver, frameCount, fps, surfaceBindings, 1, nullptr,
            [this, &sdf](BaseObject* fluid, Int32 index) { return meshThread.QueueLevelSetFrame(sdf->clone(), index, fluid); });
  sdf.reset();
}

void SorvaneSimulationThread::RunSmokeSimulation(jet::GridSmokeSolver3Ptr& solver, Int32 frameCount, Float fps,
                                                 maxon::BaseArray<SurfaceBinding>& surfaceBindings)
{
  if (solver == nullptr)
    return;
  // Nothing of a smoke frame is kept.
  RunFrames("Grid Smoke Solver"_s, *solver, frameCount, fps, surfaceBindings, 1, nullptr,
            [](BaseObject*, Int32) { return true; });
}

void SorvaneSimulationThread::RunHybridSimulation(jet::PicSolver3Ptr& solver, Int32 frameCount, Float fps,
                                                  maxon::String name, maxon::BaseArray<SurfaceBinding>& surfaceBindings)
{
  if (solver == nullptr)
    return;
  RunParticleFrames(name, *solver, solver->particleSystemData(), frameCount, fps, surfaceBindings);
}

void SorvaneSimulationThread::RunSphSimulation(jet::SphSolver3Ptr& solver, Int32 frameCount, Float fps,
                                               maxon::BaseArray<SurfaceBinding>& surfaceBindings)
{
  if (solver == nullptr)
    return;
  // PCISPH runs under the same name.
  RunParticleFrames("SPH Solver"_s, *solver, solver->sphSystemData(), frameCount, fps, surfaceBindings);
}

void SorvaneSimulationThread::RunParticleFrames(const maxon::String& name, jet::Animation& solver,
                                                const jet::ParticleSystemData3Ptr& particles, Int32 frameCount,
                                                Float fps, maxon::BaseArray<SurfaceBinding>& surfaceBindings)
{
  if (particles == nullptr)
    return;
  // Taken once: a Fluid moved during the run does not move the frames already on their way.
  Matrix inverse;
  const auto begin = [&inverse](BaseObject* fluid) {
    DocumentReadLock guard(fluid->GetDocument());
    inverse = ~fluid->GetMg();
  };
  const auto output = [&](BaseObject* fluid, Int32 index) {
    PolygonObject* frame = MakeParticleFrame(*particles, inverse);
    if (frame != nullptr && HasNonFinitePoint(*frame))
    {
      BaseObject* refused = frame;
      BaseObject::Free(refused);
      LogMessage(NonFiniteFrameText(index, true), Where(__LINE__));
      return false;
    }
    if (frame == nullptr || !StoreFrame(fluid, frame))
    {
      LogMessage(FrameNotStoredText(index), Where(__LINE__));
      return false;
    }
    // The document shows the frame before the one just stored.
    if (BaseDocument* doc = fluid->GetDocument())
      doc->SetTime(BaseTime(static_cast<Float>(index - 1), static_cast<Float>(doc->GetFps())));
    return true;
  };
  RunFrames(name, solver, frameCount, fps, surfaceBindings, 2, begin, output);
}
