// Internal pieces of the hybrid solvers (not installed): particles binned by the lower
// corner of their trilinear stencil on a data lattice, and the gather that builds lattice
// values from them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "jet/array3.h"
#include "jet/face_centered_grid3.h"
#include "jet/parallel.h"
#include "jet/samplers.h"
#include "jet/vector.h"

namespace jet {
namespace hybriddetail {

// Particles sorted (stably, by a counting sort) by the cell of the lattice whose lower
// corner starts their trilinear stencil, with the fractions inside that cell. The cell and
// fractions are those LinearArraySampler3 finds for the same position, so a gather over the
// bins visits exactly the (point, weight) pairs a scatter through the sampler would.
class StencilBins3 {
public:
    struct Entry {
        double fx, fy, fz;
        uint32_t particle;
    };

    // position(p) for p in [0, count): the point located on the lattice of dataSize points
    // from dataOrigin with the given spacing. Throws std::length_error past 2^32 particles.
    template <typename PositionFn>
    void build(size_t count, const PositionFn& position, const Size3& dataSize, const Vector3D& dataOrigin,
               const Vector3D& gridSpacing);

    // Cells per axis: one less than the points (one for a single point).
    const Size3& cells() const { return _cells; }
    const Size3& dataSize() const { return _dataSize; }
    size_t cellIndex(size_t i, size_t j, size_t k) const { return i + _cells.x * (j + _cells.y * k); }
    // Entries of the cells [first, last] (linear indices), in cell then particle order.
    std::span<const Entry> rowRange(size_t first, size_t last) const {
        return {_entries.data() + _start[first], _entries.data() + _start[last + 1]};
    }
    const std::vector<Entry>& entries() const { return _entries; }

private:
    Size3 _dataSize;
    Size3 _cells;
    std::vector<uint32_t> _key;    // per particle
    std::vector<uint32_t> _start;  // per cell, plus the end
    std::vector<Entry> _located;   // per particle, in particle order
    std::vector<Entry> _entries;   // sorted by cell
};

template <typename PositionFn>
void StencilBins3::build(size_t count, const PositionFn& position, const Size3& dataSize,
                         const Vector3D& dataOrigin, const Vector3D& gridSpacing) {
    if (count > UINT32_MAX) throw std::length_error("too many particles for a grid transfer");
    _dataSize = dataSize;
    _cells = Size3(std::max<size_t>(dataSize.x, 2) - 1, std::max<size_t>(dataSize.y, 2) - 1,
                   std::max<size_t>(dataSize.z, 2) - 1);
    const size_t numCells = _cells.x * _cells.y * _cells.z;
    if (numCells >= UINT32_MAX) throw std::length_error("grid too large for a grid transfer");
    _key.resize(count);
    _located.resize(count);
    _entries.resize(count);
    _start.assign(numCells + 1, 0);

    const Vector3D inv(1.0 / gridSpacing.x, 1.0 / gridSpacing.y, 1.0 / gridSpacing.z);
    parallelRangeFor(size_t(0), count, [&](size_t b, size_t e) {
        for (size_t p = b; p < e; ++p) {
            const Vector3D x = position(p);
            size_t i, j, k;
            Entry& entry = _located[p];
            internal::clampedBarycentric((x.x - dataOrigin.x) * inv.x, dataSize.x, i, entry.fx);
            internal::clampedBarycentric((x.y - dataOrigin.y) * inv.y, dataSize.y, j, entry.fy);
            internal::clampedBarycentric((x.z - dataOrigin.z) * inv.z, dataSize.z, k, entry.fz);
            entry.particle = static_cast<uint32_t>(p);
            _key[p] = static_cast<uint32_t>(cellIndex(i, j, k));
        }
    });
    // Counting sort; stable, so each cell keeps its particles in index order.
    for (size_t p = 0; p < count; ++p) ++_start[_key[p] + 1];
    for (size_t c = 0; c < numCells; ++c) _start[c + 1] += _start[c];
    for (size_t p = 0; p < count; ++p) _entries[_start[_key[p]]++] = _located[p];
    // The scatter moved each start to the next cell's; shift back.
    for (size_t c = numCells; c > 0; --c) _start[c] = _start[c - 1];
    _start[0] = 0;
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

// The grid's trilinear velocity (as FaceCenteredGrid3::sample) with the component samplers
// set up once for many samples.
struct VelocitySampler {
    LinearArraySampler3<double> u, v, w;
    explicit VelocitySampler(const FaceCenteredGrid3& flow)
        : u(flow.uSampler()), v(flow.vSampler()), w(flow.wSampler()) {}
    Vector3D operator()(const Vector3D& x) const { return {u(x), v(x), w(x)}; }
};

// Work kept between sub-steps: the particles binned on each face lattice and on the cells.
struct TransferState {
    StencilBins3 faceBins[3];
    StencilBins3 cellBins;
};

}  // namespace hybriddetail
}  // namespace jet
