#include "sorvanesimulationthread.h"

// First cut: declarations in place so the Fluid can hold the thread; the bodies follow.

jet::TriangleMesh3Ptr MakeTriangleMesh(BaseObject*) { return nullptr; }
jet::Plane3Ptr MakePlaneSurface(BaseObject*) { return nullptr; }
jet::Box3Ptr MakeBoxSurface(BaseObject*) { return nullptr; }
jet::Sphere3Ptr MakeSphereSurface(BaseObject*) { return nullptr; }
jet::Cylinder3Ptr MakeCylinderSurface(BaseObject*) { return nullptr; }
jet::QuaternionD MatrixToQuaternion(const Matrix&) { return jet::QuaternionD(); }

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
void SurfaceBinding::UpdateTransform(BaseDocument*) {}
void AddSurfaceBinding(maxon::BaseArray<SurfaceBinding>&, BaseObject*, const jet::Surface3Ptr&, Bool) {}
BaseObject* GetNextObject(BaseObject*) { return nullptr; }
void GatheredScene::Release()
{
  surfaceBindings.Reset();
  colliderMeshes.Reset();
  colliderPrimitives.Reset();
  emitterMeshes.Reset();
  emitterPrimitives.Reset();
  oneShot = false;
}
Bool GatherScene(BaseDocument*, BaseObject*, GatheredScene&) { return true; }
UInt32 LowerJetThreadCap() { return 1; }

MeshCreationThread::MeshCreationThread() = default;
MeshCreationThread::~MeshCreationThread()
{
  End(true);
}
Bool MeshCreationThread::Start(THREADMODE mode, THREADPRIORITYEX priority)
{
  return C4DThread::Start(mode, priority);
}
void MeshCreationThread::End(Bool wait)
{
  C4DThread::End(wait);
}
void MeshCreationThread::QueueLevelSetFrame(const std::shared_ptr<jet::ScalarGrid3>&, Int32, BaseObject*) {}
void MeshCreationThread::BeginRun(BaseObject*) {}
void MeshCreationThread::DiscardQueuedJobs() {}
Int MeshCreationThread::GetQueuedJobCount() { return 0; }
void MeshCreationThread::Main() {}
const Char* MeshCreationThread::GetThreadName() { return "FluidThread"; }
void MeshCreationThread::CreateMeshFromLevelSet(const std::shared_ptr<jet::ScalarGrid3>&, Int32, BaseObject*) {}
void MeshCreationThread::CreateMesh(const MeshJob&) {}

SorvaneSimulationThread::SorvaneSimulationThread() : fluidLink(BaseLink::Alloc()) {}
SorvaneSimulationThread::~SorvaneSimulationThread()
{
  End(true);
  meshThread.End(true);
  if (fluidLink != nullptr)
    BaseLink::Free(fluidLink);
}
void SorvaneSimulationThread::SetFluid(BaseObject* op)
{
  if (fluidLink != nullptr)
    fluidLink->SetLink(op);
}
void SorvaneSimulationThread::Main() {}
const Char* SorvaneSimulationThread::GetThreadName() { return "FluidThread"; }
void SorvaneSimulationThread::RunSolver(BaseObject*, BaseDocument*, Float, GatheredScene&) {}
