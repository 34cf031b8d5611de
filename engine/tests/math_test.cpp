/*
 * Spot-checks core math types against hand-computed values: Transform3 mapping points and boxes
 * with a quaternion orientation, BoundingBox3D corner ordering and merging, Matrix3x3 inversion,
 * and the memory layout of Array3.
 */
#include <gtest/gtest.h>

#include "jet/jet.h"

using namespace jet;

TEST(Transform3, QuaternionOrientationMapsPointsBothWays) {
    // 90 degrees about +Y: x goes to -z.
    Transform3 t;
    t.setOrientation(QuaternionD::fromAxisAngle({0, 1, 0}, kPiD / 2));
    t.setTranslation({1, 2, 3});
    const Vector3D w = t.toWorld({1, 0, 0});
    EXPECT_NEAR(w.x, 1.0, 1e-12);
    EXPECT_NEAR(w.y, 2.0, 1e-12);
    // The rotation sends (1, 0, 0) to (0, 0, -1), and the translation adds (1, 2, 3), giving (1,
    // 2, 2).
    EXPECT_NEAR(w.z, 2.0, 1e-12);
    const Vector3D back = t.toLocal(w);
    EXPECT_NEAR(back.x, 1.0, 1e-12);
    EXPECT_NEAR(back.y, 0.0, 1e-12);
    EXPECT_NEAR(back.z, 0.0, 1e-12);
}

TEST(Transform3, NonUnitQuaternionIsNotNormalised) {
    // q = (1, 1, 0, 0) has norm sqrt 2: R(q) is not a rotation, so local and world are no longer inverses.
    Transform3 t;
    t.setOrientation(QuaternionD(1, 1, 0, 0));
    const Vector3D p(1, 1, 1);
    // With a non-unit quaternion, the round trip no longer returns the original point.
    EXPECT_NE(t.toLocal(t.toWorld(p)), p);
}

TEST(Transform3, WorldBoxIsHullOfMappedCorners) {
    Transform3 t;
    t.setOrientation(QuaternionD::fromAxisAngle({0, 0, 1}, kPiD / 4));
    const BoundingBox3D b = t.toWorld(BoundingBox3D({-1, -1, -1}, {1, 1, 1}));
    // Rotating the corner (1, 1) by 45° about Z lands it at (0, √2), so the world box grows to ±√2
    // in X and Y; Z is unchanged.
    EXPECT_NEAR(b.upperCorner.x, std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(b.lowerCorner.y, -std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(b.upperCorner.z, 1.0, 1e-12);
}

TEST(BoundingBox3, CornersAreReorderedAndEmptyBoxMerges) {
    // The constructor sorts the corners per axis, so swapped inputs still give lower (0, 0, 2) and
    // upper (1, 1, 5).
    BoundingBox3D b({1, 0, 5}, {0, 1, 2});
    EXPECT_EQ(b.lowerCorner, Vector3D(0, 0, 2));
    EXPECT_EQ(b.upperCorner, Vector3D(1, 1, 5));
    BoundingBox3D e;
    EXPECT_TRUE(e.isEmpty());
    e.merge(Vector3D(1, 2, 3));
    e.merge(Vector3D(-1, 0, 4));
    EXPECT_EQ(e.lowerCorner, Vector3D(-1, 0, 3));
    EXPECT_EQ(e.upperCorner, Vector3D(1, 2, 4));
}

TEST(Matrix3x3, InverseTimesMatrixIsIdentity) {
    const Matrix3x3D m(2, 1, 0, 0, 3, 1, 1, 0, 4);
    const Matrix3x3D p = m * m.inverse();
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-12);
}

TEST(Array3, IsIFastest) {
    Array3<int> a(Size3(2, 3, 4));
    a(1, 2, 3) = 7;
    // The flat index is i + nx(j + ny k) = 1 + 2(2 + 3 × 3) = 23, with i varying fastest.
    EXPECT_EQ(a[1 + 2 * (2 + 3 * 3)], 7);
    EXPECT_EQ(a.constAccessor()(1, 2, 3), 7);
}
