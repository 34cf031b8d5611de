#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "geometry_test_meshes.h"
#include "jet/parallel.h"
#include "jet/triangle_mesh3.h"

using namespace jet;
using geometry_test::makeBoxMesh;
using geometry_test::makeUvSphere;

namespace {

// Distance to the nearest non-degenerate triangle by trying them all.
double bruteForceDistance(const TriangleMesh3& mesh, const Vector3D& p) {
    double best = kMaxD;
    for (size_t i = 0; i < mesh.numberOfTriangles(); ++i) {
        const Point3UI& t = mesh.pointIndex(i);
        const Vector3D &a = mesh.point(t.x), &b = mesh.point(t.y), &c = mesh.point(t.z);
        if (isDegenerateTriangle(a, b, c)) continue;
        best = std::min(best, p.distanceTo(closestPointOnTriangle(p, a, b, c)));
    }
    return best;
}

}  // namespace

TEST(Triangle3, ClosestPointInEveryVoronoiRegion) {
    const Vector3D a(0, 0, 0), b(2, 0, 0), c(0, 2, 0);
    struct Case {
        Vector3D p, expected;
    };
    const Case cases[] = {
        {{0.5, 0.5, 3}, {0.5, 0.5, 0}},  // face
        {{-1, -1, 1}, {0, 0, 0}},        // vertex a
        {{3, -1, 0}, {2, 0, 0}},         // vertex b
        {{-1, 3, 0}, {0, 2, 0}},         // vertex c
        {{1, -2, 0}, {1, 0, 0}},         // edge ab
        {{-2, 1, 5}, {0, 1, 0}},         // edge ca
        {{2, 2, 0}, {1, 1, 0}},          // edge bc
    };
    for (const auto& cs : cases) {
        const Vector3D q = closestPointOnTriangle(cs.p, a, b, c);
        EXPECT_NEAR(q.distanceTo(cs.expected), 0.0, 1e-12) << cs.p;
    }
    // Degenerate (collinear) triangles fall back to their edges instead of dividing by zero.
    const Vector3D q = closestPointOnTriangle({1, 1, 0}, a, b, {1, 0, 0});
    EXPECT_NEAR(q.distanceTo({1, 0, 0}), 0.0, 1e-12);
    EXPECT_EQ(triangleFaceNormal(a, b, {1, 0, 0}), Vector3D(0, 0, 0));
}

TEST(TriangleMesh3, BvhNearestMatchesBruteForce) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto mesh = TriangleMesh3::builder().makeShared();
    // A soup of small random triangles plus a few degenerate ones, which queries must skip.
    for (size_t i = 0; i < 300; ++i) {
        const Vector3D c(u(rng), u(rng), u(rng));
        for (int k = 0; k < 3; ++k) mesh->addPoint(c + Vector3D(u(rng), u(rng), u(rng)) * 0.1);
        mesh->addPointTriangle({3 * i, 3 * i + 1, 3 * i + 2});
    }
    const size_t base = mesh->numberOfPoints();
    mesh->addPoint({5, 5, 5});
    mesh->addPoint({6, 6, 6});
    mesh->addPointTriangle({base, base, base});
    mesh->addPointTriangle({base, base + 1, base});
    mesh->updateQueryEngine();
    for (int n = 0; n < 400; ++n) {
        const Vector3D p(2 * u(rng), 2 * u(rng), 2 * u(rng));
        const double expected = bruteForceDistance(*mesh, p);
        EXPECT_DOUBLE_EQ(mesh->closestDistance(p), expected);
        EXPECT_NEAR(mesh->closestPoint(p).distanceTo(p), expected, 1e-12);
    }
    // Near the degenerate pair only real triangles answer.
    EXPECT_GT(mesh->closestDistance({5.5, 5.5, 5.5}), 5.0);
}

TEST(TriangleMesh3, WindingNumberInsideOutside) {
    const Vector3D lo(-0.5, -1, 0), hi(1.5, 1, 0.5);
    const auto cube = makeBoxMesh(lo, hi);
    const auto sphere = makeUvSphere({0.2, 0.1, -0.3}, 0.8, 24);
    EXPECT_TRUE(cube->isClosed());
    EXPECT_TRUE(sphere->isClosed());
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (int n = 0; n < 300; ++n) {
        const Vector3D p(u(rng), u(rng), u(rng));
        const bool inBox = geometry_test::boxSdf(lo, hi, p) < 0;
        const double w = cube->windingNumber(p);
        // The tree approximation stays close to the exact integer away from the surface.
        if (std::abs(geometry_test::boxSdf(lo, hi, p)) > 0.05) {
            EXPECT_NEAR(w, inBox ? 1.0 : 0.0, 0.02) << p;
        }
        EXPECT_EQ(cube->isInside(p), inBox) << p;
        const double r = p.distanceTo({0.2, 0.1, -0.3});
        if (std::abs(r - 0.8) > 0.05) {
            EXPECT_EQ(sphere->isInside(p), r < 0.8) << p;
        }
    }
    // A mesh wound inside out reads -1 inside, so nothing is inside.
    auto inverted = TriangleMesh3::builder().makeShared();
    for (size_t i = 0; i < cube->numberOfPoints(); ++i) inverted->addPoint(cube->point(i));
    for (size_t i = 0; i < cube->numberOfTriangles(); ++i) {
        const Point3UI t = cube->pointIndex(i);
        inverted->addPointTriangle({t.x, t.z, t.y});
    }
    EXPECT_NEAR(inverted->windingNumber({0.5, 0, 0.25}), -1.0, 1e-9);
    EXPECT_FALSE(inverted->isInside({0.5, 0, 0.25}));
}

TEST(TriangleMesh3, OpenMeshesAreNotClosed) {
    auto cube = makeBoxMesh({0, 0, 0}, {1, 1, 1});
    // Dropping one triangle opens the box: the winding number inside falls to about 1 - 1/12.
    auto open = TriangleMesh3::builder().makeShared();
    for (size_t i = 0; i < cube->numberOfPoints(); ++i) open->addPoint(cube->point(i));
    for (size_t i = 1; i < cube->numberOfTriangles(); ++i) open->addPointTriangle(cube->pointIndex(i));
    EXPECT_FALSE(open->isClosed());
    const double w = open->windingNumber({0.5, 0.5, 0.5});
    EXPECT_GT(w, 0.5);
    EXPECT_LT(w, 0.99);
    // Seams made of duplicated points still count as closed.
    auto seam = makeBoxMesh({0, 0, 0}, {1, 1, 1});
    seam->addPoint(seam->point(0));
    auto split = TriangleMesh3::builder().makeShared();
    for (size_t i = 0; i < seam->numberOfPoints(); ++i) split->addPoint(seam->point(i));
    for (size_t i = 0; i < seam->numberOfTriangles(); ++i) {
        Point3UI t = seam->pointIndex(i);
        if (i == 0) t.x = seam->numberOfPoints() - 1;
        split->addPointTriangle(t);
    }
    EXPECT_TRUE(split->isClosed());
}

TEST(TriangleMesh3, SetFaceNormalRule) {
    auto mesh = TriangleMesh3::builder().makeShared();
    mesh->addPoint({0, 0, 0});  // 0: shared, last triangle wins
    mesh->addPoint({1, 0, 0});
    mesh->addPoint({0, 1, 0});
    mesh->addPoint({0, 0, 1});
    mesh->addPoint({7, 7, 7});  // 4: unused
    mesh->addPoint({2, 0, 0});  // 5: only in a degenerate triangle
    mesh->addPointTriangle({0, 1, 2});  // normal +z
    mesh->addPointTriangle({0, 3, 1});  // normal +y... (0,0,1)x(1,0,0) = (0,1,0)
    mesh->addPointTriangle({5, 1, 5});  // degenerate
    mesh->setFaceNormal();
    ASSERT_EQ(mesh->numberOfNormals(), mesh->numberOfPoints());
    ASSERT_TRUE(mesh->hasNormals());
    for (size_t i = 0; i < mesh->numberOfTriangles(); ++i) EXPECT_EQ(mesh->normalIndex(i), mesh->pointIndex(i));
    EXPECT_EQ(mesh->normal(0), Vector3D(0, 1, 0));
    EXPECT_EQ(mesh->normal(2), Vector3D(0, 0, 1));
    EXPECT_EQ(mesh->normal(3), Vector3D(0, 1, 0));
    EXPECT_EQ(mesh->normal(4), Vector3D(0, 0, 0));
    // Decision: a degenerate triangle writes a zero normal (not NaN), and as the last user of
    // point 1 it wins there too.
    EXPECT_EQ(mesh->normal(5), Vector3D(0, 0, 0));
    EXPECT_EQ(mesh->normal(1), Vector3D(0, 0, 0));
    EXPECT_FALSE(mesh->hasUvs());
}

TEST(TriangleMesh3, QueryStructuresFollowNewTriangles) {
    auto mesh = TriangleMesh3::builder().makeShared();
    mesh->addPoint({0, 0, 0});
    mesh->addPoint({1, 0, 0});
    mesh->addPoint({0, 1, 0});
    mesh->addPointTriangle({0, 1, 2});
    EXPECT_NEAR(mesh->closestDistance({0, 0, 10}), 10.0, 1e-12);
    // A new point alone changes no triangle; a new triangle is found at once.
    mesh->addPoint({0, 0, 9});
    EXPECT_NEAR(mesh->closestDistance({0, 0, 10}), 10.0, 1e-12);
    mesh->addPointTriangle({3, 1, 2});
    EXPECT_NEAR(mesh->closestDistance({0, 0, 10}), 1.0, 1e-12);
    const BoundingBox3D box = mesh->boundingBox();
    EXPECT_EQ(box.lowerCorner, Vector3D(0, 0, 0));
    EXPECT_EQ(box.upperCorner, Vector3D(1, 1, 9));
    // A copy answers on its own.
    TriangleMesh3 copy(*mesh);
    mesh->clear();
    EXPECT_NEAR(copy.closestDistance({0, 0, 10}), 1.0, 1e-12);
    EXPECT_TRUE(mesh->boundingBox().isEmpty());
    EXPECT_EQ(mesh->closestDistance({0, 0, 10}), kMaxD);
    EXPECT_FALSE(mesh->isValidGeometry());
    EXPECT_FALSE(mesh->isInside({0, 0, 0}));
}

TEST(TriangleMesh3, ConcurrentFirstQueriesBuildOnce) {
    // No updateQueryEngine: the first queries arrive from parallel workers and must agree with a
    // serial run on a separately prepared copy.
    const auto reference = makeUvSphere({0, 0, 0}, 1.0, 16);
    const auto mesh = makeUvSphere({0, 0, 0}, 1.0, 16);
    reference->updateQueryEngine();
    std::vector<double> got(512), expected(512);
    for (size_t i = 0; i < got.size(); ++i) {
        const Vector3D p(std::sin(0.1 * i) * 1.5, std::cos(0.37 * i), 0.003 * i - 0.7);
        expected[i] = reference->closestDistance(p) * (reference->isInside(p) ? -1 : 1);
    }
    parallelFor(size_t(0), got.size(), [&](size_t i) {
        const Vector3D p(std::sin(0.1 * i) * 1.5, std::cos(0.37 * i), 0.003 * i - 0.7);
        got[i] = mesh->closestDistance(p) * (mesh->isInside(p) ? -1 : 1);
    });
    EXPECT_EQ(got, expected);
}
