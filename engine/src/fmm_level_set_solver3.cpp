/*
 * Extends values from points where the level set is negative out to nearby non-negative points by
 * a fast-marching sweep. The face-grid entry copies the input, samples the SDF at every u, v and w
 * face position, and runs the array sweep once per component in parallel. The array sweep marks
 * negative points known and zeroes the rest. It then visits the rest in increasing phi, each
 * taking a weighted average of its already known neighbours. It stops at the first popped point
 * whose phi exceeds maxDistance, and points not visited by then keep the zero.
 */
#include "jet/fmm_level_set_solver3.h"

#include <algorithm>

#include "jet/constants.h"
#include "jet/face_centered_grid3.h"
#include "jet/fdm_utils.h"
#include "jet/parallel.h"
#include "jet/scalar_grid3.h"

namespace jet {

namespace {

enum : uint8_t { kUnknown = 0, kTrial = 1, kKnown = 2 };

}  // namespace

void FmmLevelSetSolver3::extrapolate(const FaceCenteredGrid3& input, const ScalarGrid3& sdf, double maxDistance,
                                     FaceCenteredGrid3* output) {
    if (output != &input) output->set(input);
    const LinearArraySampler3<double> sampler = sdf.linearSampler();
    const Vector3D h = output->gridSpacing();
    parallelFor(size_t(0), size_t(3), [&](size_t c) {
        Array3<double>& values = c == 0 ? output->uData() : (c == 1 ? output->vData() : output->wData());
        const DataPositionFunc pos = c == 0 ? output->uPosition() : (c == 1 ? output->vPosition() : output->wPosition());
        // Each component uses its own scratch set, so the three parallel sweeps share no buffers;
        // phi is resized only when the component's array size changes.
        Scratch& scratch = _scratch[c];
        if (scratch.phi.size() != values.size()) scratch.phi.resize(values.size());
        const Size3 n = values.size();
        parallelFor(size_t(0), n.z, [&](size_t k) {
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) scratch.phi(i, j, k) = sampler(pos(i, j, k));
        });
        extrapolate(values.accessor(), scratch.phi.constAccessor(), h, maxDistance, scratch);
    });
}

void FmmLevelSetSolver3::extrapolate(ArrayAccessor3<double> values, const ConstArrayAccessor3<double>& phi,
                                     const Vector3D& gridSpacing, double maxDistance) {
    // Uses the first scratch set, the same one the face-grid entry gives the u component.
    extrapolate(values, phi, gridSpacing, maxDistance, _scratch[0]);
}

void FmmLevelSetSolver3::extrapolate(ArrayAccessor3<double> values, const ConstArrayAccessor3<double>& phi,
                                     const Vector3D& gridSpacing, double maxDistance, Scratch& scratch) {
    const Size3 n = values.size();
    const size_t count = n.x * n.y * n.z;
    if (count == 0) return;
    const size_t sy = n.x, sz = n.x * n.y;
    std::vector<uint8_t>& state = scratch.state;
    state.assign(count, kUnknown);
    for (size_t idx = 0; idx < count; ++idx) {
        if (phi[idx] < 0.0) {
            state[idx] = kKnown;
        } else {
            values[idx] = 0.0;
        }
    }

    // A binary heap keyed on phi alone, smallest first: equal keys come out in whatever order
    // the sift leaves them, not by index. Together with the push order below this decides
    // which neighbours are known when a point is averaged.
    using Entry = std::pair<double, size_t>;
    std::vector<Entry>& heap = scratch.heap;
    heap.clear();
    const auto later = [](const Entry& a, const Entry& b) { return a.first > b.first; };
    auto push = [&](size_t m) {
        // Marking a point trial when it is pushed stops it being pushed again, so each point
        // enters the heap at most once.
        state[m] = kTrial;
        heap.emplace_back(phi[m], m);
        std::push_heap(heap.begin(), heap.end(), later);
    };
    // First trial points: the unknown points next to a known one, in memory order.
    for (size_t idx = 0; idx < count; ++idx) {
        if (state[idx] != kUnknown) continue;
        // The flat index is i + n.x * (j + n.y * k); with n = (4, 3, 2), idx 17 gives i = 1, j =
        // 1, k = 1.
        const size_t i = idx % n.x, j = (idx / n.x) % n.y, k = idx / sz;
        if ((i > 0 && state[idx - 1] == kKnown) || (i + 1 < n.x && state[idx + 1] == kKnown) ||
            (j > 0 && state[idx - sy] == kKnown) || (j + 1 < n.y && state[idx + sy] == kKnown) ||
            (k > 0 && state[idx - sz] == kKnown) || (k + 1 < n.z && state[idx + sz] == kKnown)) {
            push(idx);
        }
    }
    // A visited point adds its unknown neighbours in the order -x, +x, -y, +y, -z, +z.
    auto pushNeighbours = [&](size_t idx) {
        const size_t i = idx % n.x, j = (idx / n.x) % n.y, k = idx / sz;
        if (i > 0 && state[idx - 1] == kUnknown) push(idx - 1);
        if (i + 1 < n.x && state[idx + 1] == kUnknown) push(idx + 1);
        if (j > 0 && state[idx - sy] == kUnknown) push(idx - sy);
        if (j + 1 < n.y && state[idx + sy] == kUnknown) push(idx + sy);
        if (k > 0 && state[idx - sz] == kUnknown) push(idx - sz);
        if (k + 1 < n.z && state[idx + sz] == kUnknown) push(idx + sz);
    };

    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const auto [key, idx] = heap.back();
        heap.pop_back();
        // Keys are phi at the point itself, so the limit is in the SDF's distance units.
        if (key > maxDistance) break;

        const size_t i = idx % n.x, j = (idx / n.x) % n.y, k = idx / sz;
        // This is the normalized SDF gradient at the point itself; the neighbour weights below are
        // its components divided by the spacing.
        const Vector3D g = gradient3(phi, gridSpacing, i, j, k).normalized();
        double sum = 0.0, weightSum = 0.0;
        auto take = [&](size_t m, double w) {
            if (state[m] != kKnown) return;
            // Weights below kEpsilonD, including every negative (downwind) one, count as 1. With g
            // = (1, 0, 0) and h.x = 0.5, a known -x neighbour weighs 2 and a known +x neighbour
            // weighs 1.
            if (w < kEpsilonD) w = 1.0;
            sum += w * values[m];
            weightSum += w;
        };
        // A neighbour on the -axis side is upwind when the gradient points +axis.
        if (i > 0) take(idx - 1, g.x / gridSpacing.x);
        if (i + 1 < n.x) take(idx + 1, -g.x / gridSpacing.x);
        if (j > 0) take(idx - sy, g.y / gridSpacing.y);
        if (j + 1 < n.y) take(idx + sy, -g.y / gridSpacing.y);
        if (k > 0) take(idx - sz, g.z / gridSpacing.z);
        if (k + 1 < n.z) take(idx + sz, -g.z / gridSpacing.z);
        // With no known neighbour the value stays 0, yet the point is still marked known and its
        // neighbours are queued.
        if (weightSum > 0.0) values[idx] = sum / weightSum;
        state[idx] = kKnown;
        pushNeighbours(idx);
    }
}

}  // namespace jet
