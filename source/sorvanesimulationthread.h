#ifndef SORVANE_SORVANESIMULATIONTHREAD_H__
#define SORVANE_SORVANESIMULATIONTHREAD_H__

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "c4d.h"

#include "jet/animation.h"
#include "jet/bounding_box.h"
#include "jet/box3.h"
#include "jet/cylinder3.h"
#include "jet/grid_smoke_solver3.h"
#include "jet/implicit_surface3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/level_set_liquid_solver3.h"
#include "jet/particle_system_data3.h"
#include "jet/pic_solver3.h"
#include "jet/plane3.h"
#include "jet/quaternion.h"
#include "jet/scalar_grid3.h"
#include "jet/sph_solver3.h"
#include "jet/sphere3.h"
#include "jet/surface3.h"
#include "jet/timer.h"
#include "jet/triangle_mesh3.h"

// ---------------------------------------------------------------------------------------------
// Host geometry to Jet surfaces. Host lengths are centimetres, Jet's metres.

// Each converter accepts exactly one host type and answers an empty pointer for any other.
jet::TriangleMesh3Ptr MakeTriangleMesh(BaseObject* op);
jet::Plane3Ptr MakePlaneSurface(BaseObject* op);
jet::Box3Ptr MakeBoxSurface(BaseObject* op);
jet::Sphere3Ptr MakeSphereSurface(BaseObject* op);
jet::Cylinder3Ptr MakeCylinderSurface(BaseObject* op);

// The rotation whose matrix has the axes v1, v2, v3 as its rows (the offset is ignored); no
// normalisation.
jet::QuaternionD MatrixToQuaternion(const Matrix& m);

// Keeps a primitive where its host object stands. Owns its link; moved, never copied.
struct SurfaceBinding
{
  BaseLink* link = nullptr;
  jet::Surface3Ptr surface;
  Bool perFrame = false;

  SurfaceBinding();
  SurfaceBinding(SurfaceBinding&& other) noexcept;
  SurfaceBinding& operator=(SurfaceBinding&& other) noexcept;
  SurfaceBinding(const SurfaceBinding&) = delete;
  SurfaceBinding& operator=(const SurfaceBinding&) = delete;
  ~SurfaceBinding();

  // Copies the object's current rotation (without scale) and position into the surface.
  void UpdateTransform(BaseDocument* doc);
};

// Appends a binding of op and places the surface once where op stands.
void AddSurfaceBinding(maxon::BaseArray<SurfaceBinding>& surfaceBindings, BaseObject* op,
                       const jet::Surface3Ptr& surface, Bool perFrame);

// Before a frame: every binding with perFrame set follows its object in doc, in list order.
void UpdateSurfaceBindings(maxon::BaseArray<SurfaceBinding>& surfaceBindings, BaseDocument* doc);

// The depth-first successor of op in the object tree; null after the last object.
BaseObject* GetNextObject(BaseObject* op);

// ---------------------------------------------------------------------------------------------
// What one run gathers from the document: the surfaces of the Scene's colliders and emitters.

struct GatheredScene
{
  maxon::BaseArray<jet::TriangleMesh3Ptr> colliderMeshes;
  maxon::BaseArray<jet::Surface3Ptr> colliderPrimitives;
  maxon::BaseArray<jet::TriangleMesh3Ptr> emitterMeshes;
  maxon::BaseArray<jet::Surface3Ptr> emitterPrimitives;
  Bool oneShot = false;
  maxon::BaseArray<SurfaceBinding> surfaceBindings;

  // Bindings first (they hold surfaces of the lists), then the lists.
  void Release();
};

// Walks doc and gathers every collider and emitter of scene. False when memory ran out; what was
// gathered is then released.
Bool GatherScene(BaseDocument* doc, BaseObject* scene, GatheredScene& gathered);

// Lowers Jet's process-wide worker cap by two, never below one. Answers the new cap.
UInt32 LowerJetThreadCap();

// One component of a unit normal as the host's normal tag stores it: x 32000, truncated toward
// zero, within +-32000; a component that is no finite number gives 0.
Int16 EncodeNormalComponent(Float value);

// ---------------------------------------------------------------------------------------------
// Particle frames: one polygon object per particle-solver frame.

// A point per particle at inverse x (position x 100), Jet's world metres into the Fluid's local
// centimetres, and room for one polygon that stays unfilled; MSG_UPDATE sent. Null when the
// host cannot allocate it (or the count does not fit an Int32): nothing is written then.
PolygonObject* MakeParticleFrame(const jet::ParticleSystemData3& particles, const Matrix& inverse);

// Appends a frame to the Fluid's cache, holding its lock for the append alone. False when the
// cache refuses it; the object is freed then.
Bool StoreFrame(BaseObject* fluid, BaseObject* object);

// ---------------------------------------------------------------------------------------------
// Mesh-creation worker: meshes queued level-set frames into the Fluid's frame cache.

struct MeshJob
{
  std::shared_ptr<jet::ScalarGrid3> grid;
  BaseObject* fluid = nullptr;
  Int32 frame = 0;
  // The run that queued the job; a frame of an earlier run is never stored.
  UInt64 run = 0;
  // Identity of the job in the queue.
  UInt64 sequence = 0;
};

class MeshCreationThread : public C4DThread
{
public:
  MeshCreationThread();
  ~MeshCreationThread() override;

  // A thread that still runs is left as it is.
  Bool Start(THREADMODE mode = THREADMODE::ASYNC, THREADPRIORITYEX priority = THREADPRIORITYEX::NORMAL);
  // Asks the thread to stop and wakes it when idle; with wait, returns once Main has returned
  // (after the job in hand).
  void End(Bool wait = true);

  // Queues one frame of the current run; the job keeps a share of grid. False, with nothing
  // queued, once the run's storing has ended (a frame could not be queued or stored).
  Bool QueueLevelSetFrame(const std::shared_ptr<jet::ScalarGrid3>& grid, Int32 frame, BaseObject* fluid);

  // A new run of fluid begins: queued jobs of earlier runs are dropped, and a job of an earlier
  // run still being meshed is not stored.
  void BeginRun(BaseObject* fluid);
  // True once a frame of the current run could not be stored: its later frames are dropped, so
  // that every stored frame sits at its own index in the cache.
  Bool HasStoringEnded() const { return storingEnded.load(); }
  // Drops every queued job (a cancelled run); the job in hand, if any, is finished.
  void DiscardQueuedJobs();
  Int GetQueuedJobCount();

  void Main() override;
  const Char* GetThreadName() override;

  // Meshes one grid for the current run, stores it in the Fluid's cache and moves the time.
  void CreateMeshFromLevelSet(const std::shared_ptr<jet::ScalarGrid3>& grid, Int32 frame, BaseObject* fluid);
  // The same for one job; a job of an earlier run is meshed but neither stored nor shown.
  void CreateMesh(const MeshJob& job);
  UInt64 GetCurrentRun() const { return currentRun.load(); }

private:
  // Ends the storing of job's run, once and only for the current run: the queued jobs go and one
  // line says why (the frame could not be stored, or was not finite). runGuard holds runLock and
  // is released here.
  void EndStoring(const MeshJob& job, std::unique_lock<std::mutex>& runGuard, Bool nonFinite);

  // A list: making, swapping and emptying it never allocates, so the Fluid's construction and
  // the dropping of jobs (also in destructors) cannot run out of memory.
  std::list<MeshJob> meshJobQueue;
  std::mutex meshJobQueueLock;
  // Signalled when a job is queued or a stop is asked; guarded by meshJobQueueLock.
  std::condition_variable meshJobQueueChanged;
  Bool stopWake = false;
  UInt64 nextSequence = 1;
  std::atomic<UInt64> currentRun{0};
  // Set when a frame of currentRun could not be stored; cleared by BeginRun. Written under runLock.
  std::atomic<Bool> storingEnded{false};
  // Orders a run change against the storing and showing of a frame; taken before frameCacheLock,
  // never held across a wait for a thread.
  std::mutex runLock;
};

// ---------------------------------------------------------------------------------------------
// Grid settings of a run and progress.

// The largest grid a run may build, in cells (resolution x * y * z).
constexpr UInt64 kMaxGridCells = UInt64(1) << 26;

// The most sub-steps a frame may take: the engine's own bound per frame. Settings whose least
// sub-step count per frame, by the engine's time-step rule, passes it are refused.
constexpr Float kMaxSubStepsPerFrame = jet::PhysicsAnimation::kDefaultMaxNumberOfSubTimeStepsPerFrame;

enum class GRIDSETTINGS
{
  OK,
  BAD_CELL_SIZE,      // not a positive, finite number
  BAD_DOMAIN_SIZE,    // negative or not finite
  BAD_FRAME_RATE,     // not positive
  TOO_MANY_CELLS,     // more than kMaxGridCells
  TOO_MANY_SUB_STEPS, // cells so small that liquid falling from rest needs more than kMaxSubStepsPerFrame
};

// The Fluid's settings a run reads once, before the solver is chosen.
struct SolverSettings
{
  Int32 frameCount = 0;
  Float cellSize = 0.0;
  Vector domainSize;
  Float viscosity = 0.0;
  Bool compressedLinearSystem = false;
  Bool globalCompensation = false;
  Matrix mg;
  Int32 solver = 0;
};

// Checks a grid solver's settings (centimetres) and, when they can make a grid, answers its
// resolution: per axis the domain size over the cell size, truncated toward zero.
GRIDSETTINGS CheckGridSettings(Float cellSize, const Vector& domainSize, Float fps, jet::Size3* resolution);
// The sub-steps the engine's CFL rule asks for the first frame of a grid at rest (gravity alone
// moves it): |g| dt^2 / (max CFL x cell), cell size in centimetres; the least any frame takes.
Float RestingGridSubSteps(Float cellSize, Float fps);
// The smallest cell size (centimetres) whose resting sub-steps stay within kMaxSubStepsPerFrame.
Float SmallestCellSize(Float fps);
// The part every solver with a domain needs: domain sizes of zero or more, a positive frame rate.
GRIDSETTINGS CheckDomainSettings(const Vector& domainSize, Float fps);

// The most lattice points a particle emitter may place over its region.
constexpr Float kMaxEmitterPoints = 67108864.0; // 2^26

enum class PARTICLESETTINGS
{
  OK,
  BAD_TARGET_DENSITY,        // SPH: not a positive, finite number (a zero divides by zero)
  BAD_TARGET_SPACING,        // SPH: not a positive, finite number
  BAD_TIME_STEP_LIMIT_SCALE, // SPH: not a positive, finite number (a zero never ends a frame)
  NO_PARTICLE_MASS,          // SPH: the calibrated mass is not a positive, finite number
  TARGET_DENSITY_TOO_HIGH,   // SPH: the mass or the weight squared overflows
  TARGET_DENSITY_TOO_LOW,    // SPH: the drag overturns a velocity within one sub-step
  TOO_MANY_SUB_STEPS,        // SPH: the time-step limit asks more than kMaxSubStepsPerFrame per frame
  NO_ROOM_FOR_PARTICLES,     // SPH: the domain shrunk by the spacing holds no lattice point
  TOO_MANY_POINTS,           // an emitter's lattice over its region holds more than kMaxEmitterPoints
};

// The SPH and PCISPH settings read after the choice of solver (5101, 5102, 5109, 5107).
struct SphSettings
{
  Float targetDensity = 0.0;
  Float targetSpacing = 0.0; // metres, passed unconverted
  Float timeStepLimitScale = 0.0;
  Float pseudoViscosity = 0.0;
};

// What the engine makes of the SPH settings before its first sub-step (its own rules, the
// relative kernel radius, speed of sound and drag being the engine's defaults), and the bounds
// the checks hold it to.
struct SphDerived
{
  Float mass = 0.0;             // kg: the target density over the lattice's largest kernel sum
  Float lowestDensity = 0.0;    // the densities whose mass passes the checks below
  Float highestDensity = 0.0;
  Float subStepsPerFrame = 0.0; // the least the time-step rule asks per frame: dt / (scale x 0.4 h / c)
  Float lowestScale = 0.0;      // the scale at which that is kMaxSubStepsPerFrame
  Float largestSpacing = 0.0;   // metres: half the domain's smallest size
};

// Checks the SPH settings in this order: spacing, density and scale positive and finite; a
// positive, finite mass; a mass whose square and weight squared stay finite; a mass the explicit
// drag (drag x dt / m) does not overturn within the longest sub-step the rule allows; at most
// kMaxSubStepsPerFrame sub-steps per frame; a lattice point inside the domain's walls. derived
// is filled as far as the checks got.
PARTICLESETTINGS CheckSphSettings(const SphSettings& sph, const Vector& domainSize, Float fps, SphDerived* derived);

// Where a grid solver stands: its resolution, cells of cellSize x 0.01 m, from the Fluid's
// position x 0.01 m (the Fluid's rotation and scale play no part), and the box of whole cells.
struct GridLayout
{
  jet::Size3 resolution;
  Float spacing = 0.0;
  jet::Vector3D origin;
  jet::BoundingBox3D Box() const;
};
GridLayout MakeGridLayout(const jet::Size3& resolution, Float cellSize, const Matrix& mg);

// The SPH and PCISPH domain: the Fluid's domain size / 100 from the world origin, wherever the
// Fluid stands.
jet::BoundingBox3D SphDomain(const Vector& domainSize);
// The SPH source bound: the domain shrunk by the spacing on every side, not reordered, so a
// spacing over half an extent leaves that axis inverted (it then holds no lattice point).
jet::BoundingBox3D SphSourceBound(const jet::BoundingBox3D& domain, Float spacing);

// The region an emitter's lattice covers, as the emitter cuts it: the max region cut to the box
// of the emitter surfaces when every one is bounded. Empty (inverted) without emitter surfaces.
jet::BoundingBox3D EmitterLatticeRegion(const jet::BoundingBox3D& maxRegion, const GatheredScene& gathered);
// Lattice points over a region at a spacing: a simple cubic lattice, or (bcc) one with layers
// half a spacing apart, counted as if every layer were full. 0 for an inverted region or a
// spacing that makes no lattice.
Float CountLatticePoints(const jet::BoundingBox3D& region, Float spacing, Bool bcc);

// The status bar's percentage of a frame: index / count x 100, truncated toward zero (the
// division first, so 29 of 100 shows 28); 0 for a count of 0 or less.
Int32 ComputeProgressPercent(Int32 index, Int32 count);

// Writes the begin line when made and the end line, with the elapsed seconds, when it goes out
// of scope. A frame count of 0 makes a run timer, any other a frame timer.
class SimulationTimer
{
public:
  SimulationTimer(const maxon::String& name, Int32 frame, Int32 frameCount);
  ~SimulationTimer();
  SimulationTimer(const SimulationTimer&) = delete;
  SimulationTimer& operator=(const SimulationTimer&) = delete;

private:
  maxon::String name;
  jet::Timer timer;
  Int32 frame = 0;
  Int32 frameCount = 0;
};

// ---------------------------------------------------------------------------------------------
// The simulation worker of one Fluid.

class SorvaneSimulationThread : public C4DThread
{
public:
  SorvaneSimulationThread();
  // Ends this thread, then the mesh thread (each waiting), before releasing anything.
  ~SorvaneSimulationThread() override;

  // Points the thread at its Fluid and begins a new run; only while the thread is idle.
  void SetFluid(BaseObject* op);

  void Main() override;
  const Char* GetThreadName() override;

  // Builds the solver the Fluid selects and runs its frame loop; returns when the run is over.
  void RunSolver(BaseObject* fluid, BaseDocument* doc, Float fps, GatheredScene& gathered);

  // A cancelled run: the mesh thread ends after the job in hand (waiting), and the frames the
  // run left in its queue are dropped.
  void CancelMeshing();

  // The implicit form of the primitives (first) and meshes. False when the set-up is to be
  // given up (a stop was asked); set stays empty when noSetWhenEmpty and both lists are empty.
  Bool MakeImplicitSurfaceSet(const maxon::BaseArray<jet::Surface3Ptr>& primitives,
                              const maxon::BaseArray<jet::TriangleMesh3Ptr>& meshes, Bool noSetWhenEmpty,
                              jet::ImplicitSurfaceSet3Ptr& set);

  // Frame loops: step the solver from frame 0 to frameCount - 1 with progress and log lines.
  void RunLevelSetSimulation(jet::LevelSetLiquidSolver3Ptr& solver, Int32 frameCount, Float fps,
                             maxon::BaseArray<SurfaceBinding>& surfaceBindings);
  void RunSmokeSimulation(jet::GridSmokeSolver3Ptr& solver, Int32 frameCount, Float fps,
                          maxon::BaseArray<SurfaceBinding>& surfaceBindings);
  void RunHybridSimulation(jet::PicSolver3Ptr& solver, Int32 frameCount, Float fps, maxon::String name,
                           maxon::BaseArray<SurfaceBinding>& surfaceBindings);
  void RunSphSimulation(jet::SphSolver3Ptr& solver, Int32 frameCount, Float fps,
                        maxon::BaseArray<SurfaceBinding>& surfaceBindings);
  // The loop of the particle solvers: after each step a particle frame of particles, in the
  // Fluid's space at the start of the run, is appended to the cache; the time moves to the frame
  // before it and the host is asked to redraw twice. A frame that cannot be stored ends the run.
  void RunParticleFrames(const maxon::String& name, jet::Animation& solver, const jet::ParticleSystemData3Ptr& particles,
                         Int32 frameCount, Float fps, maxon::BaseArray<SurfaceBinding>& surfaceBindings);

  BaseLink* fluidLink = nullptr;
  MeshCreationThread meshThread;

protected:
  // The two costly engine calls of a run, kept apart so tests can stand in for the engine.
  // A triangle mesh into its sampled implicit form:
  virtual jet::ImplicitSurface3Ptr ConvertMesh(const jet::TriangleMesh3Ptr& mesh);
  // One frame of the solver:
  virtual void StepSolver(jet::Animation& solver, const jet::Frame& frame);

private:
  void RunLevelSet(const SolverSettings& settings, Float fps, GatheredScene& gathered);
  void RunSmoke(const SolverSettings& settings, Float fps, GatheredScene& gathered);
  void RunHybrid(const SolverSettings& settings, Float fps, GatheredScene& gathered);
  // Reads the SPH settings of the Fluid first (they matter to no other solver).
  void RunSph(BaseObject* fluid, BaseDocument* doc, const SolverSettings& settings, Float fps, GatheredScene& gathered);
  // The skeleton of every frame loop. begin sees the resolved Fluid once, before frame 0;
  // output hands a stepped frame on and answers false when the run's storing has ended, which
  // ends the run as a stop does.
  void RunFrames(const maxon::String& name, jet::Animation& solver, Int32 frameCount, Float fps,
                 maxon::BaseArray<SurfaceBinding>& surfaceBindings, Int32 redraws,
                 const std::function<void(BaseObject* fluid)>& begin,
                 const std::function<Bool(BaseObject* fluid, Int32 index)>& output);
  // An engine failure ends the run in order: meshing, the gathered scene, the status bar, one
  // log line (what is null when memory ran out).
  void EndFailedRun(GatheredScene& gathered, const Char* what);
};

#endif
