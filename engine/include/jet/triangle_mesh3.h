#pragma once
// Indexed triangle mesh surface. Closest-point queries go through a BVH of the triangles;
// the inside test is the generalised winding number (> 0.5), evaluated with the fast
// winding-number tree of Barill et al. 2018. Degenerate (zero-area) triangles are ignored by
// every query except the bounding box; triangles with out-of-range indices or non-finite points
// are ignored by all of them.
//
// Threads: const queries may run concurrently. The query structures are built by
// updateQueryEngine() or, failing that, lazily by the first query under a lock. Mutating calls
// must not overlap with queries.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "jet/constants.h"
#include "jet/surface3.h"
#include "jet/triangle3.h"

namespace jet {

class TriangleMesh3 final : public Surface3 {
public:
    class Builder;

    using PointArray = std::vector<Vector3D>;
    using NormalArray = std::vector<Vector3D>;
    using UvArray = std::vector<Vector2D>;
    using IndexArray = std::vector<Point3UI>;

    explicit TriangleMesh3(const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    TriangleMesh3(const PointArray& points, const NormalArray& normals, const UvArray& uvs,
                  const IndexArray& pointIndices, const IndexArray& normalIndices, const IndexArray& uvIndices,
                  const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    TriangleMesh3(const TriangleMesh3& other);
    TriangleMesh3& operator=(const TriangleMesh3& other);
    ~TriangleMesh3() override;

    void clear();

    size_t numberOfPoints() const { return _points.size(); }
    size_t numberOfNormals() const { return _normals.size(); }
    size_t numberOfUvs() const { return _uvs.size(); }
    size_t numberOfTriangles() const { return _pointIndices.size(); }
    bool hasNormals() const { return !_normals.empty(); }
    bool hasUvs() const { return !_uvs.empty(); }

    const Vector3D& point(size_t i) const { return _points[i]; }
    const Vector3D& normal(size_t i) const { return _normals[i]; }
    const Vector2D& uv(size_t i) const { return _uvs[i]; }
    const Point3UI& pointIndex(size_t i) const { return _pointIndices[i]; }
    const Point3UI& normalIndex(size_t i) const { return _normalIndices[i]; }
    const Point3UI& uvIndex(size_t i) const { return _uvIndices[i]; }
    const PointArray& points() const { return _points; }
    const IndexArray& pointIndices() const { return _pointIndices; }

    // Triangle i in local space, with its normals and uvs where the mesh has them.
    Triangle3 triangle(size_t i) const;
    // Unit face normal of triangle i; (0,0,0) when it is degenerate.
    Vector3D faceNormal(size_t i) const;
    double area() const;

    // Appending a point keeps the query structures: no existing triangle changes.
    void addPoint(const Vector3D& pt);
    void addNormal(const Vector3D& n);
    void addUv(const Vector2D& t);
    // Appending a triangle invalidates the query structures.
    void addPointTriangle(const Point3UI& newPointIndices);
    void addNormalTriangle(const Point3UI& newNormalIndices);
    void addUvTriangle(const Point3UI& newUvIndices);

    // One normal per point, normal indices = point indices; each point gets the face normal of the
    // last triangle using it; unused points and points of degenerate triangles may keep (0,0,0).
    void setFaceNormal();

    // Generalised winding number at a local-space point (about 1 inside a closed outward mesh, 0 outside).
    double windingNumber(const Vector3D& localPoint) const;
    // True when every edge is matched by an edge running the other way (points compared by
    // position), so the winding number is an integer off the surface.
    bool isClosed() const;

    void updateQueryEngine() override;
    bool isValidGeometry() const override;

    static Builder builder();

    // Index of the nearest usable triangle to a local-space point, and its distance; index kMaxSize
    // and distance kMaxD when there is none. `hint` seeds the search (see Bvh3::nearest).
    struct Nearest {
        size_t triangle = kMaxSize;
        double distance = kMaxD;
        Vector3D point{kMaxD, kMaxD, kMaxD};
    };
    Nearest nearestTriangle(const Vector3D& localPoint, size_t hint = kMaxSize) const;

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
    double closestDistanceLocal(const Vector3D& otherPoint) const override;
    bool isInsideLocal(const Vector3D& otherPoint) const override;

private:
    struct QueryEngine;

    const QueryEngine& queryEngine() const;
    void invalidateQueryEngine();

    PointArray _points;
    NormalArray _normals;
    UvArray _uvs;
    IndexArray _pointIndices;
    IndexArray _normalIndices;
    IndexArray _uvIndices;

    mutable std::mutex _queryMutex;
    mutable std::atomic<bool> _queryReady{false};
    mutable std::unique_ptr<QueryEngine> _query;
};

using TriangleMesh3Ptr = std::shared_ptr<TriangleMesh3>;

class TriangleMesh3::Builder final : public SurfaceBuilderBase3<TriangleMesh3::Builder> {
public:
    Builder& withPoints(const PointArray& points);
    Builder& withNormals(const NormalArray& normals);
    Builder& withUvs(const UvArray& uvs);
    Builder& withPointIndices(const IndexArray& indices);
    Builder& withNormalIndices(const IndexArray& indices);
    Builder& withUvIndices(const IndexArray& indices);
    TriangleMesh3 build() const;
    TriangleMesh3Ptr makeShared() const;

private:
    PointArray _points;
    NormalArray _normals;
    UvArray _uvs;
    IndexArray _pointIndices;
    IndexArray _normalIndices;
    IndexArray _uvIndices;
};

}  // namespace jet
