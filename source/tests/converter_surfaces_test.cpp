// Host geometry into Jet surfaces: the converters, the quaternion of an object's axes, and the
// bindings that place primitives where their objects stand.
#include <cmath>
#include <functional>

#include "plugin_fixture.h"
#include "sorvanesimulationthread.h"

namespace
{

using sorvanehost::FAULT;

// Compares each axis on its own with an absolute tolerance, so a failure names the component that
// is off; the default 1e-12 suits values that come straight from exact arithmetic.
void ExpectNear(const jet::Vector3D& actual, const jet::Vector3D& expected, double tol = 1e-12)
{
  EXPECT_NEAR(actual.x, expected.x, tol);
  EXPECT_NEAR(actual.y, expected.y, tol);
  EXPECT_NEAR(actual.z, expected.z, tol);
}

// Compares the components directly, so q and -q fail against each other although they turn the
// same way: each case below fixes the sign the code must give.
void ExpectQuaternion(const jet::QuaternionD& q, double w, double x, double y, double z)
{
  EXPECT_NEAR(q.w, w, 1e-12);
  EXPECT_NEAR(q.x, x, 1e-12);
  EXPECT_NEAR(q.y, y, 1e-12);
  EXPECT_NEAR(q.z, z, 1e-12);
}

// Builds on StartedPluginTest, which supplies the document `doc` that every helper here inserts
// into.
class ConverterTest : public StartedPluginTest
{
protected:
  // Inserts the object at the top of the document and only then sets its global matrix (identity
  // by default). The document owns the returned object; EXPECT_NE records a failure but does not
  // stop the test.
  BaseObject* Add(Int32 type, const Matrix& mg = Matrix())
  {
    BaseObject* op = BaseObject::Alloc(type);
    EXPECT_NE(op, nullptr);
    doc->InsertObject(op, nullptr, nullptr);
    op->SetMg(mg);
    return op;
  }

  // A polygon object in the document with the given points and polygons.
  BaseObject* AddPolygons(const std::vector<Vector>& points, const std::vector<CPolygon>& polygons,
                          const Matrix& mg = Matrix())
  {
    // The point and polygon counts are narrowed to Int32 for the allocator; the copies below fill
    // exactly the room that was allocated.
    PolygonObject* poly = PolygonObject::Alloc(static_cast<Int32>(points.size()), static_cast<Int32>(polygons.size()));
    EXPECT_NE(poly, nullptr);
    std::copy(points.begin(), points.end(), poly->GetPointW());
    std::copy(polygons.begin(), polygons.end(), poly->GetPolygonW());
    doc->InsertObject(poly, nullptr, nullptr);
    poly->SetMg(mg);
    return poly;
  }

};

// Each converter must give a surface for its own type alone, and nothing for a null object.
TEST_F(ConverterTest, EachConverterTakesOnlyItsOwnType)
{
  using Converter = std::function<bool(BaseObject*)>;
  // Pairs each accepted object type with its converter, reduced to "made a surface or not".
  const std::pair<Int32, Converter> converters[] = {
    {Opolygon, [](BaseObject* op) { return MakeTriangleMesh(op) != nullptr; }},
    {Oplane, [](BaseObject* op) { return MakePlaneSurface(op) != nullptr; }},
    {Ocube, [](BaseObject* op) { return MakeBoxSurface(op) != nullptr; }},
    {Osphere, [](BaseObject* op) { return MakeSphereSurface(op) != nullptr; }},
    {Ocylinder, [](BaseObject* op) { return MakeCylinderSurface(op) != nullptr; }},
  };
  // The Floor makes no plane; nor does anything outside the five shape types.
  const Int32 types[] = {Opolygon, Oplane, Ocube, Osphere, Ocylinder, Ofloor, Onull, ID_SORVANEEMITTER};
  // Runs all five converters on every type: a Cube, for example, must pass MakeBoxSurface and fail
  // the other four, while the Floor, the Null and the emitter fail all five.
  for (const Int32 type : types)
  {
    BaseObject* op = Add(type);
    for (const auto& [accepts, convert] : converters)
      EXPECT_EQ(convert(op), type == accepts) << "object type " << type << ", converter of " << accepts;
  }
  // A null object yields no surface from any converter.
  for (const auto& converter : converters)
    EXPECT_FALSE(converter.second(nullptr));
}

// Sizes are multiplied by 0.01 and the object's matrix is ignored: radius 100 becomes 1.0,
// although the sphere sits at (10, 20, 30) and is scaled by 2.
TEST_F(ConverterTest, PrimitivesTakeTheirSizeInMetresAtTheOrigin)
{
  BaseObject* sphere = Add(Osphere, Matrix(Vector(10, 20, 30), Vector(2, 0, 0), Vector(0, 2, 0), Vector(0, 0, 2)));
  sphere->GetDataInstance()->SetFloat(PRIM_SPHERE_RAD, 100.0);
  const jet::Sphere3Ptr s = MakeSphereSurface(sphere);
  EXPECT_DOUBLE_EQ(s->radius, 1.0);
  ExpectNear(s->center, jet::Vector3D(0, 0, 0));
  // Unplaced until a binding places it.
  ExpectNear(s->transform.translation(), jet::Vector3D(0, 0, 0));

  // The cube's lengths (200, 100, 50) are halved about the origin and scaled: 100 * 0.01 = 1, 50 *
  // 0.01 = 0.5, 25 * 0.01 = 0.25.
  BaseObject* cube = Add(Ocube);
  cube->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(200, 100, 50));
  const jet::Box3Ptr b = MakeBoxSurface(cube);
  ExpectNear(b->bound.lowerCorner, jet::Vector3D(-1, -0.5, -0.25));
  ExpectNear(b->bound.upperCorner, jet::Vector3D(1, 0.5, 0.25));

  // Radius 25 gives 0.25 and height 300 gives 3.0; the normal nearest a point straight above is
  // +Y, so the cylinder's axis is Y.
  BaseObject* cylinder = Add(Ocylinder);
  cylinder->GetDataInstance()->SetFloat(PRIM_CYLINDER_RADIUS, 25.0);
  cylinder->GetDataInstance()->SetFloat(PRIM_CYLINDER_HEIGHT, 300.0);
  cylinder->GetDataInstance()->SetInt32(PRIM_AXIS, PRIM_AXIS_XP); // never read: Jet's cylinder stands on Y
  const jet::Cylinder3Ptr c = MakeCylinderSurface(cylinder);
  EXPECT_DOUBLE_EQ(c->radius, 0.25);
  EXPECT_DOUBLE_EQ(c->height, 3.0);
  ExpectNear(c->center, jet::Vector3D(0, 0, 0));
  ExpectNear(c->closestNormal(jet::Vector3D(0, 10, 0)), jet::Vector3D(0, 1, 0));

  // A parameter that is missing reads as 0 and reaches Jet as 0.
  BaseObject* bare = Add(Osphere);
  // The parameter is taken out entirely, not set to zero.
  bare->GetDataInstance()->RemoveData(PRIM_SPHERE_RAD);
  EXPECT_DOUBLE_EQ(MakeSphereSurface(bare)->radius, 0.0);
}

// Axis values 0 to 5 give +X, -X, +Y, -Y, +Z and -Z in that order; 6 and -1 lie outside and still
// give a plane, with a zero normal.
TEST_F(ConverterTest, PlaneNormalFollowsTheAxisParameter)
{
  const std::pair<Int32, jet::Vector3D> table[] = {
    {0, {1, 0, 0}}, {1, {-1, 0, 0}}, {2, {0, 1, 0}}, {3, {0, -1, 0}}, {4, {0, 0, 1}}, {5, {0, 0, -1}},
    {6, {0, 0, 0}}, {-1, {0, 0, 0}},
  };
  for (const auto& [axis, normal] : table)
  {
    BaseObject* plane = Add(Oplane);
    plane->GetDataInstance()->SetInt32(PRIM_AXIS, axis);
    const jet::Plane3Ptr p = MakePlaneSurface(plane);
    ASSERT_NE(p, nullptr);
    ExpectNear(p->normal, normal);
    // The plane's point stays at the origin whatever the axis.
    ExpectNear(p->point, jet::Vector3D(0, 0, 0));
  }
}

TEST_F(ConverterTest, PolygonObjectBecomesAWorldSpaceMesh)
{
  struct Case
  {
    const char* name;
    std::vector<CPolygon> polygons;
    std::vector<jet::Point3UI> triangles;
  };
  // A quadrangle is split as a fan from its first point, and c == d marks a triangle. (0, 1, 1, 2)
  // has c != d, so both triangles are kept, the degenerate one included. Among the out-of-range
  // cases only (1, 2, 3, 3) names four existing points.
  const Case cases[] = {
    {"quadrangle", {CPolygon(0, 1, 2, 3)}, {{0, 1, 2}, {0, 2, 3}}},
    {"triangle", {CPolygon(0, 1, 2, 2)}, {{0, 1, 2}}},
    {"c equals b", {CPolygon(0, 1, 1, 2)}, {{0, 1, 1}, {0, 1, 2}}},
    {"no polygons", {}, {}},
    // A polygon naming a point that does not exist is left out; the others stay.
    {"index out of range", {CPolygon(0, 1, 4, 4), CPolygon(-1, 0, 1, 1), CPolygon(0, 1, 2, 9), CPolygon(1, 2, 3, 3)},
     {{1, 2, 3}}},
  };
  // The square is in host units, which become metres through the same 0.01 factor as the
  // primitives.
  const std::vector<Vector> square = {Vector(0, 0, 0), Vector(100, 0, 0), Vector(100, 100, 0), Vector(0, 100, 0)};
  // Moved and scaled by 2: the whole matrix applies.
  const Matrix mg(Vector(50, 0, -100), Vector(2, 0, 0), Vector(0, 2, 0), Vector(0, 0, 2));
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Every case uses the same four points, so the point checks below hold even when no triangle
    // is made.
    const jet::TriangleMesh3Ptr mesh = MakeTriangleMesh(AddPolygons(square, c.polygons, mg));
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(mesh->numberOfPoints(), 4u);
    // Point 0 is mg * (0, 0, 0) = (50, 0, -100), which gives (0.5, 0, -1). Point 2 is (200, 200,
    // 0) + (50, 0, -100) = (250, 200, -100), which gives (2.5, 2, -1).
    ExpectNear(mesh->point(0), jet::Vector3D(0.5, 0, -1));
    ExpectNear(mesh->point(2), jet::Vector3D(2.5, 2, -1));
    ASSERT_EQ(mesh->numberOfTriangles(), c.triangles.size());
    for (size_t i = 0; i < c.triangles.size(); ++i)
      EXPECT_EQ(mesh->pointIndex(i), c.triangles[i]) << i;
    // One normal per point, indexed like the points; identity placement.
    EXPECT_EQ(mesh->numberOfNormals(), 4u);
    // The points already carry the whole matrix, so the mesh's own transform stays at identity.
    ExpectNear(mesh->transform.translation(), jet::Vector3D(0, 0, 0));
  }
}

// The case names mark the branch each matrix should take. For the same axes, the binding test
// below expects x, y and z negated against this result: (h, 0, -h, 0) here, (h, 0, h, 0) there for
// +90 about Y.
TEST_F(ConverterTest, QuaternionOfTheAxes)
{
  // h = sqrt(0.5) is both the cosine and the sine of 45 degrees, the half-angle of a 90 degree
  // turn, and the component size of a half turn about a diagonal such as (1, -1, 0).
  const double h = std::sqrt(0.5);
  struct Case
  {
    const char* name;
    Matrix m;
    double w, x, y, z;
  };
  const Case cases[] = {
    {"identity, branch 1", Matrix(), 1, 0, 0, 0},
    {"+90 about Y, branch 1", Matrix(Vector(), Vector(0, 0, -1), Vector(0, 1, 0), Vector(1, 0, 0)), h, 0, -h, 0},
    {"180 about X, branch 2", Matrix(Vector(), Vector(1, 0, 0), Vector(0, -1, 0), Vector(0, 0, -1)), 0, 1, 0, 0},
    {"180 about Y, branch 3", Matrix(Vector(), Vector(-1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)), 0, 0, 1, 0},
    {"180 about Z, branch 4", Matrix(Vector(), Vector(-1, 0, 0), Vector(0, -1, 0), Vector(0, 0, 1)), 0, 0, 0, 1},
    // Ties on the diagonal, with rotations whose x, y and z differ in sign, so each branch the tie
    // could have taken gives another sign. All three equal, diagonal sum 0: branch 4.
    {"120 about (1, 1, -1), branch 4", Matrix(Vector(), Vector(0, 1, 0), Vector(0, 0, -1), Vector(-1, 0, 0)), -0.5, -0.5,
     -0.5, 0.5},
    {"180 about (1, -1, 0), x and y tie, branch 3", Matrix(Vector(), Vector(0, -1, 0), Vector(-1, 0, 0), Vector(0, 0, -1)), 0,
     -h, h, 0},
    {"180 about (1, 0, -1), x and z tie, branch 4", Matrix(Vector(), Vector(0, 0, -1), Vector(0, -1, 0), Vector(-1, 0, 0)), 0,
     -h, 0, h},
    {"180 about (0, 1, -1), y and z tie, branch 4", Matrix(Vector(), Vector(-1, 0, 0), Vector(0, 0, -1), Vector(0, -1, 0)), 0,
     0, -h, h},
    // The offset plays no part.
    {"offset ignored", Matrix(Vector(7, 8, 9), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), 1, 0, 0, 0},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    // Only v1, v2 and v3 feed the result, as the "offset ignored" case shows.
    ExpectQuaternion(MatrixToQuaternion(c.m), c.w, c.x, c.y, c.z);
  }
}

// A binding places the surface at the object's offset in metres and turns it by the object's axes;
// the scale is dropped.
TEST_F(ConverterTest, BindingPlacesAPrimitiveWithoutScale)
{
  struct Case
  {
    const char* name;
    Matrix mg;
    jet::QuaternionD orientation;
  };
  const double h = std::sqrt(0.5);
  // With "scaled by 2" the orientation stays identity and the radius stays 1; only the offset (10,
  // 0, 0) reaches the surface, as (0.1, 0, 0).
  const Case cases[] = {
    {"moved", Matrix(Vector(100, -200, 300), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), {1, 0, 0, 0}},
    {"turned +90 about Y", Matrix(Vector(0, 50, 0), Vector(0, 0, -1), Vector(0, 1, 0), Vector(1, 0, 0)), {h, 0, h, 0}},
    {"turned 180 about X", Matrix(Vector(), Vector(1, 0, 0), Vector(0, -1, 0), Vector(0, 0, -1)), {0, -1, 0, 0}},
    {"scaled by 2", Matrix(Vector(10, 0, 0), Vector(2, 0, 0), Vector(0, 2, 0), Vector(0, 0, 2)), {1, 0, 0, 0}},
    {"cyclic axes", Matrix(Vector(), Vector(0, 1, 0), Vector(0, 0, 1), Vector(1, 0, 0)), {-0.5, -0.5, -0.5, -0.5}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    BaseObject* sphere = Add(Osphere, c.mg);
    const jet::Sphere3Ptr surface = MakeSphereSurface(sphere);
    maxon::BaseArray<SurfaceBinding> bindings;
    // Adding the binding also places the surface at once, and perFrame is stored as given.
    AddSurfaceBinding(bindings, sphere, surface, false);
    ASSERT_EQ(bindings.GetCount(), 1);
    EXPECT_EQ(bindings[0].link->ForceGetLink(), sphere);
    EXPECT_EQ(bindings[0].surface, surface);
    EXPECT_FALSE(bindings[0].perFrame);

    const jet::QuaternionD& q = surface->transform.orientation();
    ExpectQuaternion(q, c.orientation.w, c.orientation.x, c.orientation.y, c.orientation.z);
    ExpectNear(surface->transform.translation(), jet::Vector3D(c.mg.off.x, c.mg.off.y, c.mg.off.z) * 0.01);
    EXPECT_DOUBLE_EQ(surface->radius, 1.0); // the parameter's radius, whatever the scale
    // The surface's local axes lie along the object's (normalised) axes.
    const jet::Vector3D ax = surface->transform.toWorldDirection(jet::Vector3D(1, 0, 0));
    const Vector v1 = c.mg.v1.GetNormalized();
    ExpectNear(ax, jet::Vector3D(v1.x, v1.y, v1.z), 1e-12);
  }
}

// UpdateSurfaceBindings re-places only the bindings marked perFrame.
TEST_F(ConverterTest, OnlyPerFrameBindingsFollowTheirObjects)
{
  BaseObject* still = Add(Osphere);
  BaseObject* moving = Add(Ocube);
  const jet::Surface3Ptr stillSurface = MakeSphereSurface(still);
  const jet::Surface3Ptr movingSurface = MakeBoxSurface(moving);
  maxon::BaseArray<SurfaceBinding> bindings;
  // The bindings keep their order of addition, so index 0 is the still sphere.
  AddSurfaceBinding(bindings, still, stillSurface, false);
  AddSurfaceBinding(bindings, moving, movingSurface, true);
  ASSERT_EQ(bindings.GetCount(), 2);

  still->SetMg(Matrix(Vector(100, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  moving->SetMg(Matrix(Vector(0, 0, 300), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
  // Both objects moved, but only the per-frame box follows: 300 * 0.01 = 3 on Z. The still sphere
  // keeps the placement it got when it was bound.
  UpdateSurfaceBindings(bindings, doc);
  ExpectNear(stillSurface->transform.translation(), jet::Vector3D(0, 0, 0));
  ExpectNear(movingSurface->transform.translation(), jet::Vector3D(0, 0, 3));

  // A bound object that is gone leaves its surface where it was last placed.
  BaseObject* gone = moving;
  // Once the object is freed its link resolves to nothing, and the update skips that binding.
  gone->Remove();
  BaseObject::Free(gone);
  UpdateSurfaceBindings(bindings, doc);
  ExpectNear(movingSurface->transform.translation(), jet::Vector3D(0, 0, 3));

  // Moving the array keeps each link with its binding; resetting frees every link.
  const Int64 links = sorvanehost::GetLiveCounts().links;
  maxon::BaseArray<SurfaceBinding> moved(std::move(bindings));
  EXPECT_EQ(moved[0].link->ForceGetLink(), still);
  moved.Reset();
  EXPECT_EQ(sorvanehost::GetLiveCounts().links, links - 2);
}

TEST_F(ConverterTest, BindingThatCannotBeMadeLeavesTheSurfaceInTheRun)
{
  const Matrix mg(Vector(100, 0, 0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1));

  // The list cannot grow: no binding, the surface stays unplaced.
  {
    BaseObject* sphere = Add(Osphere, mg);
    const jet::Surface3Ptr surface = MakeSphereSurface(sphere);
    maxon::BaseArray<SurfaceBinding> bindings;
    // The fault is keyed to this array's address, so only its growth fails and other arrays are
    // unaffected.
    sorvanehost::FaultRule rule;
    rule.kind = FAULT::ARRAY_GROW;
    rule.address = &bindings;
    sorvanehost::AddFault(rule);
    AddSurfaceBinding(bindings, sphere, surface, true);
    EXPECT_EQ(bindings.GetCount(), 0);
    // Had the surface been placed it would sit at (1, 0, 0); it is not placed because the append
    // failed first.
    ExpectNear(surface->transform.translation(), jet::Vector3D(0, 0, 0));
  }

  // The host cannot make the binding's link: no binding, but the surface is placed once.
  {
    BaseObject* sphere = Add(Osphere, mg);
    const jet::Surface3Ptr surface = MakeSphereSurface(sphere);
    maxon::BaseArray<SurfaceBinding> bindings;
    const Int64 links = sorvanehost::GetLiveCounts().links;
    // The link allocation fails after the surface has been placed at 100 * 0.01 = 1, and the live
    // link count shows that no link is left behind.
    sorvanehost::FailNext(FAULT::LINK_ALLOC);
    AddSurfaceBinding(bindings, sphere, surface, true);
    EXPECT_EQ(bindings.GetCount(), 0);
    ExpectNear(surface->transform.translation(), jet::Vector3D(1, 0, 0));
    EXPECT_EQ(sorvanehost::GetLiveCounts().links, links);
  }
}

// The value is scaled by 32000 and truncated toward zero, so 0.99999 gives 31999.68, stored as
// 31999. Finite values beyond ±1 clamp to ±32000, but NaN and both infinities give 0.
TEST(NormalEncoding, TruncatesTowardZeroWithinTheRange)
{
  const std::pair<Float, Int16> table[] = {
    {1.0, 32000}, {-1.0, -32000}, {0.5, 16000}, {0.99999, 31999}, {-0.99999, -31999}, {0.0, 0},
    {1.5, 32000}, {-7.0, -32000}, {1e300, 32000}, {-1e300, -32000},
    {std::nan(""), 0}, {HUGE_VAL, 0}, {-HUGE_VAL, 0},
  };
  for (const auto& [value, encoded] : table)
    EXPECT_EQ(EncodeNormalComponent(value), encoded) << value;
}

} // namespace
