// One run of the simulation thread up to the solver: the worker cap, the mesh thread it starts,
// the quiet ends of a run, what a run leaves behind, and the order of destruction.
#include <functional>
#include <vector>

#include "plugin_fixture.h"
#include "osorvanefluid.h"
#include "sorvane_harness.h"
#include "sorvanefluid.h"
#include "sorvanesimulationthread.h"
#include "tsorvanecollider.h"

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/parallel.h"

namespace
{

using sorvanehost::EVENTKIND;

// Restores Jet's process-wide worker cap after a test that lowers it.
class CapGuard
{
public:
  CapGuard() : saved(jet::maxNumberOfThreads()) {}
  ~CapGuard() { jet::setMaxNumberOfThreads(saved); }

private:
  unsigned int saved;
};

TEST(JetThreadCap, EachRunLowersItByTwoButNeverBelowOne)
{
  CapGuard guard;
  jet::setMaxNumberOfThreads(8);
  std::vector<UInt32> caps;
  for (Int32 run = 0; run < 5; ++run)
    caps.push_back(LowerJetThreadCap());
  EXPECT_EQ(caps, (std::vector<UInt32>{6, 4, 2, 1, 1}));
  EXPECT_EQ(jet::maxNumberOfThreads(), 1u);
  for (const auto& [from, to] : {std::pair<unsigned, UInt32>{3, 1}, {2, 1}, {1, 1}, {5, 3}})
  {
    jet::setMaxNumberOfThreads(from);
    EXPECT_EQ(LowerJetThreadCap(), to) << from;
  }
}

class SimulationThreadTest : public PluginTest
{
public:
  void SetUp() override
  {
    PluginTest::SetUp();
    ASSERT_TRUE(PluginStart());
    doc = NewDocument();
    ASSERT_NE(doc, nullptr);
    scene = BaseObject::Alloc(ID_SORVANESCENE);
    doc->InsertObject(scene, nullptr, nullptr);
    fluid = BaseObject::Alloc(ID_SORVANEFLUID);
    ASSERT_NE(fluid, nullptr);
    doc->InsertObject(fluid, nullptr, scene);
    data = fluid->GetNodeData<SorvaneFluid>();
    // These runs are about gathering and the threads: a run that gets to its solver steps no frame.
    fluid->GetDataInstance()->SetInt32(SORVANEFLUID_FRAME_COUNT, 0);
    worker = std::make_unique<SorvaneSimulationThread>();
    sorvanehost::ClearEvents();
  }

  void TearDown() override
  {
    worker.reset();
    PluginTest::TearDown();
  }

  void RunOnce(BaseObject* target)
  {
    worker->SetFluid(target);
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return !worker->IsRunning(); }));
  }

  Int CacheCount()
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    return data->frameCache.GetCount();
  }

  CapGuard cap;
  BaseDocument* doc = nullptr;
  BaseObject* scene = nullptr;
  BaseObject* fluid = nullptr;
  SorvaneFluid* data = nullptr;
  std::unique_ptr<SorvaneSimulationThread> worker;
  std::vector<BaseObject*> loose;
};

TEST_F(SimulationThreadTest, RunsThatCannotBeginEndQuietly)
{
  struct Case
  {
    const char* name;
    std::function<BaseObject*(SimulationThreadTest&)> target;
  };
  const Case cases[] = {
    {"no Fluid linked", [](SimulationThreadTest&) { return nullptr; }},
    {"Fluid in no document", [](SimulationThreadTest& t) {
       BaseObject* loose = BaseObject::Alloc(ID_SORVANEFLUID);
       t.loose.push_back(loose);
       return loose; }},
    {"Fluid without a Scene", [](SimulationThreadTest& t) { return t.fluid; }},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    jet::setMaxNumberOfThreads(6);
    sorvanehost::ClearEvents();
    RunOnce(c.target(*this));
    // The cap is lowered and the mesh thread runs, whatever became of the run.
    EXPECT_EQ(jet::maxNumberOfThreads(), 4u);
    EXPECT_TRUE(worker->meshThread.IsRunning());
    EXPECT_EQ(CacheCount(), 0);
    EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::STATUS_TEXT), 0);
    EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::LOG), 0);
  }
  worker->meshThread.End(true);
  for (BaseObject* op : loose)
    BaseObject::Free(op);
  loose.clear();
}

// A run that cannot go on says why in the log, so the user (and the headless host) can tell it
// from a run that ended normally.
TEST_F(SimulationThreadTest, RunsThatCannotGoOnSayWhy)
{
  fluid->GetDataInstance()->SetLink(SORVANEFLUID_SCENE, scene);
  BaseObject* sphere = BaseObject::Alloc(Osphere);
  doc->InsertObject(sphere, nullptr, nullptr);
  sphere->MakeTag(ID_SORVANECOLLIDER)->GetDataInstance()->SetLink(SORVANECOLLIDER_SCENE, scene);
  struct Case
  {
    const char* name;
    std::function<void()> fault;
    const char* line;
  };
  const Case cases[] = {
    {"the mesh thread cannot start", [] { sorvanehost::FailNth(sorvanehost::FAULT::THREAD_START, 2); },
     "Simulation not started: the mesh-creation thread could not start"},
    {"memory runs out while gathering", [] { sorvanehost::FailNext(sorvanehost::FAULT::ARRAY_GROW); },
     "Simulation stopped: memory ran out while gathering the scene"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    worker->meshThread.End(true);
    sorvanehost::ClearEvents();
    c.fault();
    RunOnce(fluid);
    sorvanehost::ClearFaults();
    std::vector<std::string> lines;
    for (const auto& e : sorvanehost::GetEvents(EVENTKIND::LOG))
      lines.push_back(e.text);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(CacheCount(), 0);
  }
}

TEST_F(SimulationThreadTest, RunReleasesWhatItGathered)
{
  fluid->GetDataInstance()->SetLink(SORVANEFLUID_SCENE, scene);
  for (Int32 i = 0; i < 3; ++i)
  {
    BaseObject* sphere = BaseObject::Alloc(Osphere);
    doc->InsertObject(sphere, nullptr, nullptr);
    BaseTag* tag = sphere->MakeTag(ID_SORVANECOLLIDER);
    tag->GetDataInstance()->SetLink(SORVANECOLLIDER_SCENE, scene);
  }
  const Int64 links = sorvanehost::GetLiveCounts().links;
  RunOnce(fluid);
  // Every binding's link is gone again; the thread's own link still names the Fluid.
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
  EXPECT_EQ(worker->fluidLink->ForceGetLink(), fluid);
  // The thread can run again.
  RunOnce(fluid);
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
  const std::vector<std::string> names = sorvanehost::GetThreadNames();
  ASSERT_GE(names.size(), 3u);
  for (size_t i = names.size() - 3; i < names.size(); ++i)
    EXPECT_EQ(names[i], "FluidThread");
}

TEST_F(SimulationThreadTest, NewAndCancelledRunsDropFramesOfTheLastOne)
{
  auto grid = jet::CellCenteredScalarGrid3::builder().withResolution(2, 2, 2).makeShared();
  grid->fill(1.0);
  worker->meshThread.QueueLevelSetFrame(grid, 0, fluid);
  worker->meshThread.QueueLevelSetFrame(grid, 1, fluid);
  const UInt64 run = worker->meshThread.GetCurrentRun();
  worker->SetFluid(fluid);
  EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
  EXPECT_EQ(worker->meshThread.GetCurrentRun(), run + 1);

  // A cancelled run ends the mesh thread and leaves nothing queued for the next one.
  ASSERT_TRUE(worker->meshThread.Start());
  worker->meshThread.QueueLevelSetFrame(grid, 2, fluid);
  worker->CancelMeshing();
  EXPECT_FALSE(worker->meshThread.IsRunning());
  EXPECT_EQ(worker->meshThread.GetQueuedJobCount(), 0);
}

TEST_F(SimulationThreadTest, HostEditsTheDocumentWhileWorkersReadIt)
{
  fluid->GetDataInstance()->SetLink(SORVANEFLUID_SCENE, scene);
  BaseObject* sphere = BaseObject::Alloc(Osphere);
  doc->InsertObject(sphere, nullptr, nullptr);
  BaseTag* tag = sphere->MakeTag(ID_SORVANECOLLIDER);
  tag->GetDataInstance()->SetLink(SORVANECOLLIDER_SCENE, scene);
  auto grid = jet::CellCenteredScalarGrid3::builder().withResolution(4, 4, 4).withGridSpacing(0.1, 0.1, 0.1).makeShared();
  grid->fill([](const jet::Vector3D& p) { return p.y - 0.15; });

  // Runs and meshing go on while the host moves objects, adds and removes others, and changes
  // parameters; the workers' reads take the document's read lock.
  for (Int32 run = 0; run < 20; ++run)
  {
    worker->SetFluid(fluid);
    ASSERT_TRUE(worker->Start());
    worker->meshThread.QueueLevelSetFrame(grid, run, fluid);
    for (Int32 edit = 0; edit < 20; ++edit)
    {
      const Float x = static_cast<Float>(run * 20 + edit);
      sphere->SetMg(Matrix(Vector(x, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
      fluid->SetMg(Matrix(Vector(0, x, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
      sphere->SetParameter(DescID(PRIM_SPHERE_RAD), GeData(x + 1.0), DESCFLAGS_SET::NONE);
      BaseObject* extra = BaseObject::Alloc(Ocube);
      doc->InsertObject(extra, nullptr, nullptr);
      extra->MakeTag(ID_SORVANECOLLIDER);
      extra->Remove();
      BaseObject::Free(extra);
    }
    ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return !worker->IsRunning(); }));
  }
  ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return worker->meshThread.GetQueuedJobCount() == 0; }));
  worker->meshThread.End(true);
  // Each new run drops what the last one left, so at most every run's frame arrived.
  EXPECT_LE(CacheCount(), 20);
  EXPECT_GE(CacheCount(), 1);
}

TEST_F(SimulationThreadTest, DestructionEndsBothThreadsFirst)
{
  RunOnce(fluid);
  ASSERT_TRUE(worker->meshThread.IsRunning());
  auto grid = jet::CellCenteredScalarGrid3::builder().withResolution(2, 2, 2).makeShared();
  grid->fill(1.0);
  // Jobs may still be waiting; they go with the thread, unmeshed or meshed.
  worker->meshThread.QueueLevelSetFrame(grid, 0, fluid);
  const std::weak_ptr<jet::ScalarGrid3> watched = grid;
  grid.reset();
  const Int64 links = sorvanehost::GetLiveCounts().links;
  worker.reset();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links - 1);
  EXPECT_TRUE(sorvaneharness::WaitUntil([] { return sorvanehost::GetLiveCounts().threads == 0; }));
  // The fixture's teardown checks that no thread object was destroyed while running.
}

} // namespace
