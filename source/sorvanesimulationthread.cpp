#include "sorvanesimulationthread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "c4d_documentlock.h"

#include "jet/constants.h"
#include "jet/marching_cubes.h"
#include "jet/parallel.h"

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
// Mesh-creation thread

MeshCreationThread::MeshCreationThread() = default;

MeshCreationThread::~MeshCreationThread()
{
  // The owner has ended the thread already; this only guards against a missed End.
  End(true);
  std::deque<MeshJob> left;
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

void MeshCreationThread::QueueLevelSetFrame(const std::shared_ptr<jet::ScalarGrid3>& grid, Int32 frame, BaseObject* fluid)
{
  if (grid == nullptr)
    return;
  MeshJob job;
  job.grid = grid;
  job.fluid = fluid;
  job.frame = frame;
  job.run = currentRun.load();
  {
    std::lock_guard<std::mutex> lock(meshJobQueueLock);
    job.sequence = nextSequence++;
    try
    {
      meshJobQueue.push_back(std::move(job));
    }
    catch (const std::bad_alloc&)
    {
      // The frame is lost, as any frame the cache cannot take.
      return;
    }
  }
  meshJobQueueChanged.notify_one();
}

void MeshCreationThread::BeginRun(BaseObject* fluid)
{
  // Under the cache lock: a frame of the old run being meshed now is either stored before this
  // point or refused after it.
  if (SorvaneFluid* data = GetFluidData(fluid))
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    currentRun.fetch_add(1);
  }
  else
  {
    currentRun.fetch_add(1);
  }
  DiscardQueuedJobs();
}

void MeshCreationThread::DiscardQueuedJobs()
{
  std::deque<MeshJob> dropped;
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

void MeshCreationThread::CreateMesh(const MeshJob& job)
{
  if (job.grid == nullptr || job.fluid == nullptr)
    return;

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
  catch (const std::bad_alloc&)
  {
    // Out of memory while meshing: nothing is stored for this frame.
  }

  Bool stored = false;
  Bool current = true;
  if (SorvaneFluid* data = GetFluidData(job.fluid))
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    current = job.run == currentRun.load();
    if (object != nullptr && current)
      stored = data->frameCache.Append(object) == maxon::OK;
  }
  if (!stored && object != nullptr)
    BaseObject::Free(object);
  // A frame of an earlier run leaves the new run's time and views alone.
  if (!current)
    return;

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
  meshThread.Start(THREADMODE::ASYNC, THREADPRIORITYEX::NORMAL);

  BaseList2D* linked = fluidLink != nullptr ? fluidLink->ForceGetLink() : nullptr;
  if (linked == nullptr || !linked->IsInstanceOf(Obase))
    return;
  BaseObject* fluid = static_cast<BaseObject*>(linked);
  BaseDocument* doc = fluid->GetDocument();
  if (doc == nullptr)
    return;

  GatheredScene gathered;
  Float fps = 0.0;
  {
    DocumentReadLock guard(doc);
    fps = static_cast<Float>(doc->GetFps());
    BaseObject* scene = fluid->GetDataInstance()->GetObjectLink(SORVANEFLUID_SCENE, doc);
    // No Scene, or out of memory while gathering: the run ends quietly.
    if (scene == nullptr || !GatherScene(doc, scene, gathered))
    {
      gathered.Release();
      return;
    }
  }

  for (const jet::Surface3Ptr& surface : gathered.emitterPrimitives)
    surface->updateQueryEngine();

  RunSolver(fluid, doc, fps, gathered);

  gathered.Release();
}

const Char* SorvaneSimulationThread::GetThreadName()
{
  return "FluidThread";
}

void SorvaneSimulationThread::CancelMeshing()
{
  meshThread.End(true);
  meshThread.DiscardQueuedJobs();
}

void SorvaneSimulationThread::RunSolver(BaseObject*, BaseDocument*, Float, GatheredScene&)
{
  // The solver set-up and its frame loop come here.
}
