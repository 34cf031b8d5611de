#pragma once
// Staggered (MAC) velocity grid. For resolution (nx, ny, nz), origin o and spacing h:
//   u: (nx+1, ny, nz) values at o + h * (i, j + 1/2, k + 1/2)
//   v: (nx, ny+1, nz) values at o + h * (i + 1/2, j, k + 1/2)
//   w: (nx, ny, nz+1) values at o + h * (i + 1/2, j + 1/2, k)
// Each component is stored i fastest. The velocity at a cell centre is the average of the
// two opposite faces of each axis.

#include <functional>
#include <memory>

#include "jet/array3.h"
#include "jet/samplers.h"
#include "jet/vector_grid3.h"

namespace jet {

class FaceCenteredGrid3 final : public VectorGrid3 {
public:
    class Builder;

    FaceCenteredGrid3() { resize(Size3()); }
    FaceCenteredGrid3(const Size3& resolution, const Vector3D& gridSpacing = Vector3D(1.0, 1.0, 1.0),
                      const Vector3D& origin = Vector3D(), const Vector3D& initialValue = Vector3D()) {
        resize(resolution, gridSpacing, origin, initialValue);
    }
    FaceCenteredGrid3(const FaceCenteredGrid3&) = default;
    FaceCenteredGrid3& operator=(const FaceCenteredGrid3&) = default;

    double& u(size_t i, size_t j, size_t k) { return _u(i, j, k); }
    const double& u(size_t i, size_t j, size_t k) const { return _u(i, j, k); }
    double& v(size_t i, size_t j, size_t k) { return _v(i, j, k); }
    const double& v(size_t i, size_t j, size_t k) const { return _v(i, j, k); }
    double& w(size_t i, size_t j, size_t k) { return _w(i, j, k); }
    const double& w(size_t i, size_t j, size_t k) const { return _w(i, j, k); }

    ArrayAccessor3<double> uAccessor() { return _u.accessor(); }
    ArrayAccessor3<double> vAccessor() { return _v.accessor(); }
    ArrayAccessor3<double> wAccessor() { return _w.accessor(); }
    ConstArrayAccessor3<double> uConstAccessor() const { return _u.constAccessor(); }
    ConstArrayAccessor3<double> vConstAccessor() const { return _v.constAccessor(); }
    ConstArrayAccessor3<double> wConstAccessor() const { return _w.constAccessor(); }
    // Raw arrays, for loops that want no accessor at all.
    Array3<double>& uData() { return _u; }
    Array3<double>& vData() { return _v; }
    Array3<double>& wData() { return _w; }
    const Array3<double>& uData() const { return _u; }
    const Array3<double>& vData() const { return _v; }
    const Array3<double>& wData() const { return _w; }

    const Size3& uSize() const { return _u.size(); }
    const Size3& vSize() const { return _v.size(); }
    const Size3& wSize() const { return _w.size(); }
    const Vector3D& uOrigin() const { return _uOrigin; }
    const Vector3D& vOrigin() const { return _vOrigin; }
    const Vector3D& wOrigin() const { return _wOrigin; }
    DataPositionFunc uPosition() const { return {_uOrigin, gridSpacing()}; }
    DataPositionFunc vPosition() const { return {_vOrigin, gridSpacing()}; }
    DataPositionFunc wPosition() const { return {_wOrigin, gridSpacing()}; }

    LinearArraySampler3<double> uSampler() const { return {_u.constAccessor(), gridSpacing(), _uOrigin}; }
    LinearArraySampler3<double> vSampler() const { return {_v.constAccessor(), gridSpacing(), _vOrigin}; }
    LinearArraySampler3<double> wSampler() const { return {_w.constAccessor(), gridSpacing(), _wOrigin}; }

    Vector3D valueAtCellCenter(size_t i, size_t j, size_t k) const {
        return {0.5 * (_u(i, j, k) + _u(i + 1, j, k)), 0.5 * (_v(i, j, k) + _v(i, j + 1, k)),
                0.5 * (_w(i, j, k) + _w(i, j, k + 1))};
    }
    double divergenceAtCellCenter(size_t i, size_t j, size_t k) const {
        const Vector3D& h = gridSpacing();
        return (_u(i + 1, j, k) - _u(i, j, k)) / h.x + (_v(i, j + 1, k) - _v(i, j, k)) / h.y +
               (_w(i, j, k + 1) - _w(i, j, k)) / h.z;
    }
    // Curl of the cell-centre velocities: halved central differences over neighbouring cells,
    // a missing neighbour replaced by the cell itself.
    Vector3D curlAtCellCenter(size_t i, size_t j, size_t k) const;

    // Per-component trilinear samples, each clamped to its own data range.
    Vector3D sample(const Vector3D& x) const final { return {uSampler()(x), vSampler()(x), wSampler()(x)}; }
    // Trilinear blend of the cell-centre divergences around x.
    double divergence(const Vector3D& x) const final;

    void fill(const Vector3D& value) final;
    void fill(const std::function<Vector3D(const Vector3D&)>& func) final;
    VectorGrid3Ptr clone() const final { return std::make_shared<FaceCenteredGrid3>(*this); }

    template <typename Function>
    void forEachUIndex(const Function& fn) const { forEachIn(_u.size(), fn); }
    template <typename Function>
    void forEachVIndex(const Function& fn) const { forEachIn(_v.size(), fn); }
    template <typename Function>
    void forEachWIndex(const Function& fn) const { forEachIn(_w.size(), fn); }
    template <typename Function>
    void parallelForEachUIndex(const Function& fn) const { parallelFor(size_t(0), _u.width(), size_t(0), _u.height(), size_t(0), _u.depth(), fn); }
    template <typename Function>
    void parallelForEachVIndex(const Function& fn) const { parallelFor(size_t(0), _v.width(), size_t(0), _v.height(), size_t(0), _v.depth(), fn); }
    template <typename Function>
    void parallelForEachWIndex(const Function& fn) const { parallelFor(size_t(0), _w.width(), size_t(0), _w.height(), size_t(0), _w.depth(), fn); }

    void set(const FaceCenteredGrid3& other) { *this = other; }
    void swap(FaceCenteredGrid3& other);

    static Builder builder();

protected:
    void onResize(const Vector3D& initialValue) final;

private:
    template <typename Function>
    static void forEachIn(const Size3& n, const Function& fn) {
        for (size_t k = 0; k < n.z; ++k)
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) fn(i, j, k);
    }

    Array3<double> _u, _v, _w;
    Vector3D _uOrigin, _vOrigin, _wOrigin;
};

using FaceCenteredGrid3Ptr = std::shared_ptr<FaceCenteredGrid3>;

class FaceCenteredGrid3::Builder final : public VectorGridBuilder3 {
public:
    Builder& withResolution(const Size3& resolution) { _resolution = resolution; return *this; }
    Builder& withResolution(size_t x, size_t y, size_t z) { _resolution = Size3(x, y, z); return *this; }
    Builder& withGridSpacing(const Vector3D& spacing) { _gridSpacing = spacing; return *this; }
    Builder& withOrigin(const Vector3D& origin) { _origin = origin; return *this; }
    Builder& withInitialValue(const Vector3D& value) { _initialValue = value; return *this; }

    FaceCenteredGrid3 build() const { return FaceCenteredGrid3(_resolution, _gridSpacing, _origin, _initialValue); }
    FaceCenteredGrid3Ptr makeShared() const {
        return std::make_shared<FaceCenteredGrid3>(_resolution, _gridSpacing, _origin, _initialValue);
    }
    VectorGrid3Ptr build(const Size3& resolution, const Vector3D& gridSpacing, const Vector3D& gridOrigin,
                         const Vector3D& initialValue) const override {
        return std::make_shared<FaceCenteredGrid3>(resolution, gridSpacing, gridOrigin, initialValue);
    }

private:
    Size3 _resolution{1, 1, 1};
    Vector3D _gridSpacing{1.0, 1.0, 1.0};
    Vector3D _origin;
    Vector3D _initialValue;
};

inline FaceCenteredGrid3::Builder FaceCenteredGrid3::builder() { return Builder(); }

// Trilinear samples of the three components of a face-centred grid, set up once for many
// samples. Along each axis a component lies either on the faces (its own axis) or at the
// cell centres (the other two), so two index computations per axis serve all three
// components. The same values as FaceCenteredGrid3::sample. The grid must outlive it.
class FaceCenteredLinearSampler3 {
public:
    explicit FaceCenteredLinearSampler3(const FaceCenteredGrid3& grid) {
        _data[0] = grid.uData().data();
        _data[1] = grid.vData().data();
        _data[2] = grid.wData().data();
        _size[0] = grid.uSize();
        _size[1] = grid.vSize();
        _size[2] = grid.wSize();
        const Vector3D& h = grid.gridSpacing();
        _invH = Vector3D(1.0 / h.x, 1.0 / h.y, 1.0 / h.z);
        _faceOrigin = Vector3D(grid.uOrigin().x, grid.vOrigin().y, grid.wOrigin().z);
        _centerOrigin = Vector3D(grid.vOrigin().x, grid.uOrigin().y, grid.uOrigin().z);
    }

    Vector3D operator()(const Vector3D& p) const {
        if (_size[0].y == 0 || _size[0].z == 0 || _size[1].x == 0) return Vector3D();
        Axis onFace[3], atCenter[3];
        for (int a = 0; a < 3; ++a) {
            onFace[a] = locate(latticeCoordinate(p[a], _faceOrigin[a], _invH[a]), _size[a][a]);
            atCenter[a] = locate(latticeCoordinate(p[a], _centerOrigin[a], _invH[a]), _size[(a + 1) % 3][a]);
        }
        return {trilinear(_data[0], _size[0], onFace[0], atCenter[1], atCenter[2]),
                trilinear(_data[1], _size[1], atCenter[0], onFace[1], atCenter[2]),
                trilinear(_data[2], _size[2], atCenter[0], atCenter[1], onFace[2])};
    }

private:
    // Index pair and fraction along one axis, as the clamped linear sampler finds them.
    struct Axis {
        size_t i, ip;
        double f;
    };

    static Axis locate(double x, size_t n) {
        Axis a;
        internal::truncatedBarycentric(x, n, a.i, a.f);
        a.ip = a.i + 1 < n ? a.i + 1 : a.i;
        return a;
    }

    static double trilinear(const double* d, const Size3& n, const Axis& x, const Axis& y, const Axis& z) {
        using internal::lerpValue;
        const size_t sy = n.x, sz = n.x * n.y;
        const size_t j0 = y.i * sy, j1 = y.ip * sy, k0 = z.i * sz, k1 = z.ip * sz;
        const double c00 = lerpValue(d[x.i + j0 + k0], d[x.ip + j0 + k0], x.f);
        const double c10 = lerpValue(d[x.i + j1 + k0], d[x.ip + j1 + k0], x.f);
        const double c01 = lerpValue(d[x.i + j0 + k1], d[x.ip + j0 + k1], x.f);
        const double c11 = lerpValue(d[x.i + j1 + k1], d[x.ip + j1 + k1], x.f);
        return lerpValue(lerpValue(c00, c10, y.f), lerpValue(c01, c11, y.f), z.f);
    }

    const double* _data[3];
    Size3 _size[3];
    Vector3D _faceOrigin;    // of each component on its own axis (the grid origin)
    Vector3D _centerOrigin;  // of the other components (grid origin + h/2)
    Vector3D _invH;
};

}  // namespace jet
