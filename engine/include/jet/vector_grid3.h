#pragma once
// Abstract vector grid and the builder interface used by grid system data.

#include <functional>
#include <memory>

#include "jet/grid3.h"

namespace jet {

class VectorGrid3;
using VectorGrid3Ptr = std::shared_ptr<VectorGrid3>;

class VectorGrid3 : public Grid3 {
public:
    VectorGrid3() = default;
    ~VectorGrid3() override = default;

    // New shape; every value is set to initialValue.
    void resize(const Size3& resolution, const Vector3D& gridSpacing = Vector3D(1.0, 1.0, 1.0),
                const Vector3D& origin = Vector3D(), const Vector3D& initialValue = Vector3D()) {
        setSizeParameters(resolution, gridSpacing, origin);
        onResize(initialValue);
    }

    virtual void fill(const Vector3D& value) = 0;
    // value = func(position of each stored sample); evaluated in parallel.
    virtual void fill(const std::function<Vector3D(const Vector3D&)>& func) = 0;
    // Deep copy of the same concrete type.
    virtual VectorGrid3Ptr clone() const = 0;

    // Trilinear value at x, clamped to the data range.
    virtual Vector3D sample(const Vector3D& x) const = 0;
    virtual double divergence(const Vector3D& x) const = 0;
    // Refers to this grid, which must outlive the function.
    std::function<Vector3D(const Vector3D&)> sampler() const {
        return [this](const Vector3D& x) { return sample(x); };
    }

protected:
    VectorGrid3(const VectorGrid3&) = default;
    VectorGrid3& operator=(const VectorGrid3&) = default;

    // Re-allocates the data for the shape just stored.
    virtual void onResize(const Vector3D& initialValue) = 0;
};

class VectorGridBuilder3 {
public:
    virtual ~VectorGridBuilder3() = default;
    virtual VectorGrid3Ptr build(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin,
                                 const Vector3D& initialValue) const = 0;
};

using VectorGridBuilder3Ptr = std::shared_ptr<VectorGridBuilder3>;

}  // namespace jet
