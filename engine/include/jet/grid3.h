#pragma once
// Base of every 3-D grid: resolution, spacing, origin and the cell layout.

#include <memory>

#include "jet/bounding_box.h"
#include "jet/parallel.h"
#include "jet/vector.h"

namespace jet {

// Position of data point (i, j, k) of a regular lattice: origin + spacing * (i, j, k).
// A plain value type, so hot loops call it without indirection; it converts to a
// std::function<Vector3D(size_t, size_t, size_t)> where one is wanted.
struct GridDataPosition3 {
    Vector3D origin;
    Vector3D spacing{1.0, 1.0, 1.0};

    Vector3D operator()(size_t i, size_t j, size_t k) const {
        return {origin.x + spacing.x * static_cast<double>(i), origin.y + spacing.y * static_cast<double>(j),
                origin.z + spacing.z * static_cast<double>(k)};
    }
    Vector3D operator()(const Point3UI& p) const { return (*this)(p.x, p.y, p.z); }
};

using DataPositionFunc = GridDataPosition3;

class Grid3 {
public:
    Grid3() = default;
    virtual ~Grid3() = default;

    const Size3& resolution() const { return _resolution; }
    const Vector3D& origin() const { return _origin; }
    const Vector3D& gridSpacing() const { return _gridSpacing; }
    // origin to origin + spacing * resolution.
    const BoundingBox3D& boundingBox() const { return _boundingBox; }

    // Centre of cell (i, j, k): origin + spacing * (i + 1/2, j + 1/2, k + 1/2).
    DataPositionFunc cellCenterPosition() const { return {_origin + _gridSpacing * 0.5, _gridSpacing}; }

    template <typename Function>
    void forEachCellIndex(const Function& fn) const {
        for (size_t k = 0; k < _resolution.z; ++k)
            for (size_t j = 0; j < _resolution.y; ++j)
                for (size_t i = 0; i < _resolution.x; ++i) fn(i, j, k);
    }
    template <typename Function>
    void parallelForEachCellIndex(const Function& fn) const {
        parallelFor(size_t(0), _resolution.x, size_t(0), _resolution.y, size_t(0), _resolution.z, fn);
    }

    // Same resolution, spacing and origin.
    bool hasSameShape(const Grid3& other) const {
        return _resolution == other._resolution && _gridSpacing == other._gridSpacing && _origin == other._origin;
    }

protected:
    Grid3(const Grid3&) = default;
    Grid3& operator=(const Grid3&) = default;

    void setSizeParameters(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& origin) {
        _resolution = resolution;
        _gridSpacing = gridSpacing;
        _origin = origin;
        _boundingBox.lowerCorner = origin;
        _boundingBox.upperCorner = origin + gridSpacing * Vector3D(resolution);
    }
    void swapGrid(Grid3& other) {
        std::swap(_resolution, other._resolution);
        std::swap(_gridSpacing, other._gridSpacing);
        std::swap(_origin, other._origin);
        std::swap(_boundingBox, other._boundingBox);
    }

private:
    Size3 _resolution;
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _origin;
    BoundingBox3D _boundingBox{Vector3D(), Vector3D()};
};

using Grid3Ptr = std::shared_ptr<Grid3>;

}  // namespace jet
