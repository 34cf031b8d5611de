/*
 * Solves the grid system with conjugate gradients preconditioned by one geometric multigrid
 * V-cycle, and can route a compressed system through the same path. prepare builds levels by
 * halving each axis, coarsens the matrix onto each level and inverts its diagonals; level 0
 * borrows the CG's A, z and r, so each V-cycle writes z from r in place. Smoothing is red-black
 * Gauss-Seidel, restriction sums residuals over 2x2x2 blocks, and a scaled piecewise-constant
 * correction is added back. solveCompressed first tries to embed the compressed rows into a full
 * grid, and otherwise hands the system to a separate compressed solver.
 */
#include "jet/fdm_mgpcg_solver3.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fdm_solver_internal.h"

namespace jet {

using namespace fdmdetail;

namespace {

// Prolonged coarse corrections are multiplied by this factor instead of being added as is.
constexpr double kCoarseCorrectionScale = 1.8;
constexpr int kSmoothingSteps = 2;
constexpr int kCoarsestSweeps = 20;
constexpr size_t kCoarsestCells = 64;
constexpr size_t kMaxLevels = 16;

// One multigrid level; coarser levels point A, x and b at their own ownA, ownX and ownB, and r is
// the level's residual scratch.
struct Level {
    Size3 n;
    const FdmMatrix3* A = nullptr;  // the system's matrix on the finest level
    FdmMatrix3 ownA;
    // Reciprocal of each cell's diagonal; 0 where the diagonal is not positive, which pins that
    // cell's x to 0 during smoothing.
    FdmVector3 invDiag;
    FdmVector3* x = nullptr;        // the CG's z on the finest level
    const FdmVector3* b = nullptr;  // the CG's r on the finest level
    FdmVector3 ownX, ownB, r;
    // Set per level from its cell count, so small coarse levels run their planes on the calling
    // thread.
    bool parallel = false;

    size_t cells() const { return n.x * n.y * n.z; }

    template <typename Fn>
    void eachPlane(const Fn& fn) const {
        forBlocks(n.z, parallel, fn);
    }
};

// Sum over the six neighbours of A(i,j,k)_neighbour * v_neighbour.
inline double neighbourSum(const FdmMatrixRow3* a, const double* v, size_t i, size_t nx, size_t sy, size_t sz,
                           bool down, bool up, bool back, bool front) {
    double t = 0.0;
    // Lower-neighbour couplings come from the neighbour's own right, up or front entry, since only
    // those three are stored per cell.
    if (i > 0) t += a[i - 1].right * v[i - 1];
    if (i + 1 < nx) t += a[i].right * v[i + 1];
    if (down) t += a[i - sy].up * v[i - sy];
    if (up) t += a[i].up * v[i + sy];
    if (back) t += a[i - sz].front * v[i - sz];
    if (front) t += a[i].front * v[i + sz];
    return t;
}

// One Gauss-Seidel half sweep over the cells with (i + j + k) % 2 == color. Cells of one
// color only read the other color, so the planes may run in parallel.
void smoothColor(Level& L, int color) {
    const size_t nx = L.n.x, ny = L.n.y, nz = L.n.z, sy = nx, sz = nx * ny;
    const FdmMatrixRow3* a0 = L.A->data();
    const double* b0 = L.b->data();
    const double* id0 = L.invDiag.data();
    double* x0 = L.x->data();
    L.eachPlane([&](size_t k) {
        for (size_t j = 0; j < ny; ++j) {
            const size_t base = nx * (j + ny * k);
            const FdmMatrixRow3* a = a0 + base;
            const double* bb = b0 + base;
            const double* id = id0 + base;
            double* x = x0 + base;
            const bool down = j > 0, up = j + 1 < ny, back = k > 0, front = k + 1 < nz;
            // The starting parity picks every i with (i + j + k) % 2 == color; e.g. j = 1, k = 0,
            // color 0 starts at i = 1. Every neighbour read has the other color, so updating x in
            // place is order-independent within the sweep.
            for (size_t i = (j + k + static_cast<size_t>(color)) & 1; i < nx; i += 2) {
                x[i] = (bb[i] - neighbourSum(a, x, i, nx, sy, sz, down, up, back, front)) * id[i];
            }
        }
    });
}

// r = b - A x.
void residual(Level& L) {
    const size_t nx = L.n.x, ny = L.n.y, nz = L.n.z, sy = nx, sz = nx * ny;
    const FdmMatrixRow3* a0 = L.A->data();
    const double* b0 = L.b->data();
    const double* x0 = L.x->data();
    double* r0 = L.r.data();
    L.eachPlane([&](size_t k) {
        for (size_t j = 0; j < ny; ++j) {
            const size_t base = nx * (j + ny * k);
            const FdmMatrixRow3* a = a0 + base;
            const double* x = x0 + base;
            const bool down = j > 0, up = j + 1 < ny, back = k > 0, front = k + 1 < nz;
            for (size_t i = 0; i < nx; ++i) {
                // The center term is subtracted separately because neighbourSum covers only the
                // six off-diagonal couplings.
                r0[base + i] = b0[base + i] - a[i].center * x[i] - neighbourSum(a, x, i, nx, sy, sz, down, up, back, front);
            }
        }
    });
}

// Coarse right-hand side: the sum of the fine residuals of each 2x2x2 block.
void restrictResidual(const Level& F, Level& C) {
    const Size3 fn = F.n;
    C.eachPlane([&](size_t K) {
        for (size_t J = 0; J < C.n.y; ++J)
            for (size_t I = 0; I < C.n.x; ++I) {
                double sum = 0.0;
                // The std::min bounds clip blocks at odd edges, so a boundary coarse cell may sum
                // fewer than eight fine residuals.
                for (size_t k = 2 * K; k < std::min(2 * K + 2, fn.z); ++k)
                    for (size_t j = 2 * J; j < std::min(2 * J + 2, fn.y); ++j)
                        for (size_t i = 2 * I; i < std::min(2 * I + 2, fn.x); ++i) sum += F.r(i, j, k);
                C.ownB(I, J, K) = sum;
            }
    });
}

// x_fine += scale * x_coarse of the block's coarse cell.
void prolongCorrection(const Level& C, Level& F) {
    const FdmVector3& xc = *C.x;
    FdmVector3& xf = *F.x;
    F.eachPlane([&](size_t k) {
        for (size_t j = 0; j < F.n.y; ++j)
            for (size_t i = 0; i < F.n.x; ++i) xf(i, j, k) += kCoarseCorrectionScale * xc(i / 2, j / 2, k / 2);
    });
}

// Galerkin operator P^T A P for piecewise-constant P over 2x2x2 blocks: couplings between
// blocks are summed, couplings inside a block add twice to the diagonal.
void coarsen(const Level& F, Level& C) {
    const Size3 fn = F.n;
    const FdmMatrix3& A = *F.A;
    C.eachPlane([&](size_t K) {
        for (size_t J = 0; J < C.n.y; ++J)
            for (size_t I = 0; I < C.n.x; ++I) {
                FdmMatrixRow3 row;
                for (size_t k = 2 * K; k < std::min(2 * K + 2, fn.z); ++k)
                    for (size_t j = 2 * J; j < std::min(2 * J + 2, fn.y); ++j)
                        for (size_t i = 2 * I; i < std::min(2 * I + 2, fn.x); ++i) {
                            const FdmMatrixRow3& a = A(i, j, k);
                            row.center += a.center;
                            if (i + 1 < fn.x) {
                                if ((i + 1) / 2 == I) row.center += 2.0 * a.right; else row.right += a.right;
                            }
                            if (j + 1 < fn.y) {
                                if ((j + 1) / 2 == J) row.center += 2.0 * a.up; else row.up += a.up;
                            }
                            if (k + 1 < fn.z) {
                                if ((k + 1) / 2 == K) row.center += 2.0 * a.front; else row.front += a.front;
                            }
                        }
                C.ownA(I, J, K) = row;
            }
    });
}

void invertDiagonal(Level& L) {
    const FdmMatrix3& A = *L.A;
    L.eachPlane([&](size_t k) {
        for (size_t j = 0; j < L.n.y; ++j)
            for (size_t i = 0; i < L.n.x; ++i) {
                const double d = A(i, j, k).center;
                L.invDiag(i, j, k) = d > 0.0 ? 1.0 / d : 0.0;
            }
    });
}

}  // namespace

// Adds the multigrid hierarchy to the grid CG vectors and supplies the precondition step that
// runPcg calls.
struct FdmMgpcgSolver3::Work : GridCg {
    std::vector<Level> levels;

    void prepare(FdmLinearSystem3* system) {
        bind(system);
        // Levels are reallocated only when the finest size changes; the coarse matrices are still
        // recomputed on every call below, since A may hold new values.
        if (levels.empty() || levels.front().n != size) {
            levels.clear();
            Size3 n = size;
            for (;;) {
                levels.emplace_back();
                Level& L = levels.back();
                L.n = n;
                if (levels.size() > 1) {
                    L.ownA.resize(n);
                    L.ownX.resize(n);
                    L.ownB.resize(n);
                }
                L.r.resize(n);
                L.invDiag.resize(n);
                // Halving rounds up; e.g. a 100 cubed grid gives 50, 25, 13, 7 and 4 cubed, and 4
                // x 4 x 4 = 64 cells stops there, six levels in all.
                const Size3 next((n.x + 1) / 2, (n.y + 1) / 2, (n.z + 1) / 2);
                if (L.cells() <= kCoarsestCells || next == n || levels.size() >= kMaxLevels) break;
                n = next;
            }
        }
        for (size_t l = 0; l < levels.size(); ++l) {
            Level& L = levels[l];
            L.parallel = parallel && L.cells() >= kParallelThreshold;
            if (l == 0) {
                L.A = A;
                L.x = &z;
                L.b = &r;
            } else {
                L.A = &L.ownA;
                L.x = &L.ownX;
                L.b = &L.ownB;
                // Levels are coarsened in order because each reads the matrix of the level just
                // above it.
                coarsen(levels[l - 1], L);
            }
            invertDiagonal(L);
        }
    }

    void vcycle(size_t l) {
        Level& L = levels[l];
        // Each level starts from a zero guess; at level 0 this zeroes z, so the result does not
        // depend on the previous z.
        std::fill(L.x->begin(), L.x->end(), 0.0);
        if (l + 1 == levels.size()) {
            // The coarsest level is only smoothed, forward colors then reversed, instead of being
            // solved directly.
            for (int s = 0; s < kCoarsestSweeps; ++s) {
                smoothColor(L, 0);
                smoothColor(L, 1);
            }
            for (int s = 0; s < kCoarsestSweeps; ++s) {
                smoothColor(L, 1);
                smoothColor(L, 0);
            }
            return;
        }
        for (int s = 0; s < kSmoothingSteps; ++s) {
            smoothColor(L, 0);
            smoothColor(L, 1);
        }
        residual(L);
        Level& C = levels[l + 1];
        restrictResidual(L, C);
        vcycle(l + 1);
        // The coarse solution is added to the smoothed fine x, then post-smoothing runs the colors
        // in the reverse of the pre-smoothing order.
        prolongCorrection(C, L);
        for (int s = 0; s < kSmoothingSteps; ++s) {
            smoothColor(L, 1);
            smoothColor(L, 0);
        }
    }

    // z = V-cycle(r); returns r.z.
    double precondition() {
        vcycle(0);
        const size_t nx = size.x, ny = size.y;
        double* part = partial.data();
        // Per-line partial sums folded in line order give the same r.z however the lines are
        // spread over threads.
        eachLine([&](size_t j, size_t k) {
            const size_t base = nx * (j + ny * k);
            double sum = 0.0;
            for (size_t i = base; i < base + nx; ++i) sum += r[i] * z[i];
            part[j + ny * k] = sum;
        });
        return foldPartials(partial);
    }
};

FdmMgpcgSolver3::FdmMgpcgSolver3(unsigned int maxNumberOfIterations, double tolerance)
    : FdmPcgSolver3(maxNumberOfIterations, tolerance), _compressedSolver(maxNumberOfIterations, tolerance) {}

FdmMgpcgSolver3::~FdmMgpcgSolver3() = default;

// Zero before the first grid solve, since _work is created lazily.
size_t FdmMgpcgSolver3::lastNumberOfLevels() const { return _work ? _work->levels.size() : 0; }

bool FdmMgpcgSolver3::solve(FdmLinearSystem3* system) {
    if (system->b.size() != system->A.size()) system->b.resize(system->A.size());
    // An empty grid counts as solved with zero iterations and residual.
    if (system->A.count() == 0) {
        system->x.resize(system->A.size());
        setLastSolve(0, 0.0);
        return true;
    }
    if (!_work) _work = std::make_unique<Work>();
    _work->prepare(system);
    double sigma = 0.0;
    const unsigned int iterations = runPcg(*_work, maxNumberOfIterations(), tolerance(), &sigma);
    return finishSolve(iterations, sigma);
}

bool FdmMgpcgSolver3::embed(const FdmCompressedLinearSystem3& system) {
    const size_t rows = system.A.rows();
    const size_t nx = system.lineLength, ny = system.lineCountY, nz = system.lineCountZ;
    const size_t lines = ny * nz;
    const size_t cells = nx * lines;
    // Worth it only for a large system that fills a good part of its grid.
    if (rows < kParallelThreshold || cells == 0 || cells > 8 * rows) return false;
    if (system.lineStart.size() != lines + 1 || system.lineStart.front() != 0 || system.lineStart.back() != rows ||
        system.rowPosition.size() != rows || system.b.size() != rows) {
        return false;
    }
    std::vector<size_t>& cellOfRow = _cellOfRow;
    cellOfRow.resize(rows);
    for (size_t line = 0; line < lines; ++line) {
        const size_t first = system.lineStart[line], last = system.lineStart[line + 1];
        if (last < first || last > rows) return false;
        for (size_t row = first; row < last; ++row) {
            const size_t i = system.rowPosition[row];
            // Positions along a line must lie inside it and strictly increase, so no two rows
            // share a cell.
            if (i >= nx || (row > first && i <= system.rowPosition[row - 1])) return false;
            cellOfRow[row] = i + nx * line;
        }
    }
    FdmLinearSystem3& e = _embedded;
    const Size3 n(nx, ny, nz);
    if (e.A.size() != n) e.resize(n);
    FdmMatrixRow3 identity;
    identity.center = 1.0;
    // Cells without a row keep an identity row and a zero right-hand side, so they stay decoupled
    // and solve to 0.
    e.A.fill(identity);
    e.b.fill(0.0);
    const auto& val = system.A.nonZeros();
    const auto& col = system.A.columnIndices();
    const auto& ptr = system.A.rowPointers();
    for (size_t row = 0; row < rows; ++row) {
        const size_t c = cellOfRow[row];
        FdmMatrixRow3& a = e.A[c];
        // The diagonal is summed from zero, so repeated diagonal entries add up.
        a.center = 0.0;
        e.b[c] = system.b[row];
        for (size_t p = ptr[row]; p < ptr[row + 1]; ++p) {
            const size_t other = col[p];
            if (other >= rows) return false;
            if (other == row) {
                a.center += val[p];
                continue;
            }
            const size_t d = cellOfRow[other];
            // Only the coupling toward the higher cell is kept, in this cell's right, up or front
            // slot; the grid product reads the lower one back from there.
            if (d < c) continue;  // stored with the other row
            // e.g. nx = 4, ny = 3, c = 5 is i = 1, j = 1; d = 6 is right, d = 9 is up, d = 17 is
            // front. The i and j checks keep a coupling that wraps into the next line or plane
            // from being taken as right or up.
            const size_t i = c % nx, j = (c / nx) % ny;
            if (d == c + 1 && i + 1 < nx) {
                a.right = val[p];
            } else if (d == c + nx && j + 1 < ny) {
                a.up = val[p];
            } else if (d == c + nx * ny) {
                a.front = val[p];
            } else {
                return false;  // not a grid neighbour
            }
        }
    }
    return true;
}

bool FdmMgpcgSolver3::solveCompressed(FdmCompressedLinearSystem3* system) {
    if (embed(*system)) {
        const bool converged = solve(&_embedded);
        system->x.resize(system->A.rows());
        // Each row reads back the value of the cell it was placed in; identity padding cells are
        // dropped.
        for (size_t row = 0; row < system->x.size(); ++row) system->x[row] = _embedded.x[_cellOfRow[row]];
        return converged;
    }
    const bool converged = _compressedSolver.solveCompressed(system);
    // The fallback's iteration count and residual are copied, so the last-solve results reflect
    // whichever path ran.
    setLastSolve(_compressedSolver.lastNumberOfIterations(), _compressedSolver.lastResidual());
    return converged;
}

}  // namespace jet
