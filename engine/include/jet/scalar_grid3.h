#pragma once
// Abstract scalar grid: one double per data point, i fastest. Where the data points sit
// (cell centres or vertices) is up to the subclass through dataSize() and dataOrigin().

#include <functional>
#include <memory>

#include "jet/array3.h"
#include "jet/fdm_utils.h"
#include "jet/grid3.h"
#include "jet/samplers.h"

namespace jet {

class ScalarGrid3;
using ScalarGrid3Ptr = std::shared_ptr<ScalarGrid3>;

class ScalarGrid3 : public Grid3 {
public:
    ScalarGrid3() = default;
    ~ScalarGrid3() override = default;

    virtual Size3 dataSize() const = 0;
    // Position of data point (0, 0, 0).
    virtual Vector3D dataOrigin() const = 0;
    // Deep copy of the same concrete type.
    virtual ScalarGrid3Ptr clone() const = 0;

    // New shape; every data point is set to initialValue.
    void resize(const Size3& resolution, const Vector3D& gridSpacing = Vector3D(1.0, 1.0, 1.0),
                const Vector3D& origin = Vector3D(), double initialValue = 0.0);
    // New spacing and origin, same resolution and values.
    void resize(const Vector3D& gridSpacing, const Vector3D& origin);
    // Resolution 0, no data.
    void clear() { resize(Size3(), gridSpacing(), origin(), 0.0); }

    double& operator()(size_t i, size_t j, size_t k) { return _data(i, j, k); }
    const double& operator()(size_t i, size_t j, size_t k) const { return _data(i, j, k); }

    ArrayAccessor3<double> dataAccessor() { return _data.accessor(); }
    ConstArrayAccessor3<double> constDataAccessor() const { return _data.constAccessor(); }
    // The raw array (i fastest), for loops that want no accessor at all.
    Array3<double>& data() { return _data; }
    const Array3<double>& data() const { return _data; }

    DataPositionFunc dataPosition() const { return {_dataOrigin, gridSpacing()}; }

    // Halved central differences at a data point (one-sided, still over 2h, at the boundary).
    Vector3D gradientAtDataPoint(size_t i, size_t j, size_t k) const {
        return gradient3(_data.constAccessor(), gridSpacing(), i, j, k);
    }
    double laplacianAtDataPoint(size_t i, size_t j, size_t k) const {
        return laplacian3(_data.constAccessor(), gridSpacing(), i, j, k);
    }

    // Trilinear, clamped to the data range.
    double sample(const Vector3D& x) const { return linearSampler()(x); }
    LinearArraySampler3<double> linearSampler() const {
        return LinearArraySampler3<double>(_data.constAccessor(), gridSpacing(), _dataOrigin);
    }
    // Refers to this grid's data, which must outlive the function (and not be resized).
    std::function<double(const Vector3D&)> sampler() const { return linearSampler().functor(); }

    // Trilinear blends of the data-point gradients / Laplacians around x.
    Vector3D gradient(const Vector3D& x) const;
    double laplacian(const Vector3D& x) const;

    void fill(double value);
    // value = func(position of the data point); evaluated in parallel.
    void fill(const std::function<double(const Vector3D&)>& func);

    template <typename Function>
    void forEachDataPointIndex(const Function& fn) const {
        const Size3 n = _data.size();
        for (size_t k = 0; k < n.z; ++k)
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) fn(i, j, k);
    }
    template <typename Function>
    void parallelForEachDataPointIndex(const Function& fn) const {
        const Size3 n = _data.size();
        parallelFor(size_t(0), n.x, size_t(0), n.y, size_t(0), n.z, fn);
    }

    // Copies shape and data from a grid of the same concrete type (std::invalid_argument otherwise).
    void set(const ScalarGrid3& other);
    // Swaps shape and data with a grid of the same concrete type (std::invalid_argument otherwise).
    void swap(ScalarGrid3& other);

protected:
    ScalarGrid3(const ScalarGrid3&) = default;
    ScalarGrid3& operator=(const ScalarGrid3&) = default;

private:
    Array3<double> _data;
    Vector3D _dataOrigin;  // cached dataOrigin(), refreshed whenever the shape changes
};

// Makes scalar grids of one concrete type for a given shape.
class ScalarGridBuilder3 {
public:
    virtual ~ScalarGridBuilder3() = default;
    virtual ScalarGrid3Ptr build(const Size3& resolution, const Vector3D& gridSpacing,
                                 const Vector3D& gridOrigin, double initialValue) const = 0;
};

using ScalarGridBuilder3Ptr = std::shared_ptr<ScalarGridBuilder3>;

// The builder of a concrete scalar grid type; Grid takes (resolution, spacing, origin, value).
template <typename Grid>
class ScalarGridBuilderOf3 final : public ScalarGridBuilder3 {
public:
    ScalarGridBuilderOf3& withResolution(const Size3& resolution) { _resolution = resolution; return *this; }
    ScalarGridBuilderOf3& withResolution(size_t x, size_t y, size_t z) { _resolution = Size3(x, y, z); return *this; }
    ScalarGridBuilderOf3& withGridSpacing(const Vector3D& spacing) { _gridSpacing = spacing; return *this; }
    ScalarGridBuilderOf3& withGridSpacing(double x, double y, double z) { _gridSpacing = Vector3D(x, y, z); return *this; }
    ScalarGridBuilderOf3& withOrigin(const Vector3D& origin) { _origin = origin; return *this; }
    ScalarGridBuilderOf3& withOrigin(double x, double y, double z) { _origin = Vector3D(x, y, z); return *this; }
    ScalarGridBuilderOf3& withInitialValue(double value) { _initialValue = value; return *this; }

    Grid build() const { return Grid(_resolution, _gridSpacing, _origin, _initialValue); }
    std::shared_ptr<Grid> makeShared() const {
        return std::make_shared<Grid>(_resolution, _gridSpacing, _origin, _initialValue);
    }
    ScalarGrid3Ptr build(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin,
                         double initialValue) const override {
        return std::make_shared<Grid>(resolution, gridSpacing, gridOrigin, initialValue);
    }

private:
    Size3 _resolution{1, 1, 1};
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _origin;
    double _initialValue = 0.0;
};

}  // namespace jet
