/*
 * Fills the part of an implicit surface lying inside a bounding region with particles placed by a
 * point generator, a BCC lattice unless replaced. Each emit clips the region to the surface's box
 * and streams generated points in blocks. Each block is tested in parallel and then accepted in
 * generation order until the remaining budget is spent. Every new particle gets a rigid-motion
 * velocity plus an initial velocity. Continuous emission without overlap keeps a spacing gap using
 * a hash-grid searcher over old and new positions, and the emitted count persists across emits.
 */
#include "jet/volume_particle_emitter3.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "jet/bcc_lattice_point_generator.h"
#include "jet/parallel.h"
#include "jet/point_hash_grid_searcher3.h"
#include "jet/surface_to_implicit3.h"

namespace jet {

namespace {

// Lattice points tested in parallel at a time; acceptance runs in lattice order after each block.
constexpr size_t kBlockSize = size_t(1) << 14;

}  // namespace

VolumeParticleEmitter3::VolumeParticleEmitter3(const ImplicitSurface3Ptr& implicitSurface,
                                               const BoundingBox3D& maxRegion, double spacing,
                                               const Vector3D& initialVelocity, const Vector3D& linearVelocity,
                                               const Vector3D& angularVelocity, size_t maxNumberOfParticles,
                                               bool isOneShot, bool allowOverlapping)
    : _implicitSurface(implicitSurface),
      _maxRegion(maxRegion),
      _spacing(spacing),
      _initialVelocity(initialVelocity),
      _linearVelocity(linearVelocity),
      _angularVelocity(angularVelocity),
      _maxNumberOfParticles(maxNumberOfParticles),
      _isOneShot(isOneShot),
      _allowOverlapping(allowOverlapping),
      _pointsGenerator(std::make_shared<BccLatticePointGenerator>()) {}

void VolumeParticleEmitter3::setPointGenerator(const PointGenerator3Ptr& newPointsGen) {
    // Passing null restores the default BCC generator, so the generator pointer is not left null
    // by this setter.
    _pointsGenerator = newPointsGen ? newPointsGen : std::make_shared<BccLatticePointGenerator>();
}

void VolumeParticleEmitter3::onUpdate(double, double) {
    const ParticleSystemData3Ptr& particles = target();
    // With no target system nothing is emitted, and a one-shot emitter stays enabled for a later
    // update.
    if (!particles) {
        return;
    }
    emit(*particles);
    if (_isOneShot) {
        setIsEnabled(false);
    }
}

BoundingBox3D VolumeParticleEmitter3::emissionRegion() const {
    BoundingBox3D region = _maxRegion;
    if (_implicitSurface->isBounded()) {
        // For example, a max region from 0 to 4 on every axis and a surface box from 1 to 6 give 1
        // to 4. This dereference needs a non-null surface, which emit checks before calling.
        const BoundingBox3D box = _implicitSurface->boundingBox();
        // Per-axis cut without reordering: disjoint boxes leave an inverted, empty region.
        region.lowerCorner = max(region.lowerCorner, box.lowerCorner);
        region.upperCorner = min(region.upperCorner, box.upperCorner);
    }
    return region;
}

void VolumeParticleEmitter3::emit(ParticleSystemData3& particles) {
    if (!_implicitSurface) {
        return;
    }
    _implicitSurface->updateQueryEngine();
    const BoundingBox3D region = emissionRegion();
    // The estimate is checked against the generator limit before any point is produced, so an
    // oversized region throws rather than running.
    const double latticeSize = PointGenerator3::maxNumberOfPoints(region, _spacing);
    if (latticeSize > PointGenerator3::kMaxGeneratedPoints) {
        throw std::length_error("emitter region too large for its particle spacing");
    }
    // A zero estimate or a spent budget returns without touching the particle system.
    if (latticeSize == 0.0 || _numberOfEmittedParticles >= _maxNumberOfParticles) {
        return;
    }
    // The budget is positive here because the check above returned at the maximum: a max of 1000
    // with 600 already emitted leaves 400.
    const size_t budget = _maxNumberOfParticles - _numberOfEmittedParticles;
    const ImplicitSurface3& surface = *_implicitSurface;
    // Spacing is enforced only for continuous emission without overlap; one-shot or overlapping
    // emitters accept every inside point.
    const bool spaced = !_isOneShot && !_allowOverlapping;

    // Continuous emission keeps one spacing from every particle, old and new.
    std::optional<PointHashGridSearcher3> taken;
    if (spaced) {
        const size_t res = PointHashGridSearcher3::kDefaultResolution;
        // The search radius is twice the spacing, capped at kMaxD, and the searcher is seeded with
        // every existing particle position.
        taken.emplace(Size3(res, res, res), std::min(2.0 * _spacing, kMaxD));
        taken->build(particles.positions());
    }

    std::vector<Vector3D> newPositions;
    std::vector<Vector3D> block;
    std::vector<char> candidate;
    block.reserve(kBlockSize);
    // char rather than bool, so that parallel tasks write separate bytes instead of packed bits.
    candidate.resize(kBlockSize);
    bool full = false;
    // Surface queries (the costly part) run in parallel; acceptance stays in lattice order so
    // the max number cuts the same points for any thread count.
    auto flush = [&] {
        parallelFor(size_t(0), block.size(), [&](size_t n) {
            const Vector3D& p = block[n];
            // The parallel pass sees the searcher only as it stood before this block. Spaced mode
            // uses isInside; otherwise a non-positive SDF counts as inside.
            candidate[n] = spaced ? surface.isInside(p) && !taken->hasNearbyPoint(p, _spacing)
                                  : surface.signedDistance(p) <= 0.0;
        });
        for (size_t n = 0; n < block.size() && !full; ++n) {
            const Vector3D& p = block[n];
            // Points accepted earlier in this block were added after the parallel pass, so
            // proximity is rechecked serially. If two points half a spacing apart both pass in
            // parallel, only the first survives here.
            if (!candidate[n] || (spaced && taken->hasNearbyPoint(p, _spacing))) {
                continue;
            }
            newPositions.push_back(p);
            if (spaced) {
                taken->add(p);
            }
            // Acceptance stops exactly at the budget; the loop condition and the generator
            // callback both read full.
            full = newPositions.size() == budget;
        }
        block.clear();
    };
    _pointsGenerator->forEachPoint(region, _spacing, [&](const Vector3D& p) {
        block.push_back(p);
        if (block.size() == kBlockSize) {
            flush();
        }
        // The callback returns false once full, which is the value handed back to the generator.
        return !full;
    });
    // Tests the final partial block; it is skipped when full because acceptance has already
    // stopped.
    if (!full && !block.empty()) {
        flush();
    }

    std::vector<Vector3D> newVelocities(newPositions.size());
    // Spin is taken about the surface translation. With angular (0,0,2), centre at the origin and
    // point (1,0,0), the spin term is (0,2,0), and the linear and initial velocities are added to
    // it.
    const Vector3D centre = surface.transform.translation();
    for (size_t n = 0; n < newPositions.size(); ++n) {
        newVelocities[n] = _linearVelocity + _angularVelocity.cross(newPositions[n] - centre) + _initialVelocity;
    }
    particles.addParticles(newPositions, newVelocities);
    // The count accumulates across emits, so the maximum bounds the emitter's total over its
    // lifetime.
    _numberOfEmittedParticles += newPositions.size();
}

VolumeParticleEmitter3::Builder VolumeParticleEmitter3::builder() { return Builder(); }

VolumeParticleEmitter3::Builder& VolumeParticleEmitter3::Builder::withSurface(const Surface3Ptr& surface) {
    // Every non-null surface is wrapped, even one that is already implicit.
    _implicitSurface = surface ? std::make_shared<SurfaceToImplicit3>(surface) : nullptr;
    return *this;
}

BoundingBox3D VolumeParticleEmitter3::Builder::region() const {
    // An explicitly set max region wins. Without one, the surface's bounding box is used, or the
    // stored default when there is no surface.
    if (_hasMaxRegion || !_implicitSurface) {
        return _maxRegion;
    }
    return _implicitSurface->boundingBox();
}

VolumeParticleEmitter3 VolumeParticleEmitter3::Builder::build() const {
    return VolumeParticleEmitter3(_implicitSurface, region(), _spacing, _initialVelocity, _linearVelocity,
                                  _angularVelocity, _maxNumberOfParticles, _isOneShot, _allowOverlapping);
}

// Passes the same arguments as build, only into shared ownership.
VolumeParticleEmitter3Ptr VolumeParticleEmitter3::Builder::makeShared() const {
    return std::make_shared<VolumeParticleEmitter3>(_implicitSurface, region(), _spacing, _initialVelocity,
                                                    _linearVelocity, _angularVelocity, _maxNumberOfParticles,
                                                    _isOneShot, _allowOverlapping);
}

}  // namespace jet
