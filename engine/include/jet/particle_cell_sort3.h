#pragma once
// Counting sort of point indices by the cell of a bounded uniform grid.
//
// Cell (i, j, k) covers origin + cellSize * [i, i+1) x [j, j+1) x [k, k+1); its linear index
// is i + nx (j + ny k). A point is located as the samplers locate it (latticeCoordinate: the
// offset times the inverse cell size), so a point on a cell plane goes to the cell whose
// stencil a trilinear sampler would start from. A point outside the grid goes to the nearest boundary cell (a
// non-finite coordinate to cell 0 on that axis). The clamp moves cell coordinates of two
// points at most as far apart as it finds them, so "every point within one cell size lies in
// the 27 surrounding cells" holds for clamped points too.
//
// After build(), the points of cell c are sortedIndices()[cellStart()[c] .. cellStart()[c+1])
// in ascending index order. The build runs in parallel and its result does not depend on
// the thread count. Rebuilding with the same sizes allocates nothing.

#include <cstddef>
#include <span>
#include <vector>

#include "jet/samplers.h"
#include "jet/vector.h"

namespace jet {

class ParticleCellSort3 {
public:
    // Upper bound of the number of cells (memory of the offsets).
    static constexpr size_t kMaxNumberOfCells = size_t(1) << 27;

    // Throws std::invalid_argument, keeping the previous result, unless the origin is finite,
    // every cell size is a positive finite number with a finite inverse and the resolution has
    // between 1 and kMaxNumberOfCells cells.
    void build(std::span<const Vector3D> points, const Vector3D& origin, const Vector3D& cellSize,
               const Size3& resolution);

    const Vector3D& origin() const { return _origin; }
    const Vector3D& cellSize() const { return _cellSize; }
    // 1 / cellSize(), through which points are located.
    const Vector3D& inverseCellSize() const { return _inverseCellSize; }
    const Size3& resolution() const { return _resolution; }
    size_t numberOfCells() const { return _resolution.x * _resolution.y * _resolution.z; }
    size_t numberOfPoints() const { return _sortedIndices.size(); }

    // numberOfCells() + 1 offsets into sortedIndices().
    const std::vector<size_t>& cellStart() const { return _cellStart; }
    const std::vector<size_t>& sortedIndices() const { return _sortedIndices; }
    // Linear cell index of each point, by point index.
    const std::vector<size_t>& cellIndices() const { return _cellOfPoint; }

    std::span<const size_t> pointsInCell(size_t linearCellIndex) const {
        return {_sortedIndices.data() + _cellStart[linearCellIndex],
                _cellStart[linearCellIndex + 1] - _cellStart[linearCellIndex]};
    }

    // Cell coordinates of a position, clamped to the grid, and one axis of them.
    Size3 cellCoordinates(const Vector3D& position) const {
        return {cellCoordinate(position.x, 0), cellCoordinate(position.y, 1), cellCoordinate(position.z, 2)};
    }
    size_t cellCoordinate(double value, size_t axis) const {
        const double f = latticeCoordinate(value, _origin[axis], _inverseCellSize[axis]);
        if (!(f >= 0.0)) {
            return 0;  // below the grid, or NaN
        }
        const size_t last = _resolution[axis] - 1;
        return f < static_cast<double>(last) ? static_cast<size_t>(f) : last;
    }
    size_t linearIndex(const Size3& cell) const { return cell.x + _resolution.x * (cell.y + _resolution.y * cell.z); }

private:
    Vector3D _origin;
    Vector3D _cellSize{1, 1, 1};
    Vector3D _inverseCellSize{1, 1, 1};
    Size3 _resolution;
    std::vector<size_t> _cellOfPoint;
    std::vector<size_t> _cellStart;
    std::vector<size_t> _sortedIndices;
};

}  // namespace jet
