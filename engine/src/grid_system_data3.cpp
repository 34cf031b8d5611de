/*
 * Holds a simulation grid's shared layout (resolution, spacing, origin) and the lists of scalar
 * and vector grids built to match it, split into plain and advectable data. Velocity is itself the
 * first advectable vector entry, and resize() brings every registered grid to the new layout.
 */
#include "jet/grid_system_data3.h"

#include <stdexcept>

namespace jet {

GridSystemData3::GridSystemData3() : GridSystemData3(Size3(), Vector3D(1.0, 1.0, 1.0), Vector3D()) {}

// Velocity is entry 0 of the advectable vector list, so advectable vector data added later get
// indices from 1.
GridSystemData3::GridSystemData3(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& origin)
    : _velocity(std::make_shared<FaceCenteredGrid3>()) {
    _advectableVectorData.push_back({Vector3D(), _velocity});
    _velocityIndex = 0;
    resize(resolution, gridSpacing, origin);
}

void GridSystemData3::resize(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& origin) {
    _resolution = resolution;
    _gridSpacing = gridSpacing;
    _origin = origin;
    // Each grid is resized with the initial value recorded when it was added.
    for (ScalarEntry& e : _scalarData) e.grid->resize(resolution, gridSpacing, origin, e.initialValue);
    for (ScalarEntry& e : _advectableScalarData) e.grid->resize(resolution, gridSpacing, origin, e.initialValue);
    for (VectorEntry& e : _vectorData) e.grid->resize(resolution, gridSpacing, origin, e.initialValue);
    for (VectorEntry& e : _advectableVectorData) e.grid->resize(resolution, gridSpacing, origin, e.initialValue);
}

namespace {

// Throws std::invalid_argument on a null builder, before anything is added, so the lists stay
// unchanged.
template <typename Builder>
void requireBuilder(const Builder& builder) {
    if (!builder) {
        throw std::invalid_argument("GridSystemData3: no grid builder given");
    }
}

}  // namespace

// Builds the grid at the current layout and returns its index in this list; each list numbers its
// own entries from 0.
size_t GridSystemData3::addScalarData(const ScalarGridBuilder3Ptr& builder, double initialValue) {
    requireBuilder(builder);
    _scalarData.push_back({initialValue, builder->build(_resolution, _gridSpacing, _origin, initialValue)});
    return _scalarData.size() - 1;
}

size_t GridSystemData3::addVectorData(const VectorGridBuilder3Ptr& builder, const Vector3D& initialValue) {
    requireBuilder(builder);
    _vectorData.push_back({initialValue, builder->build(_resolution, _gridSpacing, _origin, initialValue)});
    return _vectorData.size() - 1;
}

size_t GridSystemData3::addAdvectableScalarData(const ScalarGridBuilder3Ptr& builder, double initialValue) {
    requireBuilder(builder);
    _advectableScalarData.push_back(
        {initialValue, builder->build(_resolution, _gridSpacing, _origin, initialValue)});
    return _advectableScalarData.size() - 1;
}

size_t GridSystemData3::addAdvectableVectorData(const VectorGridBuilder3Ptr& builder, const Vector3D& initialValue) {
    requireBuilder(builder);
    _advectableVectorData.push_back(
        {initialValue, builder->build(_resolution, _gridSpacing, _origin, initialValue)});
    return _advectableVectorData.size() - 1;
}

}  // namespace jet
