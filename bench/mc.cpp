// mc: marching cubes of a 50^3 cell-centred sphere SDF, as the plugin meshes the liquid
// (iso 0, every face capped, caps not shared).
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"
#include "jet/cell_centered_scalar_grid3.h"
#include "jet/marching_cubes.h"
#include "jet/timer.h"
#include "jet/triangle_mesh3.h"

namespace {

int run(const bench::Options& options) {
    // The frames option doubles as the number of marching cubes calls here.
    const int repetitions = options.frames > 0 ? options.frames : 30;
    const double h = 0.02;
    jet::CellCenteredScalarGrid3 sdf(jet::Size3(50, 50, 50), jet::Vector3D(h, h, h), jet::Vector3D());
    const jet::Vector3D center(0.5, 0.45, 0.5);
    // Distance to the centre minus 0.3, so values are negative inside the sphere and 0 on its
    // surface.
    sdf.fill([&](const jet::Vector3D& p) { return (p - center).length() - 0.3; });

    std::vector<double> ms;
    size_t points = 0, triangles = 0;
    for (int r = 0; r < repetitions; ++r) {
        // A fresh mesh each call, so each timing starts from an empty mesh. The grid is filled
        // once and only meshing is timed.
        jet::TriangleMesh3 mesh;
        jet::Timer timer;
        jet::marchingCubes(sdf.constDataAccessor(), sdf.gridSpacing(), sdf.dataOrigin(), &mesh, 0.0,
                           jet::kDirectionAll);
        ms.push_back(timer.durationInSeconds() * 1000.0);
        // All calls mesh the same field. The points and triangles from the last call are reported.
        points = mesh.numberOfPoints();
        triangles = mesh.numberOfTriangles();
    }
    const double median = bench::median(ms);
    std::printf("mc: 50^3 sphere SDF, %d calls, median %.3f ms, %zu points, %zu triangles\n", repetitions, median,
                points, triangles);
    bench::printSummary("mc", median, "points=" + std::to_string(points) + " triangles=" + std::to_string(triangles));
    return 0;
}

bench::Register reg("mc", "marching cubes of a 50^3 sphere SDF [calls] [threads] (ms per call)", run);

}  // namespace
