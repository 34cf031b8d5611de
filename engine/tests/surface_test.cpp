/*
 * Tests the closest-point, normal, distance and inside queries of the sphere, plane, box and
 * cylinder surfaces against worked answers. Each QueryCase row holds a factory for a fresh
 * surface, a query point and the expected results. checkCases runs every query on that surface and
 * then wraps it in SurfaceToImplicit3, so each row also checks that the signed distance has size
 * equal to the distance and is negative exactly when inside. Further tests cover placed, turned
 * and flipped surfaces, builder defaults and bounding boxes, a plane with a zero normal, and a
 * quaternion that is not unit length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "jet/box3.h"
#include "jet/constants.h"
#include "jet/cylinder3.h"
#include "jet/plane3.h"
#include "jet/sphere3.h"
#include "jet/surface_to_implicit3.h"

using namespace jet;

namespace {

// Compares the three components separately within tol and tags each failure with the case label;
// the default 1e-12 suits answers that come out exact in double arithmetic.
void expectVec(const Vector3D& actual, const Vector3D& expected, const std::string& what, double tol = 1e-12) {
    EXPECT_NEAR(actual.x, expected.x, tol) << what;
    EXPECT_NEAR(actual.y, expected.y, tol) << what;
    EXPECT_NEAR(actual.z, expected.z, tol) << what;
}

// One table row: a label for failure messages, a factory for the surface, the query point, and the
// expected closest point, normal, unsigned distance and inside flag.
struct QueryCase {
    std::string name;
    // A factory rather than a shared surface: every factory shown calls makeShared, so each call
    // builds a new object and no row can see another row's changes.
    std::function<Surface3Ptr()> make;
    Vector3D point;
    Vector3D closestPoint;
    Vector3D normal;
    // Unsigned here; checkCases derives the expected signed distance from this value and inside.
    double distance;
    bool inside;
};

// Quarter turn about +Y: local (x, y, z) -> world (z, y, -x).
QuaternionD quarterTurnY() { return QuaternionD::fromAxisAngle({0, 1, 0}, kPiD / 2); }

// Each case makes its own surface once and asks it all five questions, so the answers come from
// one object.
void checkCases(const std::vector<QueryCase>& cases) {
    for (const auto& c : cases) {
        const Surface3Ptr s = c.make();
        expectVec(s->closestPoint(c.point), c.closestPoint, c.name + ": closest point");
        expectVec(s->closestNormal(c.point), c.normal, c.name + ": normal");
        EXPECT_NEAR(s->closestDistance(c.point), c.distance, 1e-12) << c.name;
        EXPECT_EQ(s->isInside(c.point), c.inside) << c.name;
        // The implicit view agrees: |sdf| = distance, negative exactly when inside.
        const SurfaceToImplicit3 implicit(s);
        // For example, "sphere inside" has distance 1.5 and inside true, so the expected signed
        // distance is -1.5.
        EXPECT_NEAR(implicit.signedDistance(c.point), c.inside ? -c.distance : c.distance, 1e-12) << c.name;
    }
}

}  // namespace

TEST(Surface3, PrimitiveQueries) {
    // Centre (1,2,3), radius 2: the point (1,2,6) is 3 from the centre, so its closest point is
    // (1,2,5) at distance 1.
    auto sphere = [] { return Sphere3::builder().withCenter({1, 2, 3}).withRadius(2).makeShared(); };
    // The plane y = 1 with normal +Y; points below it (smaller y) count as inside, as in "plane
    // below".
    auto plane = [] { return Plane3::builder().withNormal({0, 1, 0}).withPoint({0, 1, 0}).makeShared(); };
    // Spans x in [0,2], y in [0,4], z in [0,6].
    auto box = [] { return Box3::builder().withLowerCorner({0, 0, 0}).withUpperCorner({2, 4, 6}).makeShared(); };
    // At (1,1,1) this cube is exactly 1 from all six faces, which exercises the tie rules.
    auto cube = [] { return Box3::builder().withLowerCorner({0, 0, 0}).withUpperCorner({2, 2, 2}).makeShared(); };
    // Centred at the origin along Y, with radius 1 and y in [-1,1]; the caps sit at y = ±1.
    auto cyl = [] { return Cylinder3::builder().withRadius(1).withHeight(2).makeShared(); };
    // s2 is the edge case's offset (1,1,0) from (2,4,3); s5 is the rim case's offset from (2,3,0)
    // to (1,1,0), which is (1,2,0).
    const double s2 = std::sqrt(2.0), s5 = std::sqrt(5.0);
    // The inside ties fix the face order: the six-way tie gives +x, +y beats -x, and -x beats -y.
    // For the outside cases, (2.5,6,3) is off the box by (0.5,2,0), so +y gets the normal, while
    // the equal offset (1,1,0) gives +x. Swapped builder corners describe the same box.
    checkCases({
        {"sphere outside", sphere, {1, 2, 6}, {1, 2, 5}, {0, 0, 1}, 1, false},
        {"sphere inside", sphere, {1, 2, 3.5}, {1, 2, 5}, {0, 0, 1}, 1.5, true},
        // At the centre every direction is nearest; +X is the rule.
        {"sphere centre", sphere, {1, 2, 3}, {3, 2, 3}, {1, 0, 0}, 2, true},
        {"plane above", plane, {2, 3, 4}, {2, 1, 4}, {0, 1, 0}, 2, false},
        {"plane below", plane, {2, -1, 4}, {2, 1, 4}, {0, 1, 0}, 2, true},
        // The normal is used as stored: p - ((p - o).n) n with n = (0,2,0).
        {"plane unnormalised normal", [] { return Plane3::builder().withNormal({0, 2, 0}).makeShared(); },
         {0, 1, 0}, {0, -3, 0}, {0, 2, 0}, 4, false},
        {"box inside nearest +x", box, {1.9, 2, 3}, {2, 2, 3}, {1, 0, 0}, 0.1, true},
        {"box inside nearest -z", box, {1, 2, 0.5}, {1, 2, 0}, {0, 0, -1}, 0.5, true},
        {"box six-way tie takes +x", cube, {1, 1, 1}, {2, 1, 1}, {1, 0, 0}, 1, true},
        {"box tie +y before -x", cube, {0.5, 1.5, 1}, {0.5, 2, 1}, {0, 1, 0}, 0.5, true},
        {"box tie -x before -y", cube, {0.5, 0.5, 1}, {0, 0.5, 1}, {-1, 0, 0}, 0.5, true},
        {"box on a face is not inside", box, {2, 1, 1}, {2, 1, 1}, {1, 0, 0}, 0, false},
        {"box outside edge", box, {3, 5, 3}, {2, 4, 3}, {1, 0, 0}, s2, false},
        {"box outside, y most aligned", box, {2.5, 6, 3}, {2, 4, 3}, {0, 1, 0}, std::sqrt(4.25), false},
        {"box swapped corners", [] { return Box3::builder().withLowerCorner({2, 4, 6}).withUpperCorner({0, 0, 0}).makeShared(); },
         {3, 5, 3}, {2, 4, 3}, {1, 0, 0}, s2, false},
        {"cylinder side", cyl, {3, 0, 0}, {1, 0, 0}, {1, 0, 0}, 2, false},
        {"cylinder side diagonal", cyl, {0, 0.5, -3}, {0, 0.5, -1}, {0, 0, -1}, 2, false},
        {"cylinder cap", cyl, {0.2, 5, 0}, {0.2, 1, 0}, {0, 1, 0}, 4, false},
        {"cylinder inside near cap", cyl, {0.5, 0.9, 0}, {0.5, 1, 0}, {0, 1, 0}, 0.1, true},
        {"cylinder outside rim", cyl, {2, 3, 0}, {1, 1, 0}, {0, 1, 0}, s5, false},
        {"cylinder bottom rim", cyl, {0, -3, 2}, {0, -1, 1}, {0, -1, 0}, s5, false},
        // On the axis the radial direction is +X (instead of a 0/0 direction).
        {"cylinder axis, side nearest", cyl, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, 1, true},
        {"cylinder axis, cap nearest", cyl, {0, 0.2, 0}, {0, 1, 0}, {0, 1, 0}, 0.8, true},
    });
}

// Flipping the normal leaves the closest point and distance unchanged, but it negates the normal
// and inverts inside; each shape is checked in both states.
TEST(Surface3, TransformAndFlip) {
    // Unit box turned a quarter about +Y and moved by (2, 0, 0): world x in [2,3], y in [0,1], z in [-1,0].
    auto placedBox = [](bool flipped) {
        // Each call returns a factory bound to one flip state, so the same placed box serves both
        // the plain and the flipped rows.
        return [flipped] {
            return Box3::builder()
                .withOrientation(quarterTurnY())
                .withTranslation({2, 0, 0})
                .withIsNormalFlipped(flipped)
                .makeShared();
        };
    };
    // Sphere moved to (0, 5, 0); orientation set afterwards on the public transform, as the plugin does.
    auto movedSphere = [](bool flipped) {
        // Here the placement is set on the shared surface after makeShared, not through the
        // builder.
        return [flipped] {
            auto s = Sphere3::builder().withRadius(1).withIsNormalFlipped(flipped).makeShared();
            s->transform.setTranslation({0, 5, 0});
            s->transform.setOrientation(quarterTurnY());
            return Surface3Ptr(s);
        };
    };
    // A point's side is decided by the world normal -Z, so (1,2,3), with z = 3 > 0, lies opposite
    // the normal and counts as inside.
    auto tiltedPlane = [](bool flipped) {
        return [flipped] {
            // Local normal +X turned to world -Z.
            return Plane3::builder().withNormal({1, 0, 0}).withOrientation(quarterTurnY()).withIsNormalFlipped(flipped).makeShared();
        };
    };
    // Radius 1, height 4: after the turn and the move the axis runs along X through (0,0,1) with x
    // in [-2,2]. So (0,0,3) is 2 from the axis and lands on the side at (0,0,2), and (-5,0,1)
    // lands on the cap at (-2,0,1).
    auto placedCylinder = [](bool flipped) {
        return [flipped] {
            // Axis turned from Y to -X... a quarter about Z maps local +Y to world -X.
            return Cylinder3::builder()
                .withRadius(1)
                .withHeight(4)
                .withOrientation(QuaternionD::fromAxisAngle({0, 0, 1}, kPiD / 2))
                .withTranslation({0, 0, 1})
                .withIsNormalFlipped(flipped)
                .makeShared();
        };
    };
    // "sphere at its centre" maps the local +X tie rule through the quarter turn to world
    // (0,0,-1), giving the closest point (0,5,-1).
    checkCases({
        {"box outside", placedBox(false), {3.5, 0.5, -0.5}, {3, 0.5, -0.5}, {1, 0, 0}, 0.5, false},
        {"box outside flipped", placedBox(true), {3.5, 0.5, -0.5}, {3, 0.5, -0.5}, {-1, 0, 0}, 0.5, true},
        {"box inside", placedBox(false), {2.5, 0.5, -0.9}, {2.5, 0.5, -1}, {0, 0, -1}, 0.1, true},
        {"box inside flipped", placedBox(true), {2.5, 0.5, -0.9}, {2.5, 0.5, -1}, {0, 0, 1}, 0.1, false},
        {"sphere", movedSphere(false), {0, 8, 0}, {0, 6, 0}, {0, 1, 0}, 2, false},
        {"sphere flipped", movedSphere(true), {0, 8, 0}, {0, 6, 0}, {0, -1, 0}, 2, true},
        {"sphere at its centre", movedSphere(false), {0, 5, 0}, {0, 5, -1}, {0, 0, -1}, 1, true},
        {"plane", tiltedPlane(false), {1, 2, 3}, {1, 2, 0}, {0, 0, -1}, 3, true},
        {"plane flipped", tiltedPlane(true), {1, 2, 3}, {1, 2, 0}, {0, 0, 1}, 3, false},
        {"cylinder", placedCylinder(false), {0, 0, 3}, {0, 0, 2}, {0, 0, 1}, 1, false},
        {"cylinder flipped", placedCylinder(true), {0, 0, 3}, {0, 0, 2}, {0, 0, -1}, 1, true},
        {"cylinder cap", placedCylinder(false), {-5, 0, 1}, {-2, 0, 1}, {-1, 0, 0}, 3, false},
    });
}

// Checks builder defaults against class defaults, and checks the world bounding box of each
// surface, including unbounded planes.
TEST(Surface3, BuilderDefaultsAndBoundingBoxes) {
    struct BoxCase {
        std::string name;
        Surface3Ptr surface;
        BoundingBox3D expected;
    };
    // kMaxD marks an unbounded extent in the expected boxes.
    const double M = kMaxD;
    // A plane with an axis-aligned normal is flat along that axis and spans ±M on the other two. A
    // tilted or zero normal gives both corners at (M,M,M). The turned unit box maps local (x,y,z)
    // to (z+2, y, -x), which gives x in [2,3] and z in [-1,0].
    const std::vector<BoxCase> cases = {
        // The builder's radius is 0 (the class default is 1).
        {"sphere builder", Sphere3::builder().makeShared(), {{0, 0, 0}, {0, 0, 0}}},
        {"sphere class", std::make_shared<Sphere3>(), {{-1, -1, -1}, {1, 1, 1}}},
        {"sphere", Sphere3::builder().withCenter({1, 2, 3}).withRadius(0.5).makeShared(), {{0.5, 1.5, 2.5}, {1.5, 2.5, 3.5}}},
        {"box builder", Box3::builder().makeShared(), {{0, 0, 0}, {1, 1, 1}}},
        {"box from bounding box", Box3::builder().withBoundingBox({{-1, -2, -3}, {1, 2, 3}}).makeShared(), {{-1, -2, -3}, {1, 2, 3}}},
        {"cylinder builder", Cylinder3::builder().makeShared(), {{-1, -0.5, -1}, {1, 0.5, 1}}},
        {"cylinder", Cylinder3::builder().withCenter({0, 1, 0}).withRadius(2).withHeight(6).makeShared(), {{-2, -2, -2}, {2, 4, 2}}},
        {"plane builder (+Y)", Plane3::builder().makeShared(), {{-M, 0, -M}, {M, 0, M}}},
        {"plane -X through (3,0,0)", Plane3::builder().withNormal({-1, 0, 0}).withPoint({3, 0, 0}).makeShared(), {{3, -M, -M}, {3, M, M}}},
        {"plane tilted", Plane3::builder().withNormal({1, 1, 0}).makeShared(), {{M, M, M}, {M, M, M}}},
        {"plane zero normal", Plane3::builder().withNormal({0, 0, 0}).makeShared(), {{M, M, M}, {M, M, M}}},
        // Moved and turned: the hull of the mapped corners.
        {"box turned", Box3::builder().withOrientation(quarterTurnY()).withTranslation({2, 0, 0}).makeShared(), {{2, 0, -1}, {3, 1, 0}}},
    };
    // Both corners are compared componentwise, so a box with its corners swapped would fail.
    for (const auto& c : cases) {
        const BoundingBox3D b = c.surface->boundingBox();
        expectVec(b.lowerCorner, c.expected.lowerCorner, c.name + ": lower");
        expectVec(b.upperCorner, c.expected.upperCorner, c.name + ": upper");
    }
    // Only the plane reports itself as unbounded; the default builder box does not.
    EXPECT_FALSE(Plane3::builder().makeShared()->isBounded());
    EXPECT_TRUE(Box3::builder().makeShared()->isBounded());
    // A default-constructed plane has the +Y normal, the same as the builder's default.
    const Plane3 plane;
    expectVec(plane.normal, {0, 1, 0}, "plane class normal");
    // With the builder's default radius of 0, the sphere collapses to its centre, so any query
    // returns (1,1,1).
    const auto sphere = Sphere3::builder().withCenter({1, 1, 1}).makeShared();
    expectVec(sphere->closestPoint({5, 1, 1}), {1, 1, 1}, "zero-radius sphere");
}

// Decision: a plane whose normal is (0,0,0) (unknown axis in the host) keeps that normal, so every
// point is its own closest point: distance and signed distance are 0 everywhere and nothing is inside.
TEST(Surface3, ZeroNormalPlaneIsEverywhereAtDistanceZero) {
    // With a zero normal, the projection p - ((p - o)·n)n leaves every p where it is.
    const auto plane = Plane3::builder().withNormal({0, 0, 0}).makeShared();
    const SurfaceToImplicit3 implicit(plane);
    // The origin and two scattered points, one far away, show the result does not depend on
    // position.
    for (const Vector3D& p : {Vector3D(0, 0, 0), Vector3D(1, -2, 3), Vector3D(-100, 50, 0.5)}) {
        expectVec(plane->closestPoint(p), p, "closest point");
        expectVec(plane->closestNormal(p), {0, 0, 0}, "normal");
        EXPECT_EQ(plane->closestDistance(p), 0.0);
        EXPECT_FALSE(plane->isInside(p));
        // Compared exactly rather than within a tolerance: the zero must come out exact.
        EXPECT_EQ(implicit.signedDistance(p), 0.0);
    }
}

// Shows the orientation quaternion is applied without normalising, so world and local distances no
// longer agree.
TEST(Surface3, NonUnitQuaternionIsUsedAsGiven) {
    // q = (1, 0, 1, 0) has |q|^2 = 2: world = R(q) local with R(q) = [-1 0 2; 0 1 0; -2 0 -1] and
    // local = R(q^-1) world with R(q^-1) = [.5 0 -.5; 0 1 0; .5 0 .5]. Neither is a rotation.
    auto s = Sphere3::builder().withRadius(1).makeShared();
    // Set on the surface's public transform after it is built.
    s->transform.setOrientation(QuaternionD(1, 0, 1, 0));
    // The local point is R(q^-1)p = (0.5·0 - 0.5·4, 0, 0.5·0 + 0.5·4) = (-2, 0, 2).
    const Vector3D p(0, 0, 4);  // local (-2, 0, 2)
    const double h = 1.0 / std::sqrt(2.0);
    // On the unit sphere the local closest point is (-2,0,2)/√8 = (-h,0,h). R(q) maps it to (h +
    // 2h, 0, 2h - h) = (3h, 0, h), and the normal takes the same path.
    expectVec(s->closestPoint(p), {3 * h, 0, h}, "closest point", 1e-12);
    expectVec(s->closestNormal(p), {3 * h, 0, h}, "normal (not unit)", 1e-12);
    // The local gap √8 - 1 ≈ 1.83 is expected, not the world gap from (0,0,4) to (3h,0,h), which
    // is ≈ 3.92.
    EXPECT_NEAR(s->closestDistance(p), std::sqrt(8.0) - 1.0, 1e-12);
}
