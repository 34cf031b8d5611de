// The mesh-creation worker: level-set frames meshed into the Fluid's cache, their tags and normal
// encoding, the document time they set, the queue order, stopping, and the runs jobs belong to.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "plugin_fixture.h"
#include "sorvane_harness.h"
#include "sorvanefluid.h"
#include "sorvanesimulationthread.h"

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/marching_cubes.h"

namespace
{

using sorvanehost::EVENTKIND;
using sorvanehost::FAULT;

constexpr Int32 kFps = 25;

// Liquid inside a sphere of the given radius (metres) in a 0.8 m grid.
jet::ScalarGrid3Ptr SphereGrid(double radius)
{
  auto grid = jet::CellCenteredScalarGrid3::builder()
                .withResolution(8, 8, 8)
                .withGridSpacing(0.1, 0.1, 0.1)
                .withOrigin(0.2, -0.1, 0.0)
                .makeShared();
  const jet::Vector3D centre(0.6, 0.3, 0.4);
  grid->fill([&](const jet::Vector3D& p) { return (p - centre).length() - radius; });
  return grid;
}

// Liquid below y = 0.35: every normal lies along an axis.
jet::ScalarGrid3Ptr PoolGrid()
{
  auto grid = jet::CellCenteredScalarGrid3::builder().withResolution(4, 6, 4).withGridSpacing(0.1, 0.1, 0.1).makeShared();
  grid->fill([](const jet::Vector3D& p) { return p.y - 0.35; });
  return grid;
}

jet::ScalarGrid3Ptr EmptyGrid()
{
  auto grid = jet::CellCenteredScalarGrid3::builder().withResolution(4, 4, 4).withGridSpacing(0.1, 0.1, 0.1).makeShared();
  grid->fill(1.0);
  return grid;
}

// The mesh the worker must have made of grid.
jet::TriangleMesh3 Reference(const jet::ScalarGrid3& grid)
{
  jet::TriangleMesh3 mesh;
  jet::marchingCubes(grid.constDataAccessor(), grid.gridSpacing(), grid.dataOrigin(), &mesh, 0.0, jet::kDirectionAll);
  return mesh;
}

class MeshThreadTest : public StartedPluginTest
{
protected:
  void SetUp() override
  {
    StartedPluginTest::SetUp();
    if (HasFatalFailure())
      return;
    doc->SetFps(kFps);
    fluid = BaseObject::Alloc(ID_SORVANEFLUID);
    ASSERT_NE(fluid, nullptr);
    doc->InsertObject(fluid, nullptr, nullptr);
    data = fluid->GetNodeData<SorvaneFluid>();
    mesher = std::make_unique<MeshCreationThread>();
    sorvanehost::ClearEvents();
  }

  void TearDown() override
  {
    // The worker ends before the documents (and the Fluid) go.
    mesher.reset();
    PluginTest::TearDown();
  }

  Int CacheCount()
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    return data->frameCache.GetCount();
  }

  PolygonObject* Cached(Int i)
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    return i < data->frameCache.GetCount() ? static_cast<PolygonObject*>(data->frameCache[i]) : nullptr;
  }

  // The frames the document time was set to, in order.
  static std::vector<Int32> TimeFrames()
  {
    std::vector<Int32> frames;
    for (const auto& e : sorvanehost::GetEvents(EVENTKIND::SETTIME))
    {
      EXPECT_EQ(e.time.GetDenominator(), kFps);
      frames.push_back(static_cast<Int32>(e.time.GetNumerator()));
    }
    return frames;
  }

  // The stored object matches the marching-cubes mesh of grid, its points mapped by toLocal.
  static void ExpectMeshOf(PolygonObject* poly, const jet::ScalarGrid3& grid, const Matrix& toLocal)
  {
    const jet::TriangleMesh3 mesh = Reference(grid);
    ASSERT_GT(mesh.numberOfTriangles(), 0u);
    ASSERT_EQ(poly->GetPointCount(), static_cast<Int32>(mesh.numberOfPoints()));
    ASSERT_EQ(poly->GetPolygonCount(), static_cast<Int32>(mesh.numberOfTriangles()));
    for (Int32 i = 0; i < poly->GetPointCount(); ++i)
    {
      const jet::Vector3D& p = mesh.point(static_cast<size_t>(i));
      const Vector expected = toLocal * (Vector(p.x, p.y, p.z) * 100.0);
      const Vector actual = poly->GetPointR()[i];
      ASSERT_NEAR((actual - expected).GetLength(), 0.0, 1e-9) << "point " << i;
    }
    const auto* uvw = static_cast<const UVWTag*>(poly->GetTag(Tuvw));
    const auto* normals = static_cast<const NormalTag*>(poly->GetTag(Tnormal));
    ASSERT_NE(uvw, nullptr);
    ASSERT_NE(normals, nullptr);
    EXPECT_EQ(poly->GetTag(Tphong), nullptr);
    const Int16* n = normals->GetDataAddressR();
    for (Int32 i = 0; i < poly->GetPolygonCount(); ++i)
    {
      const jet::Point3UI& t = mesh.pointIndex(static_cast<size_t>(i));
      const CPolygon& c = poly->GetPolygonR()[i];
      ASSERT_EQ(c, CPolygon(static_cast<Int32>(t.x), static_cast<Int32>(t.y), static_cast<Int32>(t.z), static_cast<Int32>(t.z)));
      UVWStruct uv;
      UVWTag::Get(uvw->GetDataAddressR(), i, uv);
      EXPECT_EQ(uv.a, Vector());
      EXPECT_EQ(uv.d, Vector());
      // Normals stay in world orientation; corner d is never written.
      const jet::Point3UI& k = mesh.normalIndex(static_cast<size_t>(i));
      const Int16* entry = n + static_cast<Int>(i) * 12;
      for (size_t corner = 0; corner < 3; ++corner)
      {
        const jet::Vector3D& w = mesh.normal(k[corner]);
        EXPECT_EQ(entry[corner * 3 + 0], EncodeNormalComponent(w.x));
        EXPECT_EQ(entry[corner * 3 + 1], EncodeNormalComponent(w.y));
        EXPECT_EQ(entry[corner * 3 + 2], EncodeNormalComponent(w.z));
      }
      EXPECT_EQ(entry[9], 0);
      EXPECT_EQ(entry[10], 0);
      EXPECT_EQ(entry[11], 0);
    }
  }

  BaseObject* fluid = nullptr;
  SorvaneFluid* data = nullptr;
  std::unique_ptr<MeshCreationThread> mesher;
};

TEST_F(MeshThreadTest, EmptyLevelSetStillStoresAFrame)
{
  mesher->CreateMeshFromLevelSet(EmptyGrid(), 0, fluid);
  ASSERT_EQ(CacheCount(), 1);
  PolygonObject* poly = Cached(0);
  EXPECT_EQ(poly->GetType(), Opolygon);
  EXPECT_EQ(poly->GetPointCount(), 0);
  EXPECT_EQ(poly->GetPolygonCount(), 0);
  EXPECT_NE(poly->GetTag(Tphong), nullptr);
  EXPECT_EQ(poly->GetTag(Tuvw), nullptr);
  EXPECT_EQ(poly->GetTag(Tnormal), nullptr);
  EXPECT_EQ(poly->GetDocument(), nullptr);
  EXPECT_EQ(sorvanehost::GetMessageCount(poly, MSG_UPDATE), 1);
  EXPECT_EQ(TimeFrames(), (std::vector<Int32>{-1}));
  EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::EVENTADD), 1);
}

TEST_F(MeshThreadTest, MeshLiesInTheFluidsSpaceWithWorldNormals)
{
  struct Case
  {
    const char* name;
    Matrix mg;
    Matrix toLocal;
  };
  const Matrix moved(Vector(30, -40, 50), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  const Matrix turned(Vector(10, 0, 0), Vector(0, 0, -1), Vector(0, 1, 0), Vector(1, 0, 0));
  const Matrix singular(Vector(10, 20, 30), Vector(0, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));
  const Case cases[] = {
    {"at the origin", Matrix(), Matrix()},
    {"moved", moved, ~moved},
    {"turned 90 degrees", turned, ~turned},
    // A singular matrix inverts to the identity: world centimetres.
    {"singular", singular, Matrix()},
  };
  Int index = 0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    fluid->SetMg(c.mg);
    const jet::ScalarGrid3Ptr grid = SphereGrid(0.25);
    mesher->CreateMeshFromLevelSet(grid, 3, fluid);
    ASSERT_EQ(CacheCount(), index + 1);
    ExpectMeshOf(Cached(index), *grid, c.toLocal);
    ++index;
  }
}

TEST_F(MeshThreadTest, AxisNormalsAreWrittenAsFullScale)
{
  mesher->CreateMeshFromLevelSet(PoolGrid(), 0, fluid);
  ASSERT_EQ(CacheCount(), 1);
  PolygonObject* poly = Cached(0);
  ExpectMeshOf(poly, *PoolGrid(), Matrix());
  // The pool's surface and caps face along the axes: every written value is 0 or +-32000, and
  // the top surface shows +32000 on Y.
  const Int16* n = static_cast<const NormalTag*>(poly->GetTag(Tnormal))->GetDataAddressR();
  Bool sawUp = false;
  for (Int32 i = 0; i < poly->GetPolygonCount() * 12; ++i)
  {
    EXPECT_TRUE(n[i] == 0 || n[i] == 32000 || n[i] == -32000) << n[i];
    sawUp = sawUp || (i % 12 == 1 && n[i] == 32000);
  }
  EXPECT_TRUE(sawUp);
}

TEST_F(MeshThreadTest, FrameMovesTheTimeToTheFrameBefore)
{
  for (const Int32 frame : {0, 5})
    mesher->CreateMeshFromLevelSet(EmptyGrid(), frame, fluid);
  EXPECT_EQ(TimeFrames(), (std::vector<Int32>{-1, 4}));
  EXPECT_EQ(doc->GetTime().GetFrame(kFps), 4);

  // Without a document: stored, no time change, still a redraw.
  fluid->Remove();
  sorvanehost::ClearEvents();
  mesher->CreateMeshFromLevelSet(EmptyGrid(), 7, fluid);
  EXPECT_EQ(CacheCount(), 3);
  EXPECT_TRUE(TimeFrames().empty());
  EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::EVENTADD), 1);
  doc->InsertObject(fluid, nullptr, nullptr);
}

// The lines the worker logged.
std::vector<std::string> Logged()
{
  std::vector<std::string> lines;
  for (const auto& e : sorvanehost::GetEvents(EVENTKIND::LOG))
    lines.push_back(e.text);
  return lines;
}

// A frame that cannot be stored ends the run's storing: nothing half made reaches the cache, the
// time stays, one line says so, and the run's later frames are dropped so that no frame lands at
// another frame's index. A missing tag is no lost frame.
TEST_F(MeshThreadTest, AFrameThatCannotBeStoredEndsTheRunsStoring)
{
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  sorvanehost::FaultRule full;
  full.kind = FAULT::ARRAY_GROW;
  full.address = &data->frameCache;
  const std::function<void()> faults[] = {
    [] { sorvanehost::FailNext(FAULT::POLYGON_ALLOC); }, // no polygon object: nothing is written
    [&] { sorvanehost::AddFault(full); },                // the cache cannot grow: the object is freed
  };
  for (const auto& fault : faults)
  {
    mesher->BeginRun(fluid);
    data->ClearCache();
    sorvanehost::ClearEvents();
    mesher->CreateMeshFromLevelSet(SphereGrid(0.25), 0, fluid);
    fault();
    mesher->CreateMeshFromLevelSet(SphereGrid(0.25), 1, fluid);
    sorvanehost::ClearFaults();
    EXPECT_TRUE(mesher->HasStoringEnded());
    mesher->CreateMeshFromLevelSet(SphereGrid(0.25), 2, fluid);
    EXPECT_FALSE(mesher->QueueLevelSetFrame(SphereGrid(0.25), 3, fluid));
    EXPECT_EQ(mesher->GetQueuedJobCount(), 0);
    EXPECT_EQ(CacheCount(), 1);
    EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects + 1);
    EXPECT_EQ(TimeFrames(), (std::vector<Int32>{-1}));
    EXPECT_EQ(Logged(), (std::vector<std::string>{
                          "Simulation stopped: frame 1 could not be stored in the Fluid's cache; the frames before it are kept"}));
  }

  // The next run stores again. No normal tag: no normals and no Phong tag. No UVW data: the
  // normals are still written.
  mesher->BeginRun(fluid);
  data->ClearCache();
  EXPECT_FALSE(mesher->HasStoringEnded());
  sorvanehost::FailNextWithKey(FAULT::VARIABLETAG_ALLOC, Tnormal);
  mesher->CreateMeshFromLevelSet(SphereGrid(0.25), 0, fluid);
  sorvanehost::FailNextWithKey(FAULT::TAG_DATA, Tuvw);
  mesher->CreateMeshFromLevelSet(SphereGrid(0.25), 1, fluid);
  ASSERT_EQ(CacheCount(), 2);
  EXPECT_EQ(Cached(0)->GetTag(Tnormal), nullptr);
  EXPECT_EQ(Cached(0)->GetTag(Tphong), nullptr);
  EXPECT_NE(Cached(0)->GetTag(Tuvw), nullptr);
  EXPECT_NE(Cached(1)->GetTag(Tnormal), nullptr);
  EXPECT_FALSE(mesher->HasStoringEnded());
}

// Queued frames are meshed in order; when frame 1 cannot be stored, frame 2 waiting behind it is
// dropped instead of landing at index 1.
TEST_F(MeshThreadTest, QueuedFramesArriveInOrderUntilOneCannotBeStored)
{
  const double radii[] = {0.15, 0.25, 0.35};
  std::vector<jet::ScalarGrid3Ptr> grids;
  for (Int32 frame = 0; frame < 3; ++frame)
  {
    grids.push_back(SphereGrid(radii[frame]));
    EXPECT_TRUE(mesher->QueueLevelSetFrame(grids.back(), frame, fluid));
  }
  EXPECT_EQ(mesher->GetQueuedJobCount(), 3);
  // Frame 1 cannot be stored.
  sorvanehost::FaultRule rule;
  rule.kind = FAULT::ARRAY_GROW;
  rule.address = &data->frameCache;
  rule.skip = 1;
  sorvanehost::AddFault(rule);

  ASSERT_TRUE(mesher->Start());
  ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return mesher->GetQueuedJobCount() == 0; }));
  mesher->End(true);
  EXPECT_FALSE(mesher->IsRunning());
  ASSERT_EQ(CacheCount(), 1);
  EXPECT_EQ(Cached(0)->GetPointCount(), static_cast<Int32>(Reference(*grids[0]).numberOfPoints()));
  EXPECT_EQ(TimeFrames(), (std::vector<Int32>{-1}));
  for (const auto& e : sorvanehost::GetEvents(EVENTKIND::SETTIME))
    EXPECT_NE(e.thread, std::this_thread::get_id());
  const auto logs = sorvanehost::GetEvents(EVENTKIND::LOG);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text, "Simulation stopped: frame 1 could not be stored in the Fluid's cache; the frames before it are kept");
  EXPECT_NE(logs[0].thread, std::this_thread::get_id());
}

TEST_F(MeshThreadTest, StopBeforeMainBeginsMeshesNothing)
{
  MeshCreationThread* target = mesher.get();
  sorvanehost::SetBreakHook([target](C4DThread* thread, Int64) { return thread == target; });
  mesher->QueueLevelSetFrame(SphereGrid(0.25), 0, fluid);
  ASSERT_TRUE(mesher->Start());
  ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return !mesher->IsRunning(); }));
  sorvanehost::ClearBreakHook();
  EXPECT_EQ(CacheCount(), 0);
  EXPECT_EQ(mesher->GetQueuedJobCount(), 1);
}

TEST_F(MeshThreadTest, StopTakesEffectAfterTheJobInHand)
{
  for (Int32 frame = 0; frame < 3; ++frame)
    mesher->QueueLevelSetFrame(EmptyGrid(), frame, fluid);
  // As the first frame is stored, a stop is asked (from the worker itself, without waiting).
  MeshCreationThread* target = mesher.get();
  std::atomic<Bool> asked{false};
  const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
    if (e.kind == EVENTKIND::SETTIME && !asked.exchange(true))
      target->End(false);
  });
  ASSERT_TRUE(mesher->Start());
  ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return asked.load() && !mesher->IsRunning(); }));
  sorvanehost::RemoveObserver(observer);
  EXPECT_EQ(CacheCount(), 1);
  EXPECT_EQ(mesher->GetQueuedJobCount(), 2);
  // A cancelled run drops what it left behind.
  mesher->DiscardQueuedJobs();
  EXPECT_EQ(mesher->GetQueuedJobCount(), 0);
}

TEST_F(MeshThreadTest, IdleWorkerWaitsAndWakesForJobsAndStop)
{
  const size_t names = sorvanehost::GetThreadNames().size();
  ASSERT_TRUE(mesher->Start());
  // Starting a worker that still runs does nothing.
  ASSERT_TRUE(mesher->Start());
  EXPECT_EQ(sorvanehost::GetThreadNames().size(), names + 1);
  EXPECT_EQ(sorvanehost::GetThreadNames().back(), "FluidThread");

  MeshCreationThread* target = mesher.get();
  std::atomic<Int64> breakTests{0};
  const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
    if (e.kind == EVENTKIND::TESTBREAK && e.object == target)
      ++breakTests;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // A polling worker would have tested thousands of times; a waiting one a handful.
  EXPECT_LT(breakTests.load(), 10);

  mesher->QueueLevelSetFrame(EmptyGrid(), 0, fluid);
  EXPECT_TRUE(sorvaneharness::WaitUntil([&] { return CacheCount() == 1; }));
  mesher->End(true);
  EXPECT_FALSE(mesher->IsRunning());
  sorvanehost::RemoveObserver(observer);
}

TEST_F(MeshThreadTest, FramesOfAnEarlierRunNeverReachANewRun)
{
  const UInt64 firstRun = mesher->GetCurrentRun();
  mesher->QueueLevelSetFrame(EmptyGrid(), 0, fluid);
  mesher->QueueLevelSetFrame(EmptyGrid(), 1, fluid);

  // Simulate pressed again: the queued jobs go.
  mesher->BeginRun(fluid);
  EXPECT_EQ(mesher->GetQueuedJobCount(), 0);
  EXPECT_EQ(mesher->GetCurrentRun(), firstRun + 1);

  // A job of the earlier run that was in hand is meshed but not stored, and moves no time.
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  MeshJob stale;
  stale.grid = SphereGrid(0.25);
  stale.fluid = fluid;
  stale.frame = 4;
  stale.run = firstRun;
  mesher->CreateMesh(stale);
  EXPECT_EQ(CacheCount(), 0);
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
  EXPECT_TRUE(TimeFrames().empty());

  // Clearing the cache does not end the run: later frames start again at index 0.
  mesher->CreateMeshFromLevelSet(EmptyGrid(), 0, fluid);
  data->ClearCache();
  mesher->CreateMeshFromLevelSet(SphereGrid(0.25), 1, fluid);
  ASSERT_EQ(CacheCount(), 1);
  EXPECT_GT(Cached(0)->GetPointCount(), 0);
}

TEST_F(MeshThreadTest, DestroyingTheWorkerReleasesItsQueue)
{
  const std::weak_ptr<jet::ScalarGrid3> watched = [&] {
    jet::ScalarGrid3Ptr grid = EmptyGrid();
    mesher->QueueLevelSetFrame(grid, 0, fluid);
    return std::weak_ptr<jet::ScalarGrid3>(grid);
  }();
  EXPECT_FALSE(watched.expired());
  mesher.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(CacheCount(), 0);
}

// Starting the worker while it runs leaves it as it is: the host is not asked to start a running
// thread (the fixture checks the contract log), and no second thread is made.
TEST_F(MeshThreadTest, StartWhileRunningLeavesItAsItIs)
{
  const size_t starts = sorvanehost::GetThreadStarts().size();
  ASSERT_TRUE(mesher->Start());
  EXPECT_TRUE(mesher->Start());
  EXPECT_TRUE(mesher->IsRunning());
  EXPECT_EQ(sorvanehost::GetThreadStarts().size(), starts + 1);
  mesher->End(true);
}

} // namespace
