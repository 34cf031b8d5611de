// Grids: layouts and positions, clamped linear and monotone cubic sampling, finite
// differences at the boundary, MAC cell-centre values, grid system data.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/constants.h"
#include "jet/face_centered_grid3.h"
#include "jet/fdm_utils.h"
#include "jet/grid_system_data3.h"
#include "jet/samplers.h"
#include "jet/vertex_centered_scalar_grid3.h"

namespace {

using namespace jet;

void expectNear(const Vector3D& a, const Vector3D& b, double tol, const std::string& what) {
    EXPECT_NEAR(a.x, b.x, tol) << what;
    EXPECT_NEAR(a.y, b.y, tol) << what;
    EXPECT_NEAR(a.z, b.z, tol) << what;
}

const Size3 kRes(3, 4, 5);
const Vector3D kSpacing(0.5, 1.0, 2.0);
const Vector3D kOrigin(1.0, -2.0, 3.0);

TEST(GridLayoutTest, DataSizesOriginsAndPositions) {
    struct Case {
        const char* name;
        Size3 size;
        Vector3D firstPoint;  // position of data point (0,0,0)
        Vector3D point123;    // position of data point (1,2,3)
    };
    CellCenteredScalarGrid3 cell(kRes, kSpacing, kOrigin, 7.0);
    VertexCenteredScalarGrid3 vertex(kRes, kSpacing, kOrigin, 7.0);
    FaceCenteredGrid3 face(kRes, kSpacing, kOrigin, Vector3D(1, 2, 3));
    const std::vector<std::pair<Case, std::pair<Size3, DataPositionFunc>>> cases = {
        {{"cell", {3, 4, 5}, {1.25, -1.5, 4.0}, {1.75, 0.5, 10.0}}, {cell.dataSize(), cell.dataPosition()}},
        {{"vertex", {4, 5, 6}, {1.0, -2.0, 3.0}, {1.5, 0.0, 9.0}}, {vertex.dataSize(), vertex.dataPosition()}},
        {{"u", {4, 4, 5}, {1.0, -1.5, 4.0}, {1.5, 0.5, 10.0}}, {face.uSize(), face.uPosition()}},
        {{"v", {3, 5, 5}, {1.25, -2.0, 4.0}, {1.75, 0.0, 10.0}}, {face.vSize(), face.vPosition()}},
        {{"w", {3, 4, 6}, {1.25, -1.5, 3.0}, {1.75, 0.5, 9.0}}, {face.wSize(), face.wPosition()}},
    };
    for (const auto& [c, actual] : cases) {
        EXPECT_EQ(actual.first, c.size) << c.name;
        expectNear(actual.second(0, 0, 0), c.firstPoint, 1e-15, c.name);
        expectNear(actual.second(1, 2, 3), c.point123, 1e-15, c.name);
    }
    expectNear(cell.dataOrigin(), Vector3D(1.25, -1.5, 4.0), 0, "cell origin");
    expectNear(vertex.dataOrigin(), kOrigin, 0, "vertex origin");
    expectNear(cell.cellCenterPosition()(2, 3, 4), Vector3D(2.25, 1.5, 12.0), 1e-15, "cell centre");

    for (const Grid3* g : std::vector<const Grid3*>{&cell, &vertex, &face}) {
        expectNear(g->boundingBox().lowerCorner, kOrigin, 0, "box lower");
        expectNear(g->boundingBox().upperCorner, Vector3D(2.5, 2.0, 13.0), 1e-15, "box upper");
        EXPECT_EQ(g->resolution(), kRes);
        EXPECT_EQ(g->gridSpacing(), kSpacing);
    }
    EXPECT_EQ(cell(2, 3, 4), 7.0);
    EXPECT_EQ(face.u(3, 3, 4), 1.0);
    EXPECT_EQ(face.v(2, 4, 4), 2.0);
    EXPECT_EQ(face.w(2, 3, 5), 3.0);

    // Memory order: i fastest, then j, then k.
    auto acc = cell.dataAccessor();
    acc(1, 2, 3) = -1.0;
    EXPECT_EQ(cell.constDataAccessor().data()[1 + 3 * (2 + 4 * 3)], -1.0);

    VertexCenteredScalarGrid3 empty(Size3(0, 3, 3));
    EXPECT_EQ(empty.dataSize(), Size3(0, 0, 0));
}

TEST(GridLayoutTest, CloneIsDeepAndLayoutsDoNotMix) {
    auto grid = CellCenteredScalarGrid3::builder()
                    .withResolution(2, 2, 2)
                    .withGridSpacing(0.1, 0.1, 0.1)
                    .withOrigin(1, 2, 3)
                    .withInitialValue(4.0)
                    .makeShared();
    ScalarGrid3Ptr copy = grid->clone();
    (*grid)(0, 0, 0) = 9.0;
    EXPECT_EQ((*copy)(0, 0, 0), 4.0);
    EXPECT_TRUE(copy->hasSameShape(*grid));
    expectNear(copy->dataOrigin(), grid->dataOrigin(), 0, "clone origin");
    EXPECT_NE(dynamic_cast<CellCenteredScalarGrid3*>(copy.get()), nullptr);

    CellCenteredScalarGrid3 other(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D(), -1.0);
    other.swap(*grid);
    EXPECT_EQ(other.resolution(), Size3(2, 2, 2));
    EXPECT_EQ(other(0, 0, 0), 9.0);
    EXPECT_EQ(grid->resolution(), Size3(1, 1, 1));
    expectNear(grid->dataOrigin(), Vector3D(0.5, 0.5, 0.5), 0, "swapped origin");

    VertexCenteredScalarGrid3 vertex(Size3(2, 2, 2));
    EXPECT_THROW(vertex.set(other), std::invalid_argument);
    EXPECT_THROW(vertex.swap(other), std::invalid_argument);

    FaceCenteredGrid3 face(Size3(2, 3, 4), Vector3D(1, 1, 1), Vector3D(), Vector3D(1, 2, 3));
    VectorGrid3Ptr faceCopy = face.clone();
    face.fill(Vector3D(0, 0, 0));
    expectNear(faceCopy->sample(Vector3D(1, 1, 1)), Vector3D(1, 2, 3), 0, "face clone");
}

// A linear field is reproduced exactly inside the data; outside, the value of the nearest
// boundary sample is kept (positions clamped to the data range).
TEST(SamplerTest, LinearIsExactForLinearFieldsAndClamped) {
    auto f = [](const Vector3D& p) { return 1.0 + 2.0 * p.x - 3.0 * p.y + 0.5 * p.z; };
    CellCenteredScalarGrid3 grid(kRes, kSpacing, kOrigin);
    grid.fill(f);
    const Vector3D lo = grid.dataOrigin();
    const Vector3D hi = grid.dataPosition()(2, 3, 4);
    const std::vector<Vector3D> points = {
        {1.6, 0.1, 7.7},    {1.25, -1.5, 4.0},  {2.25, 1.5, 12.0}, {0.0, 0.0, 6.0},
        {9.0, 0.0, 6.0},    {1.5, -50.0, 6.0},  {1.5, 50.0, 6.0},  {1.5, 0.0, -100.0},
        {1.5, 0.0, 100.0},  {-1e9, -1e9, -1e9}, {1e9, 1e9, 1e9},   {2.0, 1.49999, 11.9},
    };
    for (const Vector3D& p : points) {
        const double expected = f(clamp(p, lo, hi));
        EXPECT_NEAR(grid.sample(p), expected, 1e-12) << p;
        EXPECT_NEAR(grid.sampler()(p), expected, 1e-12) << p;
    }
    // NaN positions stay inside the data instead of indexing outside it.
    EXPECT_TRUE(std::isfinite(grid.sample(Vector3D(std::nan(""), 0.0, 0.0))));

    // Weights: 8 clamped points, weights summing to one, reproducing the sample.
    std::array<Point3UI, 8> idx;
    std::array<double, 8> w;
    grid.linearSampler().getCoordinatesAndWeights(Vector3D(1.6, 0.1, 100.0), idx, w);
    double sumW = 0.0, value = 0.0;
    for (size_t n = 0; n < 8; ++n) {
        ASSERT_LT(idx[n].z, 5u);
        sumW += w[n];
        value += w[n] * grid(idx[n].x, idx[n].y, idx[n].z);
    }
    EXPECT_NEAR(sumW, 1.0, 1e-15);
    EXPECT_NEAR(value, grid.sample(Vector3D(1.6, 0.1, 100.0)), 1e-12);

    // One sample per axis: constant everywhere. No samples: zero.
    CellCenteredScalarGrid3 single(Size3(1, 1, 1), Vector3D(1, 1, 1), Vector3D(), 5.0);
    EXPECT_EQ(single.sample(Vector3D(-3, 0.2, 8)), 5.0);
    CellCenteredScalarGrid3 none;
    EXPECT_EQ(none.sample(Vector3D(1, 2, 3)), 0.0);
}

TEST(SamplerTest, MonotoneCatmullRomRules) {
    struct Case {
        const char* name;
        double f[4];
        double t;
        double expected;
    };
    const std::vector<Case> cases = {
        {"nodes", {0, 1, 3, 4}, 0.0, 1.0},
        {"nodes end", {0, 1, 3, 4}, 1.0, 3.0},
        {"linear data stays linear", {0, 1, 2, 3}, 0.3, 1.3},
        // Slopes 1 and -0.5; the second disagrees in sign with the middle difference and is
        // zeroed: Hermite with d1 = 1, d2 = 0 (1.6875 if it were kept).
        {"disagreeing end slope zeroed", {0, 1, 2, 0}, 0.5, 1.0 + 1.0 * 0.5 + 0.25 * (3.0 - 2.0) + 0.125 * (1.0 - 2.0)},
        // Flat middle: both slopes zeroed, no overshoot between equal values.
        {"flat middle", {5, 1, 1, 5}, 0.5, 1.0},
        {"step", {0, 0, 1, 1}, 0.5, 0.5},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(monotonicCatmullRom(c.f[0], c.f[1], c.f[2], c.f[3], c.t), c.expected, 1e-14) << c.name;
    }
}

TEST(SamplerTest, CubicIsMonotoneAcrossAStepAndClamped) {
    // A sharp step along x, varying along y and z: values stay within the data and never
    // decrease along x, so no overshoot near the step.
    Array3<double> data(8, 4, 3);
    for (size_t k = 0; k < 3; ++k)
        for (size_t j = 0; j < 4; ++j)
            for (size_t i = 0; i < 8; ++i) data(i, j, k) = (i >= 4 ? 10.0 : 0.0) + 0.1 * static_cast<double>(j + k);
    CubicArraySampler3<double> cubic(data.constAccessor(), Vector3D(1, 1, 1), Vector3D());
    for (double y : {0.0, 0.7, 1.5, 3.0}) {
        for (double z : {0.0, 0.4, 2.0}) {
            double previous = -kMaxD;
            for (double x = -1.0; x <= 8.0; x += 0.05) {
                const double value = cubic(Vector3D(x, y, z));
                ASSERT_GE(value, previous - 1e-12) << x << "," << y << "," << z;
                ASSERT_GE(value, -1e-12);
                ASSERT_LE(value, 10.5 + 1e-12);
                previous = value;
            }
        }
    }
    // Nodes are hit exactly, interior linear data is reproduced, outside is clamped.
    EXPECT_NEAR(cubic(Vector3D(5, 2, 1)), data(5, 2, 1), 1e-12);
    Array3<double> ramp(6, 6, 6);
    for (size_t k = 0; k < 6; ++k)
        for (size_t j = 0; j < 6; ++j)
            for (size_t i = 0; i < 6; ++i) ramp(i, j, k) = 2.0 * i - 1.0 * j + 0.5 * k;
    CubicArraySampler3<double> rampSampler(ramp.constAccessor(), Vector3D(0.5, 0.5, 0.5), Vector3D(1, 1, 1));
    EXPECT_NEAR(rampSampler(Vector3D(2.1, 2.3, 2.7)), 2.0 * 2.2 - 1.0 * 2.6 + 0.5 * 3.4, 1e-12);
    EXPECT_NEAR(rampSampler(Vector3D(-5, 1, 1)), ramp(0, 0, 0), 1e-12);
    EXPECT_NEAR(rampSampler(Vector3D(9, 9, 9)), ramp(5, 5, 5), 1e-12);
}

TEST(FiniteDifferenceTest, GradientAndLaplacianAtTheBoundary) {
    // f = i^2 along x (4 points, h = 0.5): halved central difference inside, one-sided but
    // still divided by 2h at both ends.
    const double h = 0.5;
    CellCenteredScalarGrid3 grid(Size3(4, 1, 2), Vector3D(h, 1, 1));
    grid.forEachDataPointIndex([&](size_t i, size_t, size_t k) { grid(i, 0, k) = double(i * i) + 3.0 * k; });
    const std::vector<std::pair<size_t, double>> gx = {
        {0, (1.0 - 0.0) / (2 * h)}, {1, (4.0 - 0.0) / (2 * h)}, {2, (9.0 - 1.0) / (2 * h)}, {3, (9.0 - 4.0) / (2 * h)}};
    const std::vector<std::pair<size_t, double>> lx = {
        {0, (1.0 - 0.0) / (h * h)}, {1, 2.0 / (h * h)}, {2, 2.0 / (h * h)}, {3, -(9.0 - 4.0) / (h * h)}};
    for (size_t n = 0; n < 4; ++n) {
        const Vector3D g = grid.gradientAtDataPoint(gx[n].first, 0, 0);
        EXPECT_DOUBLE_EQ(g.x, gx[n].second) << n;
        EXPECT_DOUBLE_EQ(g.y, 0.0) << n;
        EXPECT_DOUBLE_EQ(g.z, 3.0 / 2.0) << n;  // two points along z: one-sided over 2h
        // Along z the second difference has one side missing at each end.
        EXPECT_DOUBLE_EQ(grid.laplacianAtDataPoint(lx[n].first, 0, 0), lx[n].second + 3.0) << n;
    }
    // The sampled gradient is the blend of the data-point gradients.
    const double mid = 0.5 * (grid.gradientAtDataPoint(1, 0, 0).x + grid.gradientAtDataPoint(2, 0, 0).x);
    EXPECT_NEAR(grid.gradient(Vector3D(2.0 * h, 0.5, 0.5)).x, mid, 1e-12);
}

TEST(FaceCenteredGridTest, CellCentreValuesDivergenceAndSampling) {
    auto field = [](const Vector3D& p) { return Vector3D(2.0 * p.x + p.y, -p.y + 3.0 * p.z, 0.5 * p.z - p.x); };
    FaceCenteredGrid3 grid(kRes, kSpacing, kOrigin);
    grid.fill(field);
    const auto center = grid.cellCenterPosition();
    grid.forEachCellIndex([&](size_t i, size_t j, size_t k) {
        expectNear(grid.valueAtCellCenter(i, j, k), field(center(i, j, k)), 1e-12, "centre value");
        EXPECT_NEAR(grid.divergenceAtCellCenter(i, j, k), 2.0 - 1.0 + 0.5, 1e-12);
    });
    EXPECT_NEAR(grid.divergence(Vector3D(1.7, 0.2, 6.1)), 1.5, 1e-12);
    // Inside every component's data range the sample is exact for a linear field.
    expectNear(grid.sample(Vector3D(1.6, 0.1, 7.7)), field(Vector3D(1.6, 0.1, 7.7)), 1e-12, "sample");
    // Each component clamps to its own range: u reaches x = 1.0, v only x = 1.25.
    const Vector3D outside(0.0, 0.1, 7.7);
    const Vector3D s = grid.sample(outside);
    EXPECT_NEAR(s.x, field(Vector3D(1.0, 0.1, 7.7)).x, 1e-12);
    EXPECT_NEAR(s.y, field(Vector3D(1.25, 0.1, 7.7)).y, 1e-12);

    // Curl of a rigid rotation about y, omega = 1: v = (z, 0, -x) -> curl (0, 2, 0) inside.
    FaceCenteredGrid3 spin(Size3(4, 4, 4));
    spin.fill([](const Vector3D& p) { return Vector3D(p.z, 0.0, -p.x); });
    expectNear(spin.curlAtCellCenter(1, 1, 2), Vector3D(0, 2, 0), 1e-12, "curl");
}

TEST(GridSystemDataTest, ShapeVelocityAndData) {
    GridSystemData3 data;
    data.resize(Size3(4, 5, 6), Vector3D(0.02, 0.02, 0.02), Vector3D(1, 0, -1));
    EXPECT_EQ(data.resolution(), Size3(4, 5, 6));
    EXPECT_EQ(data.gridSpacing(), Vector3D(0.02, 0.02, 0.02));
    EXPECT_EQ(data.origin(), Vector3D(1, 0, -1));
    expectNear(data.boundingBox().upperCorner, Vector3D(1.08, 0.1, -0.88), 1e-15, "box");
    EXPECT_EQ(data.velocity()->uSize(), Size3(5, 5, 6));
    EXPECT_EQ(data.numberOfAdvectableVectorData(), 1u);
    EXPECT_EQ(data.advectableVectorDataAt(data.velocityIndex()), data.velocity());

    const size_t sdf = data.addAdvectableScalarData(std::make_shared<CellCenteredScalarGrid3::Builder>(), kMaxD);
    const size_t density = data.addAdvectableScalarData(std::make_shared<CellCenteredScalarGrid3::Builder>());
    const size_t extra = data.addScalarData(std::make_shared<VertexCenteredScalarGrid3::Builder>(), 2.0);
    const size_t vec = data.addAdvectableVectorData(std::make_shared<FaceCenteredGrid3::Builder>(), Vector3D(1, 0, 0));
    EXPECT_EQ(sdf, 0u);
    EXPECT_EQ(density, 1u);
    EXPECT_EQ(extra, 0u);
    EXPECT_EQ(vec, 1u);
    EXPECT_EQ(data.numberOfAdvectableScalarData(), 2u);
    EXPECT_EQ(data.numberOfScalarData(), 1u);
    EXPECT_EQ((*data.advectableScalarDataAt(sdf))(3, 4, 5), kMaxD);
    EXPECT_EQ(data.scalarDataAt(extra)->dataSize(), Size3(5, 6, 7));
    EXPECT_TRUE(data.advectableScalarDataAt(density)->hasSameShape(*data.velocity()));
    EXPECT_THROW(data.scalarDataAt(7), std::out_of_range);
    EXPECT_THROW(data.addScalarData(nullptr), std::invalid_argument);

    data.resize(Size3(2, 2, 2), Vector3D(1, 1, 1), Vector3D());
    EXPECT_EQ(data.advectableScalarDataAt(sdf)->resolution(), Size3(2, 2, 2));
    EXPECT_EQ((*data.advectableScalarDataAt(sdf))(1, 1, 1), kMaxD);
    EXPECT_EQ(data.velocity()->wSize(), Size3(2, 2, 3));
}

}  // namespace
