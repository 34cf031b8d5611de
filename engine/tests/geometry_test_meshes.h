#pragma once
// Small closed meshes shared by the geometry tests.

#include <array>
#include <cmath>
#include <vector>

#include "jet/constants.h"
#include "jet/triangle_mesh3.h"

namespace geometry_test {

// Axis-aligned box as 12 outward triangles.
inline jet::TriangleMesh3Ptr makeBoxMesh(const jet::Vector3D& lo, const jet::Vector3D& hi) {
    auto mesh = jet::TriangleMesh3::builder().makeShared();
    for (size_t c = 0; c < 8; ++c)
        mesh->addPoint({(c & 1) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 4) ? hi.z : lo.z});
    // Quads (a, b, c, d) counter-clockwise seen from outside.
    const size_t quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (const auto& q : quads) {
        mesh->addPointTriangle({q[0], q[1], q[2]});
        mesh->addPointTriangle({q[0], q[2], q[3]});
    }
    return mesh;
}

// UV sphere with poles on Y: rings of quads split (a, b, c), (a, c, d); the poles are fans.
inline jet::TriangleMesh3Ptr makeUvSphere(const jet::Vector3D& center, double radius, size_t segments) {
    auto mesh = jet::TriangleMesh3::builder().makeShared();
    mesh->addPoint(center + jet::Vector3D(0, radius, 0));
    for (size_t l = 1; l < segments; ++l) {
        const double theta = jet::kPiD * static_cast<double>(l) / static_cast<double>(segments);
        for (size_t s = 0; s < segments; ++s) {
            const double phi = 2.0 * jet::kPiD * static_cast<double>(s) / static_cast<double>(segments);
            mesh->addPoint(center + jet::Vector3D(std::sin(theta) * std::cos(phi), std::cos(theta),
                                                  -std::sin(theta) * std::sin(phi)) * radius);
        }
    }
    const size_t bottom = mesh->numberOfPoints();
    mesh->addPoint(center + jet::Vector3D(0, -radius, 0));
    auto ring = [&](size_t l, size_t s) { return 1 + (l - 1) * segments + s % segments; };
    for (size_t s = 0; s < segments; ++s) mesh->addPointTriangle({0, ring(1, s), ring(1, s + 1)});
    for (size_t l = 1; l + 1 < segments; ++l)
        for (size_t s = 0; s < segments; ++s) {
            mesh->addPointTriangle({ring(l, s), ring(l + 1, s), ring(l + 1, s + 1)});
            mesh->addPointTriangle({ring(l, s), ring(l + 1, s + 1), ring(l, s + 1)});
        }
    for (size_t s = 0; s < segments; ++s)
        mesh->addPointTriangle({ring(segments - 1, s), bottom, ring(segments - 1, s + 1)});
    return mesh;
}

// Exact signed distance of an axis-aligned box, negative inside.
inline double boxSdf(const jet::Vector3D& lo, const jet::Vector3D& hi, const jet::Vector3D& p) {
    const jet::Vector3D c = (lo + hi) * 0.5, h = (hi - lo) * 0.5;
    const jet::Vector3D q(std::abs(p.x - c.x) - h.x, std::abs(p.y - c.y) - h.y, std::abs(p.z - c.z) - h.z);
    const jet::Vector3D outside(std::max(q.x, 0.0), std::max(q.y, 0.0), std::max(q.z, 0.0));
    return outside.length() + std::min(q.max(), 0.0);
}

}  // namespace geometry_test
