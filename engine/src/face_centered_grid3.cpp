/*
 * Stores a staggered velocity grid. Each component lives on the faces normal to its own axis, so
 * its array has one extra sample along that axis and its origin sits half a cell in on the other
 * two axes. Cell-centre values feed the curl and divergence queries. fill writes each face from
 * its own position. swap exchanges the base grid together with the three arrays and their origins.
 */
#include "jet/face_centered_grid3.h"

namespace jet {

void FaceCenteredGrid3::onResize(const Vector3D& initialValue) {
    const Size3& r = resolution();
    // A zero resolution on any axis empties all three arrays.
    if (r.x == 0 || r.y == 0 || r.z == 0) {
        _u.resize(Size3());
        _v.resize(Size3());
        _w.resize(Size3());
    } else {
        // Example: resolution (4,3,2) gives u 5×3×2, v 4×4×2 and w 4×3×3.
        _u.resize(Size3(r.x + 1, r.y, r.z), initialValue.x);
        _v.resize(Size3(r.x, r.y + 1, r.z), initialValue.y);
        _w.resize(Size3(r.x, r.y, r.z + 1), initialValue.z);
    }
    const Vector3D& h = gridSpacing();
    const Vector3D& o = origin();
    // The origins depend only on spacing and origin, so they are set in both branches.
    _uOrigin = o + Vector3D(0.0, 0.5 * h.y, 0.5 * h.z);
    _vOrigin = o + Vector3D(0.5 * h.x, 0.0, 0.5 * h.z);
    _wOrigin = o + Vector3D(0.5 * h.x, 0.5 * h.y, 0.0);
}

Vector3D FaceCenteredGrid3::curlAtCellCenter(size_t i, size_t j, size_t k) const {
    const Size3& r = resolution();
    const Vector3D& h = gridSpacing();
    // Neighbour indices are clamped to the grid, so on a boundary the cell itself stands in for
    // the missing neighbour.
    const Vector3D left = valueAtCellCenter(i > 0 ? i - 1 : i, j, k);
    const Vector3D right = valueAtCellCenter(i + 1 < r.x ? i + 1 : i, j, k);
    const Vector3D down = valueAtCellCenter(i, j > 0 ? j - 1 : j, k);
    const Vector3D up = valueAtCellCenter(i, j + 1 < r.y ? j + 1 : j, k);
    const Vector3D back = valueAtCellCenter(i, j, k > 0 ? k - 1 : k);
    const Vector3D front = valueAtCellCenter(i, j, k + 1 < r.z ? k + 1 : k);

    const double dwdy = 0.5 * (up.z - down.z) / h.y;
    const double dvdz = 0.5 * (front.y - back.y) / h.z;
    const double dudz = 0.5 * (front.x - back.x) / h.z;
    const double dwdx = 0.5 * (right.z - left.z) / h.x;
    const double dvdx = 0.5 * (right.y - left.y) / h.x;
    const double dudy = 0.5 * (up.x - down.x) / h.y;
    return {dwdy - dvdz, dudz - dwdx, dvdx - dudy};
}

double FaceCenteredGrid3::divergence(const Vector3D& x) const {
    const Size3& r = resolution();
    if (r.x == 0 || r.y == 0 || r.z == 0) {
        return 0.0;
    }
    // Only the shape of the cell-centre lattice matters for the weights.
    const ConstArrayAccessor3<double> cells(r, nullptr);
    // Cell centres sit half a spacing in from the origin. The result is the trilinear blend of
    // divergenceAtCellCenter over the 8 surrounding centres.
    LinearArraySampler3<double> lattice(cells, gridSpacing(), origin() + gridSpacing() * 0.5);
    std::array<Point3UI, 8> indices;
    std::array<double, 8> weights;
    lattice.getCoordinatesAndWeights(x, indices, weights);
    double result = 0.0;
    for (size_t n = 0; n < 8; ++n) {
        // Zero-weight corners are skipped, so their divergence is never computed.
        if (weights[n] != 0.0) {
            result += weights[n] * divergenceAtCellCenter(indices[n].x, indices[n].y, indices[n].z);
        }
    }
    return result;
}

void FaceCenteredGrid3::fill(const Vector3D& value) {
    _u.fill(value.x);
    _v.fill(value.y);
    _w.fill(value.z);
}

void FaceCenteredGrid3::fill(const std::function<Vector3D(const Vector3D&)>& func) {
    const DataPositionFunc uPos = uPosition(), vPos = vPosition(), wPos = wPosition();
    ArrayAccessor3<double> u = _u.accessor(), v = _v.accessor(), w = _w.accessor();
    // Each face array takes only its own component of func, evaluated at its own face position.
    parallelForEachUIndex([&](size_t i, size_t j, size_t k) { u(i, j, k) = func(uPos(i, j, k)).x; });
    parallelForEachVIndex([&](size_t i, size_t j, size_t k) { v(i, j, k) = func(vPos(i, j, k)).y; });
    parallelForEachWIndex([&](size_t i, size_t j, size_t k) { w(i, j, k) = func(wPos(i, j, k)).z; });
}

void FaceCenteredGrid3::swap(FaceCenteredGrid3& other) {
    // The face origins are swapped along with the arrays, because they derive from the spacing and
    // origin that swapGrid exchanges.
    swapGrid(other);
    _u.swap(other._u);
    _v.swap(other._v);
    _w.swap(other._w);
    std::swap(_uOrigin, other._uOrigin);
    std::swap(_vOrigin, other._vOrigin);
    std::swap(_wOrigin, other._wOrigin);
}

}  // namespace jet
