/*
 * Vertex-centred ScalarGrid3 that only fixes the data layout: dataSize and dataOrigin tell the
 * base class how many samples to store and where they start. Each sizing constructor passes its
 * shape and initial value to resize. clone copy-constructs a new grid of this same type into a
 * shared pointer.
 */
#pragma once
// Scalar grid with one value per cell corner: data size = resolution + 1 (empty when any
// axis has no cells), data point (i,j,k) at origin + spacing * (i, j, k).

#include "jet/scalar_grid3.h"

namespace jet {

class VertexCenteredScalarGrid3 final : public ScalarGrid3 {
public:
    using Builder = ScalarGridBuilderOf3<VertexCenteredScalarGrid3>;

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
        // Resolution (4, 3, 2) stores 5 x 4 x 3 = 60 values, while (4, 0, 2) stores none rather
        // than 5 x 1 x 3.
        return (r.x == 0 || r.y == 0 || r.z == 0) ? Size3() : Size3(r.x + 1, r.y + 1, r.z + 1);
    }
    // The first corner sits at the grid origin, so no half-cell offset applies.
    Vector3D dataOrigin() const override { return origin(); }
    ScalarGrid3Ptr clone() const override { return std::make_shared<VertexCenteredScalarGrid3>(*this); }

    static Builder builder();
};

using VertexCenteredScalarGrid3Ptr = std::shared_ptr<VertexCenteredScalarGrid3>;

inline VertexCenteredScalarGrid3::Builder VertexCenteredScalarGrid3::builder() { return Builder(); }

}  // namespace jet
