/*
 * CellCenteredScalarGrid3 stores one value per cell, so its data extent equals the grid resolution
 * and its data points sit half a spacing inside the origin on every axis. The rest is inherited
 * from ScalarGrid3, and the constructors only forward their arguments to resize.
 */
#pragma once
// Scalar grid with one value per cell, at the cell centres: data size = resolution,
// data point (i,j,k) at origin + spacing * (i + 1/2, j + 1/2, k + 1/2).

#include "jet/scalar_grid3.h"

namespace jet {

class CellCenteredScalarGrid3 final : public ScalarGrid3 {
public:
    using Builder = ScalarGridBuilderOf3<CellCenteredScalarGrid3>;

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
    // With origin (0, 0, 0) and spacing (2, 1, 1), cell (0, 0, 0) is sampled at (1, 0.5, 0.5).
    Vector3D dataOrigin() const override { return origin() + gridSpacing() * 0.5; }
    // Copies the whole grid, values included, through the defaulted copy constructor.
    ScalarGrid3Ptr clone() const override { return std::make_shared<CellCenteredScalarGrid3>(*this); }

    static Builder builder();
};

using CellCenteredScalarGrid3Ptr = std::shared_ptr<CellCenteredScalarGrid3>;

inline CellCenteredScalarGrid3::Builder CellCenteredScalarGrid3::builder() { return Builder(); }

}  // namespace jet
