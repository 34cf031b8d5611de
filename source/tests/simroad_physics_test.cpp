// Particle runs through the whole road on a coarse domain: the particles fall, stay inside the
// domain (the hybrid grid's box, the SPH walls), keep out of a sphere collider, and their number
// grows only while the emitters emit continuously.
#include <string>
#include <vector>

#include "simroad_fixture.h"

namespace
{

constexpr Float kDomain = 20.0; // cm on every axis
const Vector kColliderCentre(10, 5, 10);
constexpr Float kColliderRadius = 3.0;

class ParticlePhysicsTest : public RoadTest
{
protected:
  void SetUp() override
  {
    RoadTest::SetUp();
    for (const Int32 id : {SORVANEFLUID_DOMAIN_SIZE_X, SORVANEFLUID_DOMAIN_SIZE_Y, SORVANEFLUID_DOMAIN_SIZE_Z})
      Set(id, GeData(kDomain));
    Set(SORVANEFLUID_CELL_SIZE, GeData(2.0));
    Set(SORVANEFLUID_SPH_TARGET_SPACING, GeData(0.02));
    Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(6)));
    ColliderTag(Sphere(kColliderRadius, kColliderCentre));
  }

  // Runs the solver with a ball of fluid above the collider; the points of every cached frame.
  std::vector<std::vector<Vector>> Simulate(Int32 solver, Bool oneShot)
  {
    NewWorker();
    Set(SORVANEFLUID_SOLVER, GeData(solver));
    if (emitter == nullptr)
      emitter = EmitterOf(Sphere(4.0, Vector(10, 14, 10)), oneShot);
    emitter->GetDataInstance()->SetBool(SORVANEEMITTER_ONE_SHOT, oneShot);
    Run();
    std::vector<std::vector<Vector>> frames;
    std::lock_guard<std::recursive_mutex> lock(data->frameCacheLock);
    for (BaseObject* op : data->frameCache)
    {
      const auto* frame = static_cast<const PolygonObject*>(op);
      frames.emplace_back(frame->GetPointR(), frame->GetPointR() + frame->GetPointCount());
    }
    data->ClearCache();
    return frames;
  }

  static Float MeanHeight(const std::vector<Vector>& points)
  {
    Float sum = 0.0;
    for (const Vector& p : points)
      sum += p.y;
    return points.empty() ? 0.0 : sum / static_cast<Float>(points.size());
  }

  BaseObject* emitter = nullptr;
};

const Int32 kSolvers[] = {SORVANEFLUID_SOLVER_PIC, SORVANEFLUID_SOLVER_FLIP, SORVANEFLUID_SOLVER_APIC,
                          SORVANEFLUID_SOLVER_SPH, SORVANEFLUID_SOLVER_PCISPH};

TEST_F(ParticlePhysicsTest, ParticlesFallAndStayInsideTheDomainAndOutOfTheCollider)
{
  for (const Int32 solver : kSolvers)
  {
    SCOPED_TRACE(solver);
    const std::vector<std::vector<Vector>> frames = Simulate(solver, true);
    ASSERT_EQ(frames.size(), 6u);
    ASSERT_GT(frames.front().size(), 20u);
    // A one-shot emitter fills its ball once.
    for (const std::vector<Vector>& points : frames)
      EXPECT_EQ(points.size(), frames.front().size());
    EXPECT_LT(MeanHeight(frames.back()), MeanHeight(frames.front()) - 2.0);
    for (size_t k = 0; k < frames.size(); ++k)
    {
      for (const Vector& p : frames[k])
      {
        for (Int32 axis = 0; axis < 3; ++axis)
        {
          ASSERT_GE(p[axis], -1e-9) << "frame " << k;
          ASSERT_LE(p[axis], kDomain + 1e-9) << "frame " << k;
        }
        ASSERT_GE((p - kColliderCentre).GetLength(), kColliderRadius - 1e-6) << "frame " << k;
      }
    }
  }
}

TEST_F(ParticlePhysicsTest, ContinuousEmittersKeepAdding)
{
  // A continuous emitter fills again every sub-step: fewer, longer SPH sub-steps keep this short.
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(3)));
  Set(SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, GeData(5.0));
  for (const Int32 solver : {SORVANEFLUID_SOLVER_FLIP, SORVANEFLUID_SOLVER_SPH})
  {
    SCOPED_TRACE(solver);
    const std::vector<std::vector<Vector>> frames = Simulate(solver, false);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_GT(frames.back().size(), frames.front().size());
    for (size_t k = 1; k < frames.size(); ++k)
      EXPECT_GE(frames[k].size(), frames[k - 1].size()) << k;
  }
}

} // namespace
