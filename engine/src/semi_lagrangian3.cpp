/*
 * Advects scalar and face-centred grids backwards along a flow. Each output data point is traced
 * back with midpoint steps through a linearly sampled velocity field, and the input is sampled
 * there by a linear or monotone tricubic sampler chosen by the solver's settings. An optional
 * solid SDF is wrapped in a SolidProbe, so traces sample the SDF only near non-positive values.
 * Traces stop at its sign change, and points inside the solid keep their input value.
 * SemiLagrangian3 keeps one probe in its Scratch and rebuilds it in each advect call that gets an
 * SDF.
 */
#include "jet/semi_lagrangian3.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "jet/constants.h"
#include "jet/parallel.h"

namespace jet {

namespace {

// Monotone tricubic sampling, two splines at a time. Same stencil, clamping and spline as
// CubicArraySampler3 (so the same values); the 16 splines along x and the 4 along y are
// evaluated in pairs with the GCC/Clang vector extension.
typedef double Pair __attribute__((vector_size(16)));
// Vector comparisons yield these lane masks, with all bits set for a true lane and zero for a
// false one, which selectPair relies on.
typedef long long PairMask __attribute__((vector_size(16)));

// Takes the bits of a in each lane where the mask is set and of b elsewhere, giving m ? a : b
// without branches.
inline Pair selectPair(PairMask m, Pair a, Pair b) { return (Pair)((m & (PairMask)a) | (~m & (PairMask)b)); }

inline Pair catmullRomPair(Pair f0, Pair f1, Pair f2, Pair f3, double t) {
    const Pair zero{}, half{0.5, 0.5}, two{2.0, 2.0}, three{3.0, 3.0}, eps{kEpsilonD, kEpsilonD};
    // Clearing the sign bit of each lane gives its absolute value.
    const PairMask noSign = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    Pair d1 = (f2 - f0) * half;
    Pair d2 = (f3 - f1) * half;
    const Pair delta = f2 - f1;
    // Nearly flat intervals get zero end slopes, so differences from neighbouring samples add no
    // overshoot.
    const PairMask flat = (Pair)((PairMask)delta & noSign) < eps;
    d1 = selectPair(flat, zero, d1);
    d2 = selectPair(flat, zero, d2);
    const PairMask up = delta >= zero;
    // A slope whose sign opposes the step from f1 to f2 is zeroed, so the curve never leaves an
    // end heading the wrong way.
    d1 = selectPair((d1 >= zero) != up, zero, d1);
    d2 = selectPair((d2 >= zero) != up, zero, d2);
    const Pair tv{t, t};
    const Pair t2 = tv * tv;
    // These are cubic Hermite coefficients, so the value is f1 at t = 0 and f2 at t = 1. With f =
    // (0, 1, 2, 3), both slopes are 1, a3 = a2 = 0, and t = 0.5 gives 1.5.
    const Pair a3 = d1 + d2 - two * delta;
    const Pair a2 = three * delta - two * d1 - d2;
    return a3 * t2 * tv + a2 * t2 + d1 * tv + f1;
}

// r kept between f1 and f2 (NaN stays NaN).
inline double boundLane(double r, double f1, double f2) {
    const double lo = f2 < f1 ? f2 : f1, hi = f2 < f1 ? f1 : f2;
    return r < lo ? lo : (hi < r ? hi : r);
}
inline Pair boundLane(Pair r, Pair f1, Pair f2) {
    const PairMask swap = f2 < f1;
    const Pair lo = selectPair(swap, f2, f1), hi = selectPair(swap, f1, f2);
    return selectPair(r < lo, lo, selectPair(hi < r, hi, r));
}

// Evaluates two splines as a Pair or one as a double. With Bounded, each result is also clamped
// into the range of f1 and f2.
template <bool Bounded, typename V>
inline V catmullRomLane(V f0, V f1, V f2, V f3, double t) {
    V r;
    if constexpr (std::is_same_v<V, Pair>) {
        r = catmullRomPair(f0, f1, f2, f3, t);
    } else {
        r = monotonicCatmullRom(f0, f1, f2, f3, t);
    }
    if constexpr (Bounded) r = boundLane(r, f1, f2);
    return r;
}

// Keeps only a pointer into the array's storage, so the array must outlive the sampler and must
// not be resized. Values are laid out x fastest, at i + n.x * (j + n.y * k).
template <bool Bounded>
class FastCubicSampler {
public:
    FastCubicSampler(const Array3<double>& data, const Vector3D& gridSpacing, const Vector3D& dataOrigin)
        : _data(data.data()),
          _n(data.size()),
          _origin(dataOrigin),
          _invSpacing(1.0 / gridSpacing.x, 1.0 / gridSpacing.y, 1.0 / gridSpacing.z) {}

    double operator()(const Vector3D& x) const {
        // An empty array yields 0 without reading storage.
        if (_n.x == 0 || _n.y == 0 || _n.z == 0) return 0.0;
        size_t i, j, k;
        double fx, fy, fz;
        internal::truncatedBarycentric((x.x - _origin.x) * _invSpacing.x, _n.x, i, fx);
        internal::truncatedBarycentric((x.y - _origin.y) * _invSpacing.y, _n.y, j, fy);
        internal::truncatedBarycentric((x.z - _origin.z) * _invSpacing.z, _n.z, k, fz);
        size_t is[4], js[4], ks[4];
        // Each axis gives a base index and a fraction. The stencil repeats edge indices, so n = 5
        // gives {0, 0, 1, 2} for i = 0 and {3, 4, 4, 4} for i = 4.
        stencil(i, _n.x, is);
        stencil(j, _n.y, js);
        stencil(k, _n.z, ks);
        // Rows (b, c) of the stencil, two at a time: lanes are (b, c) and (b + 1, c).
        double alongX[16];
        // The x pass interpolates each of the 16 (y, z) rows along x. Rows js[b] and js[b + 1] of
        // one z layer share a Pair, and alongX[4 * c + b] holds row (b, c).
        for (int c = 0; c < 4; ++c) {
            for (int b = 0; b < 4; b += 2) {
                const double* r0 = _data + _n.x * (js[b] + _n.y * ks[c]);
                const double* r1 = _data + _n.x * (js[b + 1] + _n.y * ks[c]);
                const Pair v = catmullRomLane<Bounded>(Pair{r0[is[0]], r1[is[0]]}, Pair{r0[is[1]], r1[is[1]]},
                                                       Pair{r0[is[2]], r1[is[2]]}, Pair{r0[is[3]], r1[is[3]]}, fx);
                alongX[4 * c + b] = v[0];
                alongX[4 * c + b + 1] = v[1];
            }
        }
        double alongY[4];
        // The y pass uses the four x results of layer c and of layer c + 1 as its two lanes,
        // leaving one value per z layer.
        for (int c = 0; c < 4; c += 2) {
            const double* a = alongX + 4 * c;
            const double* b = alongX + 4 * (c + 1);
            const Pair v =
                catmullRomLane<Bounded>(Pair{a[0], b[0]}, Pair{a[1], b[1]}, Pair{a[2], b[2]}, Pair{a[3], b[3]}, fy);
            alongY[c] = v[0];
            alongY[c + 1] = v[1];
        }
        // The last spline, along z, is a single scalar.
        return catmullRomLane<Bounded>(alongY[0], alongY[1], alongY[2], alongY[3], fz);
    }

private:
    static void stencil(size_t i, size_t n, size_t out[4]) {
        out[0] = i > 0 ? i - 1 : 0;
        out[1] = i;
        out[2] = i + 1 < n ? i + 1 : n - 1;
        out[3] = i + 2 < n ? i + 2 : n - 1;
    }

    const double* _data;
    Size3 _n;
    Vector3D _origin;
    Vector3D _invSpacing;
};

// The solid's SDF with a cheap test for the points where it can matter: cells within one
// cell of a sample that is not positive. Elsewhere every trilinear sample is positive, so
// no trace stops and no point is frozen there, and the SDF need not be sampled.
class SolidProbe {
public:
    // False when the SDF is positive everywhere (then the probe must not be used).
    bool build(const ScalarGrid3& sdf) {
        const Array3<double>& d = sdf.data();
        _n = d.size();
        const size_t count = d.count();
        // _near is 1 where the sample is not positive. NaN samples count too, because !(d > 0)
        // holds for them.
        _near.assign(count, 0);
        bool any = false;
        for (size_t idx = 0; idx < count; ++idx) {
            if (!(d[idx] > 0.0)) {
                _near[idx] = 1;
                any = true;
            }
        }
        // With no such sample, the sampler, origin and spacing are left unset, which is why a
        // false return forbids using the probe.
        if (!any) return false;
        _scratch.resize(count);
        const size_t strides[3] = {1, _n.x, _n.x * _n.y};
        // Three one-cell dilations, along x, then y, then z, flag every cell whose 3x3x3
        // neighbourhood holds a marked sample. A single marked interior cell grows to 27.
        for (int axis = 0; axis < 3; ++axis) {
            const size_t len = _n[axis], stride = strides[axis];
            // Each iteration writes only its own entries of _scratch and only reads _near, so the
            // z layers run in parallel. The swap then makes the result the input for the next
            // axis.
            parallelFor(size_t(0), _n.z, [&](size_t k) {
                for (size_t j = 0; j < _n.y; ++j)
                    for (size_t i = 0; i < _n.x; ++i) {
                        const size_t idx = i + _n.x * (j + _n.y * k);
                        const size_t at = axis == 0 ? i : (axis == 1 ? j : k);
                        char v = _near[idx];
                        if (at > 0) v |= _near[idx - stride];
                        if (at + 1 < len) v |= _near[idx + stride];
                        _scratch[idx] = v;
                    }
            });
            _near.swap(_scratch);
        }
        _sampler = sdf.linearSampler();
        _origin = sdf.dataOrigin();
        const Vector3D h = sdf.gridSpacing();
        _invH = Vector3D(1.0 / h.x, 1.0 / h.y, 1.0 / h.z);
        return true;
    }

    bool mayTouch(const Vector3D& p) const {
        return _near[cell(p.x, _origin.x, _invH.x, _n.x) +
                     _n.x * (cell(p.y, _origin.y, _invH.y, _n.y) + _n.y * cell(p.z, _origin.z, _invH.z, _n.z))];
    }

    double operator()(const Vector3D& p) const { return _sampler(p); }

private:
    // The lower stencil cell of the clamped linear sampler (or the last cell).
    static size_t cell(double x, double origin, double invH, size_t n) {
        // u is the coordinate in cells: with origin 0 and invH 2, x = 1.3 gives u = 2.6 and cell
        // 2. A non-positive or NaN u gives 0, and u at or past n - 1 gives n - 1.
        const double u = (x - origin) * invH;
        if (!(u > 0.0)) return 0;
        if (!(u < static_cast<double>(n - 1))) return n - 1;
        return std::min(static_cast<size_t>(static_cast<long long>(u)), n - 1);
    }

    LinearArraySampler3<double> _sampler;
    Size3 _n;
    Vector3D _origin, _invH;
    std::vector<char> _near, _scratch;
};

// Midpoint back-trace; stops at a sign change of the solid's SDF.
Vector3D trace(const FaceCenteredLinearSampler3& flow, double dt, double hMin, const Vector3D& start,
               const SolidProbe* solid) {
    double remaining = dt;
    Vector3D p = start;
    while (remaining > kEpsilonD) {
        const Vector3D v0 = flow(p);
        // At rest the midpoint step lands on p itself.
        if (v0.x == 0.0 && v0.y == 0.0 && v0.z == 0.0) break;
        // Sub-steps are sized so that one sub-step moves about hMin at speed |v0|. For example,
        // |v0| = 3, remaining 0.1 and hMin 0.1 give n = 3 and subDt ≈ 0.033. n is recomputed from
        // the new velocity after every sub-step.
        const double n = std::max(std::ceil(v0.length() * remaining / hMin), 1.0);
        // An infinite or NaN velocity gives a non-finite n, and the trace stops where it is.
        if (!std::isfinite(n)) break;
        const double subDt = remaining / n;
        const Vector3D mid = p - v0 * (0.5 * subDt);
        const Vector3D p1 = p - flow(mid) * subDt;
        // The SDF is sampled only when either end of the sub-step lies in a flagged cell.
        if (solid && (solid->mayTouch(p) || solid->mayTouch(p1))) {
            const double phi0 = (*solid)(p), phi1 = (*solid)(p1);
            if ((phi0 < 0.0 && phi1 > 0.0) || (phi0 > 0.0 && phi1 < 0.0)) {
                // A strict sign change puts the stop at the linear zero of phi. For example, phi0
                // = 0.2 and phi1 = -0.6 give t = 0.25, a quarter of the way to p1. A zero at
                // either end does not count as a crossing.
                const double t = phi0 / (phi0 - phi1);
                p = p + (p1 - p) * t;
                break;
            }
        }
        remaining -= subDt;
        p = p1;
    }
    return p;
}

// Advects one array whose points sit at pos(i, j, k).
template <typename Sampler>
void advectArray(const Array3<double>& input, const Sampler& sampler, const FaceCenteredLinearSampler3& flow,
                 double dt, double hMin, const DataPositionFunc& pos, const SolidProbe* solid,
                 Array3<double>& output) {
    const Size3 n = input.size();
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                const Vector3D p = pos(i, j, k);
                // A point in a flagged cell whose SDF is non-positive or NaN lies in the solid and
                // keeps its input value. Input and output share the indices i, j, k, so the two
                // arrays must have the same shape.
                if (solid && solid->mayTouch(p) && !((*solid)(p) > 0.0)) {
                    output(i, j, k) = input(i, j, k);
                    continue;
                }
                output(i, j, k) = sampler(trace(flow, dt, hMin, p, solid));
            }
    });
}

template <typename Sampler>
Sampler makeSampler(const Array3<double>& data, const Vector3D& spacing, const Vector3D& origin) {
    if constexpr (std::is_same_v<Sampler, LinearArraySampler3<double>>) {
        return Sampler(data.constAccessor(), spacing, origin);
    } else {
        return Sampler(data, spacing, origin);
    }
}

// Advects one array with the sampler the solver's settings ask for.
void advectWith(bool cubic, bool bounded, const Array3<double>& input, const Vector3D& spacing,
                const Vector3D& origin, const FaceCenteredLinearSampler3& flow, double dt, double hMin,
                const DataPositionFunc& pos, const SolidProbe* solid, Array3<double>& output) {
    // The sampler type is chosen once per array, so the per-point loop never branches on settings.
    if (cubic && bounded) {
        advectArray(input, makeSampler<FastCubicSampler<true>>(input, spacing, origin), flow, dt, hMin, pos, solid,
                    output);
    } else if (cubic) {
        advectArray(input, makeSampler<FastCubicSampler<false>>(input, spacing, origin), flow, dt, hMin, pos, solid,
                    output);
    } else {
        advectArray(input, makeSampler<LinearArraySampler3<double>>(input, spacing, origin), flow, dt, hMin, pos,
                    solid, output);
    }
}

// The probe of the solid, or null when nothing is solid.
const SolidProbe* solidOf(const ScalarGrid3* boundarySdf, SolidProbe& storage) {
    return boundarySdf && storage.build(*boundarySdf) ? &storage : nullptr;
}

}  // namespace

// Holds the probe between advect calls, so its buffers are reused instead of being reallocated
// each time.
struct SemiLagrangian3::Scratch {
    SolidProbe probe;
};

SemiLagrangian3::SemiLagrangian3() : _scratch(std::make_unique<Scratch>()) {}

// A copy gets its own new Scratch, so two solvers never share probe buffers.
SemiLagrangian3::SemiLagrangian3(const SemiLagrangian3& other)
    : AdvectionSolver3(other), _isBounded(other._isBounded), _scratch(std::make_unique<Scratch>()) {}

// Assignment keeps this solver's Scratch and copies only the settings.
SemiLagrangian3& SemiLagrangian3::operator=(const SemiLagrangian3& other) {
    AdvectionSolver3::operator=(other);
    _isBounded = other._isBounded;
    return *this;
}

SemiLagrangian3::~SemiLagrangian3() = default;

Vector3D SemiLagrangian3::backTrace(const FaceCenteredGrid3& flow, double dt, double hMin, const Vector3D& start,
                                    const ScalarGrid3* boundarySdf) {
    SolidProbe storage;
    // Builds a local probe on every call, so the whole SDF is scanned again for each traced point.
    return trace(FaceCenteredLinearSampler3(flow), dt, hMin, start, solidOf(boundarySdf, storage));
}

void SemiLagrangian3::advect(const ScalarGrid3& input, const FaceCenteredGrid3& flow, double timeIntervalInSeconds,
                             ScalarGrid3* output, const ScalarGrid3* boundarySdf) {
    // hMin comes from the output grid and positions are the output's data points, while values are
    // sampled with the input's spacing and origin.
    const Vector3D h = output->gridSpacing();
    const double hMin = std::min({h.x, h.y, h.z});
    const FaceCenteredLinearSampler3 flowSampler(flow);
    const SolidProbe* solid = solidOf(boundarySdf, _scratch->probe);
    const DataPositionFunc pos = output->dataPosition();
    advectWith(usesCubicSampling(), _isBounded, input.data(), input.gridSpacing(), input.dataOrigin(), flowSampler,
               timeIntervalInSeconds, hMin, pos, solid, output->data());
}

void SemiLagrangian3::advect(const FaceCenteredGrid3& input, const FaceCenteredGrid3& flow,
                             double timeIntervalInSeconds, FaceCenteredGrid3* output,
                             const ScalarGrid3* boundarySdf) {
    const Vector3D h = output->gridSpacing();
    const double hMin = std::min({h.x, h.y, h.z});
    const FaceCenteredLinearSampler3 flowSampler(flow);
    const SolidProbe* solid = solidOf(boundarySdf, _scratch->probe);
    const Array3<double>* in[3] = {&input.uData(), &input.vData(), &input.wData()};
    Array3<double>* out[3] = {&output->uData(), &output->vData(), &output->wData()};
    const Vector3D inOrigin[3] = {input.uOrigin(), input.vOrigin(), input.wOrigin()};
    const DataPositionFunc pos[3] = {output->uPosition(), output->vPosition(), output->wPosition()};
    // u, v and w are advected one at a time, each with its own origin and positions, through the
    // same flow sampler and solid probe.
    for (int c = 0; c < 3; ++c) {
        advectWith(usesCubicSampling(), _isBounded, *in[c], input.gridSpacing(), inOrigin[c], flowSampler,
                   timeIntervalInSeconds, hMin, pos[c], solid, *out[c]);
    }
}

}  // namespace jet
