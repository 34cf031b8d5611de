#pragma once
// Union of implicit surfaces: signed distance = min over members (kMaxD when empty). Nearest-member
// queries use a BVH of the bounded members plus a scan of the unbounded ones (planes).
// updateQueryEngine() rebuilds that BVH from the members' current boxes (needed after they move);
// it is not forwarded to the members. Const queries may run concurrently; mutating calls must not
// overlap with them.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "jet/bvh3.h"
#include "jet/implicit_surface3.h"

namespace jet {

class ImplicitSurfaceSet3 final : public ImplicitSurface3 {
public:
    class Builder;

    explicit ImplicitSurfaceSet3(const std::vector<ImplicitSurface3Ptr>& surfaces = {},
                                 const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    // Explicit surfaces are wrapped in SurfaceToImplicit3.
    ImplicitSurfaceSet3(const std::vector<Surface3Ptr>& explicitSurfaces, const Transform3& transform,
                        bool isNormalFlipped);
    ~ImplicitSurfaceSet3() override;

    size_t numberOfSurfaces() const { return _surfaces.size(); }
    const ImplicitSurface3Ptr& surfaceAt(size_t i) const { return _surfaces[i]; }
    void addSurface(const ImplicitSurface3Ptr& surface);
    void addExplicitSurface(const Surface3Ptr& surface);

    void updateQueryEngine() override;
    // False when empty or when any member is unbounded.
    bool isBounded() const override;
    // False when empty or when any member is invalid.
    bool isValidGeometry() const override;

    static Builder builder();

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
    double closestDistanceLocal(const Vector3D& otherPoint) const override;
    bool isInsideLocal(const Vector3D& otherPoint) const override;
    double signedDistanceLocal(const Vector3D& otherPoint) const override;

private:
    // Nearest member by closest distance; nullptr when the set is empty.
    const ImplicitSurface3* nearestSurface(const Vector3D& otherPoint) const;
    const Bvh3<const ImplicitSurface3*>& boundedBvh() const;
    void buildBvhLocked() const;
    void invalidate();

    std::vector<ImplicitSurface3Ptr> _surfaces;

    mutable std::mutex _bvhMutex;
    mutable std::atomic<bool> _bvhReady{false};
    mutable Bvh3<const ImplicitSurface3*> _bvh;
    mutable std::vector<const ImplicitSurface3*> _unbounded;
    // Kept so that a rebuild of the same members allocates nothing.
    mutable std::vector<const ImplicitSurface3*> _boundedScratch;
    mutable std::vector<BoundingBox3D> _boxesScratch;
};

using ImplicitSurfaceSet3Ptr = std::shared_ptr<ImplicitSurfaceSet3>;

class ImplicitSurfaceSet3::Builder final : public SurfaceBuilderBase3<ImplicitSurfaceSet3::Builder> {
public:
    Builder& withSurfaces(const std::vector<ImplicitSurface3Ptr>& surfaces);
    // Wrapped in SurfaceToImplicit3; the set lists them after the implicit ones.
    Builder& withExplicitSurfaces(const std::vector<Surface3Ptr>& surfaces);
    ImplicitSurfaceSet3Ptr makeShared() const;

private:
    std::vector<ImplicitSurface3Ptr> _surfaces;
    std::vector<ImplicitSurface3Ptr> _explicitSurfaces;
};

}  // namespace jet
