// meshsdf: time of turning a polygon sphere into an ImplicitTriangleMesh3 (resolution 50, margin 0.2).
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench.h"
#include "jet/constants.h"
#include "jet/implicit_triangle_mesh3.h"
#include "jet/parallel.h"

namespace {

// A UV sphere laid out like a host polygon sphere: rings of quads (a, b, c, d), triangles at the
// poles stored with c == d, each split into (a, b, c) and, when c != d, (a, c, d).
jet::TriangleMesh3Ptr makePolygonSphere(const jet::Vector3D& center, double radius, size_t segments) {
    auto mesh = jet::TriangleMesh3::builder().makeShared();
    // With segments = 32 there are 31 inner rings of 32 points, plus two poles: 1 + 31 × 32 + 1 =
    // 994 points.
    const size_t rings = segments;  // latitude bands
    const size_t around = segments;
    mesh->addPoint(center + jet::Vector3D(0, radius, 0));
    for (size_t l = 1; l < rings; ++l) {
        const double theta = jet::kPiD * static_cast<double>(l) / static_cast<double>(rings);
        for (size_t s = 0; s < around; ++s) {
            const double phi = 2.0 * jet::kPiD * static_cast<double>(s) / static_cast<double>(around);
            mesh->addPoint(center + jet::Vector3D(std::sin(theta) * std::cos(phi), std::cos(theta),
                                                  -std::sin(theta) * std::sin(phi)) * radius);
        }
    }
    // The index the south pole gets, right after the last ring point added above it.
    const size_t bottom = 1 + (rings - 1) * around;
    mesh->addPoint(center + jet::Vector3D(0, -radius, 0));
    // s wraps modulo around, so s + 1 at the seam returns to the ring's first point and closes
    // each ring. Rings are numbered from 1.
    auto ringPoint = [&](size_t l, size_t s) { return 1 + (l - 1) * around + s % around; };

    std::vector<std::array<size_t, 4>> polygons;
    // Top cap: the north pole (index 0) with d repeating c, so each cap polygon yields one
    // triangle.
    for (size_t s = 0; s < around; ++s) polygons.push_back({0, ringPoint(1, s), ringPoint(1, s + 1), ringPoint(1, s + 1)});
    // Quad bands join ring l to ring l + 1, giving rings - 2 bands. For 32: 32 + 30 × 32 × 2 + 32
    // = 1,984 triangles.
    for (size_t l = 1; l + 1 < rings; ++l)
        for (size_t s = 0; s < around; ++s)
            polygons.push_back({ringPoint(l, s), ringPoint(l + 1, s), ringPoint(l + 1, s + 1), ringPoint(l, s + 1)});
    for (size_t s = 0; s < around; ++s)
        polygons.push_back({ringPoint(rings - 1, s), bottom, ringPoint(rings - 1, s + 1), ringPoint(rings - 1, s + 1)});
    for (const auto& p : polygons) {
        mesh->addPointTriangle({p[0], p[1], p[2]});
        // A quad also gets its second triangle. Cap polygons stop at (a, b, c).
        if (p[2] != p[3]) mesh->addPointTriangle({p[0], p[2], p[3]});
    }
    mesh->setFaceNormal();
    return mesh;
}

int run(const bench::Options& options) {
    // Each build is slow, so the default is 7 rather than the 30 the other modes use.
    const int builds = options.frames > 0 ? options.frames : 7;
    const jet::Vector3D center(0.5, 0.5, 0.5);
    const jet::Vector3D probe(0.9, 0.5, 0.5);
    std::vector<double> ms;
    double atCenter = 0.0, atProbe = 0.0;
    size_t triangles = 0;
    for (int b = 0; b < builds; ++b) {
        // A fresh mesh each time, so its query structures are part of the cost.
        auto mesh = makePolygonSphere(center, 0.3, 32);
        triangles = mesh->numberOfTriangles();
        // The clock brackets only the ImplicitTriangleMesh3 build; sphere construction and the
        // later queries fall outside it.
        const auto start = std::chrono::steady_clock::now();
        auto sdf = jet::ImplicitTriangleMesh3::builder().withTriangleMesh(mesh).withResolutionX(50).withMargin(0.2).makeShared();
        const auto stop = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
        // For an exact sphere of radius 0.3 at the centre these would be -0.3 and 0.1. The faceted
        // mesh and the grid make the results differ slightly.
        atCenter = sdf->signedDistance(center);
        atProbe = sdf->signedDistance(probe);
        // Grid details are printed once, from the first build.
        if (b == 0) {
            const jet::Size3 r = sdf->resolution();
            std::printf("mesh: %zu triangles; grid %zux%zux%zu cells, dx %.5f; threads %u\n", triangles, r.x, r.y, r.z,
                        sdf->gridSpacing(), jet::maxNumberOfThreads());
        }
        std::printf("build %d: %.2f ms\n", b, ms.back());
    }
    std::printf("signed distance at centre %.4f, at (0.9, 0.5, 0.5) %.4f\n", atCenter, atProbe);
    char extra[160];
    std::snprintf(extra, sizeof extra, "builds=%d sdf_center=%.4f sdf_probe=%.4f", builds, atCenter, atProbe);
    bench::printSummary("meshsdf", bench::median(ms), extra);
    return 0;
}

bench::Register reg("meshsdf", "polygon sphere (r 0.3, 32x32) to ImplicitTriangleMesh3 at resolution 50 [builds] [threads]",
                    run);

}  // namespace
