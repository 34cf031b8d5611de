#pragma once
// Triangle mesh turned into a signed-distance grid. The mesh box (extent W, H, D) is enlarged by
// margin x extent on every side; the grid is vertex-centred with cubic cells
// dx = W (1 + 2 margin) / resolutionX and (resolutionX, ceil(resX H/W), ceil(resX D/W)) cells.
// Every sample holds the exact distance to the mesh, negative where the winding number says inside.
// Queries sample the grid trilinearly with clamping, so a point outside the grid reads the value
// of the nearest grid boundary (still positive).
//
// Guards: a mesh thin in X would get an unbounded grid, so dx never drops below the spacing that
// gives the longest axis kMaxCellsPerResolution x resolutionX cells, and the X extent is at least
// one cell (a mesh flat in X gets a one-cell slab); so does any axis thinner than one cell. A mesh
// without usable triangles (see TriangleMesh3), or too large to grid in doubles, reads +kMaxD
// everywhere and is not valid geometry.
//
// The grid is sampled in the mesh's own coordinates; unless a placement is given to the builder,
// this surface takes the mesh's transform, so it sits where the mesh sits.

#include <memory>

#include "jet/implicit_surface3.h"
#include "jet/triangle_mesh3.h"
#include "jet/vertex_centered_scalar_grid3.h"

namespace jet {

class ImplicitTriangleMesh3 final : public ImplicitSurface3 {
public:
    class Builder;

    static constexpr size_t kMaxCellsPerResolution = 8;
    // Builds needing more samples than this are refused with std::length_error.
    static constexpr size_t kMaxSamples = size_t(1) << 28;

    ImplicitTriangleMesh3(const TriangleMesh3Ptr& mesh, size_t resolutionX = 32, double margin = 0.2,
                          const Transform3& transform = Transform3(), bool isNormalFlipped = false);
    ~ImplicitTriangleMesh3() override;

    const TriangleMesh3Ptr& mesh() const { return _mesh; }
    // Cells per axis (samples are one more per axis); (0,0,0) for a mesh without usable triangles.
    const Size3& resolution() const { return _resolution; }
    double gridSpacing() const { return _dx; }
    // Position of sample (0, 0, 0), in the mesh's coordinates.
    const Vector3D& gridOrigin() const { return _origin; }
    // The samples: vertex-centred, origin gridOrigin(), spacing gridSpacing() on every axis.
    const VertexCenteredScalarGrid3& grid() const { return _grid; }

    bool isValidGeometry() const override;

    static Builder builder();

protected:
    // Up to 5 steps p <- p - phi grad(phi) from p clamped to the grid box.
    Vector3D closestPointLocal(const Vector3D& otherPoint) const override;
    // The mesh box, not the enlarged grid box.
    BoundingBox3D boundingBoxLocal() const override;
    Vector3D closestNormalLocal(const Vector3D& otherPoint) const override;
    double signedDistanceLocal(const Vector3D& otherPoint) const override;

private:
    Vector3D gradient(const Vector3D& p) const;
    void build(size_t resolutionX, double margin);

    TriangleMesh3Ptr _mesh;
    BoundingBox3D _meshBox;
    BoundingBox3D _gridBox;
    Size3 _resolution;
    double _dx = 1.0;
    Vector3D _origin;
    VertexCenteredScalarGrid3 _grid;
    bool _empty = true;
};

using ImplicitTriangleMesh3Ptr = std::shared_ptr<ImplicitTriangleMesh3>;

class ImplicitTriangleMesh3::Builder final : public SurfaceBuilderBase3<ImplicitTriangleMesh3::Builder> {
public:
    Builder& withTriangleMesh(const TriangleMesh3Ptr& mesh);
    // Read as at least 1.
    Builder& withResolutionX(size_t resolutionX);
    // Negative or non-finite margins are read as 0.
    Builder& withMargin(double margin);
    ImplicitTriangleMesh3Ptr makeShared() const;

private:
    TriangleMesh3Ptr _mesh;
    size_t _resolutionX = 32;
    double _margin = 0.2;
};

}  // namespace jet
