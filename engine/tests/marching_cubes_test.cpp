// Marching cubes: shared-vertex counts per connectivity mask, outward winding, closed
// surfaces for every corner pattern, caps, empty and full fields.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "jet/array3.h"
#include "jet/constants.h"
#include "jet/marching_cubes.h"
#include "jet/triangle_mesh3.h"

namespace {

using namespace jet;

// Six times the enclosed volume, by the divergence theorem (positive for outward triangles).
double signedVolume(const TriangleMesh3& mesh) {
    // Sums one triple product per triangle and divides by 6, which yields the enclosed volume
    // itself; e.g. a unit cube of outward triangles sums to 6 and returns 1.
    double sum = 0.0;
    for (size_t t = 0; t < mesh.numberOfTriangles(); ++t) {
        const Point3UI& f = mesh.pointIndex(t);
        // p0 · (p1 × p2) is six times the signed volume of the tetrahedron spanned by the triangle
        // and the origin.
        sum += mesh.point(f.x).dot(mesh.point(f.y).cross(mesh.point(f.z)));
    }
    return sum / 6.0;
}

// Every directed edge is used once and its reverse once: a closed, consistently wound surface.
::testing::AssertionResult isClosedByIndex(const TriangleMesh3& mesh) {
    // Counts each directed edge; a consistently wound closed surface uses each one once and its
    // reverse once.
    std::map<std::pair<size_t, size_t>, int> edges;
    for (size_t t = 0; t < mesh.numberOfTriangles(); ++t) {
        const Point3UI& f = mesh.pointIndex(t);
        ++edges[{f.x, f.y}];
        ++edges[{f.y, f.z}];
        ++edges[{f.z, f.x}];
    }
    for (const auto& [e, count] : edges) {
        // An edge with no reverse is a hole; a count above 1 means a duplicated or flipped face.
        const auto reverse = edges.find({e.second, e.first});
        if (count != 1 || reverse == edges.end() || reverse->second != 1) {
            return ::testing::AssertionFailure() << "edge " << e.first << "->" << e.second << " used " << count
                                                 << " times, reverse "
                                                 << (reverse == edges.end() ? 0 : reverse->second);
        }
    }
    return ::testing::AssertionSuccess();
}

// Same as above with points compared by position (for caps that keep their own vertices).
::testing::AssertionResult isClosedByPosition(const TriangleMesh3& mesh) {
    // Maps rounded positions to new ids, so vertices that share a position share an id.
    std::map<std::array<long long, 3>, size_t> ids;
    auto id = [&](const Vector3D& p) {
        // Coordinates are rounded to 1e-9, so 0.3 and 0.30000000000000004 both become 300000000
        // and weld together.
        const std::array<long long, 3> k = {std::llround(p.x * 1e9), std::llround(p.y * 1e9), std::llround(p.z * 1e9)};
        // try_emplace keeps the first id given to a key; an unseen key takes the next id,
        // ids.size().
        return ids.try_emplace(k, ids.size()).first->second;
    };
    TriangleMesh3 welded;
    for (size_t i = 0; i < mesh.numberOfPoints(); ++i) welded.addPoint(mesh.point(i));
    for (size_t t = 0; t < mesh.numberOfTriangles(); ++t) {
        const Point3UI& f = mesh.pointIndex(t);
        welded.addPointTriangle(Point3UI(id(mesh.point(f.x)), id(mesh.point(f.y)), id(mesh.point(f.z))));
    }
    return isClosedByIndex(welded);
}

TEST(MarchingCubesTest, VertexSharingPerConnectivityMask) {
    // One cube: -0.5 on the lower y layer, +0.5 on the upper, every face capped.
    Array3<double> data(2, 2, 2);
    for (size_t k = 0; k < 2; ++k)
        for (size_t i = 0; i < 2; ++i) {
            data(i, 0, k) = -0.5;
            data(i, 1, k) = 0.5;
        }
    const std::vector<std::pair<int, size_t>> cases = {
        {kDirectionNone, 24},  {kDirectionLeft, 22}, {kDirectionRight, 22}, {kDirectionBack, 22},
        {kDirectionFront, 22}, {kDirectionDown, 24}, {kDirectionUp, 24},    {kDirectionAll, 8},
    };
    for (const auto& [connectivity, points] : cases) {
        TriangleMesh3 mesh;
        // Unit spacing, origin at zero, iso-value 0, every boundary face capped; only the
        // shared-vertex mask varies.
        marchingCubes(data.constAccessor(), Vector3D(1, 1, 1), Vector3D(), &mesh, 0.0, kDirectionAll, connectivity);
        EXPECT_EQ(mesh.numberOfPoints(), points) << "connectivity " << connectivity;
        // Quad of the surface, bottom square, four side quads.
        EXPECT_EQ(mesh.numberOfTriangles(), 12u) << "connectivity " << connectivity;
        // The crossing lies at y = 0.5, halfway between -0.5 and +0.5, so the inside part of the
        // unit cube has volume 0.5.
        EXPECT_NEAR(signedVolume(mesh), 0.5, 1e-9) << "connectivity " << connectivity;
        EXPECT_TRUE(isClosedByPosition(mesh)) << "connectivity " << connectivity;
    }
}

TEST(MarchingCubesTest, SphereIsClosedOutwardAndCarriesNormalsAndUvs) {
    // Cell-centred SDF of a sphere, as the liquid solver stores it.
    const size_t n = 20;
    const double h = 0.05, r = 0.3;
    const Vector3D center(0.5, 0.45, 0.52);
    Array3<double> sdf(n, n, n);
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < n; ++j)
            for (size_t i = 0; i < n; ++i)
                sdf(i, j, k) = (Vector3D((i + 0.5) * h, (j + 0.5) * h, (k + 0.5) * h) - center).length() - r;

    TriangleMesh3 mesh;
    // Samples sit at cell centres (i + 0.5)h, so the data origin is offset by half a cell on each
    // axis.
    const Vector3D dataOrigin(0.5 * h, 0.5 * h, 0.5 * h);
    marchingCubes(sdf.constAccessor(), Vector3D(h, h, h), dataOrigin, &mesh, 0.0, kDirectionAll);
    ASSERT_GT(mesh.numberOfTriangles(), 500u);
    EXPECT_TRUE(isClosedByIndex(mesh));
    // 4/3 π r³ ≈ 0.1131, with 3% allowed for the faceted surface.
    const double exact = 4.0 / 3.0 * kPiD * r * r * r;
    EXPECT_NEAR(signedVolume(mesh), exact, 0.03 * exact);

    ASSERT_TRUE(mesh.hasNormals());
    ASSERT_TRUE(mesh.hasUvs());
    for (size_t t = 0; t < mesh.numberOfTriangles(); ++t) {
        const Point3UI& f = mesh.pointIndex(t);
        // Normals and uvs use the same indices as the points, one per vertex.
        ASSERT_EQ(mesh.normalIndex(t), f);
        ASSERT_EQ(mesh.uvIndex(t), f);
        // The cross product of the triangle's edges points outward for outward winding.
        const Vector3D face = (mesh.point(f.y) - mesh.point(f.x)).cross(mesh.point(f.z) - mesh.point(f.x));
        for (size_t c = 0; c < 3; ++c) {
            // Each vertex normal must agree with the face winding, i.e. point outward too.
            ASSERT_GT(face.dot(mesh.normal(f[c])), 0.0) << "triangle " << t;
        }
    }
    for (size_t p = 0; p < mesh.numberOfPoints(); ++p) {
        EXPECT_NEAR(mesh.normal(p).length(), 1.0, 1e-12);
        EXPECT_NEAR((mesh.point(p) - center).length(), r, 0.01);
        // Every generated uv is (0, 0).
        EXPECT_EQ(mesh.uv(p), Vector2D(0.0, 0.0));
    }
}

TEST(MarchingCubesTest, EveryCornerPatternGivesAClosedOutwardSurface) {
    // One cube per pattern, all faces capped and connected: the cubes' polygons and the caps
    // must meet exactly, ambiguous faces included.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> magnitude(0.05, 1.0);
    // Pattern 0 leaves all corners outside and yields no surface, so the loop starts at 1 and
    // covers the other 255 patterns.
    for (int pattern = 1; pattern < 256; ++pattern) {
        Array3<double> data(2, 2, 2);
        // Corner order is the bottom ring (y = 0) followed by the top ring (y = 1); bit c of the
        // pattern marks corner c as inside (negative).
        const int corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};
        for (int c = 0; c < 8; ++c) {
            // Magnitudes of at least 0.05 keep every value off zero, while varied magnitudes move
            // the edge crossings around.
            const double m = magnitude(rng);
            data(corner[c][0], corner[c][1], corner[c][2]) = ((pattern >> c) & 1) ? -m : m;
        }
        TriangleMesh3 mesh;
        marchingCubes(data.constAccessor(), Vector3D(1, 1, 1), Vector3D(), &mesh, 0.0, kDirectionAll, kDirectionAll);
        ASSERT_TRUE(isClosedByIndex(mesh)) << "pattern " << pattern;
        EXPECT_GT(signedVolume(mesh), 0.0) << "pattern " << pattern;
    }
}

TEST(MarchingCubesTest, RandomFieldsAreClosedWithAndWithoutSharedCaps) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (int round = 0; round < 20; ++round) {
        Array3<double> data(5, 4, 6);
        for (double& x : data) x = value(rng);
        TriangleMesh3 welded, separate;
        // Anisotropic spacing, an offset origin and iso-value 0.1 are used; the first mesh shares
        // vertices across all faces, the second across none.
        marchingCubes(data.constAccessor(), Vector3D(0.5, 1, 2), Vector3D(1, 2, 3), &welded, 0.1, kDirectionAll,
                      kDirectionAll);
        marchingCubes(data.constAccessor(), Vector3D(0.5, 1, 2), Vector3D(1, 2, 3), &separate, 0.1, kDirectionAll,
                      kDirectionNone);
        EXPECT_TRUE(isClosedByIndex(welded)) << "round " << round;
        EXPECT_TRUE(isClosedByPosition(separate)) << "round " << round;
        // Without sharing, the caps keep their own vertices, so the unshared mesh has more points.
        EXPECT_GT(separate.numberOfPoints(), welded.numberOfPoints());
        // Sharing changes only connectivity, so both meshes enclose the same volume.
        EXPECT_NEAR(signedVolume(welded), signedVolume(separate), 1e-9);
        EXPECT_GT(signedVolume(welded), 0.0);
    }
}

TEST(MarchingCubesTest, EmptyFullAndAppendedFields) {
    const Vector3D h(0.1, 0.2, 0.3), o(-1, 0, 1);
    // Every value is 1.0, above the iso-value 0, so the whole field is outside and nothing is
    // produced.
    Array3<double> outside(4, 3, 5, 1.0);
    TriangleMesh3 empty;
    marchingCubes(outside.constAccessor(), h, o, &empty, 0.0);
    EXPECT_EQ(empty.numberOfPoints(), 0u);
    EXPECT_EQ(empty.numberOfTriangles(), 0u);

    // All inside: only caps, a closed box spanning the data points.
    Array3<double> inside(4, 3, 5, -1.0);
    TriangleMesh3 box;
    marchingCubes(inside.constAccessor(), h, o, &box, 0.0);
    EXPECT_TRUE(isClosedByPosition(box));
    // The box spans the data points: (4 - 1) × 0.1 by (3 - 1) × 0.2 by (5 - 1) × 0.3 = 0.3 × 0.4 ×
    // 1.2 = 0.144.
    EXPECT_NEAR(signedVolume(box), (3 * 0.1) * (2 * 0.2) * (4 * 0.3), 1e-12);
    for (size_t p = 0; p < box.numberOfPoints(); ++p) {
        // A tolerance of 0 requires exactly unit axis normals.
        EXPECT_NEAR(box.normal(p).length(), 1.0, 0.0);  // axis normals of the caps
    }
    // Open faces are left out.
    TriangleMesh3 open;
    // With the Up bit cleared, the top cap is not emitted and the box stays open.
    marchingCubes(inside.constAccessor(), h, o, &open, 0.0, kDirectionAll & ~kDirectionUp);
    EXPECT_LT(open.numberOfTriangles(), box.numberOfTriangles());
    EXPECT_FALSE(isClosedByPosition(open));

    // A second call appends, with indices offset past the existing vertices.
    marchingCubes(inside.constAccessor(), h, o + Vector3D(5, 0, 0), &box, 0.0, kDirectionAll, kDirectionAll);
    EXPECT_TRUE(isClosedByPosition(box));
    EXPECT_NEAR(signedVolume(box), 2 * (3 * 0.1) * (2 * 0.2) * (4 * 0.3), 1e-12);
}

}  // namespace
