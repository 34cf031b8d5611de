#ifndef SORVANE_TESTS_SIMROAD_FIXTURE_H__
#define SORVANE_TESTS_SIMROAD_FIXTURE_H__

// A document with a Scene and a tiny level-set Fluid linked to it, a simulation thread whose
// engine calls can be watched or made to fail, and readers of what a run showed and logged.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "osorvaneemitter.h"
#include "osorvanefluid.h"
#include "sorvane_harness.h"
#include "sorvanefluid.h"
#include "sorvanesimulationthread.h"
#include "tsorvanecollider.h"

#include "jet/parallel.h"

// A simulation thread with hooks before its two costly engine calls. The hooks run on the
// thread itself and are set before it starts.
class RoadWorker : public SorvaneSimulationThread
{
public:
  // Both threads end while the overrides still exist.
  ~RoadWorker() override
  {
    End(true);
    meshThread.End(true);
  }

  std::function<void()> onConvert;
  std::function<void(const jet::Frame&)> onStep;
  // Sees the solver the set-up built at every step; with stepEngine off the engine itself is not
  // stepped, so a set-up can be looked at without the cost of its frames.
  std::function<void(jet::Animation&)> onSolver;
  Bool stepEngine = true;

protected:
  jet::ImplicitSurface3Ptr ConvertMesh(const jet::TriangleMesh3Ptr& mesh) override
  {
    if (onConvert)
      onConvert();
    return SorvaneSimulationThread::ConvertMesh(mesh);
  }

  void StepSolver(jet::Animation& solver, const jet::Frame& frame) override
  {
    if (onStep)
      onStep(frame);
    if (onSolver)
      onSolver(solver);
    if (stepEngine)
      SorvaneSimulationThread::StepSolver(solver, frame);
  }
};

class RoadTest : public PluginTest
{
protected:
  void SetUp() override
  {
    PluginTest::SetUp();
    savedCap = jet::maxNumberOfThreads();
    ASSERT_TRUE(PluginStart());
    doc = NewDocument();
    ASSERT_NE(doc, nullptr);
    scene = Insert(BaseObject::Alloc(ID_SORVANESCENE));
    fluid = Insert(BaseObject::Alloc(ID_SORVANEFLUID));
    ASSERT_NE(fluid, nullptr);
    data = fluid->GetNodeData<SorvaneFluid>();
    // A 4 x 4 x 4 grid of 2 cm cells, three frames.
    BaseContainer* bc = fluid->GetDataInstance();
    bc->SetLink(SORVANEFLUID_SCENE, scene);
    bc->SetFloat(SORVANEFLUID_DOMAIN_SIZE_X, 8.0);
    bc->SetFloat(SORVANEFLUID_DOMAIN_SIZE_Y, 8.0);
    bc->SetFloat(SORVANEFLUID_DOMAIN_SIZE_Z, 8.0);
    bc->SetFloat(SORVANEFLUID_CELL_SIZE, 2.0);
    bc->SetInt32(SORVANEFLUID_FRAME_COUNT, 3);
    bc->SetInt32(SORVANEFLUID_SOLVER, SORVANEFLUID_SOLVER_LEVELSET);
    NewWorker();
  }

  void TearDown() override
  {
    worker.reset();
    jet::setMaxNumberOfThreads(savedCap);
    PluginTest::TearDown();
  }

  // A fresh thread (its break calls count from 1 again) and a clean capture.
  void NewWorker()
  {
    worker.reset();
    worker = std::make_unique<RoadWorker>();
    trail.clear();
    sorvanehost::ClearBreakHook();
    sorvanehost::ClearEvents();
  }

  // One run of Main for the Fluid, waited for. The bound only catches a hang: a particle run
  // under ThreadSanitizer on a busy machine takes minutes.
  void Run()
  {
    worker->SetFluid(fluid);
    ASSERT_TRUE(worker->Start());
    ASSERT_TRUE(sorvaneharness::WaitUntil([&] { return !worker->IsRunning(); }, std::chrono::minutes(10)));
  }

  // Records every break test of the worker ("check") and answers true at its n-th one (0: never).
  void WatchChecks(Int64 breakAt = 0)
  {
    const C4DThread* watched = worker.get();
    sorvanehost::SetBreakHook([this, watched, breakAt](C4DThread* thread, Int64 call) {
      if (thread != watched)
        return false;
      trail.push_back("check");
      return call == breakAt;
    });
  }

  // Runs the set-up of the solver value on a fresh worker and hands its solver to look when the
  // loop would step frame 0; the engine is not stepped.
  void Inspect(Int32 solver, const std::function<void(jet::Animation&)>& look)
  {
    NewWorker();
    Set(SORVANEFLUID_SOLVER, GeData(solver));
    worker->stepEngine = false;
    Bool seen = false;
    worker->onSolver = [&](jet::Animation& animation) {
      if (!seen)
        look(animation);
      seen = true;
    };
    Run();
    EXPECT_TRUE(seen) << "no frame was stepped";
  }

  // Records every mesh conversion and frame step of the worker.
  void WatchEngine()
  {
    worker->onConvert = [this] { trail.push_back("convert"); };
    worker->onStep = [this](const jet::Frame& frame) { trail.push_back("step " + std::to_string(frame.index)); };
  }

  void Set(Int32 id, const GeData& value) { fluid->GetDataInstance()->SetData(id, value); }

  // Appends op as the last top-level object.
  BaseObject* Insert(BaseObject* op)
  {
    EXPECT_NE(op, nullptr);
    BaseObject* last = doc->GetFirstObject();
    while (last != nullptr && last->GetNext() != nullptr)
      last = last->GetNext();
    doc->InsertObject(op, nullptr, last);
    return op;
  }

  BaseObject* Sphere(Float radius, const Vector& at)
  {
    BaseObject* op = Insert(BaseObject::Alloc(Osphere));
    op->GetDataInstance()->SetFloat(PRIM_SPHERE_RAD, radius);
    op->SetMg(Matrix(at, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    return op;
  }

  // A closed cube mesh of the given edge (centimetres) centred at `at`.
  BaseObject* CubeMesh(Float edge, const Vector& at)
  {
    PolygonObject* op = PolygonObject::Alloc(8, 6);
    EXPECT_NE(op, nullptr);
    Vector* p = op->GetPointW();
    const Float h = edge * 0.5;
    for (Int32 i = 0; i < 8; ++i)
      p[i] = at + Vector((i & 1) ? h : -h, (i & 2) ? h : -h, (i & 4) ? h : -h);
    CPolygon* q = op->GetPolygonW();
    q[0] = CPolygon(0, 2, 3, 1);
    q[1] = CPolygon(4, 5, 7, 6);
    q[2] = CPolygon(0, 1, 5, 4);
    q[3] = CPolygon(2, 6, 7, 3);
    q[4] = CPolygon(0, 4, 6, 2);
    q[5] = CPolygon(1, 3, 7, 5);
    return Insert(op);
  }

  BaseObject* EmitterOf(BaseObject* source, Bool oneShot = true)
  {
    BaseObject* op = Insert(BaseObject::Alloc(ID_SORVANEEMITTER));
    BaseContainer* bc = op->GetDataInstance();
    bc->SetLink(SORVANEEMITTER_SCENE, scene);
    bc->SetLink(SORVANEEMITTER_SOURCE, source);
    bc->SetBool(SORVANEEMITTER_ENABLED, true);
    bc->SetBool(SORVANEEMITTER_ONE_SHOT, oneShot);
    return op;
  }

  void ColliderTag(BaseObject* op, Int32 motion = SORVANECOLLIDER_MOTION_STATIC)
  {
    BaseTag* tag = op->MakeTag(ID_SORVANECOLLIDER);
    ASSERT_NE(tag, nullptr);
    BaseContainer* bc = tag->GetDataInstance();
    bc->SetLink(SORVANECOLLIDER_SCENE, scene);
    bc->SetBool(SORVANECOLLIDER_ENABLED, true);
    bc->SetInt32(SORVANECOLLIDER_MODE, SORVANECOLLIDER_MODE_RIGID);
    bc->SetInt32(SORVANECOLLIDER_MOTION, motion);
  }

  Int CacheCount()
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    return data->frameCache.GetCount();
  }

  // "(took <digits>[.<1 to 3 digits>] seconds)" at the end of a line: the position of its "(",
  // or npos when the line does not end so.
  static size_t SecondsField(const std::string& text)
  {
    static const std::string head = "(took ", tail = " seconds)";
    const size_t start = text.rfind(head);
    if (start == std::string::npos || text.size() < start + head.size() + tail.size() ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
      return std::string::npos;
    const std::string number = text.substr(start + head.size(), text.size() - tail.size() - start - head.size());
    const size_t dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    const auto digits = [](const std::string& s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const bool ok = !whole.empty() && digits(whole) && digits(fraction) &&
                    (dot == std::string::npos || (!fraction.empty() && fraction.size() <= 3));
    return ok ? start : std::string::npos;
  }

  // The log lines of the run, the seconds of the end lines written as "#" once their form is
  // checked (digits, at most three decimals).
  static std::vector<std::string> Lines()
  {
    std::vector<std::string> lines;
    for (const sorvanehost::CapturedEvent& e : sorvanehost::GetEvents(sorvanehost::EVENTKIND::LOG))
    {
      std::string text = e.text;
      if (text.rfind("End ", 0) == 0)
      {
        const size_t field = SecondsField(text);
        EXPECT_NE(field, std::string::npos) << text;
        if (field != std::string::npos) text = text.substr(0, field) + "(took # seconds)";
      }
      lines.push_back(text);
    }
    return lines;
  }

  // Status texts, bar values and clears, in order.
  static std::vector<std::string> Status()
  {
    std::vector<std::string> status;
    for (const sorvanehost::CapturedEvent& e : sorvanehost::GetEvents())
    {
      if (e.kind == sorvanehost::EVENTKIND::STATUS_TEXT)
        status.push_back(e.text);
      else if (e.kind == sorvanehost::EVENTKIND::STATUS_BAR)
        status.push_back("bar " + std::to_string(e.value));
      else if (e.kind == sorvanehost::EVENTKIND::STATUS_CLEAR)
        status.push_back("clear");
    }
    return status;
  }

  // A run ended by a failure, in order: the mesher ended, the run's links released (to the count
  // before it), no frame stored, the status bar cleared and, last, one line that says why.
  void ExpectFailedRunEnd(Int64 links, const std::string& line)
  {
    EXPECT_FALSE(worker->meshThread.IsRunning());
    EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
    EXPECT_EQ(Lines(), std::vector<std::string>{line});
    EXPECT_EQ(Status(), std::vector<std::string>{"clear"});
    const std::vector<sorvanehost::CapturedEvent> events = sorvanehost::GetEvents();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].kind, sorvanehost::EVENTKIND::STATUS_CLEAR);
    EXPECT_EQ(events.back().kind, sorvanehost::EVENTKIND::LOG);
    EXPECT_EQ(CacheCount(), 0);
  }

  // The lines a run of these frames writes when none is stopped.
  static std::vector<std::string> RunLines(const std::string& name, Int32 frames)
  {
    std::vector<std::string> lines{"Starting Simulation: " + name};
    for (Int32 k = 0; k < frames; ++k)
    {
      lines.push_back("Begin updating frame: " + std::to_string(k));
      lines.push_back("End updating frame (took # seconds)");
    }
    lines.push_back("End Simulation (took # seconds)");
    return lines;
  }

  // The status a run of count frames shows for its first `frames` frames, then the clear.
  static std::vector<std::string> RunStatus(Int32 frames, Int32 count)
  {
    std::vector<std::string> status;
    for (Int32 k = 0; k < frames; ++k)
    {
      status.push_back("Calculating Fluids: " + std::to_string(k) + "/" + std::to_string(count));
      status.push_back("bar " + std::to_string(ComputeProgressPercent(k, count)));
    }
    status.push_back("clear");
    return status;
  }

  unsigned int savedCap = 0;
  BaseDocument* doc = nullptr;
  BaseObject* scene = nullptr;
  BaseObject* fluid = nullptr;
  SorvaneFluid* data = nullptr;
  std::unique_ptr<RoadWorker> worker;
  // Written only by the worker thread while it runs; read after it has ended.
  std::vector<std::string> trail;
};

#endif
