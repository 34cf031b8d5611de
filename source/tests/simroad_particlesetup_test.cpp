// The particle solvers' set-ups as built from the Fluid's settings (the hybrid grid and its
// emitter, the SPH domain, source bound and walls), the frame loop each solver value runs, the
// missing-emitter reports, and the lines of a short SPH run.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simroad_fixture.h"

#include "jet/apic_solver3.h"
#include "jet/bcc_lattice_point_generator.h"
#include "jet/flip_solver3.h"
#include "jet/grid_point_generator3.h"
#include "jet/pci_sph_solver3.h"
#include "jet/rigid_body_collider3.h"
#include "jet/surface_to_implicit3.h"
#include "jet/volume_particle_emitter3.h"

namespace
{

using sorvanehost::EVENTKIND;
using sorvanehost::FAULT;

void ExpectVector(const jet::Vector3D& actual, const jet::Vector3D& expected)
{
  for (size_t axis = 0; axis < 3; ++axis)
    EXPECT_NEAR(actual[axis], expected[axis], 1e-12) << "axis " << axis;
}

void ExpectBox(const jet::BoundingBox3D& box, const jet::Vector3D& lower, const jet::Vector3D& upper)
{
  ExpectVector(box.lowerCorner, lower);
  ExpectVector(box.upperCorner, upper);
}

// The set-up is looked at when the loop steps frame 0; the engine is not stepped.
class ParticleSetUpTest : public RoadTest
{
protected:
  void SetUp() override
  {
    RoadTest::SetUp();
    // The Fluid's defaults: a 1 m domain of 2 cm cells.
    for (const Int32 id : {SORVANEFLUID_DOMAIN_SIZE_X, SORVANEFLUID_DOMAIN_SIZE_Y, SORVANEFLUID_DOMAIN_SIZE_Z})
      Set(id, GeData(100.0));
    Set(SORVANEFLUID_CELL_SIZE, GeData(2.0));
    Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(1)));
  }

};

// The hybrid solvers: the level set's grid at the Fluid's position (never rotated or scaled), an
// emitter over the whole-cell domain at half a cell on a simple lattice, the Fluid's compressed
// and viscosity settings, and a collider only when there is a collider surface.
TEST_F(ParticleSetUpTest, HybridGridEmitterAndCollider)
{
  EmitterOf(Sphere(10.0, Vector(50, 50, 50)), false);
  const Matrix turned(Vector(100, 0, 0), Vector(0, 0, -3), Vector(0, 3, 0), Vector(3, 0, 0));
  struct Case
  {
    const char* name;
    Int32 solver;
    Float domainX;
    Matrix mg;
    Bool collider;
    jet::Size3 resolution;
    jet::Vector3D lower, upper;
  };
  const Case cases[] = {
    {"PIC, defaults", SORVANEFLUID_SOLVER_PIC, 100.0, Matrix(), false, {50, 50, 50}, {0, 0, 0}, {1, 1, 1}},
    {"FLIP, 99 cm", SORVANEFLUID_SOLVER_FLIP, 99.0, Matrix(), false, {49, 50, 50}, {0, 0, 0}, {0.98, 1, 1}},
    // The collider stays for the cases after it.
    {"APIC at (100, 0, 0) cm, turned and scaled, with a collider", SORVANEFLUID_SOLVER_APIC, 100.0, turned, true,
     {50, 50, 50}, {1, 0, 0}, {2, 1, 1}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Set(SORVANEFLUID_DOMAIN_SIZE_X, GeData(c.domainX));
    Set(SORVANEFLUID_VISCOSITY, GeData(0.25));
    Set(SORVANEFLUID_COMPRESSED_LINEAR_SYSTEM, GeData(c.collider));
    fluid->SetMg(c.mg);
    if (c.collider)
      ColliderTag(Sphere(5.0, Vector(120, 20, 50)));
    Inspect(c.solver, [&](jet::Animation& animation) {
      auto* solver = dynamic_cast<jet::PicSolver3*>(&animation);
      ASSERT_NE(solver, nullptr);
      EXPECT_EQ(dynamic_cast<jet::FlipSolver3*>(solver) != nullptr, c.solver == SORVANEFLUID_SOLVER_FLIP);
      EXPECT_EQ(dynamic_cast<jet::ApicSolver3*>(solver) != nullptr, c.solver == SORVANEFLUID_SOLVER_APIC);
      const jet::GridSystemData3& grid = *solver->gridSystemData();
      EXPECT_EQ(grid.resolution(), c.resolution);
      ExpectVector(grid.gridSpacing(), {0.02, 0.02, 0.02});
      ExpectVector(grid.origin(), c.lower);
      EXPECT_EQ(solver->useCompressedLinearSystem(), c.collider);
      EXPECT_EQ(solver->viscosityCoefficient(), 0.25);
      auto* emitter = dynamic_cast<jet::VolumeParticleEmitter3*>(solver->particleEmitter().get());
      ASSERT_NE(emitter, nullptr);
      ExpectBox(emitter->maxRegion(), c.lower, c.upper);
      EXPECT_DOUBLE_EQ(emitter->spacing(), 0.01);
      EXPECT_FALSE(emitter->isOneShot());
      EXPECT_NE(dynamic_cast<const jet::GridPointGenerator3*>(emitter->pointGenerator().get()), nullptr);
      EXPECT_EQ(solver->collider() != nullptr, c.collider);
    });
  }
}

// SPH and PCISPH: the Fluid's density, spacing (metres, unconverted), pseudo-viscosity and
// time-step scale (1.0 for PCISPH too), the domain at the world origin wherever the Fluid
// stands, the source bound shrunk by the spacing (a spacing over half an extent is refused), the
// engine's own lattice, and the walls always the last collider.
TEST_F(ParticleSetUpTest, SphDomainSourceBoundAndWalls)
{
  EmitterOf(Sphere(10.0, Vector(50, 50, 50)));
  struct Case
  {
    const char* name;
    Int32 solver;
    Float spacing;
    Bool collider;
    jet::Vector3D lower, upper;
  };
  const Case cases[] = {
    {"SPH, defaults", SORVANEFLUID_SOLVER_SPH, 0.1, false, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}},
    // The largest spacing a 1 m domain takes: the bound shrinks to the lattice point at its centre.
    {"SPH, spacing half the domain", SORVANEFLUID_SOLVER_SPH, 0.5, false, {0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}},
    // The collider stays for the cases after it.
    {"PCISPH with a collider", SORVANEFLUID_SOLVER_PCISPH, 0.1, true, {0.1, 0.1, 0.1}, {0.9, 0.9, 0.9}},
  };
  fluid->SetMg(Matrix(Vector(100, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  Set(SORVANEFLUID_SPH_TARGET_DENSITY, GeData(900.0));
  Set(SORVANEFLUID_SPH_PSEUDO_VISCOSITY, GeData(7.0));
  Set(SORVANEFLUID_SPH_TIME_STEP_LIMIT_SCALE, GeData(1.0));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Set(SORVANEFLUID_SPH_TARGET_SPACING, GeData(c.spacing));
    if (c.collider)
      ColliderTag(Sphere(5.0, Vector(50, 20, 50)));
    Inspect(c.solver, [&](jet::Animation& animation) {
      auto* solver = dynamic_cast<jet::SphSolver3*>(&animation);
      ASSERT_NE(solver, nullptr);
      EXPECT_EQ(dynamic_cast<jet::PciSphSolver3*>(solver) != nullptr, c.solver == SORVANEFLUID_SOLVER_PCISPH);
      EXPECT_EQ(solver->sphSystemData()->targetDensity(), 900.0);
      EXPECT_EQ(solver->sphSystemData()->targetSpacing(), c.spacing);
      EXPECT_EQ(solver->pseudoViscosityCoefficient(), 7.0);
      EXPECT_EQ(solver->timeStepLimitScale(), 1.0);
      auto* emitter = dynamic_cast<jet::VolumeParticleEmitter3*>(solver->emitter().get());
      ASSERT_NE(emitter, nullptr);
      ExpectBox(emitter->maxRegion(), c.lower, c.upper);
      EXPECT_EQ(emitter->spacing(), c.spacing);
      EXPECT_TRUE(emitter->isOneShot());
      EXPECT_NE(dynamic_cast<const jet::BccLatticePointGenerator*>(emitter->pointGenerator().get()), nullptr);

      ASSERT_NE(solver->collider(), nullptr);
      auto* set = dynamic_cast<const jet::ImplicitSurfaceSet3*>(solver->collider()->surface().get());
      ASSERT_NE(set, nullptr);
      ASSERT_EQ(set->numberOfSurfaces(), c.collider ? 2u : 1u);
      auto* last = dynamic_cast<const jet::SurfaceToImplicit3*>(set->surfaceAt(set->numberOfSurfaces() - 1).get());
      ASSERT_NE(last, nullptr);
      auto* walls = dynamic_cast<const jet::Box3*>(last->surface().get());
      ASSERT_NE(walls, nullptr);
      EXPECT_TRUE(walls->isNormalFlipped);
      ExpectBox(walls->boundingBox(), {0, 0, 0}, {1, 1, 1});
    });
  }
}

// Each solver value runs its own frame loop under its own name.
TEST_F(ParticleSetUpTest, EachSolverValueRunsItsLoop)
{
  EmitterOf(Sphere(10.0, Vector(50, 50, 50)));
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(0)));
  const std::pair<Int32, const char*> cases[] = {
    {SORVANEFLUID_SOLVER_LEVELSET, "LevelSet Liquid Solver"}, {SORVANEFLUID_SOLVER_SMOKE, "Grid Smoke Solver"},
    {SORVANEFLUID_SOLVER_SPH, "SPH Solver"},                  {SORVANEFLUID_SOLVER_PCISPH, "SPH Solver"},
    {SORVANEFLUID_SOLVER_PIC, "Hybrid PIC Solver"},           {SORVANEFLUID_SOLVER_FLIP, "Hybrid FLIP Solver"},
    {SORVANEFLUID_SOLVER_APIC, "Hybrid APIC Solver"},
  };
  for (const auto& [solver, name] : cases)
  {
    SCOPED_TRACE(solver);
    NewWorker();
    Set(SORVANEFLUID_SOLVER, GeData(solver));
    Run();
    EXPECT_EQ(Lines(), RunLines(name, 0));
  }
}

// A particle solver without an emitter surface writes its fixed report (log line 780 for the
// hybrid solvers, 908 for SPH and PCISPH) and leaves it on the status bar; no loop runs. The
// check comes last: the colliders (here a mesh, converted) are built before it.
TEST_F(ParticleSetUpTest, MissingEmitterIsReported)
{
  const std::string hybrid = "Flip, Pic and APIC must all have at least one fluid emitter in the scene";
  const std::string sph = "SPH and PCISPH must all have at least one fluid emitter in the scene";
  ColliderTag(Sphere(5.0, Vector(50, 20, 50)));
  ColliderTag(CubeMesh(10.0, Vector(50, 10, 50)));
  // An emitter without a source adds no surface.
  EmitterOf(nullptr);
  const std::tuple<Int32, std::string, Int64> cases[] = {
    {SORVANEFLUID_SOLVER_PIC, hybrid, 780},  {SORVANEFLUID_SOLVER_FLIP, hybrid, 780}, {SORVANEFLUID_SOLVER_APIC, hybrid, 780},
    {SORVANEFLUID_SOLVER_SPH, sph, 908},     {SORVANEFLUID_SOLVER_PCISPH, sph, 908},
  };
  for (const auto& [solver, text, line] : cases)
  {
    SCOPED_TRACE(solver);
    NewWorker();
    WatchEngine();
    Set(SORVANEFLUID_SOLVER, GeData(solver));
    Run();
    const auto logs = sorvanehost::GetEvents(EVENTKIND::LOG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, text);
    EXPECT_EQ(logs[0].file, "sorvanesimulationthread");
    EXPECT_EQ(logs[0].line, line);
    EXPECT_EQ(Status(), std::vector<std::string>{text});
    EXPECT_EQ(trail, std::vector<std::string>{"convert"});
    EXPECT_EQ(CacheCount(), 0);
  }
}

// Memory that runs out when the walls join the collider list ends the run in order, as an engine
// failure does: no frame, the mesher ended, the run's links released, the status bar cleared and
// one line last that says why. The thread can run again afterwards.
TEST_F(ParticleSetUpTest, WallsThatCannotBeKeptEndTheRunInOrder)
{
  // An emitter mesh is converted just before the walls are appended: from then on, the next array
  // growth on the worker's thread fails.
  EmitterOf(CubeMesh(20.0, Vector(50, 50, 50)));
  Set(SORVANEFLUID_SOLVER, GeData(SORVANEFLUID_SOLVER_SPH));
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(2)));
  const Int64 links = sorvanehost::GetLiveCounts().links;
  WatchEngine();
  worker->onConvert = [this] {
    trail.push_back("convert");
    sorvanehost::FaultRule full;
    full.kind = FAULT::ARRAY_GROW;
    full.anyThread = false;
    full.thread = std::this_thread::get_id();
    sorvanehost::AddFault(full);
  };
  Run();
  EXPECT_EQ(sorvanehost::GetFaultHits(FAULT::ARRAY_GROW), 1);
  EXPECT_EQ(trail, std::vector<std::string>{"convert"});
  ExpectFailedRunEnd(links, "Simulation stopped: memory ran out; the frames before it are kept");

  NewWorker();
  worker->stepEngine = false;
  Run();
  EXPECT_EQ(Lines(), RunLines("SPH Solver", 2));
}

// An SPH run of two frames: the run's line, each frame's two lines, the run's end line.
TEST_F(ParticleSetUpTest, TwoFrameSphRunLogsInOrder)
{
  EmitterOf(Sphere(10.0, Vector(50, 50, 50)));
  Set(SORVANEFLUID_SOLVER, GeData(SORVANEFLUID_SOLVER_SPH));
  Set(SORVANEFLUID_FRAME_COUNT, GeData(Int32(2)));
  Run();
  EXPECT_EQ(Lines(), RunLines("SPH Solver", 2));
  EXPECT_EQ(Status(), RunStatus(2, 2));
  EXPECT_EQ(CacheCount(), 2);
}

} // namespace
