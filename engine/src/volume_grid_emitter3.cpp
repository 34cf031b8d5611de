/*
 * Writes an implicit source region into scalar grids each time the emitter updates. Targets are
 * registered through three add methods, and a null grid is ignored by each of them. For every
 * target, emit evaluates the source's signed distance at each data point and folds it into the
 * existing values by that target's rule: minimum for signed-distance targets, maximum of a smeared
 * step for step-function targets, or a caller-supplied mapper. A member SDF cache is reused across
 * consecutive targets with identical layouts. A one-shot emitter disables itself after its first
 * update.
 */
#include "jet/volume_grid_emitter3.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "jet/level_set_utils.h"
#include "jet/parallel.h"
#include "jet/surface_to_implicit3.h"

namespace jet {

VolumeGridEmitter3::VolumeGridEmitter3(const ImplicitSurface3Ptr& sourceRegion, bool isOneShot)
    : _sourceRegion(sourceRegion), _isOneShot(isOneShot) {}

VolumeGridEmitter3::~VolumeGridEmitter3() = default;

void VolumeGridEmitter3::addTarget(const ScalarGrid3Ptr& scalarGridTarget, const ScalarMapper& customMapper) {
    // Both a grid and a callable mapper are required; if either is missing, the target is dropped
    // silently. The min and max slots stay at zero because only step-function targets read them.
    if (scalarGridTarget && customMapper) _targets.push_back({scalarGridTarget, Kind::Custom, 0.0, 0.0, customMapper});
}

void VolumeGridEmitter3::addSignedDistanceTarget(const ScalarGrid3Ptr& scalarGridTarget) {
    if (scalarGridTarget) _targets.push_back({scalarGridTarget, Kind::SignedDistance, 0.0, 0.0, nullptr});
}

void VolumeGridEmitter3::addStepFunctionTarget(const ScalarGrid3Ptr& scalarGridTarget, double minValue,
                                               double maxValue) {
    if (scalarGridTarget) _targets.push_back({scalarGridTarget, Kind::StepFunction, minValue, maxValue, nullptr});
}

void VolumeGridEmitter3::onUpdate(double, double) {
    emit();
    // Disabling after emit means a one-shot emitter writes exactly once, on its first enabled
    // update.
    if (_isOneShot) setIsEnabled(false);
}

void VolumeGridEmitter3::emit() {
    if (!_sourceRegion) return;
    // The query engine is rebuilt before any signedDistance query, so surface changes since the
    // last emit are seen.
    _sourceRegion->updateQueryEngine();
    const ImplicitSurface3& source = *_sourceRegion;

    // Targets on the same data points share one evaluation of the source SDF.
    const ScalarGrid3* cachedLayout = nullptr;
    for (const Target& target : _targets) {
        ScalarGrid3& grid = *target.grid;
        const Size3 n = grid.dataSize();
        // The cache is compared only against the previously evaluated grid. Two cell-centred grids
        // of equal resolution share one pass. A vertex-centred grid between them, one larger per
        // axis, forces a recomputation for the grid after it.
        if (!cachedLayout || cachedLayout->dataSize() != n || cachedLayout->dataOrigin() != grid.dataOrigin() ||
            cachedLayout->gridSpacing() != grid.gridSpacing()) {
            // The cache persists across emit calls and is reallocated only when the data size
            // changes.
            if (_sdfCache.size() != n) _sdfCache.resize(n);
            const DataPositionFunc pos = grid.dataPosition();
            // Tasks split the work by z slice, so each task writes only its own k slice of the
            // cache.
            parallelFor(size_t(0), n.z, [&](size_t k) {
                for (size_t j = 0; j < n.y; ++j)
                    for (size_t i = 0; i < n.x; ++i) _sdfCache(i, j, k) = source.signedDistance(pos(i, j, k));
            });
            // Only a pointer is kept; the next comparison reads this grid's current layout.
            cachedLayout = &grid;
        }
        const Vector3D h = grid.gridSpacing();
        // The step width is the finest spacing: with spacing (0.5, 1, 2), invWidth is 2, and an
        // SDF of -0.25 enters the step as -0.5.
        const double invWidth = 1.0 / std::min({h.x, h.y, h.z});
        const DataPositionFunc pos = grid.dataPosition();
        Array3<double>& data = grid.data();
        parallelFor(size_t(0), n.z, [&](size_t k) {
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) {
                    const double sdf = _sdfCache(i, j, k);
                    double& value = data(i, j, k);
                    switch (target.kind) {
                        case Kind::SignedDistance:
                            // Taking the minimum keeps existing content and lets the source carve
                            // in wherever it reaches closer or deeper.
                            value = std::min(value, sdf);
                            break;
                        case Kind::StepFunction: {
                            // Negative SDF (inside) pushes the step toward one and the value
                            // toward maxValue; outside pushes it toward minValue.
                            const double step = 1.0 - smearedHeavisideSdf(sdf * invWidth);
                            // Taking the maximum means emission never lowers a value: with min 0,
                            // max 1 and step 0.5 the candidate is 0.5, and it is kept only if it
                            // exceeds the current value.
                            value = std::max(value, (target.maxValue - target.minValue) * step + target.minValue);
                            break;
                        }
                        case Kind::Custom:
                            // The mapper gets the SDF, world position and current value, and its
                            // result replaces the value outright. It is called from parallel
                            // tasks.
                            value = target.mapper(sdf, pos(i, j, k), value);
                            break;
                    }
                }
        });
    }
}

VolumeGridEmitter3::Builder VolumeGridEmitter3::builder() { return Builder(); }

VolumeGridEmitter3::Builder& VolumeGridEmitter3::Builder::withSourceRegion(const Surface3Ptr& sourceRegion) {
    // Non-implicit surfaces are wrapped in an adapter. A null surface stays null, which makes emit
    // return at once.
    _sourceRegion = std::dynamic_pointer_cast<ImplicitSurface3>(sourceRegion);
    if (!_sourceRegion && sourceRegion) _sourceRegion = std::make_shared<SurfaceToImplicit3>(sourceRegion);
    return *this;
}

}  // namespace jet
