#pragma once
// Boundary conditions for the variational (fractional) pressure solver.
//
// For each velocity component:
//  1. a face whose segment of +-h/2 along its axis lies fully inside the collider takes the
//     collider's velocity component and is marked invalid;
//  2. valid values are extrapolated into invalid faces (extrapolationDepth layers);
//  3. every face whose position is inside the collider keeps only the tangential part of the
//     (interpolated) velocity relative to the collider, with Coulomb friction;
//  4. the normal velocity on the closed domain faces is zeroed.
// Everything that depends only on the collider is computed once per updateCollider().

#include <cstdint>
#include <vector>

#include "jet/grid_boundary_condition_solver3.h"
#include "jet/level_set_utils.h"

namespace jet {

class GridFractionalBoundaryConditionSolver3 final : public GridBoundaryConditionSolver3 {
public:
    GridFractionalBoundaryConditionSolver3();

    void constrainVelocity(FaceCenteredGrid3* velocity, unsigned int extrapolationDepth = 5) override;
    const CellCenteredScalarGrid3& colliderSdf() const override { return _colliderSdf; }
    bool hasSolidCells() const override { return _hasSolidCells; }

protected:
    void onColliderUpdated(const Size3& gridSize, const Vector3D& gridSpacing, const Vector3D& gridOrigin) override;

private:
    struct InsideFace {
        uint32_t index;      // linear index in the component array
        Vector3D position;
        Vector3D normal;     // unit collider normal, or 0 when the gradient vanishes
        Vector3D colliderVelocity;
    };
    struct Component {
        Array3<char> valid;
        std::vector<uint32_t> invalid;          // faces fully inside the collider
        std::vector<double> invalidVelocity;   // the collider's velocity component there
        std::vector<InsideFace> inside;
    };

    CellCenteredScalarGrid3 _colliderSdf;
    bool _hasSolidCells = false;
    Component _components[3];
    FaceCenteredGrid3 _scratch;
    RegionExtrapolator _extrapolator;
    Array3<char> _nearSolid, _nearScratch;
    // Per-k gathering buffers of onColliderUpdated.
    std::vector<std::vector<std::pair<uint32_t, double>>> _invalidPerK;
    std::vector<std::vector<InsideFace>> _insidePerK;
};

using GridFractionalBoundaryConditionSolver3Ptr = std::shared_ptr<GridFractionalBoundaryConditionSolver3>;

}  // namespace jet
