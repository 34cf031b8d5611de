#pragma once
// Scalar grid with one value per cell corner: data size = resolution + 1 (empty when any
// axis has no cells), data point (i,j,k) at origin + spacing * (i, j, k).

#include "jet/scalar_grid3.h"

namespace jet {

class VertexCenteredScalarGrid3 final : public ScalarGrid3 {
public:
    class Builder;

    VertexCenteredScalarGrid3() = default;
    VertexCenteredScalarGrid3(const Size3& resolution, const Vector3D& gridSpacing = Vector3D(1.0, 1.0, 1.0),
                            const Vector3D& origin = Vector3D(), double initialValue = 0.0) {
        resize(resolution, gridSpacing, origin, initialValue);
    }
    VertexCenteredScalarGrid3(size_t resX, size_t resY, size_t resZ, double spacingX = 1.0, double spacingY = 1.0,
                            double spacingZ = 1.0, double originX = 0.0, double originY = 0.0,
                            double originZ = 0.0, double initialValue = 0.0) {
        resize(Size3(resX, resY, resZ), Vector3D(spacingX, spacingY, spacingZ), Vector3D(originX, originY, originZ),
               initialValue);
    }
    VertexCenteredScalarGrid3(const VertexCenteredScalarGrid3&) = default;
    VertexCenteredScalarGrid3& operator=(const VertexCenteredScalarGrid3&) = default;

    Size3 dataSize() const override {
        const Size3& r = resolution();
        return (r.x == 0 || r.y == 0 || r.z == 0) ? Size3() : Size3(r.x + 1, r.y + 1, r.z + 1);
    }
    Vector3D dataOrigin() const override { return origin(); }
    ScalarGrid3Ptr clone() const override { return std::make_shared<VertexCenteredScalarGrid3>(*this); }

    static Builder builder();
};

using VertexCenteredScalarGrid3Ptr = std::shared_ptr<VertexCenteredScalarGrid3>;

class VertexCenteredScalarGrid3::Builder final : public ScalarGridBuilder3 {
public:
    Builder& withResolution(const Size3& resolution) { _resolution = resolution; return *this; }
    Builder& withResolution(size_t x, size_t y, size_t z) { _resolution = Size3(x, y, z); return *this; }
    Builder& withGridSpacing(const Vector3D& spacing) { _gridSpacing = spacing; return *this; }
    Builder& withGridSpacing(double x, double y, double z) { _gridSpacing = Vector3D(x, y, z); return *this; }
    Builder& withOrigin(const Vector3D& origin) { _origin = origin; return *this; }
    Builder& withOrigin(double x, double y, double z) { _origin = Vector3D(x, y, z); return *this; }
    Builder& withInitialValue(double value) { _initialValue = value; return *this; }

    VertexCenteredScalarGrid3 build() const {
        return VertexCenteredScalarGrid3(_resolution, _gridSpacing, _origin, _initialValue);
    }
    VertexCenteredScalarGrid3Ptr makeShared() const {
        return std::make_shared<VertexCenteredScalarGrid3>(_resolution, _gridSpacing, _origin, _initialValue);
    }
    ScalarGrid3Ptr build(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin,
                         double initialValue) const override {
        return std::make_shared<VertexCenteredScalarGrid3>(resolution, gridSpacing, gridOrigin, initialValue);
    }

private:
    Size3 _resolution{1, 1, 1};
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _origin;
    double _initialValue = 0.0;
};

inline VertexCenteredScalarGrid3::Builder VertexCenteredScalarGrid3::builder() { return Builder(); }

}  // namespace jet
