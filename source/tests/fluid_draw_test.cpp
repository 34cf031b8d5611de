// Viewport drawing of the Fluid (domain box and particles) and the particle colours by height.
#include <cmath>
#include <functional>
#include <limits>

#include "fluid_fixture.h"

namespace
{

using sorvanehost::FAULT;
using Record = BaseDraw::Record;

constexpr Float kNan = std::numeric_limits<Float>::quiet_NaN();

class FluidDrawTest : public FluidTest
{
protected:
  void SetUp() override
  {
    FluidTest::SetUp();
    Matrix mg;
    mg.off = Vector(10, 20, 30);
    mg.v1 = Vector(0, 2, 0);
    fluid->SetMg(mg);
  }

  DRAWRESULT DrawObjectPass()
  {
    BaseDrawHelp bh;
    return sorvanehost::DrawObject(fluid, DRAWPASS::OBJECT, &bd, &bh);
  }

  std::vector<const Record*> Calls(BaseDraw::CALL call) const
  {
    std::vector<const Record*> out;
    for (const Record& r : bd.GetRecords())
      if (r.call == call)
        out.push_back(&r);
    return out;
  }

  void UseHybridSolver() { fluid->GetDataInstance()->SetInt32(SORVANEFLUID_SOLVER, SORVANEFLUID_SOLVER_FLIP); }
  void RemoveGradient() { fluid->GetDataInstance()->RemoveData(SORVANEFLUID_COLOR_GRADIENT); }

  // The colours of the current frame, computed in both precisions.
  std::vector<Vector32> Colors32()
  {
    maxon::BaseArray<Vector32> out;
    data->ComputeParticleColors(&out, nullptr);
    return std::vector<Vector32>(out.begin(), out.end());
  }

  std::vector<Vector> Colors64()
  {
    maxon::BaseArray<Vector> out;
    data->ComputeParticleColors(nullptr, &out);
    return std::vector<Vector>(out.begin(), out.end());
  }

  // One frame whose points stand at these heights.
  void CacheHeights(std::initializer_list<Float> heights)
  {
    PolygonObject* frame = PolygonObject::Alloc(static_cast<Int32>(heights.size()), 0);
    ASSERT_NE(frame, nullptr);
    Int32 i = 0;
    for (const Float y : heights)
      frame->GetPointW()[i++] = Vector(1.0, y, 2.0);
    ASSERT_NE(data->frameCache.Append(frame), maxon::FAILED);
    SetFrame(static_cast<Float>(data->frameCache.GetCount() - 1));
  }

  void SetColors(std::initializer_list<Vector32> colors)
  {
    data->particleColors.Flush();
    for (const Vector32& c : colors)
      ASSERT_NE(data->particleColors.Append(c), maxon::FAILED);
  }

  static void ExpectNear(const Vector32& a, const Vector32& b)
  {
    EXPECT_NEAR(a.x, b.x, 1e-6);
    EXPECT_NEAR(a.y, b.y, 1e-6);
    EXPECT_NEAR(a.z, b.z, 1e-6);
  }

  BaseDraw bd;
};

TEST_F(FluidDrawTest, OtherPassesDrawNothing)
{
  UseHybridSolver();
  FillCache(data, 1);
  BaseDrawHelp bh;
  for (const DRAWPASS pass : {DRAWPASS::BOX, DRAWPASS::HANDLES, DRAWPASS::HIGHLIGHTS, DRAWPASS::XRAY})
    EXPECT_EQ(sorvanehost::DrawObject(fluid, pass, &bd, &bh), DRAWRESULT::OK);
  EXPECT_TRUE(bd.GetRecords().empty());
  EXPECT_EQ(bd.GetSetPenCount(), 0);
}

// The box runs from the origin to the sizes plus the extension, edges in a fixed order.
TEST_F(FluidDrawTest, DomainBoxWithExtension)
{
  fluid->GetDataInstance()->SetVector(SORVANEFLUID_BOX_EXTENSION, Vector(10, 0, -20));
  FillCache(data, 1); // the default level-set solver draws the box alone
  EXPECT_EQ(DrawObjectPass(), DRAWRESULT::SKIP);

  const Float x = 110, y = 100, z = 80;
  const Vector edges[12][2] = {
    {{0, 0, 0}, {0, y, 0}}, {{0, y, 0}, {x, y, 0}}, {{x, y, 0}, {x, 0, 0}}, {{x, 0, 0}, {0, 0, 0}},
    {{0, 0, z}, {0, y, z}}, {{0, y, z}, {x, y, z}}, {{x, y, z}, {x, 0, z}}, {{x, 0, z}, {0, 0, z}},
    {{0, 0, 0}, {0, 0, z}}, {{0, y, 0}, {0, y, z}}, {{x, y, 0}, {x, y, z}}, {{x, 0, 0}, {x, 0, z}},
  };
  const auto lines = Calls(BaseDraw::CALL::LINE);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(bd.GetRecords().size(), 12u);
  for (size_t i = 0; i < 12; ++i)
  {
    EXPECT_EQ(lines[i]->a, edges[i][0]) << "edge " << i + 1;
    EXPECT_EQ(lines[i]->b, edges[i][1]) << "edge " << i + 1;
    EXPECT_EQ(lines[i]->flags, NOCLIP_D);
    EXPECT_EQ(lines[i]->pen, GetViewColor(VIEWCOLOR_DOMAIN_BOX));
    EXPECT_EQ(lines[i]->matrix, fluid->GetMg());
    EXPECT_EQ(lines[i]->object, fluid);
  }
  EXPECT_EQ(bd.GetSetPenCount(), 1);
}

// When particles are drawn and when only the box is.
TEST_F(FluidDrawTest, ParticlesOnlyForHybridSolversWithDisplayOnAndAUsableFrame)
{
  FillCache(data, 3); // frame k holds k + 1 points
  const struct
  {
    const char* what;
    Int32 solver;
    Bool display;
    Float frame;
    Int points; // -1: no point call
  } cases[] = {
    {"level set", SORVANEFLUID_SOLVER_LEVELSET, true, 1, -1},
    {"smoke", SORVANEFLUID_SOLVER_SMOKE, true, 1, -1},
    {"sph", SORVANEFLUID_SOLVER_SPH, true, 1, -1},
    {"pcisph", SORVANEFLUID_SOLVER_PCISPH, true, 1, -1},
    {"pic", SORVANEFLUID_SOLVER_PIC, true, 1, 2},
    {"flip", SORVANEFLUID_SOLVER_FLIP, true, 2, 3},
    {"apic", SORVANEFLUID_SOLVER_APIC, true, 0, 1},
    {"display off", SORVANEFLUID_SOLVER_APIC, false, 0, -1},
    {"before frame 0", SORVANEFLUID_SOLVER_PIC, true, -1, -1},
    {"past the cache", SORVANEFLUID_SOLVER_PIC, true, 3, -1},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    fluid->GetDataInstance()->SetInt32(SORVANEFLUID_SOLVER, c.solver);
    fluid->GetDataInstance()->SetBool(SORVANEFLUID_DRAW_PARTICLES, c.display);
    SetFrame(c.frame);
    bd.ClearRecords();
    EXPECT_EQ(DrawObjectPass(), DRAWRESULT::SKIP);
    EXPECT_EQ(Calls(BaseDraw::CALL::LINE).size(), 12u);
    const auto points = Calls(BaseDraw::CALL::POINTS);
    if (c.points < 0)
    {
      EXPECT_TRUE(points.empty());
      continue;
    }
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(static_cast<Int>(points[0]->points.size()), c.points);
    EXPECT_EQ(points[0]->matrix, fluid->GetMg());
    EXPECT_EQ(bd.GetSetMatrixCount(), 2);
    EXPECT_TRUE(points[0]->hadColors);
    EXPECT_FALSE(points[0]->hadNormals);
    EXPECT_EQ(points[0]->colorComponents, 3);
    EXPECT_EQ(static_cast<Int>(points[0]->colors.size()), 3 * c.points);
  }
}

// Positions go over narrowed to Float32, each with the colour computed for it.
TEST_F(FluidDrawTest, PointsCarryTheirPositionsAndColours)
{
  UseHybridSolver();
  CacheHeights({0.0, 50.0, 100.0, 1.0 / 3.0});
  DrawObjectPass();
  const auto points = Calls(BaseDraw::CALL::POINTS);
  ASSERT_EQ(points.size(), 1u);
  const std::vector<Vector32> expectedColors = Colors32();
  ASSERT_EQ(expectedColors.size(), 4u);
  const std::vector<Vector> source = Points(data->frameCache[0]);
  for (size_t i = 0; i < 4; ++i)
  {
    EXPECT_EQ(points[0]->points[i], Vector32(1.0f, static_cast<Float32>(source[i].y), 2.0f));
    EXPECT_EQ(points[0]->colors[3 * i + 0], expectedColors[i].x);
    EXPECT_EQ(points[0]->colors[3 * i + 1], expectedColors[i].y);
    EXPECT_EQ(points[0]->colors[3 * i + 2], expectedColors[i].z);
  }
}

TEST_F(FluidDrawTest, FrameWithoutPointsDrawsAnEmptyArray)
{
  UseHybridSolver();
  CacheHeights({});
  DrawObjectPass();
  const auto points = Calls(BaseDraw::CALL::POINTS);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_TRUE(points[0]->points.empty());
}

// The time moves to a frame of fewer points while the view draws (as a worker moves it): the
// colours then come short, and the points go without colours rather than past their end.
TEST_F(FluidDrawTest, FewerColoursThanPointsDrawNoColours)
{
  UseHybridSolver();
  CacheHeights({10.0, 20.0});
  CacheHeights({10.0, 20.0, 30.0});
  // The second matrix is set for the points, after the frame is chosen.
  Int32 matrices = 0;
  bd.SetMatrixHook([&] {
    if (++matrices == 2)
      SetFrame(0.0);
  });
  DrawObjectPass();
  const auto points = Calls(BaseDraw::CALL::POINTS);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]->points.size(), 3u);
  EXPECT_FALSE(points[0]->hadColors);
  EXPECT_EQ(Colors32().size(), 2u);
}

// The gradient's render set-up gates the points; a late failure costs the colours only.
TEST_F(FluidDrawTest, GradientFailuresAndMissingRoomEndDrawingEarly)
{
  UseHybridSolver();
  CacheHeights({10.0, 20.0});
  const struct
  {
    const char* what;
    std::function<void()> fault;
    Bool points;
    Bool colors;
  } cases[] = {
    {"library missing", [] { sorvanehost::SetLibraryInstalled(LIBRARY_GRADIENT, false); }, false, false},
    {"gate fails", [] { sorvanehost::FailNth(FAULT::INIT_RENDER, 1); }, false, false},
    {"colours fail", [] { sorvanehost::FailNth(FAULT::INIT_RENDER, 2); }, true, false},
    // the first array growth is the colour array's, the second the position array's
    {"no room for colours", [] { sorvanehost::FailNth(FAULT::ARRAY_GROW, 1); }, true, false},
    {"no room for positions", [] { sorvanehost::FailNth(FAULT::ARRAY_GROW, 2); }, false, false},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    bd.ClearRecords();
    c.fault();
    EXPECT_EQ(DrawObjectPass(), DRAWRESULT::SKIP);
    sorvanehost::ClearFaults();
    sorvanehost::SetLibraryInstalled(LIBRARY_GRADIENT, true);
    EXPECT_EQ(Calls(BaseDraw::CALL::LINE).size(), 12u);
    const auto points = Calls(BaseDraw::CALL::POINTS);
    ASSERT_EQ(points.size(), c.points ? 1u : 0u);
    if (c.points)
    {
      EXPECT_EQ(points[0]->points.size(), 2u);
      EXPECT_EQ(points[0]->hadColors, c.colors);
      EXPECT_TRUE(points[0]->colors.empty());
    }
  }
  // Without a gradient there is nothing to fail.
  RemoveGradient();
  sorvanehost::SetLibraryInstalled(LIBRARY_GRADIENT, false);
  bd.ClearRecords();
  DrawObjectPass();
  sorvanehost::SetLibraryInstalled(LIBRARY_GRADIENT, true);
  ASSERT_EQ(Calls(BaseDraw::CALL::POINTS).size(), 1u);
  EXPECT_TRUE(Calls(BaseDraw::CALL::POINTS)[0]->hadColors);
}

// Height over the domain's Y size, clamped; the extension plays no part.
TEST_F(FluidDrawTest, ColourRampAndGradientByHeight)
{
  fluid->GetDataInstance()->SetVector(SORVANEFLUID_BOX_EXTENSION, Vector(0, 300, 0));
  CacheHeights({-10.0, 0.0, 10.0, 25.0, 50.0, 80.0, 100.0, 150.0});
  const std::vector<Vector32> ramp = {
    {0.0f, 0.2f, 0.5f}, {0.0f, 0.2f, 0.5f}, {0.0f, 0.5f, 0.6f}, {0.0f, 0.95f, 0.75f},
    {0.0f, 1.0f, 1.0f}, {0.0f, 1.0f, 1.0f}, {0.0f, 1.0f, 1.0f}, {0.0f, 1.0f, 1.0f},
  };
  // The default gradient: straight blends between its three knots.
  const std::vector<Vector32> gradient = {
    {0.0f, 0.2f, 0.5f}, {0.0f, 0.2f, 0.5f}, {0.0f, 0.32f, 0.6f}, {0.0f, 0.5f, 0.75f},
    {0.0f, 0.8f, 1.0f}, {0.3f, 0.92f, 1.0f}, {0.5f, 1.0f, 1.0f}, {0.5f, 1.0f, 1.0f},
  };
  const std::vector<Vector32> withGradient = Colors32();
  ASSERT_EQ(withGradient.size(), gradient.size());
  for (size_t i = 0; i < gradient.size(); ++i)
    ExpectNear(withGradient[i], gradient[i]);

  RemoveGradient();
  const std::vector<Vector32> withRamp = Colors32();
  ASSERT_EQ(withRamp.size(), ramp.size());
  for (size_t i = 0; i < ramp.size(); ++i)
    ExpectNear(withRamp[i], ramp[i]);

  // The double-precision output holds the same colours, widened.
  const std::vector<Vector> wide = Colors64();
  ASSERT_EQ(wide.size(), withRamp.size());
  for (size_t i = 0; i < wide.size(); ++i)
    EXPECT_EQ(wide[i], Vector(withRamp[i].x, withRamp[i].y, withRamp[i].z));
}

// A domain without height puts every point at the base or the top, and never yields NaN.
TEST_F(FluidDrawTest, HeightThatIsNoNumberCountsAsTheBase)
{
  RemoveGradient();
  for (const Float size : {0.0, kNan})
  {
    SCOPED_TRACE(size);
    fluid->GetDataInstance()->SetFloat(SORVANEFLUID_DOMAIN_SIZE_Y, size);
    CacheHeights({-5.0, 0.0, 5.0, kNan});
    const std::vector<Vector32> colors = Colors32();
    ASSERT_EQ(colors.size(), 4u);
    const Vector32 base(0.0f, 0.2f, 0.5f), top(0.0f, 1.0f, 1.0f);
    ExpectNear(colors[0], base);
    ExpectNear(colors[1], base);
    ExpectNear(colors[2], std::isnan(size) ? base : top);
    ExpectNear(colors[3], base);
    data->ClearCache();
  }
}

// Stored colours: copied as they are, blended, or left out, by count and weight.
TEST_F(FluidDrawTest, StoredColoursAndBlendWeight)
{
  RemoveGradient();
  CacheHeights({0.0, 100.0});
  const Vector32 low(0.0f, 0.2f, 0.5f), high(0.0f, 1.0f, 1.0f);
  const Vector32 s0(1.0f, 0.0f, 0.0f), s1(0.5f, 0.5f, 0.5f);
  const auto mix = [](const Vector32& c, const Vector32& s, Float32 v) { return c * v + s * (1.0f - v); };
  const struct
  {
    const char* what;
    std::vector<Vector32> stored;
    Float weight;
    std::vector<Vector32> expected;
  } cases[] = {
    {"none stored", {}, 0.0, {low, high}},
    {"stored, weight 0", {s0, s1}, 0.0, {s0, s1}},
    {"weight 0.25", {s0, s1}, 0.25, {mix(low, s0, 0.25f), mix(high, s1, 0.25f)}},
    {"weight 2 extrapolates", {s0, s1}, 2.0, {mix(low, s0, 2.0f), mix(high, s1, 2.0f)}},
    {"count differs", {s0}, 0.0, {low, high}},
    {"count differs, weight 0.5", {s0, s1, s0}, 0.5, {low, high}},
    {"negative weight", {s0, s1}, -1.0, {low, high}},
    {"weight too small for Float32", {s0, s1}, 1e-300, {s0, s1}},
    {"weight no number", {s0, s1}, kNan, {low, high}},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    data->particleColors.Flush();
    for (const Vector32& s : c.stored)
      ASSERT_NE(data->particleColors.Append(s), maxon::FAILED);
    fluid->GetDataInstance()->SetFloat(SORVANEFLUID_COLOR_BLEND, c.weight);
    const std::vector<Vector32> colors = Colors32();
    ASSERT_EQ(colors.size(), c.expected.size());
    for (size_t i = 0; i < colors.size(); ++i)
      ExpectNear(colors[i], c.expected[i]);
  }
}

// The output array is touched only when a colour per point can be given.
TEST_F(FluidDrawTest, ColourOutputIsLeftAloneOnEveryEarlyExit)
{
  CacheHeights({10.0, 20.0, 30.0});
  const Vector32 marker(9, 9, 9);
  const auto prefilled = [&](maxon::BaseArray<Vector32>& out) { out.Flush(); out.Append(marker); };

  maxon::BaseArray<Vector32> out;
  maxon::BaseArray<Vector> wide;
  const struct
  {
    const char* what;
    std::function<void()> before;
  } cases[] = {
    {"past the cache", [&] { SetFrame(5.0); }},
    {"before frame 0", [&] { SetFrame(-2.0); }},
    {"gradient fails", [&] { sorvanehost::FailNth(FAULT::INIT_RENDER, 1); }},
    {"no room", [&] {
       sorvanehost::FaultRule f;
       f.kind = FAULT::ARRAY_GROW;
       f.address = &out;
       sorvanehost::AddFault(f);
     }},
    {"no document", [&] { fluid->Remove(); }},
  };
  for (const auto& c : cases)
  {
    SCOPED_TRACE(c.what);
    prefilled(out);
    c.before();
    data->ComputeParticleColors(&out, &wide);
    sorvanehost::ClearFaults();
    ASSERT_EQ(out.GetCount(), 1);
    EXPECT_EQ(out[0], marker);
    EXPECT_EQ(wide.GetCount(), 0);
    SetFrame(0.0);
  }
  doc->InsertObject(fluid, nullptr, nullptr);

  // With both arrays given only the single-precision one is filled; with neither nothing happens.
  prefilled(out);
  data->ComputeParticleColors(&out, &wide);
  EXPECT_EQ(out.GetCount(), 3);
  EXPECT_EQ(wide.GetCount(), 0);
  data->ComputeParticleColors(nullptr, nullptr);
}

}
