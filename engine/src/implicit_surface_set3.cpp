/*
 * Combines several implicit surfaces into one, whose signed distance is the minimum of its
 * members' and whose inside is their union. Bounded members go into a BVH for nearest-surface
 * queries, while unbounded members are scanned linearly. The BVH is built lazily on the first
 * query after a change, guarded by an atomic ready flag and a mutex. Explicit surfaces are wrapped
 * as SurfaceToImplicit3, and null entries are dropped on every path in.
 */
#include "jet/implicit_surface_set3.h"

#include <algorithm>

#include "jet/constants.h"
#include "jet/surface_to_implicit3.h"

namespace jet {

namespace {

// Wraps each non-null explicit surface; nulls are skipped, so the result can be shorter than the
// input.
std::vector<ImplicitSurface3Ptr> wrapAll(const std::vector<Surface3Ptr>& explicitSurfaces) {
    std::vector<ImplicitSurface3Ptr> out;
    out.reserve(explicitSurfaces.size());
    for (const auto& s : explicitSurfaces)
        if (s) out.push_back(std::make_shared<SurfaceToImplicit3>(s));
    return out;
}

}  // namespace

ImplicitSurfaceSet3::ImplicitSurfaceSet3(const std::vector<ImplicitSurface3Ptr>& surfaces,
                                         const Transform3& transform_, bool isNormalFlipped_)
    : ImplicitSurface3(transform_, isNormalFlipped_) {
    // Null entries would only crash later queries; they are dropped here.
    for (const auto& s : surfaces)
        if (s) _surfaces.push_back(s);
}

ImplicitSurfaceSet3::ImplicitSurfaceSet3(const std::vector<Surface3Ptr>& explicitSurfaces,
                                         const Transform3& transform_, bool isNormalFlipped_)
    : ImplicitSurfaceSet3(wrapAll(explicitSurfaces), transform_, isNormalFlipped_) {}

ImplicitSurfaceSet3::~ImplicitSurfaceSet3() = default;

// Adding a surface marks the BVH stale; it is rebuilt on the next query or on updateQueryEngine().
void ImplicitSurfaceSet3::addSurface(const ImplicitSurface3Ptr& surface) {
    if (!surface) return;
    _surfaces.push_back(surface);
    invalidate();
}

void ImplicitSurfaceSet3::addExplicitSurface(const Surface3Ptr& surface) {
    if (!surface) return;
    addSurface(std::make_shared<SurfaceToImplicit3>(surface));
}

void ImplicitSurfaceSet3::invalidate() { _bvhReady.store(false, std::memory_order_release); }

// Rebuilds the BVH now, under the mutex, whether or not it is stale.
void ImplicitSurfaceSet3::updateQueryEngine() {
    std::lock_guard<std::mutex> lock(_bvhMutex);
    buildBvhLocked();
}

// The caller must hold _bvhMutex. Members are split into bounded ones, indexed in the BVH with
// their boxes, and unbounded ones kept in _unbounded; the scratch vectors are reused between
// builds. The ready flag is set only after the build finishes, with release order.
void ImplicitSurfaceSet3::buildBvhLocked() const {
    std::vector<const ImplicitSurface3*>& bounded = _boundedScratch;
    std::vector<BoundingBox3D>& boxes = _boxesScratch;
    bounded.clear();
    boxes.clear();
    _unbounded.clear();
    for (const auto& s : _surfaces) {
        if (s->isBounded()) {
            bounded.push_back(s.get());
            boxes.push_back(s->boundingBox());
        } else {
            _unbounded.push_back(s.get());
        }
    }
    _bvh.build(bounded, boxes);
    _bvhReady.store(true, std::memory_order_release);
}

// Double-checked build: the acquire load lets a ready BVH be read without locking, and the recheck
// under the mutex keeps two threads from building it twice.
const Bvh3<const ImplicitSurface3*>& ImplicitSurfaceSet3::boundedBvh() const {
    if (!_bvhReady.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(_bvhMutex);
        if (!_bvhReady.load(std::memory_order_relaxed)) buildBvhLocked();
    }
    return _bvh;
}

// An empty set counts as unbounded, and below as invalid geometry.
bool ImplicitSurfaceSet3::isBounded() const {
    if (_surfaces.empty()) return false;
    return std::all_of(_surfaces.begin(), _surfaces.end(), [](const auto& s) { return s->isBounded(); });
}

bool ImplicitSurfaceSet3::isValidGeometry() const {
    if (_surfaces.empty()) return false;
    return std::all_of(_surfaces.begin(), _surfaces.end(), [](const auto& s) { return s->isValidGeometry(); });
}

// Returns the member closest to the point. The best bounded hit from the BVH comes first, and an
// unbounded member replaces it only when strictly closer. Returns null when the set is empty.
const ImplicitSurface3* ImplicitSurfaceSet3::nearestSurface(const Vector3D& otherPoint) const {
    const auto& bvh = boundedBvh();
    const auto hit = bvh.nearest(otherPoint, [&](const ImplicitSurface3* s) { return s->closestDistance(otherPoint); });
    const ImplicitSurface3* best = hit.item ? *hit.item : nullptr;
    double bestD = hit.item ? hit.distance : kMaxD;
    for (const ImplicitSurface3* s : _unbounded) {
        const double d = s->closestDistance(otherPoint);
        if (best == nullptr || d < bestD) {
            best = s;
            bestD = d;
        }
    }
    return best;
}

// With no members, the closest point is (kMaxD, kMaxD, kMaxD), the normal is +x and the distance
// is kMaxD.
Vector3D ImplicitSurfaceSet3::closestPointLocal(const Vector3D& otherPoint) const {
    const ImplicitSurface3* s = nearestSurface(otherPoint);
    return s ? s->closestPoint(otherPoint) : Vector3D(kMaxD, kMaxD, kMaxD);
}

Vector3D ImplicitSurfaceSet3::closestNormalLocal(const Vector3D& otherPoint) const {
    const ImplicitSurface3* s = nearestSurface(otherPoint);
    return s ? s->closestNormal(otherPoint) : Vector3D(1, 0, 0);
}

double ImplicitSurfaceSet3::closestDistanceLocal(const Vector3D& otherPoint) const {
    const ImplicitSurface3* s = nearestSurface(otherPoint);
    return s ? s->closestDistance(otherPoint) : kMaxD;
}

BoundingBox3D ImplicitSurfaceSet3::boundingBoxLocal() const {
    BoundingBox3D box;
    for (const auto& s : _surfaces) box.merge(s->boundingBox());
    return box;
}

bool ImplicitSurfaceSet3::isInsideLocal(const Vector3D& otherPoint) const {
    return std::any_of(_surfaces.begin(), _surfaces.end(), [&](const auto& s) { return s->isInside(otherPoint); });
}

// Taking the minimum of the members' signed distances gives their union; an empty set yields
// kMaxD, which is outside everywhere.
double ImplicitSurfaceSet3::signedDistanceLocal(const Vector3D& otherPoint) const {
    double d = kMaxD;
    for (const auto& s : _surfaces) d = std::min(d, s->signedDistance(otherPoint));
    return d;
}

ImplicitSurfaceSet3::Builder ImplicitSurfaceSet3::builder() { return Builder(); }

// Replaces any earlier list; surfaces set through withExplicitSurfaces are kept separately.
ImplicitSurfaceSet3::Builder& ImplicitSurfaceSet3::Builder::withSurfaces(
    const std::vector<ImplicitSurface3Ptr>& surfaces) {
    _surfaces = surfaces;
    return *this;
}

ImplicitSurfaceSet3::Builder& ImplicitSurfaceSet3::Builder::withExplicitSurfaces(
    const std::vector<Surface3Ptr>& surfaces) {
    _explicitSurfaces = wrapAll(surfaces);
    return *this;
}

// Implicit surfaces come first, then the wrapped explicit ones; the constructor drops any nulls.
ImplicitSurfaceSet3Ptr ImplicitSurfaceSet3::Builder::makeShared() const {
    std::vector<ImplicitSurface3Ptr> all = _surfaces;
    all.insert(all.end(), _explicitSurfaces.begin(), _explicitSurfaces.end());
    return std::make_shared<ImplicitSurfaceSet3>(all, _transform, _isNormalFlipped);
}

}  // namespace jet
