#pragma once
// All grids of a grid fluid solver on one shape: the MAC velocity plus any number of scalar
// and vector grids, some of them marked advectable. The velocity is advectable vector data
// number 0 (velocityIndex()); data added later get the following indices.

#include <memory>
#include <vector>

#include "jet/face_centered_grid3.h"
#include "jet/scalar_grid3.h"
#include "jet/vector_grid3.h"

namespace jet {

class GridSystemData3 {
public:
    GridSystemData3();
    GridSystemData3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& origin);

    // Re-shapes every grid; values are reset (velocity to 0, other data to their initial values).
    void resize(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& origin);

    const Size3& resolution() const { return _resolution; }
    const Vector3D& gridSpacing() const { return _gridSpacing; }
    const Vector3D& origin() const { return _origin; }
    // origin to origin + spacing * resolution.
    BoundingBox3D boundingBox() const { return _velocity->boundingBox(); }

    // Each returns the index of the new grid within its own list.
    size_t addScalarData(const ScalarGridBuilder3Ptr& builder, double initialValue = 0.0);
    size_t addVectorData(const VectorGridBuilder3Ptr& builder, const Vector3D& initialValue = Vector3D());
    size_t addAdvectableScalarData(const ScalarGridBuilder3Ptr& builder, double initialValue = 0.0);
    size_t addAdvectableVectorData(const VectorGridBuilder3Ptr& builder, const Vector3D& initialValue = Vector3D());

    const FaceCenteredGrid3Ptr& velocity() const { return _velocity; }
    size_t velocityIndex() const { return _velocityIndex; }

    const ScalarGrid3Ptr& scalarDataAt(size_t index) const { return _scalarData.at(index).grid; }
    const VectorGrid3Ptr& vectorDataAt(size_t index) const { return _vectorData.at(index).grid; }
    const ScalarGrid3Ptr& advectableScalarDataAt(size_t index) const { return _advectableScalarData.at(index).grid; }
    const VectorGrid3Ptr& advectableVectorDataAt(size_t index) const { return _advectableVectorData.at(index).grid; }

    size_t numberOfScalarData() const { return _scalarData.size(); }
    size_t numberOfVectorData() const { return _vectorData.size(); }
    size_t numberOfAdvectableScalarData() const { return _advectableScalarData.size(); }
    size_t numberOfAdvectableVectorData() const { return _advectableVectorData.size(); }

private:
    struct ScalarEntry {
        double initialValue;
        ScalarGrid3Ptr grid;
    };
    struct VectorEntry {
        Vector3D initialValue;
        VectorGrid3Ptr grid;
    };

    Size3 _resolution;
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _origin;

    FaceCenteredGrid3Ptr _velocity;
    size_t _velocityIndex = 0;
    std::vector<ScalarEntry> _scalarData;
    std::vector<VectorEntry> _vectorData;
    std::vector<ScalarEntry> _advectableScalarData;
    std::vector<VectorEntry> _advectableVectorData;
};

using GridSystemData3Ptr = std::shared_ptr<GridSystemData3>;

}  // namespace jet
