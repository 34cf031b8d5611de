/*
 * Samples a triangle mesh's signed distance onto a regular grid once, in build, and answers
 * distance, closest-point and normal queries by interpolating that grid. build first resets every
 * field to the empty state. It then bounds the usable triangles, picks a cubic cell size so X gets
 * resolutionX cells unless the mesh is far thinner in X than along its longest axis, and fills the
 * grid row by row in parallel with nearest-triangle distances signed by inside tests. While _empty
 * is set, queries return kMaxD-based values or a fixed normal. The Builder collects the mesh,
 * resolution and margin, and falls back to the mesh's own transform.
 */
#include "jet/implicit_triangle_mesh3.h"

#include <cmath>
#include <stdexcept>

#include "jet/constants.h"
#include "jet/parallel.h"

namespace jet {

namespace {

// Upper bound on descent steps in closestPointLocal, which stops sooner once |phi| < kEpsilonD.
constexpr size_t kProjectionSteps = 5;

}  // namespace

ImplicitTriangleMesh3::ImplicitTriangleMesh3(const TriangleMesh3Ptr& mesh, size_t resolutionX, double margin,
                                             const Transform3& transform_, bool isNormalFlipped_)
    : ImplicitSurface3(transform_, isNormalFlipped_), _mesh(mesh) {
    build(resolutionX, margin);
}

ImplicitTriangleMesh3::~ImplicitTriangleMesh3() = default;

void ImplicitTriangleMesh3::build(size_t resolutionX, double margin) {
    // Reset first so every early return below leaves an empty object whose distance queries answer
    // kMaxD.
    _empty = true;
    _resolution = Size3();
    _grid.clear();
    _meshBox = BoundingBox3D();
    if (!_mesh) return;

    const auto& points = _mesh->points();
    for (const Point3UI& t : _mesh->pointIndices()) {
        // Triangles with an out-of-range index or a non-finite corner do not widen the box.
        if (t.x >= points.size() || t.y >= points.size() || t.z >= points.size()) continue;
        if (!points[t.x].isFinite() || !points[t.y].isFinite() || !points[t.z].isFinite()) continue;
        _meshBox.merge(points[t.x]);
        _meshBox.merge(points[t.y]);
        _meshBox.merge(points[t.z]);
    }
    // Called before the validity check and the nearestTriangle and windingNumber queries below.
    _mesh->updateQueryEngine();
    if (!_mesh->isValidGeometry()) return;  // nothing with area: +max everywhere

    const size_t resX = std::max<size_t>(resolutionX, 1);
    // A negative, zero, NaN or infinite margin becomes 0. With margin 0.1, scale is 1.2: each axis
    // spans its extent plus 10% on both sides.
    const double m = std::isfinite(margin) && margin > 0.0 ? margin : 0.0;
    const double scale = 1.0 + 2.0 * m;
    const Vector3D ext = _meshBox.size();
    const double longest = ext.max();  // > 0: some triangle has area
    if (!std::isfinite(longest * scale)) return;  // coordinates too large to grid: treated as empty

    // dxStd spreads resX cells over the widened X extent; dxMin caps the longest axis at resX *
    // kMaxCellsPerResolution cells.
    const double dxStd = ext.x * scale / static_cast<double>(resX);
    const double dxMin = longest * scale / (static_cast<double>(resX) * static_cast<double>(kMaxCellsPerResolution));
    // Engaged for meshes far thinner in X than along their longest axis (and for W = 0).
    const bool thinX = !(dxStd >= dxMin);
    _dx = thinX ? dxMin : dxStd;

    double total = 1.0;
    for (size_t a = 0; a < 3; ++a) {
        double cells;
        // Example without thinX: extent (2, 4, 1), resX 8, margin 0 gives dx 0.25 and 8, 16 and 4
        // cells.
        if (ext[a] >= _dx) {
            if (!thinX)
                cells = a == 0 ? static_cast<double>(resX) : std::ceil(static_cast<double>(resX) * ext[a] / ext.x);
            else
                cells = std::ceil(ext[a] * scale / _dx);
            // The low side moves back by the margin, m times this axis's extent.
            _origin[a] = _meshBox.lowerCorner[a] - m * ext[a];
        } else {
            // Thinner than a cell: a one-cell slab (plus margins) centred on the mesh.
            cells = std::ceil(scale);
            // With margin 0, ceil(scale) is one cell, and the slab is one dx wide around the
            // mesh's mid-plane.
            _origin[a] = 0.5 * (_meshBox.lowerCorner[a] + _meshBox.upperCorner[a]) - 0.5 * _dx * scale;
        }
        cells = std::max(cells, 1.0);
        // Counts cells + 1 samples per axis and checks the running product after each axis; the
        // negated test also rejects NaN.
        total *= cells + 1.0;
        if (!(total <= static_cast<double>(kMaxSamples)))
            throw std::length_error("ImplicitTriangleMesh3: the requested grid is too large");
        _resolution[a] = static_cast<size_t>(cells);
    }
    // Region the grid covers; queries are clamped into it.
    _gridBox = BoundingBox3D(_origin, _origin + Vector3D(static_cast<double>(_resolution.x),
                                                         static_cast<double>(_resolution.y),
                                                         static_cast<double>(_resolution.z)) * _dx);

    _grid.resize(_resolution, Vector3D(_dx, _dx, _dx), _origin, 0.0);
    const Size3 n = _grid.dataSize();
    const bool closed = _mesh->isClosed();
    const TriangleMesh3& mesh = *_mesh;
    const double dx = _dx;
    const Vector3D origin = _origin;
    // Past this distance the neighbouring sample lies in the same region of a closed mesh.
    const double reach = dx * (1.0 + 1e-9);
    double* out = _grid.data().data();

    // One row of i per task: each row runs in order, so hints and sign reuse never depend on
    // the thread count.
    parallelFor(size_t(0), n.y * n.z, [&](size_t row) {
        // row = j + k * n.y, so row 12 with n.y = 5 is j = 2, k = 2. dst assumes i varies fastest
        // in the data.
        const size_t j = row % n.y, k = row / n.y;
        double* dst = out + row * n.x;
        // kMaxSize starts a row with no hint; afterwards each sample passes its nearest triangle
        // to the next.
        size_t hint = kMaxSize;
        double prevDist = 0.0;
        bool prevInside = false;
        for (size_t i = 0; i < n.x; ++i) {
            const Vector3D p = origin + Vector3D(static_cast<double>(i), static_cast<double>(j),
                                                 static_cast<double>(k)) * dx;
            const TriangleMesh3::Nearest nearest = mesh.nearestTriangle(p, hint);
            hint = nearest.triangle;
            const double d = nearest.distance;
            bool inside;
            // On a closed mesh, when either this or the previous sample lies more than one cell
            // from the surface, the previous inside flag is reused. Otherwise a winding number
            // above 0.5 counts as inside.
            if (closed && i > 0 && std::max(prevDist, d) > reach)
                inside = prevInside;
            else
                inside = mesh.windingNumber(p) > 0.5;
            // Negative inside, positive outside.
            dst[i] = inside ? -d : d;
            prevDist = d;
            prevInside = inside;
        }
    });
    // Reached only after the whole grid is filled; a too-large grid throws while _empty is still
    // true.
    _empty = false;
}

Vector3D ImplicitTriangleMesh3::gradient(const Vector3D& p) const {
    Vector3D g;
    for (size_t a = 0; a < 3; ++a) {
        Vector3D h;
        h[a] = _dx;
        g[a] = (_grid.sample(p + h) - _grid.sample(p - h)) / (2.0 * _dx);
    }
    return g;
}

double ImplicitTriangleMesh3::signedDistanceLocal(const Vector3D& otherPoint) const {
    return _empty ? kMaxD : _grid.sample(otherPoint);
}

Vector3D ImplicitTriangleMesh3::closestPointLocal(const Vector3D& otherPoint) const {
    if (_empty) return Vector3D(kMaxD, kMaxD, kMaxD);
    Vector3D x = _gridBox.clamp(otherPoint);
    for (size_t step = 0; step < kProjectionSteps; ++step) {
        const double phi = _grid.sample(x);
        if (std::abs(phi) < kEpsilonD) break;
        // Moves by phi against the gradient; one step lands on the zero level when the gradient
        // has unit length.
        x -= gradient(x) * phi;
    }
    return x;
}

// Bounds of the mesh itself, without the margins of _gridBox.
BoundingBox3D ImplicitTriangleMesh3::boundingBoxLocal() const { return _meshBox; }

Vector3D ImplicitTriangleMesh3::closestNormalLocal(const Vector3D& otherPoint) const {
    if (_empty) return Vector3D(1, 0, 0);
    Vector3D g = gradient(closestPointLocal(otherPoint));
    // A zero or NaN gradient at the projected point is retried at the clamped query point.
    if (!(g.lengthSquared() > 0.0)) g = gradient(_gridBox.clamp(otherPoint));
    return g.normalized();
}

bool ImplicitTriangleMesh3::isValidGeometry() const { return !_empty; }

ImplicitTriangleMesh3::Builder ImplicitTriangleMesh3::builder() { return Builder(); }

ImplicitTriangleMesh3::Builder& ImplicitTriangleMesh3::Builder::withTriangleMesh(const TriangleMesh3Ptr& mesh) {
    _mesh = mesh;
    return *this;
}

ImplicitTriangleMesh3::Builder& ImplicitTriangleMesh3::Builder::withResolutionX(size_t resolutionX) {
    _resolutionX = resolutionX;
    return *this;
}

ImplicitTriangleMesh3::Builder& ImplicitTriangleMesh3::Builder::withMargin(double margin) {
    _margin = margin;
    return *this;
}

ImplicitTriangleMesh3Ptr ImplicitTriangleMesh3::Builder::makeShared() const {
    // An explicit transform wins. Otherwise the mesh's own transform is used, or the builder's
    // default when there is no mesh.
    const Transform3 placement = _hasTransform || !_mesh ? _transform : _mesh->transform;
    return std::make_shared<ImplicitTriangleMesh3>(_mesh, _resolutionX, _margin, placement, _isNormalFlipped);
}

}  // namespace jet
