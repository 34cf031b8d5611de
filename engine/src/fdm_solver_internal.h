// Internal pieces shared by the grid linear solvers (not installed): the CG loop and the
// vector operations of the grid form.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "jet/fdm_linear_system3.h"
#include "jet/parallel.h"

namespace jet {
namespace fdmdetail {

// Below this many unknowns the solve runs on the calling thread: the loop overhead would
// outweigh the work.
constexpr size_t kParallelThreshold = 16384;

// The recurrence residual is replaced by the true one this often.
constexpr unsigned int kResidualRefreshInterval = 50;

inline unsigned int threadBudget() {
    const unsigned int cap = maxNumberOfThreads();
    return cap == 0 ? 8u : cap;
}

// Runs fn(b) for b in [0, count), in parallel when `parallel` is set.
template <typename Fn>
void forBlocks(size_t count, bool parallel, const Fn& fn) {
    if (parallel) {
        parallelFor(size_t(0), count, fn);
    } else {
        for (size_t b = 0; b < count; ++b) fn(b);
    }
}

// Sum of per-block partial values, always folded in block order.
inline double foldPartials(const std::vector<double>& partial) {
    double sum = 0.0;
    for (double p : partial) sum += p;
    return sum;
}

// Preconditioned CG on a backend that provides the vector operations. Returns the number
// of iterations; *sigmaOut receives r^T M^-1 r at the stop.
template <typename Backend>
unsigned int runPcg(Backend& be, unsigned int maxIterations, double tolerance, double* sigmaOut) {
    be.start();  // x = 0, r = b
    double sigma = be.precondition();  // z = M^-1 r, returns r.z
    be.setDirectionToZ();
    const double tol2 = tolerance * tolerance;
    unsigned int iter = 0;
    while (iter < maxIterations && sigma > tol2 && std::isfinite(sigma)) {
        const double pq = be.applyA();  // q = A p, returns p.q
        if (!(pq > 0.0) || !std::isfinite(pq)) break;
        const double alpha = sigma / pq;
        ++iter;
        const bool refresh = iter % kResidualRefreshInterval == 0;
        be.step(alpha, !refresh);  // x += alpha p; r -= alpha q unless refreshed below
        if (refresh) be.trueResidual();
        double sigmaNew = be.precondition();
        if (sigmaNew > sigma && !refresh) {
            be.trueResidual();
            sigmaNew = be.precondition();
        }
        be.updateDirection(sigmaNew / sigma);  // p = z + beta p
        sigma = sigmaNew;
    }
    *sigmaOut = sigma;
    return iter;
}

// CG vectors and operations of the grid form. Every sum is taken per line (j, k) and the
// partial sums folded in line order, so results do not depend on the thread cap. A derived
// backend adds precondition().
struct GridCg {
    Size3 size;
    FdmVector3 r, z, p, q;
    std::vector<double> partial;  // one per line (j, k)
    const FdmMatrix3* A = nullptr;
    FdmVector3* x = nullptr;
    const FdmVector3* b = nullptr;
    bool parallel = false;
    unsigned int workers = 1;

    // Binds the system and sizes the vectors; returns true when the shape changed.
    bool bind(FdmLinearSystem3* system) {
        A = &system->A;
        x = &system->x;
        b = &system->b;
        const Size3 n = A->size();
        if (x->size() != n) x->resize(n);
        const bool changed = size != n;
        if (changed) {
            size = n;
            r.resize(n);
            z.resize(n);
            p.resize(n);
            q.resize(n);
            partial.assign(n.y * n.z, 0.0);
        }
        const size_t cells = n.x * n.y * n.z;
        workers = threadBudget();
        parallel = cells >= kParallelThreshold && workers > 1;
        return changed;
    }

    // Runs fn(j, k) over all lines in parallel (no ordering).
    template <typename LineFn>
    void eachLine(const LineFn& fn) {
        forBlocks(size.z, parallel, [&](size_t k) {
            for (size_t j = 0; j < size.y; ++j) fn(j, k);
        });
    }

    void start() {
        std::fill(x->begin(), x->end(), 0.0);
        const double* src = b->data();
        double* dst = r.data();
        const size_t nx = size.x;
        eachLine([&](size_t j, size_t k) {
            const size_t base = r.index(0, j, k);
            std::copy(src + base, src + base + nx, dst + base);
        });
    }

    void setDirectionToZ() {
        const size_t nx = size.x;
        eachLine([&](size_t j, size_t k) {
            const size_t base = z.index(0, j, k);
            std::copy(z.data() + base, z.data() + base + nx, p.data() + base);
        });
    }

    // out = A v over one line; returns sum of v.out over the line when wanted.
    double applyLine(const double* v0, double* out0, size_t j, size_t k, const double* dotWith0) const {
        const size_t nx = size.x, sy = size.x, sz = size.x * size.y;
        const size_t base = A->index(0, j, k);
        const FdmMatrixRow3* a = A->data() + base;
        const double* v = v0 + base;
        double* out = out0 + base;
        const bool down = j > 0, up = j + 1 < size.y, back = k > 0, front = k + 1 < size.z;
        double sum = 0.0;
        for (size_t i = 0; i < nx; ++i) {
            double s = a[i].center * v[i];
            if (i > 0) s += a[i - 1].right * v[i - 1];
            if (i + 1 < nx) s += a[i].right * v[i + 1];
            if (down) s += a[i - sy].up * v[i - sy];
            if (up) s += a[i].up * v[i + sy];
            if (back) s += a[i - sz].front * v[i - sz];
            if (front) s += a[i].front * v[i + sz];
            out[i] = s;
            if (dotWith0) sum += dotWith0[base + i] * s;
        }
        return sum;
    }

    double applyA() {
        double* part = partial.data();
        const size_t ny = size.y;
        eachLine([&](size_t j, size_t k) { part[j + ny * k] = applyLine(p.data(), q.data(), j, k, p.data()); });
        return foldPartials(partial);
    }

    void step(double alpha, bool updateResidual) {
        const size_t nx = size.x;
        double* xx = x->data();
        const double* pp = p.data();
        double* rr = r.data();
        const double* qq = q.data();
        eachLine([&](size_t j, size_t k) {
            const size_t base = r.index(0, j, k);
            for (size_t i = base; i < base + nx; ++i) xx[i] += alpha * pp[i];
            if (updateResidual)
                for (size_t i = base; i < base + nx; ++i) rr[i] -= alpha * qq[i];
        });
    }

    void trueResidual() {
        const size_t nx = size.x;
        const double* bb = b->data();
        double* rr = r.data();
        eachLine([&](size_t j, size_t k) {
            applyLine(x->data(), rr, j, k, nullptr);
            const size_t base = r.index(0, j, k);
            for (size_t i = base; i < base + nx; ++i) rr[i] = bb[i] - rr[i];
        });
    }

    void updateDirection(double beta) {
        const size_t nx = size.x;
        double* pp = p.data();
        const double* zz = z.data();
        eachLine([&](size_t j, size_t k) {
            const size_t base = p.index(0, j, k);
            for (size_t i = base; i < base + nx; ++i) pp[i] = zz[i] + beta * pp[i];
        });
    }
};

}  // namespace fdmdetail
}  // namespace jet
