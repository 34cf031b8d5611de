// Internal pieces of the hybrid solvers (not installed): particles binned by the lower
// corner of their trilinear stencil on a data lattice, and the gather that builds lattice
// values from them.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include "jet/array3.h"
#include "jet/parallel.h"
#include "jet/particle_cell_sort3.h"
#include "jet/samplers.h"
#include "jet/vector.h"

namespace jet {
namespace hybriddetail {

// Particles binned (ParticleCellSort3) by the cell of a data lattice whose lower corner
// starts their trilinear stencil, with their fractions inside that cell, clamped to the data
// as LinearArraySampler3 clamps: a gather over the bins visits the (point, weight) pairs a
// scatter through the sampler would. Both locate a point by latticeCoordinate, so a point
// on a lattice plane takes the same cell and the same fractions (0 on the far side) in both.
class StencilBins3 {
public:
    struct Entry {
        double fx, fy, fz;
        size_t particle;
    };

    // The points located on the lattice of dataSize points from dataOrigin with the given
    // spacing. Throws std::invalid_argument for a spacing that is not positive and finite (or
    // whose inverse is not).
    void build(std::span<const Vector3D> points, const Size3& dataSize, const Vector3D& dataOrigin,
               const Vector3D& gridSpacing);

    // Cells per axis: one less than the points (one for a single point).
    const Size3& cells() const { return _sort.resolution(); }
    const Size3& dataSize() const { return _dataSize; }
    size_t cellIndex(size_t i, size_t j, size_t k) const { return _sort.linearIndex(Size3(i, j, k)); }
    // Entries of the cells [first, last] (linear indices), in cell then particle order.
    std::span<const Entry> rowRange(size_t first, size_t last) const {
        const std::vector<size_t>& start = _sort.cellStart();
        return {_entries.data() + start[first], _entries.data() + start[last + 1]};
    }

private:
    Size3 _dataSize;
    ParticleCellSort3 _sort;
    std::vector<Entry> _entries;  // in the sort's order
};

inline void StencilBins3::build(std::span<const Vector3D> points, const Size3& dataSize, const Vector3D& dataOrigin,
                                const Vector3D& gridSpacing) {
    _dataSize = dataSize;
    const Size3 cells(std::max<size_t>(dataSize.x, 2) - 1, std::max<size_t>(dataSize.y, 2) - 1,
                      std::max<size_t>(dataSize.z, 2) - 1);
    _sort.build(points, dataOrigin, gridSpacing, cells);
    _entries.resize(points.size());
    const std::vector<size_t>& order = _sort.sortedIndices();
    // Fraction within the cell on one axis, from the same lattice coordinate the sort
    // truncates, clamped to [0, 1] as the sampler clamps (0 for a single point or NaN).
    const Vector3D& inverse = _sort.inverseCellSize();
    auto fraction = [&](const Vector3D& x, size_t axis, size_t points, size_t cell) {
        const double f = latticeCoordinate(x[axis], dataOrigin[axis], inverse[axis]) - static_cast<double>(cell);
        return points < 2 || !(f > 0.0) ? 0.0 : std::min(f, 1.0);
    };
    parallelRangeFor(size_t(0), order.size(), [&](size_t b, size_t e) {
        for (size_t n = b; n < e; ++n) {
            const size_t p = order[n];
            const Vector3D& x = points[p];
            const Size3 c = _sort.cellCoordinates(x);
            _entries[n] = {fraction(x, 0, dataSize.x, c.x), fraction(x, 1, dataSize.y, c.y),
                           fraction(x, 2, dataSize.z, c.z), p};
        }
    });
}

// One axis of a stencil on a lattice point: the base cells that reach point n (one or two)
// and the weight of each, given its fraction f.
struct AxisReach {
    size_t first, last;  // base cells, inclusive
    static AxisReach of(size_t n, size_t numCells) {
        return {n > 0 ? std::min(n - 1, numCells - 1) : 0, std::min(n, numCells - 1)};
    }
    // Cell `cell` reaches point n through its lower (1 - f) or upper (f) corner.
    static double weight(size_t cell, size_t n, double f) { return cell == n ? 1.0 - f : f; }
};

// For every point (i, j, k) of the lattice: values = sum(w * value(entry, i, j, k)) / sum(w)
// over the binned particles whose stencil holds the point, or 0 where that sum is 0;
// markers = 1 where any stencil holds the point. Parallel over k, the same bits for any cap.
template <typename ValueFn>
void gatherToLattice(const StencilBins3& bins, const ValueFn& value, Array3<double>* values, Array3<char>* markers) {
    const Size3 n = bins.dataSize();
    const Size3 cells = bins.cells();
    values->resize(n);
    markers->resize(n);
    parallelFor(size_t(0), n.z, [&](size_t k) {
        const AxisReach rz = AxisReach::of(k, cells.z);
        for (size_t j = 0; j < n.y; ++j) {
            const AxisReach ry = AxisReach::of(j, cells.y);
            // Most rows of a large grid see no particle at all.
            bool rowReached = false;
            for (size_t bz = rz.first; bz <= rz.last; ++bz)
                for (size_t by = ry.first; by <= ry.last; ++by)
                    rowReached = rowReached ||
                                 !bins.rowRange(bins.cellIndex(0, by, bz), bins.cellIndex(cells.x - 1, by, bz)).empty();
            if (!rowReached) {
                for (size_t i = 0; i < n.x; ++i) {
                    (*markers)(i, j, k) = 0;
                    (*values)(i, j, k) = 0.0;
                }
                continue;
            }
            for (size_t i = 0; i < n.x; ++i) {
                const AxisReach rx = AxisReach::of(i, cells.x);
                double sumW = 0.0, sumWV = 0.0;
                bool reached = false;
                for (size_t bz = rz.first; bz <= rz.last; ++bz) {
                    for (size_t by = ry.first; by <= ry.last; ++by) {
                        for (size_t bx = rx.first; bx <= rx.last; ++bx) {
                            const size_t cell = bins.cellIndex(bx, by, bz);
                            for (const StencilBins3::Entry& entry : bins.rowRange(cell, cell)) {
                                reached = true;
                                const double w = AxisReach::weight(bx, i, entry.fx) *
                                                 AxisReach::weight(by, j, entry.fy) *
                                                 AxisReach::weight(bz, k, entry.fz);
                                sumW += w;
                                sumWV += w * value(entry, i, j, k);
                            }
                        }
                    }
                }
                (*markers)(i, j, k) = reached ? 1 : 0;
                (*values)(i, j, k) = sumW > 0.0 ? sumWV / sumW : 0.0;
            }
        }
    });
}

// Work kept between sub-steps: the particles binned on each face lattice and by cell, and
// the positions the APIC stencils start from.
struct TransferState {
    StencilBins3 faceBins[3];
    ParticleCellSort3 cells;
    std::vector<Vector3D> clampedPositions;
};

}  // namespace hybriddetail
}  // namespace jet
