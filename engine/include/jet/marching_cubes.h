#pragma once
// Polygonises the iso-surface of a 3-D array of samples (marching cubes, Lorensen & Cline
// 1987), with optional caps on the domain boundary (marching squares on the boundary faces).
//
// Data point (i,j,k) sits at origin + gridSpacing * (i,j,k). A sample is inside when
// value <= isoValue. Triangles face outward, toward larger values. Each new vertex gets a
// normal (the interpolated, normalised data gradient; the outward axis for cap vertices) and
// the texture coordinate (0,0); a triangle's point, normal and uv indices refer to the same
// vertex. The mesh is appended to, not cleared.
//
// boundaryClose: kDirection* bits of the domain faces to cap. boundaryConnectivity: bits of
// the faces whose cap vertices are shared with the interior surface and the other connected
// caps; the caps of the other faces each keep their own vertices.
//
// Ambiguous faces (two diagonal corners inside) are resolved by one fixed rule shared by the
// cubes and the caps: the diagonal through the face's (low, low) corner stays separated, the
// other diagonal is joined. Neighbouring cubes and the caps therefore agree, and the
// surface has no cracks.

#include "jet/array3.h"
#include "jet/constants.h"
#include "jet/triangle_mesh3.h"
#include "jet/vector.h"

namespace jet {

void marchingCubes(const ConstArrayAccessor3<double>& grid, const Vector3D& gridSpacing, const Vector3D& origin,
                   TriangleMesh3* mesh, double isoValue, int boundaryClose = kDirectionAll,
                   int boundaryConnectivity = kDirectionNone);

}  // namespace jet
