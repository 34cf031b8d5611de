/*
 * Solves the linear systems with conjugate gradients, preconditioned by a zero-fill incomplete
 * Cholesky factor. It handles two forms: the grid form, with a row of centre, right, up and front
 * couplings per cell, and a compressed sparse form. Each form has a work object, kept between
 * solves, that binds the system, factorises it and serves the shared runPcg loop. The factor and
 * both triangular solves are sweeps where each line depends on earlier lines. When parallel, they
 * run on a Wavefront schedule that releases blocks of lines as their neighbours finish; otherwise
 * they use a plain lexicographic loop.
 */
#include "jet/fdm_iccg_solver3.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "jet/parallel.h"

#include "fdm_solver_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace jet {

using namespace fdmdetail;

namespace {

// Spin-wait hint: a pause instruction on x86, a thread yield elsewhere.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Wavefront schedule for a lexicographic sweep over the lines (j, k) of a grid.
//
// The k range is cut into slabs and the j range into row blocks; the work item (s, b) is the
// set of lines of row block b in slab s. A forward sweep needs (s, b-1) and (s-1, b) before
// (s, b); a backward sweep needs (s, b+1) and (s+1, b). Items are claimed in a fixed
// topological order from a shared counter, so an item only ever waits for items already
// claimed by running workers; the schedule therefore cannot stall however many workers
// actually run.
class Wavefront {
public:
    // Rebuilds only when size, slab count or rows per item change, so repeated solves on the same
    // grid reuse the order and the flags.
    void configure(size_t ny, size_t nz, size_t slabs, size_t rowsPerItem) {
        // Both counts are clamped to at least 1, so an empty dimension still yields one slab or
        // one block.
        slabs = std::clamp<size_t>(slabs, 1, std::max<size_t>(nz, 1));
        rowsPerItem = std::clamp<size_t>(rowsPerItem, 1, std::max<size_t>(ny, 1));
        if (ny == _rows && nz == _nz && slabs == _slabs && rowsPerItem == _rowsPerItem) return;
        _rows = ny;
        _rowsPerItem = rowsPerItem;
        ny = (ny + rowsPerItem - 1) / rowsPerItem;  // row blocks
        _blocks = ny;
        _nz = nz;
        _slabs = slabs;
        _slabBegin.resize(slabs + 1);
        // Slab bounds split k evenly; nz 10 in 3 slabs gives bounds 0, 3, 6, 10.
        for (size_t s = 0; s <= slabs; ++s) _slabBegin[s] = nz * s / slabs;
        _order.clear();
        _order.reserve(ny * slabs);
        // Items are listed by anti-diagonal d = slab + block, with slab ascending within each
        // diagonal. With 2 slabs and 2 blocks the order is (0,0), (0,1), (1,0), (1,1). Every item
        // comes after both of its forward prerequisites, and reading the list backwards gives the
        // same guarantee for the backward ones.
        for (size_t d = 0; d + 1 < ny + slabs; ++d) {
            for (size_t s = 0; s < slabs; ++s) {
                if (d >= s && d - s < ny) _order.push_back({static_cast<uint32_t>(s), static_cast<uint32_t>(d - s)});
            }
        }
        // One completion flag per item, holding the epoch of the run that last finished it.
        _done.reset(new std::atomic<uint32_t>[ny * slabs]);
        for (size_t n = 0; n < ny * slabs; ++n) _done[n].store(0, std::memory_order_relaxed);
        _epoch = 0;
    }

    size_t slabs() const { return _slabs; }

    // lineFn(j, k) for every line, in an order that respects the forward dependencies.
    template <typename Fn>
    void forward(unsigned int workers, const Fn& lineFn) {
        run(workers, false, [&](size_t s, size_t jb) {
            // Within an item, j ascends and k ascends inside the slab, so (j, k−1) and (j−1, k)
            // are done before (j, k).
            const size_t je = std::min(_rows, (jb + 1) * _rowsPerItem);
            for (size_t j = jb * _rowsPerItem; j < je; ++j)
                for (size_t k = _slabBegin[s]; k < _slabBegin[s + 1]; ++k) lineFn(j, k);
        });
    }

    template <typename Fn>
    void backward(unsigned int workers, const Fn& lineFn) {
        run(workers, true, [&](size_t s, size_t jb) {
            const size_t je = std::min(_rows, (jb + 1) * _rowsPerItem);
            // Mirror order for the backward sweep: j and k both descend.
            for (size_t j = je; j-- > jb * _rowsPerItem;)
                for (size_t k = _slabBegin[s + 1]; k-- > _slabBegin[s];) lineFn(j, k);
        });
    }

private:
    template <typename Fn>
    void run(unsigned int workers, bool reverse, const Fn& itemFn) {
        // Bumping the epoch marks every item as unfinished without clearing the flags. On
        // wrap-around to 0, the flags are cleared and the epoch restarts at 1, so a stale flag
        // cannot match.
        if (++_epoch == 0) {
            for (size_t n = 0; n < _blocks * _slabs; ++n) _done[n].store(0, std::memory_order_relaxed);
            _epoch = 1;
        }
        const uint32_t epoch = _epoch;
        const size_t total = _order.size();
        std::atomic<size_t> next{0};
        // Every task pulls items from the shared counter until the list runs out. A backward sweep
        // reads the same list from the end.
        parallelFor(size_t(0), static_cast<size_t>(workers), [&](size_t) {
            for (;;) {
                const size_t n = next.fetch_add(1, std::memory_order_relaxed);
                if (n >= total) break;
                const auto [s32, j32] = _order[reverse ? total - 1 - n : n];
                const size_t s = s32, j = j32;
                if (!reverse) {
                    // Forward: wait for the previous block in this slab and the same block in the
                    // previous slab.
                    if (j > 0) waitFor(s * _blocks + j - 1, epoch);
                    if (s > 0) waitFor((s - 1) * _blocks + j, epoch);
                } else {
                    if (j + 1 < _blocks) waitFor(s * _blocks + j + 1, epoch);
                    if (s + 1 < _slabs) waitFor((s + 1) * _blocks + j, epoch);
                }
                itemFn(s, j);
                // This release store pairs with the acquire in waitFor, so the item's writes are
                // visible to any worker that waited on it.
                _done[s * _blocks + j].store(epoch, std::memory_order_release);
            }
        });
    }

    void waitFor(size_t item, uint32_t epoch) const {
        unsigned int spins = 0;
        while (_done[item].load(std::memory_order_acquire) != epoch) {
            // Short waits spin with a pause; after 2048 tries the thread yields its time slice
            // instead.
            if (++spins < 2048) {
                cpuRelax();
            } else {
                std::this_thread::yield();
            }
        }
    }

    size_t _blocks = 0, _nz = 0, _slabs = 0, _rows = 0, _rowsPerItem = 1;
    std::vector<size_t> _slabBegin;
    std::vector<std::pair<uint32_t, uint32_t>> _order;
    std::unique_ptr<std::atomic<uint32_t>[]> _done;
    uint32_t _epoch = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Grid form

struct FdmIccgSolver3::GridWork : fdmdetail::GridCg {
    FdmVector3 invD;
    Wavefront wavefront;

    void prepare(FdmLinearSystem3* system) {
        if (bind(system)) invD.resize(size);
        const Size3 n = size;
        // One slab per worker; a few rows per item keep the hand-overs between workers rare
        // while the pipeline still fills quickly.
        if (parallel) wavefront.configure(n.y, n.z, std::min<size_t>(n.z, workers), std::clamp<size_t>(n.y / 25, 1, 8));
        factorise();
    }

    template <typename LineFn>
    void forwardSweep(const LineFn& fn) {
        if (parallel) {
            wavefront.forward(workers, fn);
        } else {
            // The serial order, with k outer and j inner, also finishes each line's j−1 and k−1
            // neighbours before the line itself.
            for (size_t k = 0; k < size.z; ++k)
                for (size_t j = 0; j < size.y; ++j) fn(j, k);
        }
    }

    template <typename LineFn>
    void backwardSweep(const LineFn& fn) {
        if (parallel) {
            wavefront.backward(workers, fn);
        } else {
            for (size_t k = size.z; k-- > 0;)
                for (size_t j = size.y; j-- > 0;) fn(j, k);
        }
    }

    // d = a_c - sum over lower neighbours of a^2 / d_neighbour; a zero-fill IC(0).
    void factorise() {
        // sy and sz are the strides to the j−1 and k−1 neighbours in the flattened cell order.
        const size_t nx = size.x, sy = size.x, sz = size.x * size.y;
        const FdmMatrixRow3* a0 = A->data();
        double* id0 = invD.data();
        forwardSweep([&](size_t j, size_t k) {
            const size_t base = A->index(0, j, k);
            const FdmMatrixRow3* a = a0 + base;
            double* id = id0 + base;
            const bool down = j > 0, back = k > 0;
            for (size_t i = 0; i < nx; ++i) {
                double d = a[i].center;
                // Rows hold only right, up and front couplings, so each lower coupling is read
                // from the lower neighbour's own row.
                if (i > 0) d -= a[i - 1].right * a[i - 1].right * id[i - 1];
                if (down) d -= a[i - sy].up * a[i - sy].up * id[i - sy];
                if (back) d -= a[i - sz].front * a[i - sz].front * id[i - sz];
                // A pivot that is not positive, or is NaN, falls back to the diagonal entry, or to
                // 1 if that is not positive either. This way the factor never divides by a
                // non-positive pivot.
                if (!(d > 0.0)) d = a[i].center > 0.0 ? a[i].center : 1.0;
                id[i] = 1.0 / d;
            }
        });
    }

    // z = M^-1 r with M = (D + L)(D + L^T), D the factor's diagonal, by a forward sweep
    // y = (D + L)^-1 r and a backward sweep z = (D + L^T)^-1 y; returns r.z. Dropping the
    // D^-1 between the two triangles of the textbook IC(0) keeps M symmetric and positive
    // definite and scales r^T M^-1 r down by about the diagonal, so the tolerance is met in
    // fewer iterations.
    double precondition() {
        const size_t nx = size.x, ny = size.y, sy = size.x, sz = size.x * size.y;
        const FdmMatrixRow3* a0 = A->data();
        const double* id0 = invD.data();
        const double* r0 = r.data();
        double* z0 = z.data();
        forwardSweep([&](size_t j, size_t k) {
            const size_t base = r.index(0, j, k);
            const FdmMatrixRow3* a = a0 + base;
            const double* id = id0 + base;
            const double* rr = r0 + base;
            double* w = z0 + base;
            const bool down = j > 0, back = k > 0;
            // prev carries w[i−1] of this line. The down and back lines are already final because
            // of the sweep order.
            double prev = 0.0;
            for (size_t i = 0; i < nx; ++i) {
                double t = rr[i];
                if (down) t -= a[i - sy].up * w[i - sy];
                if (back) t -= a[i - sz].front * w[i - sz];
                if (i > 0) t -= a[i - 1].right * prev;
                prev = t * id[i];
                w[i] = prev;
            }
        });
        double* part = partial.data();
        backwardSweep([&](size_t j, size_t k) {
            const size_t base = r.index(0, j, k);
            const FdmMatrixRow3* a = a0 + base;
            const double* id = id0 + base;
            const double* rr = r0 + base;
            double* w = z0 + base;
            const bool up = j + 1 < ny, front = k + 1 < size.z;
            double next = 0.0;
            double sum = 0.0;
            for (size_t i = nx; i-- > 0;) {
                double t = 0.0;
                // w[i] still holds the forward result, while the entries ahead of it already hold
                // final z values from this backward pass.
                if (up) t += a[i].up * w[i + sy];
                if (front) t += a[i].front * w[i + sz];
                if (i + 1 < nx) t += a[i].right * next;
                next = (w[i] - t) * id[i];
                w[i] = next;
                sum += rr[i] * next;
            }
            // Each line stores its part of r·z in its own slot, j + ny·k, so parallel lines never
            // write to the same slot.
            part[j + ny * k] = sum;
        });
        return foldPartials(partial);
    }
};

// ---------------------------------------------------------------------------------------
// Compressed form

struct FdmIccgSolver3::CompressedWork {
    // Vector work is cut into blocks of 1024 rows, and partial holds one sum per block.
    static constexpr size_t kBlock = 1024;
    VectorND r, z, p, q, invD;
    std::vector<double> partial;
    std::vector<uint32_t> lineOf;  // line of each row, when the layout is used
    Wavefront wavefront;
    const FdmCompressedLinearSystem3* system = nullptr;
    const MatrixCsrD* A = nullptr;
    VectorND* x = nullptr;
    const VectorND* b = nullptr;
    size_t n = 0;
    bool parallel = false;
    bool useLines = false;
    unsigned int workers = 1;

    size_t blocks() const { return (n + kBlock - 1) / kBlock; }

    template <typename Fn>
    double sumBlocks(const Fn& fn) {
        // Each block writes only its own partial slot; the slots are then folded into one sum.
        forBlocks(blocks(), parallel, [&](size_t blk) {
            const size_t s = blk * kBlock, e = std::min(n, s + kBlock);
            partial[blk] = fn(s, e);
        });
        return foldPartials(partial);
    }

    template <typename Fn>
    void eachBlock(const Fn& fn) {
        forBlocks(blocks(), parallel, [&](size_t blk) {
            const size_t s = blk * kBlock, e = std::min(n, s + kBlock);
            fn(s, e);
        });
    }

    // True when the system's line layout is consistent with its couplings.
    bool checkLines() {
        // Rows must be grouped into ny·nz lines numbered j + ny·k, with lineStart running from 0
        // to n and never going back.
        const size_t ny = system->lineCountY, nz = system->lineCountZ;
        const std::vector<size_t>& start = system->lineStart;
        if (ny == 0 || nz == 0 || start.size() != ny * nz + 1 || start.front() != 0 || start.back() != n) return false;
        lineOf.resize(n);
        for (size_t line = 0; line < ny * nz; ++line) {
            if (start[line + 1] < start[line]) return false;
            for (size_t row = start[line]; row < start[line + 1]; ++row) lineOf[row] = static_cast<uint32_t>(line);
        }
        const auto& col = A->columnIndices();
        const auto& ptr = A->rowPointers();
        for (size_t row = 0; row < n; ++row) {
            const size_t j = lineOf[row] % ny, k = lineOf[row] / ny;
            for (size_t e = ptr[row]; e < ptr[row + 1]; ++e) {
                const size_t c = col[e];
                if (c >= n) return false;
                const size_t jc = lineOf[c] % ny, kc = lineOf[c] / ny;
                // A lower coupling must come from a line no later in j or k, and an upper coupling
                // from a line no earlier. Example: a row in line (2,1) with a lower coupling into
                // line (3,1) fails, and the sweeps fall back to a single whole-range call.
                if (c < row && (jc > j || kc > k)) return false;
                if (c > row && (jc < j || kc < k)) return false;
            }
        }
        return true;
    }

    void prepare(FdmCompressedLinearSystem3* sys) {
        system = sys;
        A = &sys->A;
        x = &sys->x;
        b = &sys->b;
        n = A->rows();
        // x starts at zero, sized to the matrix row count.
        x->assign(n, 0.0);
        r.resize(n);
        z.resize(n);
        p.resize(n);
        q.resize(n);
        invD.resize(n);
        partial.assign(blocks(), 0.0);
        workers = threadBudget();
        // Parallel work needs at least kParallelThreshold rows and more than one worker; the line
        // wavefront additionally needs a valid line layout.
        parallel = n >= kParallelThreshold && workers > 1;
        useLines = parallel && checkLines();
        if (useLines) {
            wavefront.configure(sys->lineCountY, sys->lineCountZ, std::min<size_t>(sys->lineCountZ, workers),
                                std::clamp<size_t>(sys->lineCountY / 25, 1, 8));
        }
        factorise();
    }

    // fn(rowBegin, rowEnd) over consecutive row ranges in an order that respects the lower
    // (forward) or upper (backward) couplings.
    template <typename Fn>
    void forwardRows(const Fn& fn) {
        if (!useLines) {
            // Without lines, the whole range is one call in row order, which meets every coupling.
            fn(size_t(0), n);
            return;
        }
        const size_t ny = system->lineCountY;
        wavefront.forward(workers, [&](size_t j, size_t k) {
            const size_t line = j + ny * k;
            fn(system->lineStart[line], system->lineStart[line + 1]);
        });
    }

    template <typename Fn>
    void backwardRows(const Fn& fn) {
        if (!useLines) {
            fn(size_t(0), n);
            return;
        }
        const size_t ny = system->lineCountY;
        wavefront.backward(workers, [&](size_t j, size_t k) {
            const size_t line = j + ny * k;
            fn(system->lineStart[line], system->lineStart[line + 1]);
        });
    }

    void factorise() {
        const auto& val = A->nonZeros();
        const auto& col = A->columnIndices();
        const auto& ptr = A->rowPointers();
        forwardRows([&](size_t rb, size_t re) {
            for (size_t row = rb; row < re; ++row) {
                double center = 0.0;
                double d = 0.0;
                for (size_t e = ptr[row]; e < ptr[row + 1]; ++e) {
                    const size_t c = col[e];
                    // Diagonal entries are summed, so repeated diagonal entries add up; upper
                    // entries play no part in the pivot.
                    if (c == row) {
                        center += val[e];
                    } else if (c < row) {
                        d -= val[e] * val[e] * invD[c];
                    }
                }
                d += center;
                // Same pivot fallback as the grid form.
                if (!(d > 0.0)) d = center > 0.0 ? center : 1.0;
                invD[row] = 1.0 / d;
            }
        });
    }

    void start() {
        std::fill(x->begin(), x->end(), 0.0);
        std::copy(b->begin(), b->end(), r.begin());
    }

    // The grid form's preconditioner, over the stored rows.
    double precondition() {
        const auto& val = A->nonZeros();
        const auto& col = A->columnIndices();
        const auto& ptr = A->rowPointers();
        forwardRows([&](size_t rb, size_t re) {
            for (size_t row = rb; row < re; ++row) {
                double t = r[row];
                for (size_t e = ptr[row]; e < ptr[row + 1]; ++e)
                    if (col[e] < row) t -= val[e] * z[col[e]];
                z[row] = t * invD[row];
            }
        });
        backwardRows([&](size_t rb, size_t re) {
            for (size_t row = re; row-- > rb;) {
                double t = 0.0;
                for (size_t e = ptr[row]; e < ptr[row + 1]; ++e)
                    if (col[e] > row) t += val[e] * z[col[e]];
                // z[row] still holds the forward result; upper entries use rows already finished
                // in this backward pass.
                z[row] = (z[row] - t) * invD[row];
            }
        });
        return sumBlocks([&](size_t s, size_t e) {
            double sum = 0.0;
            for (size_t i = s; i < e; ++i) sum += r[i] * z[i];
            return sum;
        });
    }

    void setDirectionToZ() { std::copy(z.begin(), z.end(), p.begin()); }

    double applyA() {
        const auto& val = A->nonZeros();
        const auto& col = A->columnIndices();
        const auto& ptr = A->rowPointers();
        // Computes q = A·p and p·q in one pass; each block writes only its own rows of q.
        return sumBlocks([&](size_t s, size_t e) {
            double sum = 0.0;
            for (size_t row = s; row < e; ++row) {
                double t = 0.0;
                for (size_t k = ptr[row]; k < ptr[row + 1]; ++k) t += val[k] * p[col[k]];
                q[row] = t;
                sum += p[row] * t;
            }
            return sum;
        });
    }

    // When updateResidual is false, only x moves and r keeps its previous value.
    void step(double alpha, bool updateResidual) {
        eachBlock([&](size_t s, size_t e) {
            for (size_t i = s; i < e; ++i) (*x)[i] += alpha * p[i];
            if (updateResidual)
                for (size_t i = s; i < e; ++i) r[i] -= alpha * q[i];
        });
    }

    void trueResidual() {
        const auto& val = A->nonZeros();
        const auto& col = A->columnIndices();
        const auto& ptr = A->rowPointers();
        eachBlock([&](size_t s, size_t e) {
            for (size_t row = s; row < e; ++row) {
                double t = 0.0;
                for (size_t k = ptr[row]; k < ptr[row + 1]; ++k) t += val[k] * (*x)[col[k]];
                r[row] = (*b)[row] - t;
            }
        });
    }

    void updateDirection(double beta) {
        eachBlock([&](size_t s, size_t e) {
            // p = z + beta·p, updated in place.
            for (size_t i = s; i < e; ++i) p[i] = z[i] + beta * p[i];
        });
    }
};

// ---------------------------------------------------------------------------------------

FdmIccgSolver3::FdmIccgSolver3(unsigned int maxNumberOfIterations, double tolerance)
    : FdmPcgSolver3(maxNumberOfIterations, tolerance) {}

FdmIccgSolver3::~FdmIccgSolver3() = default;

bool FdmIccgSolver3::solve(FdmLinearSystem3* system) {
    // Work objects are made on first use and kept, so their buffers and wavefront layout carry
    // over between solves.
    if (!_grid) _grid = std::make_unique<GridWork>();
    GridWork& w = *_grid;
    if (system->b.size() != system->A.size()) system->b.resize(system->A.size());
    // When A.count() is zero, x is only sized; zero iterations and a zero residual are recorded,
    // and the solve reports success.
    if (system->A.count() == 0) {
        system->x.resize(system->A.size());
        setLastSolve(0, 0.0);
        return true;
    }
    w.prepare(system);
    double sigma = 0.0;
    // runPcg returns the iteration count and fills sigma; finishSolve turns both into the result.
    const unsigned int iterations = runPcg(w, maxNumberOfIterations(), tolerance(), &sigma);
    return finishSolve(iterations, sigma);
}

bool FdmIccgSolver3::solveCompressed(FdmCompressedLinearSystem3* system) {
    if (!_compressed) _compressed = std::make_unique<CompressedWork>();
    CompressedWork& w = *_compressed;
    // Unlike the grid form there is no empty shortcut, and prepare still sizes and zeroes x.
    if (system->b.size() != system->A.rows()) system->b.resize(system->A.rows(), 0.0);
    w.prepare(system);
    double sigma = 0.0;
    const unsigned int iterations = runPcg(w, maxNumberOfIterations(), tolerance(), &sigma);
    return finishSolve(iterations, sigma);
}

}  // namespace jet
