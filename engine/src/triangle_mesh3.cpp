/*
 * Indexed triangle mesh stored as point, normal and uv arrays with per-triangle index triples,
 * plus a lazily built QueryEngine for spatial queries. queryEngine() builds the engine once, under
 * a mutex, from finite, in-range, non-degenerate triangles. It holds a BVH, per-node area data for
 * far-field winding numbers, the bounding box and a closed-mesh flag. clear, copy assignment and
 * addPointTriangle drop the engine so the next query rebuilds it. Closest point, normal and
 * distance all go through nearestTriangle's pruned BVH search. Inside tests use a winding number
 * above 0.5.
 */
#include "jet/triangle_mesh3.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "jet/bvh3.h"
#include "jet/constants.h"

namespace jet {

namespace {

// Nodes farther than this many node radii are replaced by their dipole term (Barill et al. 2018).
constexpr double kWindingBeta = 2.0;
// Leaf size passed to the BVH build.
constexpr size_t kLeafSize = 4;
// Turns solid angles into winding numbers: a point enclosed by a closed surface sees 4π, which
// gives 1.
constexpr double kInv4Pi = 1.0 / (4.0 * kPiD);

}  // namespace

// Read-only once built. Items are indices into tris, and meshIndex and itemOfMesh translate
// between items and mesh triangle numbers.
struct TriangleMesh3::QueryEngine {
    struct Tri {
        Vector3D a, b, c;
        Vector3D unitNormal;  // for the plane-distance lower bound
    };
    // Usable (non-degenerate, in-range) triangles; item k of the BVH is tris[k].
    std::vector<Tri> tris;
    std::vector<size_t> meshIndex;     // item -> mesh triangle index
    std::vector<uint32_t> itemOfMesh;  // mesh triangle -> item, or UINT32_MAX
    // Holds item indices. Its node order puts a node's left child at index + 1 and its right child
    // at node.second, which both the winding sweep and windingNumber rely on.
    Bvh3<uint32_t> bvh;

    // Per BVH node: area-weighted centroid, summed area vectors, and (beta * radius)^2.
    struct WindingNode {
        // Area-weighted mean of the triangle centroids below the node, or the box midpoint when
        // that area is zero.
        Vector3D centroid;
        // Sum of half cross products, which is the area-weighted normal; its direction follows the
        // vertex order.
        Vector3D areaNormal;
        // Squared distance beyond which windingNumber uses the node's dipole term instead of
        // descending into it.
        double farRadius2 = 0.0;
    };
    std::vector<WindingNode> winding;

    BoundingBox3D bound;  // every in-range triangle, degenerate ones included
    // Set by computeClosed during the build.
    bool closed = false;
};

namespace {

// True when all three indices address existing points. Triangles failing this are skipped by the
// loops below instead of being read out of bounds.
bool inRange(const Point3UI& t, size_t n) { return t.x < n && t.y < n && t.z < n; }

// Edges balanced in both directions, with points matched by exact position so that split seams
// (duplicated points) still count as closed.
bool computeClosed(const std::vector<Vector3D>& points, const std::vector<Point3UI>& tris) {
    // Exact coordinate key. Equality and hashing both work on its raw bytes, which is why -0.0 is
    // normalized below.
    struct Key {
        double x, y, z;
        bool operator==(const Key& o) const {
            return std::memcmp(this, &o, sizeof(Key)) == 0;
        }
    };
    struct KeyHash {
        // Mixes each byte of the key into a 64-bit state.
        size_t operator()(const Key& k) const {
            uint64_t h = 1469598103934665603ull;
            const auto* bytes = reinterpret_cast<const unsigned char*>(&k);
            for (size_t i = 0; i < sizeof(Key); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
            return static_cast<size_t>(h);
        }
    };
    std::unordered_map<Key, uint32_t, KeyHash> ids;
    std::vector<uint32_t> canon(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        // +0.0 for -0.0, so that byte comparison matches value comparison.
        const Key k{points[i].x + 0.0, points[i].y + 0.0, points[i].z + 0.0};
        // emplace keeps the first id for a repeated position, so all copies of a seam point share
        // one canonical id. Each new position gets the next id: 0, 1, 2 and so on.
        canon[i] = ids.emplace(k, static_cast<uint32_t>(ids.size())).first->second;
    }
    std::unordered_map<uint64_t, long long> balance;
    bool any = false;
    for (const Point3UI& t : tris) {
        if (!inRange(t, points.size())) continue;
        any = true;
        const uint32_t v[3] = {canon[t.x], canon[t.y], canon[t.z]};
        for (int e = 0; e < 3; ++e) {
            const uint32_t a = v[e], b = v[(e + 1) % 3];
            // An edge whose two ends merged into one position has no direction and is skipped.
            if (a == b) continue;
            // Unordered pair key with the smaller id in the high 32 bits, while the sign of the
            // increment records direction. Two triangles sharing edge 3–7 in opposite directions
            // give +1 and −1, so the balance is 0. A lone triangle leaves ±1 on each edge and is
            // not closed.
            const uint64_t key = a < b ? (uint64_t(a) << 32 | b) : (uint64_t(b) << 32 | a);
            balance[key] += a < b ? 1 : -1;
        }
    }
    // With no usable triangle, an empty mesh is reported as not closed.
    if (!any) return false;
    for (const auto& [key, count] : balance)
        if (count != 0) return false;
    return true;
}

}  // namespace

TriangleMesh3::TriangleMesh3(const Transform3& transform_, bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_) {}

TriangleMesh3::TriangleMesh3(const PointArray& points, const NormalArray& normals, const UvArray& uvs,
                             const IndexArray& pointIndices, const IndexArray& normalIndices,
                             const IndexArray& uvIndices, const Transform3& transform_, bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_),
      _points(points),
      _normals(normals),
      _uvs(uvs),
      _pointIndices(pointIndices),
      _normalIndices(normalIndices),
      _uvIndices(uvIndices) {}

// The cached query engine is not copied; the copy builds its own on its first query.
TriangleMesh3::TriangleMesh3(const TriangleMesh3& other)
    : Surface3(other),
      _points(other._points),
      _normals(other._normals),
      _uvs(other._uvs),
      _pointIndices(other._pointIndices),
      _normalIndices(other._normalIndices),
      _uvIndices(other._uvIndices) {}

TriangleMesh3& TriangleMesh3::operator=(const TriangleMesh3& other) {
    if (this == &other) return *this;
    Surface3::operator=(other);
    _points = other._points;
    _normals = other._normals;
    _uvs = other._uvs;
    _pointIndices = other._pointIndices;
    _normalIndices = other._normalIndices;
    _uvIndices = other._uvIndices;
    // Assignment replaces the geometry, so the old engine no longer matches it.
    invalidateQueryEngine();
    return *this;
}

TriangleMesh3::~TriangleMesh3() = default;

void TriangleMesh3::clear() {
    _points.clear();
    _normals.clear();
    _uvs.clear();
    _pointIndices.clear();
    _normalIndices.clear();
    _uvIndices.clear();
    invalidateQueryEngine();
}

Triangle3 TriangleMesh3::triangle(size_t i) const {
    Triangle3 tri;
    // i is not bounds-checked, so callers must pass an index below the triangle count. Points stay
    // default when their indices are out of range, and normals and uvs also stay default when
    // their index arrays are shorter.
    const Point3UI& pi = _pointIndices[i];
    if (inRange(pi, _points.size()))
        for (size_t c = 0; c < 3; ++c) tri.points[c] = _points[pi[c]];
    if (i < _normalIndices.size() && inRange(_normalIndices[i], _normals.size()))
        for (size_t c = 0; c < 3; ++c) tri.normals[c] = _normals[_normalIndices[i][c]];
    if (i < _uvIndices.size() && inRange(_uvIndices[i], _uvs.size()))
        for (size_t c = 0; c < 3; ++c) tri.uvs[c] = _uvs[_uvIndices[i][c]];
    return tri;
}

Vector3D TriangleMesh3::faceNormal(size_t i) const {
    const Point3UI& t = _pointIndices[i];
    // Out-of-range triangles give the zero vector, as degenerate ones do.
    if (!inRange(t, _points.size())) return Vector3D();
    return triangleFaceNormal(_points[t.x], _points[t.y], _points[t.z]);
}

double TriangleMesh3::area() const {
    double a = 0.0;
    // Degenerate triangles add about 0, and out-of-range ones are skipped.
    for (const Point3UI& t : _pointIndices)
        if (inRange(t, _points.size()))
            a += 0.5 * (_points[t.y] - _points[t.x]).cross(_points[t.z] - _points[t.x]).length();
    return a;
}

void TriangleMesh3::addPoint(const Vector3D& pt) { _points.push_back(pt); }

void TriangleMesh3::addNormal(const Vector3D& n) { _normals.push_back(n); }

void TriangleMesh3::addUv(const Vector2D& t) { _uvs.push_back(t); }

void TriangleMesh3::addPointTriangle(const Point3UI& newPointIndices) {
    _pointIndices.push_back(newPointIndices);
    // A new triangle changes the usable set, so the cached engine is dropped.
    invalidateQueryEngine();
}

void TriangleMesh3::addNormalTriangle(const Point3UI& newNormalIndices) { _normalIndices.push_back(newNormalIndices); }

void TriangleMesh3::addUvTriangle(const Point3UI& newUvIndices) { _uvIndices.push_back(newUvIndices); }

// Normal indices become copies of the point indices, so normal k belongs to point k. A point
// shared by several triangles keeps the normal of the last one in index order: a point used by
// triangles 0 and 3 ends with triangle 3's normal. Points in no in-range triangle keep their old
// normal, or zero if they were newly added.
void TriangleMesh3::setFaceNormal() {
    _normals.resize(_points.size(), Vector3D());
    _normalIndices = _pointIndices;
    for (size_t i = 0; i < _pointIndices.size(); ++i) {
        const Point3UI& t = _pointIndices[i];
        if (!inRange(t, _points.size())) continue;
        const Vector3D n = triangleFaceNormal(_points[t.x], _points[t.y], _points[t.z]);
        _normals[t.x] = n;
        _normals[t.y] = n;
        _normals[t.z] = n;
    }
}

// The next queryEngine() call then rebuilds from the current arrays.
void TriangleMesh3::invalidateQueryEngine() {
    _queryReady.store(false, std::memory_order_release);
    _query.reset();
}

// Builds the engine now instead of at the first query.
void TriangleMesh3::updateQueryEngine() { (void)queryEngine(); }

const TriangleMesh3::QueryEngine& TriangleMesh3::queryEngine() const {
    // The acquire load pairs with the release store at the end of the build, so a true flag means
    // *_query is fully built.
    if (_queryReady.load(std::memory_order_acquire)) return *_query;
    std::lock_guard<std::mutex> lock(_queryMutex);
    // Checked again under the lock so that only one thread builds when several miss the fast path
    // at once.
    if (_queryReady.load(std::memory_order_relaxed)) return *_query;

    auto q = std::make_unique<QueryEngine>();
    const size_t np = _points.size();
    // Every mesh triangle starts unmapped, and only those that reach the BVH get an item.
    q->itemOfMesh.assign(_pointIndices.size(), UINT32_MAX);
    std::vector<uint32_t> items;
    std::vector<BoundingBox3D> bounds;
    for (size_t i = 0; i < _pointIndices.size(); ++i) {
        const Point3UI& t = _pointIndices[i];
        if (!inRange(t, np)) continue;
        const Vector3D &a = _points[t.x], &b = _points[t.y], &c = _points[t.z];
        // Non-finite triangles are left out of both the BVH and the bound.
        if (!a.isFinite() || !b.isFinite() || !c.isFinite()) continue;
        BoundingBox3D box(a, b);
        box.merge(c);
        // The bound grows before the degeneracy test, so slivers still count toward boundingBox.
        q->bound.merge(box);
        // Degenerate triangles stay unmapped, so nearest queries never return them and a hint
        // pointing at one is ignored.
        if (isDegenerateTriangle(a, b, c)) continue;
        q->itemOfMesh[i] = static_cast<uint32_t>(q->tris.size());
        items.push_back(static_cast<uint32_t>(q->tris.size()));
        bounds.push_back(box);
        q->tris.push_back({a, b, c, (b - a).cross(c - a).normalized()});
        q->meshIndex.push_back(i);
    }
    q->bvh.build(items, bounds, kLeafSize);

    // Winding data bottom up: children always follow their parent, so a reverse sweep sees
    // children first.
    const auto& nodes = q->bvh.nodes();
    q->winding.resize(nodes.size());
    // Node areas are tracked separately so that a parent can re-weight its children's centroids by
    // their areas.
    std::vector<double> nodeArea(nodes.size(), 0.0);
    for (size_t ni = nodes.size(); ni-- > 0;) {
        const auto& node = nodes[ni];
        auto& w = q->winding[ni];
        Vector3D weighted;
        double area = 0.0;
        if (node.isLeaf()) {
            for (uint32_t s = node.first; s < node.first + node.count; ++s) {
                const auto& t = q->tris[q->bvh.orderedIndex(s)];
                // Half the cross product: its length is the triangle's area and its direction is
                // the triangle's normal.
                const Vector3D an = (t.b - t.a).cross(t.c - t.a) * 0.5;
                const double ta = an.length();
                w.areaNormal += an;
                // The triangle centroid (a+b+c)/3, weighted by the triangle's area.
                weighted += (t.a + t.b + t.c) * (ta / 3.0);
                area += ta;
            }
        } else {
            // The left child sits right after its parent, and the right child sits at node.second.
            for (const size_t child : {ni + 1, static_cast<size_t>(node.second)}) {
                w.areaNormal += q->winding[child].areaNormal;
                weighted += q->winding[child].centroid * nodeArea[child];
                area += nodeArea[child];
            }
        }
        nodeArea[ni] = area;
        // The midpoint fallback keeps the centroid defined when the summed area is 0.
        w.centroid = area > 0.0 ? weighted / area : node.bound.midPoint();
        double r2 = 0.0;
        // The radius is the distance to the farthest box corner, so a ball of that radius around
        // the centroid holds the whole box. With beta 2 and radius 1, farRadius2 is 4, and points
        // farther than 2 use the far-field term.
        for (size_t c = 0; c < 8; ++c) r2 = std::max(r2, node.bound.corner(c).distanceSquaredTo(w.centroid));
        w.farRadius2 = kWindingBeta * kWindingBeta * r2;
    }

    // Works from all point indices, degenerate triangles included, so closedness does not depend
    // on the BVH filtering.
    q->closed = computeClosed(_points, _pointIndices);

    // The engine is stored before the flag is set, so a reader that sees true also sees the
    // pointer.
    _query = std::move(q);
    _queryReady.store(true, std::memory_order_release);
    return *_query;
}

TriangleMesh3::Nearest TriangleMesh3::nearestTriangle(const Vector3D& p, size_t hint) const {
    const QueryEngine& q = queryEngine();
    Nearest result;
    // A hint is a mesh triangle index. It is turned into its BVH item, or into kMaxSize when it is
    // out of range or unmapped.
    const size_t hintItem = hint < q.itemOfMesh.size() && q.itemOfMesh[hint] != UINT32_MAX ? q.itemOfMesh[hint] : kMaxSize;
    // The distance to a triangle's plane bounds its distance from below; a triangle whose plane is
    // already no nearer than the best so far returns that bound, which can never win.
    double bestSeen = std::numeric_limits<double>::infinity();
    const auto hit = q.bvh.nearest(
        p,
        [&](uint32_t k) {
            const auto& t = q.tris[k];
            const double planeDist = std::abs((p - t.a).dot(t.unitNormal));
            if (planeDist >= bestSeen) return planeDist;
            const double d = p.distanceTo(closestPointOnTriangle(p, t.a, t.b, t.c));
            bestSeen = std::min(bestSeen, d);
            return d;
        },
        hintItem);
    // With no usable triangles, the default Nearest is returned unchanged.
    if (!hit.item) return result;
    const auto& t = q.tris[*hit.item];
    result.triangle = q.meshIndex[*hit.item];
    // The BVH reports only the item and the distance, so the point is recomputed for the winning
    // triangle.
    result.point = closestPointOnTriangle(p, t.a, t.b, t.c);
    result.distance = hit.distance;
    return result;
}

double TriangleMesh3::windingNumber(const Vector3D& p) const {
    const QueryEngine& q = queryEngine();
    const auto& nodes = q.bvh.nodes();
    // An empty BVH gives winding number 0, so every point is outside.
    if (nodes.empty()) return 0.0;
    double sum = 0.0;
    uint32_t stack[160];
    size_t top = 0;
    // Traversal starts at the root, node 0.
    stack[top++] = 0;
    while (top > 0) {
        const uint32_t ni = stack[--top];
        const auto& w = q.winding[ni];
        const Vector3D d = w.centroid - p;
        const double dist2 = d.lengthSquared();
        if (dist2 > w.farRadius2) {
            // In the far field, the node acts as one dipole at its centroid with moment
            // areaNormal, contributing d·A / (4π|d|³).
            sum += d.dot(w.areaNormal) / (dist2 * std::sqrt(dist2)) * kInv4Pi;
            continue;
        }
        const auto& node = nodes[ni];
        if (node.isLeaf()) {
            for (uint32_t s = node.first; s < node.first + node.count; ++s) {
                const auto& t = q.tris[q.bvh.orderedIndex(s)];
                // Near leaves use each triangle's exact solid angle.
                sum += triangleSolidAngle(p, t.a, t.b, t.c) * kInv4Pi;
            }
        } else {
            // The right child is pushed first so that the left child, at ni+1, is popped next.
            stack[top++] = node.second;
            stack[top++] = ni + 1;
        }
    }
    // For a closed mesh with outward-facing triangles, this is about 1 inside and about 0 outside;
    // reversing the orientation flips the sign.
    return sum;
}

bool TriangleMesh3::isClosed() const { return queryEngine().closed; }

// Valid when at least one triangle is usable, so a mesh of only degenerate triangles is not valid.
bool TriangleMesh3::isValidGeometry() const { return !queryEngine().tris.empty(); }

Vector3D TriangleMesh3::closestPointLocal(const Vector3D& otherPoint) const {
    return nearestTriangle(otherPoint).point;
}

// The bound includes degenerate but finite triangles.
BoundingBox3D TriangleMesh3::boundingBoxLocal() const { return queryEngine().bound; }

Vector3D TriangleMesh3::closestNormalLocal(const Vector3D& otherPoint) const {
    const Nearest n = nearestTriangle(otherPoint);
    // Returns +X when no triangle is usable, and otherwise the face normal of the nearest
    // triangle.
    return n.triangle == kMaxSize ? Vector3D(1, 0, 0) : faceNormal(n.triangle);
}

double TriangleMesh3::closestDistanceLocal(const Vector3D& otherPoint) const {
    return nearestTriangle(otherPoint).distance;
}

// A winding number above 0.5 counts as inside. With reversed orientation, interior points come out
// near -1 and never pass this test.
bool TriangleMesh3::isInsideLocal(const Vector3D& otherPoint) const { return windingNumber(otherPoint) > 0.5; }

TriangleMesh3::Builder TriangleMesh3::builder() { return Builder(); }

TriangleMesh3::Builder& TriangleMesh3::Builder::withPoints(const PointArray& points) {
    _points = points;
    return *this;
}
TriangleMesh3::Builder& TriangleMesh3::Builder::withNormals(const NormalArray& normals) {
    _normals = normals;
    return *this;
}
TriangleMesh3::Builder& TriangleMesh3::Builder::withUvs(const UvArray& uvs) {
    _uvs = uvs;
    return *this;
}
TriangleMesh3::Builder& TriangleMesh3::Builder::withPointIndices(const IndexArray& indices) {
    _pointIndices = indices;
    return *this;
}
TriangleMesh3::Builder& TriangleMesh3::Builder::withNormalIndices(const IndexArray& indices) {
    _normalIndices = indices;
    return *this;
}
TriangleMesh3::Builder& TriangleMesh3::Builder::withUvIndices(const IndexArray& indices) {
    _uvIndices = indices;
    return *this;
}
// The transform and flip flag come from the builder's base fields, and no query engine is built
// here.
TriangleMesh3 TriangleMesh3::Builder::build() const {
    return TriangleMesh3(_points, _normals, _uvs, _pointIndices, _normalIndices, _uvIndices, _transform,
                         _isNormalFlipped);
}
TriangleMesh3Ptr TriangleMesh3::Builder::makeShared() const {
    return std::make_shared<TriangleMesh3>(_points, _normals, _uvs, _pointIndices, _normalIndices, _uvIndices,
                                           _transform, _isNormalFlipped);
}

}  // namespace jet
