// The particle solvers' frames: a point per particle in the Fluid's local centimetres, appended
// at the frame's own index, the document time after each frame, and the ways such a run ends
// early (a stop, a frame the host cannot allocate or the cache cannot take).
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "simroad_fixture.h"

#include "jet/particle_system_data3.h"

namespace
{

using sorvanehost::EVENTKIND;
using sorvanehost::FAULT;

Matrix Placed(const Vector& off, const Vector& v1, const Vector& v2, const Vector& v3)
{
  return Matrix(off, v1, v2, v3);
}

// Stands in for a particle solver: every frame appends one particle at (0.01 x index, 0.5, 0.25) m,
// but frame strayFrame's lands at stray.
class OneParticlePerFrame : public jet::Animation
{
public:
  jet::ParticleSystemData3Ptr particles = std::make_shared<jet::ParticleSystemData3>();
  Int32 strayFrame = -1;
  jet::Vector3D stray;

protected:
  void onUpdate(const jet::Frame& frame) override
  {
    particles->addParticle(frame.index == strayFrame ? stray : jet::Vector3D(0.01 * frame.index, 0.5, 0.25));
  }
};

class ParticleFrameTest : public StartedPluginTest
{
};

// World metres times 100, then into the Fluid's space by the inverse of its matrix; a singular
// matrix inverts to the identity and leaves world centimetres.
TEST_F(ParticleFrameTest, PointsAreInTheFluidsCentimetres)
{
  const std::vector<jet::Vector3D> world = {{1.0, 0.5, 0.25}, {0.0, 0.0, 0.0}, {-0.02, 2.0, 0.001}};
  struct Case
  {
    const char* name;
    Matrix mg;
    std::vector<Vector> expected;
  };
  const Case cases[] = {
    {"at the origin", Matrix(), {{100, 50, 25}, {0, 0, 0}, {-2, 200, 0.1}}},
    {"moved to (100, 0, 0) cm", Placed(Vector(100, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)),
     {{0, 50, 25}, {-100, 0, 0}, {-102, 200, 0.1}}},
    // A quarter turn about Y with scale 2: local (x, y, z) lies at off + (2z, 2y, -2x).
    {"turned and scaled", Placed(Vector(100, 0, 0), Vector(0, 0, -2), Vector(0, 2, 0), Vector(2, 0, 0)),
     {{-12.5, 25, 0}, {0, 0, -50}, {-0.05, 100, -51}}},
    {"singular (no extent along Z)", Placed(Vector(100, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 0)),
     {{100, 50, 25}, {0, 0, 0}, {-2, 200, 0.1}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    jet::ParticleSystemData3 particles;
    for (const jet::Vector3D& p : world)
      particles.addParticle(p);
    PolygonObject* frame = MakeParticleFrame(particles, ~c.mg);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->GetType(), Opolygon);
    ASSERT_EQ(frame->GetPointCount(), 3);
    EXPECT_EQ(frame->GetPolygonCount(), 1);
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_NEAR((frame->GetPointR()[i] - c.expected[i]).GetLength(), 0.0, 1e-9) << "point " << i;
    EXPECT_EQ(sorvanehost::GetMessageCount(frame, MSG_UPDATE), 1);
    EXPECT_EQ(frame->GetFirstTag(), nullptr);
    BaseObject* made = frame;
    BaseObject::Free(made);
  }

  // No particles: no points and the one polygon.
  PolygonObject* empty = MakeParticleFrame(jet::ParticleSystemData3(), Matrix());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetPointCount(), 0);
  EXPECT_EQ(empty->GetPolygonCount(), 1);
  BaseObject* made = empty;
  BaseObject::Free(made);

  // No object from the host: nothing is made and nothing written.
  const Int64 objects = sorvanehost::GetLiveCounts().objects;
  sorvanehost::FailNext(FAULT::POLYGON_ALLOC);
  jet::ParticleSystemData3 one;
  one.addParticle(jet::Vector3D(1, 2, 3));
  EXPECT_EQ(MakeParticleFrame(one, Matrix()), nullptr);
  EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects);
}

class ParticleRunTest : public RoadTest
{
protected:
  // The frames the document time was set to, each with the number of cached frames then.
  struct TimeSeen
  {
    Int32 frame;
    Int cached;
    Bool operator==(const TimeSeen&) const = default;
  };

  // Runs the particle loop on this thread, as the set-up calls it, watching the time changes.
  void RunLoop(Int32 frameCount)
  {
    const Float fps = static_cast<Float>(doc->GetFps());
    const Int32 observer = sorvanehost::AddObserver([&](const sorvanehost::CapturedEvent& e) {
      if (e.kind != EVENTKIND::SETTIME || e.object != doc)
        return;
      const Int cached = CacheCount();
      std::lock_guard<std::mutex> lock(seenLock);
      seen.push_back(TimeSeen{static_cast<Int32>(std::lround(e.time.Get() * fps)), cached});
    });
    worker->SetFluid(fluid);
    worker->RunParticleFrames("Hybrid FLIP Solver"_s, solver, solver.particles, frameCount, fps, bindings);
    sorvanehost::RemoveObserver(observer);
  }

  std::vector<Vector> CachedPoints(Int index)
  {
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    const auto* frame = static_cast<const PolygonObject*>(data->frameCache[index]);
    return std::vector<Vector>(frame->GetPointR(), frame->GetPointR() + frame->GetPointCount());
  }

  OneParticlePerFrame solver;
  maxon::BaseArray<SurfaceBinding> bindings;
  std::mutex seenLock;
  std::vector<TimeSeen> seen;
};

// Frame k lands at index k, with the Fluid's matrix of the start of the run even when the Fluid
// moves meanwhile; after it the document shows frame k - 1, and the host is asked to redraw twice.
TEST_F(ParticleRunTest, EveryFrameLandsAtItsIndexInTheSpaceOfTheStart)
{
  const Matrix start = Placed(Vector(100, 0, 0), Vector(2, 0, 0), Vector(0, 2, 0), Vector(0, 0, 2));
  fluid->SetMg(start);
  WatchEngine();
  worker->onStep = [&](const jet::Frame& frame) {
    trail.push_back("step " + std::to_string(frame.index));
    fluid->SetMg(Placed(Vector(0, 300, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  };
  RunLoop(3);

  EXPECT_EQ(trail, (std::vector<std::string>{"step 0", "step 1", "step 2"}));
  EXPECT_EQ(seen, (std::vector<TimeSeen>{{-1, 1}, {0, 2}, {1, 3}}));
  EXPECT_EQ(doc->GetTime().GetFrame(doc->GetFps()), 1);
  EXPECT_EQ(Lines(), RunLines("Hybrid FLIP Solver", 3));
  EXPECT_EQ(Status(), RunStatus(3, 3));
  EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::EVENTADD), 6);
  ASSERT_EQ(CacheCount(), 3);
  for (Int k = 0; k < 3; ++k)
  {
    const std::vector<Vector> points = CachedPoints(k);
    ASSERT_EQ(points.size(), static_cast<size_t>(k + 1)) << k;
    for (size_t i = 0; i < points.size(); ++i)
    {
      // Particle i sits at (i cm, 50 cm, 25 cm) in the world.
      const Vector local((static_cast<Float>(i) - 100.0) / 2.0, 25.0, 12.5);
      EXPECT_NEAR((points[i] - local).GetLength(), 0.0, 1e-9) << "frame " << k << " point " << i;
    }
  }
}

// A stop, a frame the host cannot allocate or the cache cannot take, or a frame whose points are
// not finite numbers (no result, never stored) ends the run: the frames before it stay at their
// own indices, nothing half made is kept, and a lost frame says so in one line of its own. Frame
// k's lines and status come first in every case.
TEST_F(ParticleRunTest, ARunEndsAtAStopOrAFrameThatCannotBeStored)
{
  const std::string lost = "Simulation stopped: frame 1 could not be stored in the Fluid's cache; the frames before it are kept";
  const std::string lostFirst = "Simulation stopped: frame 0 could not be stored in the Fluid's cache; the frames before it are kept";
  const auto nonFinite = [](Int32 frame) {
    return "Simulation stopped: frame " + std::to_string(frame)
           + " went non-finite (a particle position is not a finite number); the frames before it are kept";
  };
  const Float nan = std::numeric_limits<Float>::quiet_NaN();
  const Float inf = std::numeric_limits<Float>::infinity();
  enum class END { STOP, ALLOC, CACHE, STRAY };
  struct Case
  {
    const char* name;
    END end;
    Int32 atFrame;
    std::string line; // the run's own line, when there is one
    jet::Vector3D stray{};
  };
  const Case cases[] = {
    {"stop seen at frame 2", END::STOP, 2, ""},
    {"stop before frame 0", END::STOP, 0, ""},
    {"no object for frame 0", END::ALLOC, 0, lostFirst},
    {"the cache refuses frame 1", END::CACHE, 1, lost},
    {"frame 2 is not a number", END::STRAY, 2, nonFinite(2), {nan, 0.5, 0.25}},
    {"frame 0 is infinitely low", END::STRAY, 0, nonFinite(0), {0.0, -inf, 0.25}},
    // Finite in metres, past the largest number in centimetres: what would be stored counts.
    {"frame 1 overflows in centimetres", END::STRAY, 1, nonFinite(1), {1e307, 0.5, 0.25}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    NewWorker();
    data->ClearCache();
    solver.particles = std::make_shared<jet::ParticleSystemData3>();
    solver.strayFrame = c.end == END::STRAY ? c.atFrame : -1;
    solver.stray = c.stray;
    seen.clear();
    const Int64 objects = sorvanehost::GetLiveCounts().objects;
    WatchChecks(c.end == END::STOP ? c.atFrame + 1 : 0);
    WatchEngine();
    if (c.end == END::ALLOC)
    {
      sorvanehost::FaultRule rule;
      rule.kind = FAULT::POLYGON_ALLOC;
      rule.skip = c.atFrame;
      sorvanehost::AddFault(rule);
    }
    if (c.end == END::CACHE)
    {
      sorvanehost::FaultRule rule;
      rule.kind = FAULT::ARRAY_GROW;
      rule.address = &data->frameCache;
      rule.skip = c.atFrame;
      sorvanehost::AddFault(rule);
    }
    RunLoop(4);
    sorvanehost::ClearFaults();

    const Int32 stepped = c.end == END::STOP ? c.atFrame : c.atFrame + 1;
    std::vector<std::string> lines = RunLines("Hybrid FLIP Solver", c.atFrame);
    lines.insert(lines.end() - 1, "Begin updating frame: " + std::to_string(c.atFrame));
    if (!c.line.empty())
      lines.insert(lines.end() - 1, c.line);
    lines.insert(lines.end() - 1, "End updating frame (took # seconds)");
    EXPECT_EQ(Lines(), lines);
    EXPECT_EQ(Status(), RunStatus(stepped, 4));
    Int32 steps = 0;
    for (const std::string& entry : trail)
      steps += entry.rfind("step", 0) == 0 ? 1 : 0;
    EXPECT_EQ(steps, stepped);
    EXPECT_EQ(CacheCount(), c.atFrame);
    std::vector<TimeSeen> times;
    for (Int32 k = 0; k < c.atFrame; ++k)
      times.push_back(TimeSeen{k - 1, k + 1});
    EXPECT_EQ(seen, times);
    EXPECT_EQ(sorvanehost::CountEvents(EVENTKIND::EVENTADD), 2 * c.atFrame);
    // The refused object is freed; only the stored frames live on.
    EXPECT_EQ(sorvanehost::GetLiveCounts().objects, objects + c.atFrame);
  }
}

} // namespace
