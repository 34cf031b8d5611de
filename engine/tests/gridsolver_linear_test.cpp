#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "jet/fdm_iccg_solver3.h"
#include "jet/fdm_mgpcg_solver3.h"
#include "jet/parallel.h"

using namespace jet;

namespace {

// Shifted 7-point Laplacian with an identity "hole" in the middle, like a pressure system
// with non-fluid cells. Right-hand side pseudo-random, zero on the hole.
FdmLinearSystem3 makeSystem(const Size3& n, unsigned seed) {
    FdmLinearSystem3 s;
    s.resize(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto hole = [&](size_t i, size_t j, size_t k) {
        return i > n.x / 3 && i < n.x / 2 && j > n.y / 3 && j < n.y / 2 && k > n.z / 4 && k < n.z / 2;
    };
    for (size_t k = 0; k < n.z; ++k)
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                FdmMatrixRow3& row = s.A(i, j, k);
                if (hole(i, j, k)) {
                    row.center = 1.0;
                    continue;
                }
                row.center = 6.01;
                if (i + 1 < n.x && !hole(i + 1, j, k)) row.right = -1.0;
                if (j + 1 < n.y && !hole(i, j + 1, k)) row.up = -1.0;
                if (k + 1 < n.z && !hole(i, j, k + 1)) row.front = -1.0;
                s.b(i, j, k) = u(rng);
            }
    return s;
}

// Every cell becomes a row; withLayout also records the line layout of the rows.
FdmCompressedLinearSystem3 compress(const FdmLinearSystem3& s, bool withLayout = false) {
    FdmCompressedLinearSystem3 c;
    const Size3 n = s.A.size();
    if (withLayout) {
        c.lineCountY = n.y;
        c.lineCountZ = n.z;
        for (size_t line = 0; line <= n.y * n.z; ++line) c.lineStart.push_back(line * n.x);
        c.lineLength = n.x;
        for (size_t row = 0; row < n.x * n.y * n.z; ++row) c.rowPosition.push_back(static_cast<uint32_t>(row % n.x));
    }
    for (size_t k = 0; k < n.z; ++k)
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                const size_t row = s.A.index(i, j, k);
                c.A.beginRow();
                if (k > 0 && s.A(i, j, k - 1).front != 0) c.A.addElement(row - n.x * n.y, s.A(i, j, k - 1).front);
                if (j > 0 && s.A(i, j - 1, k).up != 0) c.A.addElement(row - n.x, s.A(i, j - 1, k).up);
                if (i > 0 && s.A(i - 1, j, k).right != 0) c.A.addElement(row - 1, s.A(i - 1, j, k).right);
                c.A.addElement(row, s.A(i, j, k).center);
                if (s.A(i, j, k).right != 0) c.A.addElement(row + 1, s.A(i, j, k).right);
                if (s.A(i, j, k).up != 0) c.A.addElement(row + n.x, s.A(i, j, k).up);
                if (s.A(i, j, k).front != 0) c.A.addElement(row + n.x * n.y, s.A(i, j, k).front);
                c.b.push_back(s.b(i, j, k));
            }
    return c;
}

class ThreadCapGuard {
public:
    ThreadCapGuard() : _saved(maxNumberOfThreads()) {}
    ~ThreadCapGuard() { setMaxNumberOfThreads(_saved); }

private:
    unsigned int _saved;
};

}  // namespace

// Sizes on both sides of the serial/parallel threshold, including thin grids that give
// the wavefront one slab or one row.
TEST(FdmIccgSolver3, GridAndCompressedFormsAgreeAndConverge) {
    const Size3 sizes[] = {{5, 4, 3}, {40, 30, 20}, {64, 17, 1}, {3, 1, 70}, {37, 41, 33}};
    for (const Size3& n : sizes) {
        SCOPED_TRACE(testing::Message() << n);
        FdmLinearSystem3 grid = makeSystem(n, 7);
        FdmCompressedLinearSystem3 csr = compress(grid, true);
        FdmIccgSolver3 solver(300, 1e-10);
        EXPECT_TRUE(solver.solve(&grid));
        const unsigned int gridIterations = solver.lastNumberOfIterations();
        EXPECT_TRUE(solver.solveCompressed(&csr));
        EXPECT_EQ(gridIterations, solver.lastNumberOfIterations());

        FdmVector3 r;
        fdm::residual(grid.A, grid.x, grid.b, &r);
        EXPECT_LT(fdm::lInfNorm(r), 1e-8);
        double maxDiff = 0.0;
        for (size_t n2 = 0; n2 < csr.x.size(); ++n2) maxDiff = std::max(maxDiff, std::fabs(csr.x[n2] - grid.x[n2]));
        EXPECT_LT(maxDiff, 1e-9);
    }
}

// The wavefront preconditioner reproduces the serial sweep: the whole solve is bit-identical
// for any thread cap, and the iteration limit stops an unconverged solve.
TEST(FdmIccgSolver3, ResultDoesNotDependOnThreadCapAndLimitHolds) {
    ThreadCapGuard guard;
    const Size3 n(33, 61, 17);  // parallel path, two rows per wavefront item
    FdmVector3 reference;
    VectorND compressedReference;
    for (unsigned int cap : {1u, 3u, 8u}) {
        setMaxNumberOfThreads(cap);
        FdmLinearSystem3 s = makeSystem(n, 11);
        FdmIccgSolver3 solver(12, 1e-14);
        EXPECT_FALSE(solver.solve(&s));
        EXPECT_EQ(solver.lastNumberOfIterations(), 12u);
        if (reference.count() == 0) reference = s.x;
        for (size_t i = 0; i < reference.count(); ++i) ASSERT_EQ(reference[i], s.x[i]) << "cap " << cap;
        // The compressed form gives one answer with its line layout, without it, and with a
        // layout that does not fit the couplings (ignored).
        FdmCompressedLinearSystem3 plain = compress(s), laidOut = compress(s, true), misfit = compress(s, true);
        std::swap(misfit.lineCountY, misfit.lineCountZ);
        solver.solveCompressed(&plain);
        solver.solveCompressed(&laidOut);
        solver.solveCompressed(&misfit);
        if (compressedReference.empty()) compressedReference = plain.x;
        for (size_t i = 0; i < plain.x.size(); ++i) {
            ASSERT_EQ(compressedReference[i], plain.x[i]) << "cap " << cap;
            ASSERT_EQ(compressedReference[i], laidOut.x[i]) << "cap " << cap;
            ASSERT_EQ(compressedReference[i], misfit.x[i]) << "cap " << cap;
        }
    }
}

// The preconditioner's backward sweep divides the whole bracket by the pivot,
// z_i = (y_i - sum_{j>i} a_ij z_j) / d_i, so M = (D + L)(D + L^T). On a tridiagonal system
// the textbook IC(0), z_i = y_i - (sum_{j>i} a_ij z_j) / d_i, is the exact Cholesky factor
// and one step would solve it (x = 2/3, 5/3, 7/3); this preconditioner takes the first step
// along a different direction, to the closed-form values below. Both forms.
TEST(FdmIccgSolver3, BackwardSweepDividesTheWholeBracket) {
    // A = [4 -1 0; -1 3 -1; 0 -1 2], b = (1, 2, 3).
    FdmLinearSystem3 grid;
    grid.resize({3, 1, 1});
    const double center[3] = {4.0, 3.0, 2.0};
    for (size_t i = 0; i < 3; ++i) {
        grid.A(i, 0, 0).center = center[i];
        grid.A(i, 0, 0).right = i < 2 ? -1.0 : 0.0;
        grid.b(i, 0, 0) = static_cast<double>(i + 1);
    }
    FdmCompressedLinearSystem3 csr = compress(grid);
    const double expected[3] = {1499212427.0 / 3266275980.0, 1147627688.0 / 816568995.0, 182303198.0 / 74233545.0};
    FdmIccgSolver3 solver(1, 0.0);
    solver.solve(&grid);
    EXPECT_EQ(solver.lastNumberOfIterations(), 1u);
    EXPECT_NEAR(solver.lastResidual(), 0.35883776393309896, 1e-14);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(grid.x(i, 0, 0), expected[i], 1e-14) << "grid form, row " << i;
    solver.solveCompressed(&csr);
    EXPECT_EQ(solver.lastNumberOfIterations(), 1u);
    EXPECT_NEAR(solver.lastResidual(), 0.35883776393309896, 1e-14);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(csr.x[i], expected[i], 1e-14) << "compressed form, row " << i;
}

TEST(FdmIccgSolver3, ZeroRightHandSideNeedsNoIteration) {
    FdmLinearSystem3 s = makeSystem({6, 6, 6}, 1);
    s.b.fill(0.0);
    s.x.fill(3.0);
    FdmIccgSolver3 solver(100, 1e-6);
    EXPECT_TRUE(solver.solve(&s));
    EXPECT_EQ(solver.lastNumberOfIterations(), 0u);
    for (double v : s.x) EXPECT_EQ(v, 0.0);
}

// Multigrid-preconditioned CG reaches the same solution as ICCG in far fewer iterations, on
// even, odd and thin grids (including one with an identity hole), for any thread cap.
TEST(FdmMgpcgSolver3, MatchesIccgWithFewerIterations) {
    ThreadCapGuard guard;
    const Size3 sizes[] = {{3, 3, 3}, {40, 30, 20}, {64, 17, 1}, {37, 41, 33}};
    for (const Size3& n : sizes) {
        SCOPED_TRACE(testing::Message() << n);
        FdmLinearSystem3 reference = makeSystem(n, 5);
        FdmIccgSolver3 iccg(500, 1e-10);
        EXPECT_TRUE(iccg.solve(&reference));
        FdmVector3 first;
        for (unsigned int cap : {1u, 8u}) {
            setMaxNumberOfThreads(cap);
            FdmLinearSystem3 s = makeSystem(n, 5);
            FdmMgpcgSolver3 mg(100, 1e-10);
            EXPECT_TRUE(mg.solve(&s));
            EXPECT_LE(mg.lastNumberOfIterations(), iccg.lastNumberOfIterations());
            if (s.A.count() > 10000) {
                EXPECT_LT(3 * mg.lastNumberOfIterations(), iccg.lastNumberOfIterations());
            }
            for (size_t i = 0; i < s.x.count(); ++i) ASSERT_NEAR(s.x[i], reference.x[i], 1e-8);
            if (first.count() == 0) first = s.x;
            for (size_t i = 0; i < s.x.count(); ++i) ASSERT_EQ(s.x[i], first[i]) << "cap " << cap;
        }
    }
}

// A large compressed system with its full layout is solved on its grid by multigrid; the
// same system without the layout goes to ICCG. Both reach the grid-form solution.
TEST(FdmMgpcgSolver3, CompressedSystemsUseTheGridWhenLaidOut) {
    const Size3 n(37, 41, 33);
    FdmLinearSystem3 grid = makeSystem(n, 3);
    FdmMgpcgSolver3 reference(100, 1e-10);
    ASSERT_TRUE(reference.solve(&grid));
    for (bool layout : {true, false}) {
        SCOPED_TRACE(layout);
        FdmCompressedLinearSystem3 csr = compress(grid, layout);
        FdmMgpcgSolver3 mg(300, 1e-10);
        EXPECT_TRUE(mg.solveCompressed(&csr));
        if (layout) {
            EXPECT_EQ(mg.lastNumberOfIterations(), reference.lastNumberOfIterations());
        } else {
            EXPECT_GT(mg.lastNumberOfIterations(), reference.lastNumberOfIterations());
        }
        for (size_t i = 0; i < csr.x.size(); ++i) ASSERT_NEAR(csr.x[i], grid.x[i], 1e-8);
    }
}

// A singular system (pure Neumann: every row sums to zero) with a consistent right-hand
// side still converges, to a solution with the right differences.
TEST(FdmMgpcgSolver3, SolvesConsistentSingularSystem) {
    const Size3 n(24, 20, 18);
    FdmLinearSystem3 s;
    s.resize(n);
    double mean = 0.0;
    for (size_t k = 0; k < n.z; ++k)
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                FdmMatrixRow3& row = s.A(i, j, k);
                if (i > 0) row.center += 1;
                if (j > 0) row.center += 1;
                if (k > 0) row.center += 1;
                if (i + 1 < n.x) { row.center += 1; row.right = -1; }
                if (j + 1 < n.y) { row.center += 1; row.up = -1; }
                if (k + 1 < n.z) { row.center += 1; row.front = -1; }
                s.b(i, j, k) = std::sin(0.3 * i) * std::cos(0.2 * j + k);
                mean += s.b(i, j, k);
            }
    mean /= static_cast<double>(s.b.count());
    for (double& v : s.b) v -= mean;
    FdmMgpcgSolver3 mg(100, 1e-9);
    EXPECT_TRUE(mg.solve(&s));
    EXPECT_GT(mg.lastNumberOfLevels(), 2u);
    FdmVector3 r;
    fdm::residual(s.A, s.x, s.b, &r);
    EXPECT_LT(fdm::lInfNorm(r), 1e-7);
}
