#pragma once
// Single triangle surface, and the exact point-triangle closest-point routine the mesh uses.

#include <array>
#include <memory>

#include "jet/surface3.h"

namespace jet {

// Closest point of the triangle (a, b, c) to p, by the Voronoi-region walk of Ericson,
// "Real-Time Collision Detection" (2005), section 5.1.5. The triangle must not be degenerate.
Vector3D closestPointOnTriangle(const Vector3D& p, const Vector3D& a, const Vector3D& b, const Vector3D& c);

// (p1 - p0) x (p2 - p0) normalised; (0,0,0) for a degenerate triangle.
Vector3D triangleFaceNormal(const Vector3D& p0, const Vector3D& p1, const Vector3D& p2);

// True when the three points span no area, relative to the edge lengths.
bool isDegenerateTriangle(const Vector3D& p0, const Vector3D& p1, const Vector3D& p2);

// Signed solid angle of the triangle seen from q (Van Oosterom and Strackee, 1983), positive when
// the triangle winds counter-clockwise seen from q's far side, i.e. q lies behind its face normal.
double triangleSolidAngle(const Vector3D& q, const Vector3D& a, const Vector3D& b, const Vector3D& c);

class Triangle3 final : public Surface3 {
public:
    class Builder;

    std::array<Vector3D, 3> points;
    std::array<Vector3D, 3> normals;
    std::array<Vector2D, 3> uvs;

    explicit Triangle3(const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    Triangle3(const std::array<Vector3D, 3>& points, const std::array<Vector3D, 3>& normals,
              const std::array<Vector2D, 3>& uvs, const Transform3& transform = Transform3(),
              bool isNormalFlipped = false);

    double area() const;
    Vector3D faceNormal() const;
    bool isDegenerate() const;

    static Builder builder();

protected:
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
};

using Triangle3Ptr = std::shared_ptr<Triangle3>;

class Triangle3::Builder final : public SurfaceBuilderBase3<Triangle3::Builder> {
public:
    Builder& withPoints(const std::array<Vector3D, 3>& points);
    Builder& withNormals(const std::array<Vector3D, 3>& normals);
    Builder& withUvs(const std::array<Vector2D, 3>& uvs);
    Triangle3 build() const;
    Triangle3Ptr makeShared() const;

private:
    std::array<Vector3D, 3> _points{};
    std::array<Vector3D, 3> _normals{};
    std::array<Vector2D, 3> _uvs{};
};

}  // namespace jet
