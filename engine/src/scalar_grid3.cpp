/*
 * Holds one value per data point of a 3D grid. Gradient and laplacian at any position blend the
 * per-data-point results of the eight surrounding data points, using the linear sampler's
 * trilinear weights. Resizing, set and swap keep _data and the cached _dataOrigin in step with the
 * grid's size parameters.
 */
#include "jet/scalar_grid3.h"

#include <stdexcept>
#include <typeinfo>

namespace jet {

void ScalarGrid3::resize(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& origin,
                         double initialValue) {
    setSizeParameters(resolution, gridSpacing, origin);
    _data.resize(dataSize(), initialValue);
    _dataOrigin = dataOrigin();
}

void ScalarGrid3::resize(const Vector3D& gridSpacing, const Vector3D& origin) {
    // Keeps the resolution and the values, changing only spacing and origin, so the cached data
    // origin is refreshed.
    setSizeParameters(resolution(), gridSpacing, origin);
    _dataOrigin = dataOrigin();
}

Vector3D ScalarGrid3::gradient(const Vector3D& x) const {
    std::array<Point3UI, 8> indices;
    std::array<double, 8> weights;
    linearSampler().getCoordinatesAndWeights(x, indices, weights);
    Vector3D result;
    for (size_t n = 0; n < 8; ++n) {
        // Corners with zero weight are skipped, so the gradient at their data point is never
        // evaluated.
        if (weights[n] != 0.0) {
            result += gradientAtDataPoint(indices[n].x, indices[n].y, indices[n].z) * weights[n];
        }
    }
    return result;
}

double ScalarGrid3::laplacian(const Vector3D& x) const {
    std::array<Point3UI, 8> indices;
    std::array<double, 8> weights;
    linearSampler().getCoordinatesAndWeights(x, indices, weights);
    double result = 0.0;
    for (size_t n = 0; n < 8; ++n) {
        if (weights[n] != 0.0) {
            result += laplacianAtDataPoint(indices[n].x, indices[n].y, indices[n].z) * weights[n];
        }
    }
    return result;
}

void ScalarGrid3::fill(double value) { _data.fill(value); }

void ScalarGrid3::fill(const std::function<double(const Vector3D&)>& func) {
    const DataPositionFunc pos = dataPosition();
    ArrayAccessor3<double> acc = _data.accessor();
    // Each data point writes only its own entry, so func is called from several threads and must
    // allow concurrent calls.
    parallelForEachDataPointIndex([&](size_t i, size_t j, size_t k) { acc(i, j, k) = func(pos(i, j, k)); });
}

void ScalarGrid3::set(const ScalarGrid3& other) {
    // Both grids must have the same dynamic type, so data is never copied between different
    // layouts. Assigning a grid to itself changes nothing.
    if (typeid(*this) != typeid(other)) {
        throw std::invalid_argument("ScalarGrid3::set: grids of different layouts");
    }
    if (this != &other) {
        setSizeParameters(other.resolution(), other.gridSpacing(), other.origin());
        _data = other._data;
        _dataOrigin = other._dataOrigin;
    }
}

void ScalarGrid3::swap(ScalarGrid3& other) {
    if (typeid(*this) != typeid(other)) {
        throw std::invalid_argument("ScalarGrid3::swap: grids of different layouts");
    }
    swapGrid(other);
    _data.swap(other._data);
    std::swap(_dataOrigin, other._dataOrigin);
}

}  // namespace jet
