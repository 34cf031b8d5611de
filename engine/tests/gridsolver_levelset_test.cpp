#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/fmm_level_set_solver3.h"
#include "jet/level_set_solver3.h"
#include "jet/level_set_utils.h"

using namespace jet;

TEST(LevelSetUtils, SmearedHeavisideAndSegmentFractions) {
    EXPECT_DOUBLE_EQ(smearedHeavisideSdf(-2.0), 0.0);
    EXPECT_DOUBLE_EQ(smearedHeavisideSdf(0.0), 0.5);
    EXPECT_DOUBLE_EQ(smearedHeavisideSdf(2.0), 1.0);
    EXPECT_NEAR(smearedHeavisideSdf(1.5), 1.0, 1e-15);
    EXPECT_NEAR(smearedHeavisideSdf(0.75), 0.5 + 0.25 + 0.5 / kPiD, 1e-15);
    EXPECT_DOUBLE_EQ(fractionInsideSdf(-1.0, -2.0), 1.0);
    EXPECT_DOUBLE_EQ(fractionInsideSdf(1.0, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(fractionInsideSdf(-1.0, 3.0), 0.25);
    EXPECT_DOUBLE_EQ(fractionInsideSdf(3.0, -1.0), 0.25);
}

TEST(LevelSetUtils, FractionInsideOfSquare) {
    struct Case {
        double bl, br, tl, tr, area;
    };
    const Case cases[] = {
        {-1, -1, -1, -1, 1.0},        // all inside
        {1, 1, 1, 1, 0.0},            // all outside
        {-1, -1, 1, 1, 0.5},          // lower half
        {-1, 1, -1, 1, 0.5},          // left half
        {-1, 1, 1, 1, 0.125},         // one corner: triangle with legs 1/2
        {1, -1, -1, -1, 0.875},       // three corners
        {-1, 3, 3, 3, 0.03125},       // corner with legs 1/4
        {-1, 1, 1, -1, 0.25},         // saddle, centre outside (mean 0): two corner triangles
        {-3, 1, 1, -3, 0.9375},       // saddle, centre inside: square minus two corner triangles
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bl << " " << c.br << " " << c.tl << " " << c.tr);
        EXPECT_NEAR(fractionInside(c.bl, c.br, c.tl, c.tr), c.area, 1e-12);
    }
}

TEST(LevelSetUtils, ExtrapolateToRegionFillsLayersFromValidPoints) {
    // Valid on the slab i == 0 (value 2) and i == 1 (value 4): layers grow one point per pass.
    Array3<double> in(8, 3, 2, 0.0);
    Array3<char> valid(8, 3, 2, 0);
    for (size_t k = 0; k < 2; ++k)
        for (size_t j = 0; j < 3; ++j) {
            in(0, j, k) = 2.0;
            in(1, j, k) = 4.0;
            valid(0, j, k) = valid(1, j, k) = 1;
            in(7, j, k) = -9.0;  // never reached in 3 layers: keeps its value
        }
    Array3<double> out(8, 3, 2);
    extrapolateToRegion(in.constAccessor(), valid.constAccessor(), 3, out.accessor());
    for (size_t k = 0; k < 2; ++k)
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_DOUBLE_EQ(out(0, j, k), 2.0);
            EXPECT_DOUBLE_EQ(out(2, j, k), 4.0);
            EXPECT_DOUBLE_EQ(out(4, j, k), 4.0);
            EXPECT_DOUBLE_EQ(out(5, j, k), 0.0);
            EXPECT_DOUBLE_EQ(out(7, j, k), -9.0);
        }
    // A constant field stays exactly constant.
    Array3<double> c(6, 5, 4, 1.25);
    Array3<char> v(6, 5, 4, 0);
    v(2, 2, 2) = 1;
    extrapolateToRegion(c.constAccessor(), v.constAccessor(), 5, c.accessor());
    for (double x : c) EXPECT_EQ(x, 1.25);
}

namespace {

// The extrapolation as written in its definition: every layer scans every invalid point.
Array3<double> layeredExtrapolation(const Array3<double>& input, const Array3<char>& valid, unsigned int layers) {
    Array3<double> out = input;
    Array3<char> known = valid;
    const Size3 n = input.size();
    for (unsigned int it = 0; it < layers; ++it) {
        Array3<double> next = out;
        Array3<char> nextKnown = known;
        for (size_t k = 0; k < n.z; ++k)
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) {
                    if (known(i, j, k)) continue;
                    double sum = 0.0;
                    int cnt = 0;
                    auto take = [&](bool inside, size_t a, size_t b, size_t c) {
                        if (inside && known(a, b, c)) {
                            sum += out(a, b, c);
                            ++cnt;
                        }
                    };
                    take(i > 0, i - 1, j, k);
                    take(i + 1 < n.x, i + 1, j, k);
                    take(j > 0, i, j - 1, k);
                    take(j + 1 < n.y, i, j + 1, k);
                    take(k > 0, i, j, k - 1);
                    take(k + 1 < n.z, i, j, k + 1);
                    if (cnt > 0) {
                        next(i, j, k) = sum / cnt;
                        nextKnown(i, j, k) = 1;
                    }
                }
        out = next;
        known = nextKnown;
    }
    return out;
}

}  // namespace

// The front-following extrapolator gives the same bits as the plain layered definition, in
// both forms, for masks from a few scattered points to an almost full grid, and one
// extrapolator reused across shapes keeps no state from an earlier call.
TEST(LevelSetUtils, RegionExtrapolatorMatchesLayeredDefinition) {
    RegionExtrapolator extrapolator;
    unsigned int seed = 3;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
    struct Case {
        Size3 size;
        unsigned int permille;  // share of valid points
        unsigned int layers;
    };
    const Case cases[] = {{{9, 7, 5}, 20, 3}, {{9, 7, 5}, 900, 5}, {{4, 11, 6}, 5, 8}, {{9, 7, 5}, 300, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.permille << " permille, " << c.layers << " layers");
        Array3<double> input(c.size, 0.0);
        Array3<char> valid(c.size, 0);
        std::vector<uint32_t> invalid;
        for (size_t idx = 0; idx < input.count(); ++idx) {
            input[idx] = static_cast<double>(next()) / 7.0 - 50.0;
            valid[idx] = next() < c.permille ? 1 : 0;
            if (!valid[idx]) invalid.push_back(static_cast<uint32_t>(idx));
        }
        const Array3<double> expected = layeredExtrapolation(input, valid, c.layers);
        Array3<double> out(c.size, 0.0);
        extrapolator.extrapolate(input.constAccessor(), valid.constAccessor(), c.layers, out.accessor());
        Array3<double> inPlace = input;
        extrapolator.extrapolateInPlace(inPlace.accessor(), invalid, c.layers);
        for (size_t idx = 0; idx < input.count(); ++idx) {
            ASSERT_EQ(out[idx], expected[idx]) << idx;
            ASSERT_EQ(inPlace[idx], expected[idx]) << idx;
        }
    }
}

namespace {

double sphereSdf(const Vector3D& p) { return (p - Vector3D(20, 15, 25)).length() - 8.0; }

}  // namespace

// Reinitialisation keeps an exact distance field near exact and turns a stretched field with
// the same zero set into a distance field within the band.
TEST(EnoLevelSetSolver3, ReinitialisesSphereWithinHalfACell) {
    struct Case {
        const char* name;
        double (*field)(const Vector3D&);
        double band;  // checked where |exact SDF| < band
    };
    const Case cases[] = {
        {"exact", [](const Vector3D& p) { return sphereSdf(p); }, 1e9},
        {"stretched",
         [](const Vector3D& p) {
             const double r = (p - Vector3D(20, 15, 25)).length();
             return (r * r - 64.0) / 4.0;  // |grad| = r / 2: 4 on the surface
         },
         3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CellCenteredScalarGrid3 sdf(Size3(40, 30, 50));
        sdf.fill(c.field);
        EnoLevelSetSolver3 solver;
        solver.reinitialize(sdf, 5.0, &sdf);
        double maxError = 0.0;
        const auto pos = sdf.dataPosition();
        sdf.forEachDataPointIndex([&](size_t i, size_t j, size_t k) {
            const double exact = sphereSdf(pos(i, j, k));
            if (std::fabs(exact) < c.band) maxError = std::max(maxError, std::fabs(sdf(i, j, k) - exact));
        });
        EXPECT_LT(maxError, 0.5);
    }
    EXPECT_EQ(EnoLevelSetSolver3::numberOfIterations(10 * 0.02, 0.005), 40u);
}

TEST(EnoLevelSetSolver3, UnsetSamplesNeverChange) {
    CellCenteredScalarGrid3 sdf(Size3(6, 6, 6), Vector3D(1, 1, 1), Vector3D(), kMaxD);
    EnoLevelSetSolver3 solver;
    solver.reinitialize(sdf, 5.0, &sdf);
    for (double v : sdf.data()) EXPECT_EQ(v, kMaxD);
}

namespace {

// One pseudo step (h = 1, dtau = 0.25) of a field that varies along one axis only; the line
// of `profile` runs along `axis` of a grid 3 samples wide across it (so the x lines hold both
// the paired and the single-lane path). Returns the line after the step.
std::vector<double> reinitialiseOneStep(const std::vector<double>& profile, int axis) {
    Size3 n(3, 3, 3);
    n[axis] = profile.size();
    Array3<double> phi(n);
    for (size_t k = 0; k < n.z; ++k)
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) phi(i, j, k) = profile[axis == 0 ? i : (axis == 1 ? j : k)];
    EnoLevelSetSolver3 solver;
    const Vector3D h(1, 1, 1);
    EXPECT_EQ(EnoLevelSetSolver3::pseudoTimeStep(phi.constAccessor(), h), 0.25);
    solver.reinitialize(phi.constAccessor(), h, 0.25, phi.accessor());
    // Every line across gives the same bits.
    std::vector<double> line(profile.size());
    for (size_t a = 0; a < 3; ++a)
        for (size_t b = 0; b < 3; ++b)
            for (size_t m = 0; m < line.size(); ++m) {
                const double v = axis == 0 ? phi(m, a, b) : (axis == 1 ? phi(a, m, b) : phi(a, b, m));
                if (a == 0 && b == 0) {
                    line[m] = v;
                } else {
                    EXPECT_EQ(v, line[m]) << a << " " << b << " " << m;
                }
            }
    return line;
}

}  // namespace

// Two slabs of liquid (centres 3 and 11, half-width 1.5) as an exact distance field: a ridge
// between them at 7 (phi 2.5) and a valley in each slab. There the two one-sided differences
// are +1 and -1, and both count: |grad phi| = sqrt(2), so the ridge is pulled down and the
// valleys up by dtau S (sqrt(2) - 1). The Godunov max (|grad phi| = 1) would leave an exact
// distance field as it is. Everywhere else ENO picks the straight side and nothing moves.
TEST(EnoLevelSetSolver3, GradientNormSumsBothOneSidedTermsPerAxis) {
    std::vector<double> profile(15);
    for (size_t m = 0; m < profile.size(); ++m) {
        const double x = static_cast<double>(m);
        profile[m] = std::min(std::fabs(x - 3.0), std::fabs(x - 11.0)) - 1.5;
    }
    const double grow = std::sqrt(2.0) - 1.0;
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        const std::vector<double> line = reinitialiseOneStep(profile, axis);
        for (size_t m = 0; m < line.size(); ++m) {
            const double phi = profile[m];
            const double s = phi / std::sqrt(phi * phi + 1.0);
            const double expected = (m == 3 || m == 7 || m == 11) ? phi - 0.25 * s * grow : phi;
            EXPECT_NEAR(line[m], expected, 1e-14) << m;
        }
    }
}

// ENO stencil choice on a tie: a bump two samples wide, 1 on zeros. At both samples of the
// bump the second differences either side tie (1/2 against -1/2), and a tie takes the
// right-hand stencil: D- = D+ = 1/2 on the left sample (phi rises to 1 + dtau S / 2) and
// D- = -1/2, D+ = -11/6 on the right one (phi falls to 1 - dtau S 5/6). The left-hand
// stencil would give the mirror image.
TEST(EnoLevelSetSolver3, StencilTieTakesTheRightHandSide) {
    std::vector<double> profile(10, 0.0);
    profile[4] = profile[5] = 1.0;
    const double s = 1.0 / std::sqrt(2.0);
    for (int axis = 0; axis < 3; ++axis) {
        SCOPED_TRACE(axis);
        const std::vector<double> line = reinitialiseOneStep(profile, axis);
        EXPECT_NEAR(line[4], 1.0 + 0.25 * s * 0.5, 1e-14);
        EXPECT_NEAR(line[5], 1.0 - 0.25 * s * (11.0 / 6.0 - 1.0), 1e-14);
        for (size_t m : {0, 1, 2, 3, 6, 7, 8, 9}) EXPECT_EQ(line[m], 0.0) << m;
    }
}

TEST(FmmLevelSetSolver3, ExtrapolatesOutwardsUpToTheDistance) {
    // Inside: x < 3.5 (phi = x - 3.5 at points x = i), value 5; outside values are replaced.
    const Size3 n(12, 4, 3);
    Array3<double> phi(n), values(n);
    for (size_t k = 0; k < n.z; ++k)
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                phi(i, j, k) = static_cast<double>(i) - 3.5;
                values(i, j, k) = i < 4 ? 5.0 : 100.0;
            }
    FmmLevelSetSolver3 fmm;
    fmm.extrapolate(values.accessor(), phi.constAccessor(), Vector3D(1, 1, 1), 4.0);
    for (size_t k = 0; k < n.z; ++k)
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                const double expected = i <= 7 ? 5.0 : 0.0;
                EXPECT_DOUBLE_EQ(values(i, j, k), expected) << i << " " << j << " " << k;
            }
}

// The march visits points of equal phi in the order a binary heap keyed on phi alone gives
// them, which decides which neighbours are already known when a point is averaged.
TEST(FmmLevelSetSolver3, EqualPhiPointsFollowTheHeapOrder) {
    // A flat surface: liquid row j = 0 holding i^2, the air row j = 1 all at phi 0.5, every
    // weight 1. The four air points enter the heap in memory order; popping the first (i = 0)
    // sifts i = 2 to the top, then 1, then 3. So i = 2 sees only the liquid below (4), and
    // i = 1 averages 1, 0 and 4. By index the row would read 0, 0.5, 2.25, 5.625.
    {
        Array3<double> phi(Size3(4, 2, 1)), values(Size3(4, 2, 1));
        for (size_t i = 0; i < 4; ++i) {
            phi(i, 0, 0) = -0.5;
            phi(i, 1, 0) = 0.5;
            values(i, 0, 0) = static_cast<double>(i * i);
            values(i, 1, 0) = -1.0;
        }
        FmmLevelSetSolver3 fmm;
        fmm.extrapolate(values.accessor(), phi.constAccessor(), Vector3D(1, 1, 1), 5.0);
        const double expected[4] = {0.0, 5.0 / 3.0, 4.0, 6.5};
        for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(values(i, 1, 0), expected[i]) << i;
    }
    // Two liquid points, (0, 0) holding 0 and (2, 1) holding 6, phi = Manhattan distance to
    // the nearer minus 1/2. The first trial points are the air points next to the liquid in
    // memory order, (1, 0), (2, 0), (0, 1), (1, 1), (2, 2); the march then visits (1, 0),
    // (0, 1), (2, 2), (1, 1), (2, 0), (1, 2), (0, 2). Seeding from the liquid points'
    // neighbours, or breaking ties by index, changes (0, 2) and (1, 2) or more.
    {
        const Size3 n(3, 3, 1);
        Array3<double> phi(n), values(n, 0.0);
        for (size_t j = 0; j < 3; ++j)
            for (size_t i = 0; i < 3; ++i) {
                const double a = static_cast<double>(i + j);
                const double b = std::fabs(static_cast<double>(i) - 2.0) + std::fabs(static_cast<double>(j) - 1.0);
                phi(i, j, 0) = std::min(a, b) - 0.5;
            }
        values(2, 1, 0) = 6.0;
        FmmLevelSetSolver3 fmm;
        fmm.extrapolate(values.accessor(), phi.constAccessor(), Vector3D(1, 1, 1), 9.0);
        const double expected[9] = {0.0, 0.0, 3.0, 0.0, 1.7573593128807148, 6.0, 1.9393398282201786, 3.878679656440357, 6.0};
        for (size_t m = 0; m < 9; ++m) EXPECT_NEAR(values[m], expected[m], 1e-13) << m;
    }
}
