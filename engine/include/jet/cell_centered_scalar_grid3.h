#pragma once
// Scalar grid with one value per cell, at the cell centres: data size = resolution,
// data point (i,j,k) at origin + spacing * (i + 1/2, j + 1/2, k + 1/2).

#include "jet/scalar_grid3.h"

namespace jet {

class CellCenteredScalarGrid3 final : public ScalarGrid3 {
public:
    class Builder;

    CellCenteredScalarGrid3() = default;
    CellCenteredScalarGrid3(const Size3& resolution, const Vector3D& gridSpacing = Vector3D(1.0, 1.0, 1.0),
                            const Vector3D& origin = Vector3D(), double initialValue = 0.0) {
        resize(resolution, gridSpacing, origin, initialValue);
    }
    CellCenteredScalarGrid3(size_t resX, size_t resY, size_t resZ, double spacingX = 1.0, double spacingY = 1.0,
                            double spacingZ = 1.0, double originX = 0.0, double originY = 0.0,
                            double originZ = 0.0, double initialValue = 0.0) {
        resize(Size3(resX, resY, resZ), Vector3D(spacingX, spacingY, spacingZ), Vector3D(originX, originY, originZ),
               initialValue);
    }
    CellCenteredScalarGrid3(const CellCenteredScalarGrid3&) = default;
    CellCenteredScalarGrid3& operator=(const CellCenteredScalarGrid3&) = default;

    Size3 dataSize() const override { return resolution(); }
    Vector3D dataOrigin() const override { return origin() + gridSpacing() * 0.5; }
    ScalarGrid3Ptr clone() const override { return std::make_shared<CellCenteredScalarGrid3>(*this); }

    static Builder builder();
};

using CellCenteredScalarGrid3Ptr = std::shared_ptr<CellCenteredScalarGrid3>;

class CellCenteredScalarGrid3::Builder final : public ScalarGridBuilder3 {
public:
    Builder& withResolution(const Size3& resolution) { _resolution = resolution; return *this; }
    Builder& withResolution(size_t x, size_t y, size_t z) { _resolution = Size3(x, y, z); return *this; }
    Builder& withGridSpacing(const Vector3D& spacing) { _gridSpacing = spacing; return *this; }
    Builder& withGridSpacing(double x, double y, double z) { _gridSpacing = Vector3D(x, y, z); return *this; }
    Builder& withOrigin(const Vector3D& origin) { _origin = origin; return *this; }
    Builder& withOrigin(double x, double y, double z) { _origin = Vector3D(x, y, z); return *this; }
    Builder& withInitialValue(double value) { _initialValue = value; return *this; }

    CellCenteredScalarGrid3 build() const {
        return CellCenteredScalarGrid3(_resolution, _gridSpacing, _origin, _initialValue);
    }
    CellCenteredScalarGrid3Ptr makeShared() const {
        return std::make_shared<CellCenteredScalarGrid3>(_resolution, _gridSpacing, _origin, _initialValue);
    }
    ScalarGrid3Ptr build(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin,
                         double initialValue) const override {
        return std::make_shared<CellCenteredScalarGrid3>(resolution, gridSpacing, gridOrigin, initialValue);
    }

private:
    Size3 _resolution{1, 1, 1};
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _origin;
    double _initialValue = 0.0;
};

inline CellCenteredScalarGrid3::Builder CellCenteredScalarGrid3::builder() { return Builder(); }

}  // namespace jet
