/*
 * Exercises three kinds of implicit surface: a triangle mesh sampled into a grid of signed
 * distances, a wrapper that exposes an explicit surface as an implicit one, and a set that answers
 * each query from its nearest member. Grid samples are checked against an exact box distance or
 * the mesh winding number, along with the spacing, origin and resolution the builder derives from
 * one X resolution. Degenerate meshes must give an invalid geometry that reads fixed fallback
 * values everywhere, and flat meshes must stay finite. Wrapper and set tests check that later
 * changes to wrapped surfaces show through, and that updateQueryEngine is not forwarded by the
 * set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "geometry_test_meshes.h"
#include "jet/box3.h"
#include "jet/implicit_surface_set3.h"
#include "jet/implicit_triangle_mesh3.h"
#include "jet/parallel.h"
#include "jet/plane3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"

using namespace jet;
using geometry_test::boxSdf;
using geometry_test::makeBoxMesh;
using geometry_test::makeUvSphere;

namespace {

// Maps a grid index to its sample position: the grid origin plus the index times the one cubic
// spacing. With origin (-0.2, -0.1, -0.4) and spacing 0.07, index (1, 0, 0) lands at (-0.13, -0.1,
// -0.4).
Vector3D samplePosition(const ImplicitTriangleMesh3& sdf, size_t i, size_t j, size_t k) {
    return sdf.gridOrigin() + Vector3D(double(i), double(j), double(k)) * sdf.gridSpacing();
}

// Implicit sphere that counts query-engine rebuilds.
class CountingSphere final : public ImplicitSurface3 {
public:
    explicit CountingSphere(const Vector3D& c, double r) : _c(c), _r(r) {}
    // Incremented by updateQueryEngine, so a test can see whether a wrapper or set passed that
    // call on to this surface.
    int rebuilds = 0;
    void updateQueryEngine() override { ++rebuilds; }

protected:
    // Distance to the centre minus the radius, so the value is negative inside, zero on the sphere
    // and positive outside.
    double signedDistanceLocal(const Vector3D& p) const override { return p.distanceTo(_c) - _r; }
    // Projects p onto the sphere along the ray from the centre through p.
    Vector3D closestPointLocal(const Vector3D& p) const override { return _c + (p - _c).normalized() * _r; }
    Vector3D closestNormalLocal(const Vector3D& p) const override { return (p - _c).normalized(); }
    // Axis-aligned cube of half-width r around the centre.
    BoundingBox3D boundingBoxLocal() const override {
        return {_c - Vector3D(_r, _r, _r), _c + Vector3D(_r, _r, _r)};
    }

private:
    Vector3D _c;
    double _r;
};

}  // namespace

TEST(ImplicitTriangleMesh3, ClosedBoxMatchesExactBoxSdf) {
    const Vector3D lo(0, 0, 0), hi(1, 0.5, 2);
    // Only the X resolution is given; the builder derives the Y and Z cell counts from the mesh
    // extents.
    const auto sdf = ImplicitTriangleMesh3::builder().withTriangleMesh(makeBoxMesh(lo, hi)).withResolutionX(20).makeShared();
    // Margin 0.2 of each extent; cubic cells of 1.4 / 20; (20, ceil(20 * 0.5), ceil(20 * 2)) cells.
    EXPECT_EQ(sdf->resolution(), Size3(20, 10, 40));
    // The padded X extent is 1 + 2 × 0.2 = 1.4, and 1.4 / 20 = 0.07.
    EXPECT_DOUBLE_EQ(sdf->gridSpacing(), 0.07);
    // The origin is the lower corner minus 0.2 of each extent: (0 - 0.2 × 1, 0 - 0.2 × 0.5, 0 -
    // 0.2 × 2).
    EXPECT_NEAR(sdf->gridOrigin().distanceTo({-0.2, -0.1, -0.4}), 0.0, 1e-15);
    // The reported bounding box is the mesh's own box, not the padded grid.
    EXPECT_EQ(sdf->boundingBox().lowerCorner, lo);
    EXPECT_EQ(sdf->boundingBox().upperCorner, hi);

    // Every stored sample must equal the exact box distance at its node, so the grid holds exact
    // values and any error comes from interpolation only.
    const Size3 n = sdf->grid().dataSize();
    for (size_t k = 0; k < n.z; ++k)
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                const Vector3D p = samplePosition(*sdf, i, j, k);
                ASSERT_NEAR(sdf->grid().data()(i, j, k), boxSdf(lo, hi, p), 1e-12) << p;
            }
    // Between samples the trilinear error stays within a cell.
    std::mt19937 rng(3);
    // Each range spans the padded grid on that axis, e.g. x from 0 - 0.2 to 1 + 0.2, so every
    // random point is interpolated rather than clamped.
    std::uniform_real_distribution<double> ux(-0.2, 1.2), uy(-0.1, 0.6), uz(-0.4, 2.4);
    for (int s = 0; s < 500; ++s) {
        const Vector3D p(ux(rng), uy(rng), uz(rng));
        const double exact = boxSdf(lo, hi, p);
        // Trilinear reads between exact node values stay within one grid spacing of the true
        // distance.
        EXPECT_NEAR(sdf->signedDistance(p), exact, sdf->gridSpacing()) << p;
        // closestDistance is the magnitude of signedDistance.
        EXPECT_NEAR(sdf->closestDistance(p), std::abs(sdf->signedDistance(p)), 1e-15);
        // isInside is a strict negative test, so a zero reading counts as outside.
        EXPECT_EQ(sdf->isInside(p), sdf->signedDistance(p) < 0.0);
    }
    // Outside the grid the boundary value is read: positive, but not the true distance.
    const double far = sdf->signedDistance({10, 0.25, 1});
    EXPECT_NEAR(far, sdf->signedDistance({1.2, 0.25, 1}), 1e-12);
    EXPECT_GT(far, 0.0);
    EXPECT_LT(far, 9.0);
}

TEST(ImplicitTriangleMesh3, SphereClosestPointAndNormal) {
    const Vector3D c(0.5, 0.5, 0.5);
    // A 32-segment tessellation only approximates the sphere, so distances below get a 0.01
    // tolerance for the flat facets.
    const auto sdf = ImplicitTriangleMesh3::builder().withTriangleMesh(makeUvSphere(c, 0.3, 32)).withResolutionX(40).makeShared();
    const double dx = sdf->gridSpacing();
    for (const Vector3D& dir : {Vector3D(1, 0, 0), Vector3D(0, -1, 0), Vector3D(0.6, 0, 0.8)}) {
        // Each probe lies 0.1 outside the sphere; the third direction (0.6, 0, 0.8) is a unit
        // vector off every axis.
        const Vector3D p = c + dir * 0.4;
        EXPECT_NEAR(sdf->signedDistance(p), 0.1, 0.01) << dir;
        // The closest point must lie within one cell of the exact projection c + 0.3 × dir.
        EXPECT_NEAR(sdf->closestPoint(p).distanceTo(c + dir * 0.3), 0.0, dx) << dir;
        // A dot product near 1 with the unit probe direction means the normal points radially
        // outward.
        EXPECT_NEAR(sdf->closestNormal(p).dot(dir), 1.0, 0.01) << dir;
    }
    EXPECT_NEAR(sdf->signedDistance(c), -0.3, 0.003);
    EXPECT_TRUE(sdf->isInside(c));
    // Flipping swaps inside and outside.
    const auto flipped = ImplicitTriangleMesh3::builder()
                             .withTriangleMesh(makeUvSphere(c, 0.3, 32))
                             .withResolutionX(40)
                             .withIsNormalFlipped(true)
                             .makeShared();
    // Flipping negates the stored value exactly, hence the 1e-15 tolerance.
    EXPECT_NEAR(flipped->signedDistance(c), -sdf->signedDistance(c), 1e-15);
    EXPECT_FALSE(flipped->isInside(c));
}

TEST(ImplicitTriangleMesh3, SignFollowsWindingNumberForClosedAndOpenMeshes) {
    // The closed sphere reuses signs along rows; the open box evaluates every sample. Both must
    // agree with the winding number wherever the sample is off the surface.
    auto openBox = TriangleMesh3::builder().makeShared();
    const auto box = makeBoxMesh({0, 0, 0}, {1, 1, 1});
    for (size_t i = 0; i < box->numberOfPoints(); ++i) openBox->addPoint(box->point(i));
    for (size_t i = 2; i < box->numberOfTriangles(); ++i) openBox->addPointTriangle(box->pointIndex(i));
    const auto sphere = makeUvSphere({0, 0, 0}, 1.0, 12);
    for (const auto& mesh : {sphere, openBox}) {
        const auto sdf = ImplicitTriangleMesh3::builder().withTriangleMesh(mesh).withResolutionX(16).makeShared();
        const Size3 n = sdf->grid().dataSize();
        size_t insideCount = 0;
        for (size_t k = 0; k < n.z; ++k)
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) {
                    const double phi = sdf->grid().data()(i, j, k);
                    // Samples within 1e-9 of zero lie on the surface, where the sign is not
                    // defined, so they are skipped.
                    if (std::abs(phi) < 1e-9) continue;
                    const Vector3D p = samplePosition(*sdf, i, j, k);
                    // A negative sample must coincide with a winding number above 0.5, i.e. the
                    // point counted as enclosed by the mesh.
                    ASSERT_EQ(phi < 0, mesh->windingNumber(p) > 0.5) << p;
                    insideCount += phi < 0;
                }
        // At least one inside sample is required; otherwise an all-positive grid would pass the
        // sign check trivially.
        EXPECT_GT(insideCount, 0u);
    }
}

TEST(ImplicitTriangleMesh3, ResultDoesNotDependOnThreadCount) {
    // The process-wide thread cap is saved here and restored after both builds, so later tests run
    // with the original setting.
    const unsigned saved = maxNumberOfThreads();
    const auto mesh = makeUvSphere({0.1, 0.2, 0.3}, 0.5, 16);
    setMaxNumberOfThreads(1);
    const auto serial = ImplicitTriangleMesh3::builder().withTriangleMesh(mesh).withResolutionX(24).makeShared();
    setMaxNumberOfThreads(4);
    const auto parallel = ImplicitTriangleMesh3::builder().withTriangleMesh(mesh).withResolutionX(24).makeShared();
    setMaxNumberOfThreads(saved);
    // std::equal compares the doubles with ==, so the parallel build must produce bit-identical
    // samples, not merely close ones.
    EXPECT_TRUE(std::equal(serial->grid().data().begin(), serial->grid().data().end(), parallel->grid().data().begin()));
}

TEST(ImplicitTriangleMesh3, MeshesWithoutAreaReadMaxEverywhere) {
    auto pointsOnly = TriangleMesh3::builder().makeShared();
    pointsOnly->addPoint({0, 0, 0});
    pointsOnly->addPoint({1, 0, 0});
    // All extents zero: every triangle collapses to one point.
    auto collapsed = TriangleMesh3::builder().makeShared();
    // Three identical points make a triangle with zero area.
    for (int i = 0; i < 3; ++i) collapsed->addPoint({0.5, 0.5, 0.5});
    collapsed->addPointTriangle({0, 1, 2});
    // Indices pointing past the points are ignored.
    auto badIndices = TriangleMesh3::builder().makeShared();
    badIndices->addPoint({0, 0, 0});
    // Indices 1 and 2 refer past the single stored point.
    badIndices->addPointTriangle({0, 1, 2});
    // Non-finite points, and coordinates whose extent overflows.
    auto infinite = TriangleMesh3::builder().makeShared();
    infinite->addPoint({0, 0, 0});
    infinite->addPoint({1, 0, 0});
    infinite->addPoint({0, std::numeric_limits<double>::infinity(), 0});
    infinite->addPointTriangle({0, 1, 2});
    auto huge = TriangleMesh3::builder().makeShared();
    // The X extent would be 2e308, which exceeds the largest double and overflows to infinity.
    huge->addPoint({-1e308, 0, 0});
    huge->addPoint({1e308, 0, 0});
    huge->addPoint({0, 1e308, 0});
    huge->addPointTriangle({0, 1, 2});
    // Includes a null mesh pointer, which must be handled like an empty mesh.
    const std::vector<std::pair<std::string, TriangleMesh3Ptr>> cases = {
        {"non-finite point", infinite},
        {"overflowing extent", huge},
        {"no mesh", nullptr},
        {"empty mesh", TriangleMesh3::builder().makeShared()},
        {"points only", pointsOnly},
        {"collapsed triangle", collapsed},
        {"indices out of range", badIndices},
    };
    for (const auto& [name, mesh] : cases) {
        // Built at the default resolution, since no withResolutionX call is made.
        const auto sdf = ImplicitTriangleMesh3::builder().withTriangleMesh(mesh).makeShared();
        EXPECT_FALSE(sdf->isValidGeometry()) << name;
        for (const Vector3D& p : {Vector3D(0, 0, 0), Vector3D(0.5, 0.5, 0.5), Vector3D(-3, 4, 1e6)}) {
            // Every query, including the far point (-3, 4, 1e6), returns kMaxD.
            EXPECT_EQ(sdf->signedDistance(p), kMaxD) << name;
            // kMaxD is positive, so no point is inside.
            EXPECT_FALSE(sdf->isInside(p)) << name;
            // The fallback closest point is kMaxD on each axis, and the fallback normal is +X.
            EXPECT_EQ(sdf->closestPoint(p), Vector3D(kMaxD, kMaxD, kMaxD)) << name;
            EXPECT_EQ(sdf->closestNormal(p), Vector3D(1, 0, 0)) << name;
        }
    }
}

// Decision: a mesh with no extent along X (or far thinner in X than along its longest axis) gets
// cells sized from its longest axis and a one-cell slab across X; an axis thinner than one cell
// gets such a slab too. Nothing is NaN, the grid stays bounded, and an open flat mesh is never inside.
TEST(ImplicitTriangleMesh3, FlatMeshesStayFiniteAndBounded) {
    // Builds a parallelogram from corner o and edges u and v, split along the diagonal o → o + u +
    // v into two triangles.
    auto quad = [](const Vector3D& o, const Vector3D& u, const Vector3D& v) {
        auto mesh = TriangleMesh3::builder().makeShared();
        mesh->addPoint(o);
        mesh->addPoint(o + u);
        mesh->addPoint(o + u + v);
        mesh->addPoint(o + v);
        mesh->addPointTriangle({0, 1, 2});
        mesh->addPointTriangle({0, 2, 3});
        return mesh;
    };
    struct Case {
        std::string name;
        TriangleMesh3Ptr mesh;
        // A point known to lie on the quad, used to check a near-zero reading.
        Vector3D onSurface;
    };
    // "nearly flat in X" has an X extent of only 1e-12 against 1 along Y and Z; "flat in Z" is a 1
    // × 3 quad at z = 2.
    const std::vector<Case> cases = {
        {"flat in X", quad({0.5, 0, 0}, {0, 1, 0}, {0, 0, 1}), {0.5, 0.5, 0.5}},
        {"nearly flat in X", quad({0.5, 0, 0}, {1e-12, 1, 0}, {0, 0, 1}), {0.5, 0.5, 0.5}},
        {"flat in Y", quad({0, 0, 0}, {0, 0, 1}, {1, 0, 0}), {0.5, 0, 0.5}},
        {"flat in Z", quad({0, 0, 2}, {1, 0, 0}, {0, 3, 0}), {0.5, 1, 2}},
    };
    const size_t resX = 32;
    for (const auto& c : cases) {
        const auto sdf = ImplicitTriangleMesh3::builder().withTriangleMesh(c.mesh).withResolutionX(resX).makeShared();
        ASSERT_TRUE(sdf->isValidGeometry()) << c.name;
        const Size3 r = sdf->resolution();
        for (size_t a = 0; a < 3; ++a) {
            EXPECT_GE(r[a], 1u) << c.name;
            // Each axis is capped at resX × kMaxCellsPerResolution + 1 cells, so thin axes cannot
            // blow up the grid.
            EXPECT_LE(r[a], resX * ImplicitTriangleMesh3::kMaxCellsPerResolution + 1) << c.name;
        }
        // An open flat mesh encloses nothing, so every sample must be finite and non-negative.
        for (double v : sdf->grid().data()) {
            ASSERT_TRUE(std::isfinite(v)) << c.name;
            ASSERT_GE(v, 0.0) << c.name;
        }
        EXPECT_NEAR(sdf->signedDistance(c.onSurface), 0.0, sdf->gridSpacing()) << c.name;
        // Includes (9, 9, 9), far outside the grid, where the clamped read must still give a
        // finite point and normal.
        for (const Vector3D& p : {c.onSurface, c.onSurface + Vector3D(0.3, -0.2, 0.1), Vector3D(9, 9, 9)}) {
            EXPECT_TRUE(sdf->closestPoint(p).isFinite()) << c.name;
            EXPECT_TRUE(sdf->closestNormal(p).isFinite()) << c.name;
        }
    }
    // Across a flat-in-Y mesh the slab has samples on both sides: between two samples above it the
    // distance is exact, across it within a cell.
    const auto floor = ImplicitTriangleMesh3::builder().withTriangleMesh(cases[2].mesh).withResolutionX(resX).makeShared();
    // Both neighbouring samples lie above the plane, where the distance is linear in y, so
    // interpolation reproduces 0.02 exactly.
    EXPECT_NEAR(floor->signedDistance({0.5, 0.02, 0.5}), 0.02, 1e-12);
    // Interpolating across the plane mixes two positive samples and misses the kink at y = 0, so
    // only one-cell accuracy holds.
    EXPECT_NEAR(floor->signedDistance({0.5, -0.02, 0.5}), 0.02, floor->gridSpacing());
}

TEST(SurfaceToImplicit3, ForwardsToTheWrappedSurface) {
    auto box = Box3::builder().withLowerCorner({0, 0, 0}).withUpperCorner({1, 2, 3}).makeShared();
    // The wrapper keeps the box pointer, so later changes to the box show up in its queries below.
    const auto implicit = std::make_shared<SurfaceToImplicit3>(box);
    // The probes cover a point inside, a point off a corner, a point off the -X face, and a point
    // inside near a corner.
    for (const Vector3D& p : {Vector3D(0.5, 1, 1), Vector3D(2, 3, 4), Vector3D(-1, 1, 1.5), Vector3D(0.9, 1.9, 0.1)}) {
        EXPECT_EQ(implicit->closestPoint(p), box->closestPoint(p)) << p;
        EXPECT_EQ(implicit->closestNormal(p), box->closestNormal(p)) << p;
        EXPECT_EQ(implicit->closestDistance(p), box->closestDistance(p)) << p;
        EXPECT_EQ(implicit->isInside(p), box->isInside(p)) << p;
        EXPECT_DOUBLE_EQ(std::abs(implicit->signedDistance(p)), box->closestDistance(p)) << p;
    }
    // (0.5, 1, 1) is 0.5 from the x = 0 face and inside the box, so the signed distance is -0.5.
    EXPECT_NEAR(implicit->signedDistance({0.5, 1, 1}), -0.5, 1e-12);
    // Flipping the wrapped box flips the sign.
    box->isNormalFlipped = true;
    EXPECT_NEAR(implicit->signedDistance({0.5, 1, 1}), 0.5, 1e-12);
    box->isNormalFlipped = false;
    // Moving the wrapped box later moves the implicit surface with it.
    box->transform.setTranslation({10, 0, 0});
    EXPECT_NEAR(implicit->signedDistance({10.5, 1, 1}), -0.5, 1e-12);
    EXPECT_EQ(implicit->boundingBox().lowerCorner, Vector3D(10, 0, 0));

    // A plane has no finite box, so the wrapped plane reports itself unbounded.
    EXPECT_FALSE(SurfaceToImplicit3(Plane3::builder().makeShared()).isBounded());
    auto counting = std::make_shared<CountingSphere>(Vector3D(), 1.0);
    SurfaceToImplicit3 wrapped(counting);
    // The wrapper passes the call to the wrapped surface exactly once.
    wrapped.updateQueryEngine();
    EXPECT_EQ(counting->rebuilds, 1);
}

TEST(ImplicitSurfaceSet3, MinimumOverMembersAndNearestMember) {
    auto a = std::make_shared<SurfaceToImplicit3>(Sphere3::builder().withCenter({0, 0, 0}).withRadius(1).makeShared());
    auto b = std::make_shared<SurfaceToImplicit3>(Sphere3::builder().withCenter({4, 0, 0}).withRadius(1).makeShared());
    // A plane through (0, -3, 0); the expected normals below show its default normal is +Y.
    auto floor = std::make_shared<SurfaceToImplicit3>(Plane3::builder().withPoint({0, -3, 0}).makeShared());
    const auto set = ImplicitSurfaceSet3::builder().withSurfaces({a, b, floor}).makeShared();
    struct Case {
        Vector3D p;
        double sdf;
        Vector3D closest;
        Vector3D normal;
    };
    // At (8, -2.5, 0), sphere b is sqrt(16 + 6.25) - 1 ≈ 3.72 away and the floor 0.5, so the floor
    // wins. At (0, -4, 0), the floor gives -1 against sphere a's 3.
    const Case cases[] = {
        {{0, 1.5, 0}, 0.5, {0, 1, 0}, {0, 1, 0}},      // sphere a
        {{2.5, 0, 0}, 0.5, {3, 0, 0}, {-1, 0, 0}},     // sphere b
        {{0.5, 0, 0}, -0.5, {1, 0, 0}, {1, 0, 0}},     // inside a
        {{8, -2.5, 0}, 0.5, {8, -3, 0}, {0, 1, 0}},    // the unbounded floor is nearer
        {{0, -4, 0}, -1.0, {0, -3, 0}, {0, 1, 0}},     // below the floor
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(set->signedDistance(c.p), c.sdf, 1e-12) << c.p;
        EXPECT_NEAR(set->closestPoint(c.p).distanceTo(c.closest), 0.0, 1e-12) << c.p;
        EXPECT_NEAR(set->closestNormal(c.p).distanceTo(c.normal), 0.0, 1e-12) << c.p;
        EXPECT_NEAR(set->closestDistance(c.p), std::abs(c.sdf), 1e-12) << c.p;
        EXPECT_EQ(set->isInside(c.p), c.sdf < 0) << c.p;
    }
    // The unbounded floor makes the whole set unbounded.
    EXPECT_FALSE(set->isBounded());
    EXPECT_TRUE(set->isValidGeometry());

    const auto pair = ImplicitSurfaceSet3::builder().withSurfaces({a, b}).makeShared();
    EXPECT_TRUE(pair->isBounded());
    // The union of [-1, 1]³ around a and [3, 5] × [-1, 1]² around b.
    EXPECT_EQ(pair->boundingBox().lowerCorner, Vector3D(-1, -1, -1));
    EXPECT_EQ(pair->boundingBox().upperCorner, Vector3D(5, 1, 1));
    // A flipped set negates the minimum.
    const auto flipped = ImplicitSurfaceSet3::builder().withSurfaces({a, b}).withIsNormalFlipped(true).makeShared();
    // Sphere b gives +0.5 at (2.5, 0, 0); the flipped set returns -0.5, so that point now counts
    // as inside.
    EXPECT_NEAR(flipped->signedDistance({2.5, 0, 0}), -0.5, 1e-12);
    EXPECT_TRUE(flipped->isInside({2.5, 0, 0}));
    // Explicit surfaces are wrapped and listed after the implicit ones.
    const auto mixed = ImplicitSurfaceSet3::builder()
                           .withExplicitSurfaces({Box3::builder().makeShared()})
                           .withSurfaces({a})
                           .makeShared();
    ASSERT_EQ(mixed->numberOfSurfaces(), 2u);
    EXPECT_EQ(mixed->surfaceAt(0), a);
    // Sphere a alone gives sqrt(0.25 + 4 + 0.25) - 1 ≈ 1.12 here, so the 1.0 reading comes from
    // the wrapped box.
    EXPECT_NEAR(mixed->signedDistance({0.5, 2, 0.5}), 1.0, 1e-12);
}

TEST(ImplicitSurfaceSet3, EmptySetRules) {
    const auto set = ImplicitSurfaceSet3::builder().makeShared();
    const Vector3D p(1, 2, 3);
    EXPECT_EQ(set->signedDistance(p), kMaxD);
    EXPECT_EQ(set->closestPoint(p), Vector3D(kMaxD, kMaxD, kMaxD));
    EXPECT_EQ(set->closestNormal(p), Vector3D(1, 0, 0));
    EXPECT_EQ(set->closestDistance(p), kMaxD);
    EXPECT_FALSE(set->isInside(p));
    EXPECT_FALSE(set->isBounded());
    EXPECT_FALSE(set->isValidGeometry());
    // An empty set reports an empty bounding box, in addition to the kMaxD and +X fallbacks above.
    EXPECT_TRUE(set->boundingBox().isEmpty());
    // One invalid member (an empty mesh) makes the whole set invalid.
    const auto emptyMesh = ImplicitTriangleMesh3::builder().withTriangleMesh(TriangleMesh3::builder().makeShared()).makeShared();
    const auto withInvalid = ImplicitSurfaceSet3::builder()
                                 .withSurfaces({emptyMesh, std::make_shared<CountingSphere>(Vector3D(), 1.0)})
                                 .makeShared();
    // Validity requires every member to be valid, so one empty mesh invalidates the set.
    EXPECT_FALSE(withInvalid->isValidGeometry());
    // The empty mesh reads kMaxD and never wins the minimum, so the counting sphere's 2 - 1 = 1 is
    // returned.
    EXPECT_NEAR(withInvalid->signedDistance({2, 0, 0}), 1.0, 1e-12);
}

TEST(ImplicitSurfaceSet3, UpdateQueryEngineUsesCurrentBoxesWithoutForwarding) {
    auto sphere = Sphere3::builder().withRadius(1).makeShared();
    auto moving = std::make_shared<SurfaceToImplicit3>(sphere);
    auto counting = std::make_shared<CountingSphere>(Vector3D(20, 0, 0), 1.0);
    auto set = ImplicitSurfaceSet3::builder().withSurfaces({moving, counting}).makeShared();
    // The default sphere is centred at the origin, so (0, 0, 5) is 5 - 1 = 4 away.
    EXPECT_NEAR(set->closestDistance({0, 0, 5}), 4.0, 1e-12);
    sphere->transform.setTranslation({0, 0, 30});
    // After the wrapped sphere moves, the set refreshes its own view of the members' current
    // boxes.
    set->updateQueryEngine();
    // The counter stays at zero, so the set does not call updateQueryEngine on its members.
    EXPECT_EQ(counting->rebuilds, 0);
    // The moved sphere is centred at (0, 0, 30), so (0, 0, 32) is 1 away, with closest point (0,
    // 0, 31).
    EXPECT_NEAR(set->closestDistance({0, 0, 32}), 1.0, 1e-12);
    EXPECT_NEAR(set->closestPoint({0, 0, 32}).distanceTo({0, 0, 31}), 0.0, 1e-12);
    // The counting sphere at (20, 0, 0) with radius 1 is 3 - 1 = 2 from (20, 0, 3).
    EXPECT_NEAR(set->closestDistance({20, 0, 3}), 2.0, 1e-12);
}
