#pragma once
// Boundary conditions of a grid fluid solver: a collider (free-slip) and the closed faces of
// the domain (no flux).

#include <memory>

#include "jet/cell_centered_scalar_grid3.h"
#include "jet/collider3.h"
#include "jet/constants.h"
#include "jet/face_centered_grid3.h"

namespace jet {

class GridBoundaryConditionSolver3 {
public:
    virtual ~GridBoundaryConditionSolver3() = default;

    const Collider3Ptr& collider() const { return _collider; }

    // Stores the collider (may be null) and rebuilds whatever the solver derives from it for
    // the given grid shape. Call after the collider has moved.
    void updateCollider(const Collider3Ptr& newCollider, const Size3& gridSize, const Vector3D& gridSpacing,
                        const Vector3D& gridOrigin);

    // kDirection* bits of the domain faces that are walls (all six by default).
    int closedDomainBoundaryFlag() const { return _closedDomainBoundaryFlag; }
    void setClosedDomainBoundaryFlag(int flag) { _closedDomainBoundaryFlag = flag; }

    // Makes the velocity obey the boundary conditions; extrapolationDepth layers of fluid
    // velocity are carried into the collider first.
    virtual void constrainVelocity(FaceCenteredGrid3* velocity, unsigned int extrapolationDepth = 5) = 0;

    // Collider signed distance at the cell centres (+max everywhere without a collider).
    virtual const CellCenteredScalarGrid3& colliderSdf() const = 0;

    // Velocity of the collider at a point (0 without a collider).
    Vector3D colliderVelocityAt(const Vector3D& point) const {
        return _collider ? _collider->velocityAt(point) : Vector3D();
    }

    // False when no sample of colliderSdf() is negative: then nothing is solid.
    virtual bool hasSolidCells() const = 0;

protected:
    virtual void onColliderUpdated(const Size3& gridSize, const Vector3D& gridSpacing, const Vector3D& gridOrigin) = 0;

    const Size3& gridSize() const { return _gridSize; }
    const Vector3D& gridSpacing() const { return _gridSpacing; }
    const Vector3D& gridOrigin() const { return _gridOrigin; }

private:
    Collider3Ptr _collider;
    Size3 _gridSize;
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _gridOrigin;
    int _closedDomainBoundaryFlag = kDirectionAll;
};

using GridBoundaryConditionSolver3Ptr = std::shared_ptr<GridBoundaryConditionSolver3>;

}  // namespace jet
