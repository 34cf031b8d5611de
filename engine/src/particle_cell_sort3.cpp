#include "jet/particle_cell_sort3.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>

#include "jet/parallel.h"

namespace jet {

namespace {

// Below this many points one serial pass beats the parallel passes.
constexpr size_t kParallelThreshold = size_t(1) << 15;

}  // namespace

void ParticleCellSort3::build(std::span<const Vector3D> points, const Vector3D& origin, const Vector3D& cellSize,
                              const Size3& resolution) {
    // Points are located through the inverse cell sizes, which must be finite too.
    const Vector3D inverseCellSize(1.0 / cellSize.x, 1.0 / cellSize.y, 1.0 / cellSize.z);
    if (!origin.isFinite() || !cellSize.isFinite() || !(cellSize.x > 0.0) || !(cellSize.y > 0.0) ||
        !(cellSize.z > 0.0) || !inverseCellSize.isFinite()) {
        throw std::invalid_argument("cell sort needs a finite origin and positive finite cell sizes (of finite inverse)");
    }
    if (resolution.x == 0 || resolution.y == 0 || resolution.z == 0 || resolution.x > kMaxNumberOfCells ||
        resolution.y > kMaxNumberOfCells / resolution.x ||
        resolution.z > kMaxNumberOfCells / (resolution.x * resolution.y)) {
        throw std::invalid_argument("cell sort resolution must be positive and at most 2^27 cells");
    }
    _origin = origin;
    _cellSize = cellSize;
    _inverseCellSize = inverseCellSize;
    _resolution = resolution;
    const size_t n = points.size();
    const size_t cells = numberOfCells();

    _cellOfPoint.resize(n);
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            _cellOfPoint[i] = linearIndex(cellCoordinates(points[i]));
        }
    });
    _cellStart.assign(cells + 1, 0);
    _sortedIndices.resize(n);

    // Serially for few points; otherwise integer counts and slots are taken through atomics,
    // and sorting each cell afterwards makes the order within a cell ascending whatever order
    // the threads claimed the slots in.
    const bool parallel = n >= kParallelThreshold;
    if (parallel) {
        parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                std::atomic_ref<size_t>(_cellStart[_cellOfPoint[i] + 1]).fetch_add(1, std::memory_order_relaxed);
            }
        });
    } else {
        for (size_t i = 0; i < n; ++i) {
            ++_cellStart[_cellOfPoint[i] + 1];
        }
    }
    for (size_t c = 0; c < cells; ++c) {
        _cellStart[c + 1] += _cellStart[c];
    }
    // The starts are spent as cursors (each ends at its cell's end) and shifted back after.
    if (parallel) {
        parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                const size_t slot =
                    std::atomic_ref<size_t>(_cellStart[_cellOfPoint[i]]).fetch_add(1, std::memory_order_relaxed);
                _sortedIndices[slot] = i;
            }
        });
    } else {
        for (size_t i = 0; i < n; ++i) {
            _sortedIndices[_cellStart[_cellOfPoint[i]]++] = i;
        }
    }
    for (size_t c = cells; c > 0; --c) {
        _cellStart[c] = _cellStart[c - 1];
    }
    _cellStart[0] = 0;
    if (parallel) {
        parallelRangeFor(size_t(0), cells, [&](size_t b, size_t e) {
            for (size_t c = b; c < e; ++c) {
                std::sort(_sortedIndices.begin() + static_cast<std::ptrdiff_t>(_cellStart[c]),
                          _sortedIndices.begin() + static_cast<std::ptrdiff_t>(_cellStart[c + 1]));
            }
        });
    }
}

}  // namespace jet
