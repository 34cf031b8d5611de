#pragma once
// Fills a volume with particles on the points of a lattice (a BCC lattice unless another
// point generator is set).
//
// The region is the max region, cut per axis to the surface's bounding box when the surface
// is bounded. One-shot emitters (the default) and emitters that allow overlapping take every
// lattice point with signed distance <= 0; continuous ones take the points the surface says
// are inside and that have no particle (old or new) within one spacing. Either way the total
// emitted over the emitter's life stops at the max number. A one-shot emitter switches itself
// off after its first update, whether it emitted or not. New particles move with
// linear + angular x (p - surface translation) + initial velocity.

#include <cstddef>
#include <memory>

#include "jet/bounding_box.h"
#include "jet/constants.h"
#include "jet/implicit_surface3.h"
#include "jet/particle_emitter3.h"
#include "jet/point_generator3.h"

namespace jet {

class VolumeParticleEmitter3 final : public ParticleEmitter3 {
public:
    class Builder;

    VolumeParticleEmitter3(const ImplicitSurface3Ptr& implicitSurface, const BoundingBox3D& maxRegion,
                           double spacing, const Vector3D& initialVelocity = Vector3D(),
                           const Vector3D& linearVelocity = Vector3D(), const Vector3D& angularVelocity = Vector3D(),
                           size_t maxNumberOfParticles = kMaxSize, bool isOneShot = true,
                           bool allowOverlapping = false);

    const ImplicitSurface3Ptr& surface() const { return _implicitSurface; }
    void setSurface(const ImplicitSurface3Ptr& newSurface) { _implicitSurface = newSurface; }
    const BoundingBox3D& maxRegion() const { return _maxRegion; }
    void setMaxRegion(const BoundingBox3D& newMaxRegion) { _maxRegion = newMaxRegion; }
    double spacing() const { return _spacing; }
    void setSpacing(double newSpacing) { _spacing = newSpacing; }
    size_t maxNumberOfParticles() const { return _maxNumberOfParticles; }
    void setMaxNumberOfParticles(size_t newMax) { _maxNumberOfParticles = newMax; }
    // Particles emitted so far, counted against the max number.
    size_t numberOfEmittedParticles() const { return _numberOfEmittedParticles; }
    bool isOneShot() const { return _isOneShot; }
    void setIsOneShot(bool newValue) { _isOneShot = newValue; }
    bool allowOverlapping() const { return _allowOverlapping; }
    void setAllowOverlapping(bool newValue) { _allowOverlapping = newValue; }
    const Vector3D& initialVelocity() const { return _initialVelocity; }
    void setInitialVelocity(const Vector3D& v) { _initialVelocity = v; }
    const Vector3D& linearVelocity() const { return _linearVelocity; }
    void setLinearVelocity(const Vector3D& v) { _linearVelocity = v; }
    const Vector3D& angularVelocity() const { return _angularVelocity; }
    void setAngularVelocity(const Vector3D& w) { _angularVelocity = w; }

    const PointGenerator3Ptr& pointGenerator() const { return _pointsGenerator; }
    // A null generator restores the BCC lattice.
    void setPointGenerator(const PointGenerator3Ptr& newPointsGen);

    static Builder builder();

protected:
    // Throws std::length_error, adding nothing, when the region's lattice is too large to walk.
    void onUpdate(double currentTimeInSeconds, double timeIntervalInSeconds) override;

private:
    void emit(ParticleSystemData3& particles);
    // The lattice region: the max region cut to the surface's box when that is bounded.
    BoundingBox3D emissionRegion() const;

    ImplicitSurface3Ptr _implicitSurface;
    BoundingBox3D _maxRegion;
    double _spacing;
    Vector3D _initialVelocity;
    Vector3D _linearVelocity;
    Vector3D _angularVelocity;
    size_t _maxNumberOfParticles;
    size_t _numberOfEmittedParticles = 0;
    bool _isOneShot;
    bool _allowOverlapping;
    PointGenerator3Ptr _pointsGenerator;
};

using VolumeParticleEmitter3Ptr = std::shared_ptr<VolumeParticleEmitter3>;

class VolumeParticleEmitter3::Builder final {
public:
    // Always wrapped in SurfaceToImplicit3, implicit or not: the emitter's signed distance is
    // the distance to the nearest surface, negative inside any.
    Builder& withSurface(const Surface3Ptr& surface);
    // Without it the region is the surface's bounding box.
    Builder& withMaxRegion(const BoundingBox3D& maxRegion) {
        _maxRegion = maxRegion;
        _hasMaxRegion = true;
        return *this;
    }
    Builder& withSpacing(double spacing) {
        _spacing = spacing;
        return *this;
    }
    Builder& withInitialVelocity(const Vector3D& v) {
        _initialVelocity = v;
        return *this;
    }
    Builder& withLinearVelocity(const Vector3D& v) {
        _linearVelocity = v;
        return *this;
    }
    Builder& withAngularVelocity(const Vector3D& w) {
        _angularVelocity = w;
        return *this;
    }
    Builder& withMaxNumberOfParticles(size_t maxNumberOfParticles) {
        _maxNumberOfParticles = maxNumberOfParticles;
        return *this;
    }
    Builder& withIsOneShot(bool isOneShot) {
        _isOneShot = isOneShot;
        return *this;
    }
    Builder& withAllowOverlapping(bool allowOverlapping) {
        _allowOverlapping = allowOverlapping;
        return *this;
    }
    VolumeParticleEmitter3 build() const;
    VolumeParticleEmitter3Ptr makeShared() const;

private:
    BoundingBox3D region() const;

    ImplicitSurface3Ptr _implicitSurface;
    BoundingBox3D _maxRegion;
    bool _hasMaxRegion = false;
    double _spacing = 0.1;
    Vector3D _initialVelocity;
    Vector3D _linearVelocity;
    Vector3D _angularVelocity;
    size_t _maxNumberOfParticles = kMaxSize;
    bool _isOneShot = true;
    bool _allowOverlapping = false;
};

}  // namespace jet
