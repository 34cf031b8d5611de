/*
 * Free triangle geometry helpers plus a single-triangle surface built on them.
 * isDegenerateTriangle decides when the area and normal are too small to trust. triangleFaceNormal
 * and the closest-point query build on that test. triangleSolidAngle gives the signed solid angle
 * used for winding numbers. Triangle3 stores three points with per-vertex normals and uvs and
 * answers its local queries with these helpers.
 */
#include "jet/triangle3.h"

#include <algorithm>
#include <cmath>

#include "jet/constants.h"

namespace jet {

namespace {

// Clamping t to [0,1] keeps the result on the segment, and a zero-length segment returns a.
Vector3D closestPointOnSegment(const Vector3D& p, const Vector3D& a, const Vector3D& b) {
    const Vector3D ab = b - a;
    const double len2 = ab.lengthSquared();
    if (len2 <= 0.0) return a;
    const double t = std::clamp((p - a).dot(ab) / len2, 0.0, 1.0);
    return a + ab * t;
}

}  // namespace

bool isDegenerateTriangle(const Vector3D& p0, const Vector3D& p1, const Vector3D& p2) {
    const Vector3D e0 = p1 - p0, e1 = p2 - p0, e2 = p2 - p1;
    const double n2 = e0.cross(e1).lengthSquared();
    const double maxEdge2 = std::max({e0.lengthSquared(), e1.lengthSquared(), e2.lengthSquared()});
    // |n| <= eps * longest edge^2: the area is lost in rounding, and so is the normal's direction.
    const double limit = kEpsilonD * maxEdge2;
    // Written as !(>) so that a NaN cross product also counts as degenerate. For example, (0,0,0),
    // (1,0,0), (2,0,0) give n2 = 0 and are degenerate.
    return !(n2 > limit * limit);
}

Vector3D triangleFaceNormal(const Vector3D& p0, const Vector3D& p1, const Vector3D& p2) {
    // Degenerate triangles get the zero vector rather than a normalized near-zero vector.
    if (isDegenerateTriangle(p0, p1, p2)) return Vector3D();
    return (p1 - p0).cross(p2 - p0).normalized();
}

// Tests the regions of vertex a, vertex b, edge ab, vertex c, edge ac and edge bc in that order,
// using dot products of the edges with offsets from each vertex. If none applies, p projects
// inside the triangle, and the weights vb/sum and vc/sum place it. Example with a=(0,0,0),
// b=(1,0,0), c=(0,1,0), p=(0.25,0.25,1): va=0.5, vb=0.25, vc=0.25, sum 1, result (0.25,0.25,0).
Vector3D closestPointOnTriangle(const Vector3D& p, const Vector3D& a, const Vector3D& b, const Vector3D& c) {
    const Vector3D ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    // p = (-1,-1,0) gives d1 = d2 = -1, so a is the nearest point.
    if (d1 <= 0.0 && d2 <= 0.0) return a;

    const Vector3D bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3) return b;

    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) return a + ab * (d1 / (d1 - d3));

    const Vector3D cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6) return c;

    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) return a + ac * (d2 / (d2 - d6));

    const double va = d3 * d6 - d5 * d4;
    if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0)
        return b + (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6)));

    const double sum = va + vb + vc;
    // The barycentric weights divide by sum, so a zero, negative or NaN sum takes the edge
    // fallback instead.
    if (!(sum > 0.0)) {
        // Degenerate: the nearest of the three edges.
        const Vector3D q0 = closestPointOnSegment(p, a, b);
        const Vector3D q1 = closestPointOnSegment(p, b, c);
        const Vector3D q2 = closestPointOnSegment(p, c, a);
        const double e0 = p.distanceSquaredTo(q0), e1 = p.distanceSquaredTo(q1), e2 = p.distanceSquaredTo(q2);
        // Ties prefer ab, then bc over ca.
        return e0 <= e1 ? (e0 <= e2 ? q0 : q2) : (e1 <= e2 ? q1 : q2);
    }
    const double denom = 1.0 / sum;
    return a + ab * (vb * denom) + ac * (vc * denom);
}

double triangleSolidAngle(const Vector3D& q, const Vector3D& a, const Vector3D& b, const Vector3D& c) {
    const Vector3D ra = a - q, rb = b - q, rc = c - q;
    const double la = ra.length(), lb = rb.length(), lc = rc.length();
    const double det = ra.dot(rb.cross(rc));
    const double den = la * lb * lc + ra.dot(rb) * lc + ra.dot(rc) * lb + rb.dot(rc) * la;
    // atan2 of the triple product over den gives half the signed solid angle, so the result lies
    // in (-2π, 2π]. Its sign flips when the vertex order is reversed, and dividing by 4π gives the
    // triangle's share of a winding number.
    return 2.0 * std::atan2(det, den);
}

Triangle3::Triangle3(const Transform3& transform_, bool isNormalFlipped_) : Surface3(transform_, isNormalFlipped_) {}

Triangle3::Triangle3(const std::array<Vector3D, 3>& points_, const std::array<Vector3D, 3>& normals_,
                     const std::array<Vector2D, 3>& uvs_, const Transform3& transform_, bool isNormalFlipped_)
    : Surface3(transform_, isNormalFlipped_), points(points_), normals(normals_), uvs(uvs_) {}

// Half the cross-product length, so degenerate triangles give about 0 rather than being skipped.
double Triangle3::area() const { return 0.5 * (points[1] - points[0]).cross(points[2] - points[0]).length(); }

Vector3D Triangle3::faceNormal() const { return triangleFaceNormal(points[0], points[1], points[2]); }

bool Triangle3::isDegenerate() const { return isDegenerateTriangle(points[0], points[1], points[2]); }

Vector3D Triangle3::closestPointLocal(const Vector3D& otherPoint) const {
    return closestPointOnTriangle(otherPoint, points[0], points[1], points[2]);
}

BoundingBox3D Triangle3::boundingBoxLocal() const {
    // The box starts from the first two points and then grows to include the third.
    BoundingBox3D box(points[0], points[1]);
    box.merge(points[2]);
    return box;
}

// Returns the same face normal wherever the query point lies, and zero for a degenerate triangle.
Vector3D Triangle3::closestNormalLocal(const Vector3D&) const { return faceNormal(); }

Triangle3::Builder Triangle3::builder() { return Builder(); }

Triangle3::Builder& Triangle3::Builder::withPoints(const std::array<Vector3D, 3>& points) {
    _points = points;
    return *this;
}
Triangle3::Builder& Triangle3::Builder::withNormals(const std::array<Vector3D, 3>& normals) {
    _normals = normals;
    return *this;
}
Triangle3::Builder& Triangle3::Builder::withUvs(const std::array<Vector2D, 3>& uvs) {
    _uvs = uvs;
    return *this;
}
Triangle3 Triangle3::Builder::build() const { return Triangle3(_points, _normals, _uvs, _transform, _isNormalFlipped); }
Triangle3Ptr Triangle3::Builder::makeShared() const {
    return std::make_shared<Triangle3>(_points, _normals, _uvs, _transform, _isNormalFlipped);
}

}  // namespace jet
