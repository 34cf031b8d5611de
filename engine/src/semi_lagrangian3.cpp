#include "jet/semi_lagrangian3.h"

#include <algorithm>
#include <cmath>

#include "jet/constants.h"
#include "jet/parallel.h"

namespace jet {

namespace {

struct FlowSampler {
    LinearArraySampler3<double> u, v, w;
    explicit FlowSampler(const FaceCenteredGrid3& flow) : u(flow.uSampler()), v(flow.vSampler()), w(flow.wSampler()) {}
    Vector3D operator()(const Vector3D& p) const { return {u(p), v(p), w(p)}; }
};

// Midpoint back-trace; stops at a sign change of the solid's SDF.
Vector3D trace(const FlowSampler& flow, double dt, double hMin, const Vector3D& start,
               const LinearArraySampler3<double>* solid) {
    double remaining = dt;
    Vector3D p = start;
    while (remaining > kEpsilonD) {
        const Vector3D v0 = flow(p);
        const double n = std::max(std::ceil(v0.length() * remaining / hMin), 1.0);
        if (!std::isfinite(n)) break;
        const double subDt = remaining / n;
        const Vector3D mid = p - v0 * (0.5 * subDt);
        const Vector3D p1 = p - flow(mid) * subDt;
        if (solid) {
            const double phi0 = (*solid)(p), phi1 = (*solid)(p1);
            if ((phi0 < 0.0 && phi1 > 0.0) || (phi0 > 0.0 && phi1 < 0.0)) {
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
void advectArray(const Array3<double>& input, const Sampler& sampler, const FlowSampler& flow, double dt,
                 double hMin, const DataPositionFunc& pos, const LinearArraySampler3<double>* solid,
                 Array3<double>& output) {
    const Size3 n = input.size();
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                const Vector3D p = pos(i, j, k);
                if (solid && !((*solid)(p) > 0.0)) {
                    output(i, j, k) = input(i, j, k);
                    continue;
                }
                output(i, j, k) = sampler(trace(flow, dt, hMin, p, solid));
            }
    });
}

template <typename Sampler>
Sampler makeSampler(const Array3<double>& data, const Vector3D& spacing, const Vector3D& origin) {
    return Sampler(data.constAccessor(), spacing, origin);
}

// A solid whose SDF is nowhere negative or zero never stops a trace nor freezes a point.
const LinearArraySampler3<double>* solidOf(const ScalarGrid3* boundarySdf, LinearArraySampler3<double>& storage) {
    if (!boundarySdf) return nullptr;
    const Array3<double>& d = boundarySdf->data();
    if (std::all_of(d.begin(), d.end(), [](double v) { return v > 0.0; })) return nullptr;
    storage = boundarySdf->linearSampler();
    return &storage;
}

}  // namespace

Vector3D SemiLagrangian3::backTrace(const FaceCenteredGrid3& flow, double dt, double hMin, const Vector3D& start,
                                    const ScalarGrid3* boundarySdf) {
    LinearArraySampler3<double> storage;
    return trace(FlowSampler(flow), dt, hMin, start, solidOf(boundarySdf, storage));
}

void SemiLagrangian3::advect(const ScalarGrid3& input, const FaceCenteredGrid3& flow, double timeIntervalInSeconds,
                             ScalarGrid3* output, const ScalarGrid3* boundarySdf) {
    const Vector3D h = output->gridSpacing();
    const double hMin = std::min({h.x, h.y, h.z});
    const FlowSampler flowSampler(flow);
    LinearArraySampler3<double> storage;
    const LinearArraySampler3<double>* solid = solidOf(boundarySdf, storage);
    const DataPositionFunc pos = output->dataPosition();
    if (usesCubicSampling()) {
        advectArray(input.data(), makeSampler<CubicArraySampler3<double>>(input.data(), input.gridSpacing(), input.dataOrigin()),
                    flowSampler, timeIntervalInSeconds, hMin, pos, solid, output->data());
    } else {
        advectArray(input.data(), makeSampler<LinearArraySampler3<double>>(input.data(), input.gridSpacing(), input.dataOrigin()),
                    flowSampler, timeIntervalInSeconds, hMin, pos, solid, output->data());
    }
}

void SemiLagrangian3::advect(const FaceCenteredGrid3& input, const FaceCenteredGrid3& flow,
                             double timeIntervalInSeconds, FaceCenteredGrid3* output,
                             const ScalarGrid3* boundarySdf) {
    const Vector3D h = output->gridSpacing();
    const double hMin = std::min({h.x, h.y, h.z});
    const FlowSampler flowSampler(flow);
    LinearArraySampler3<double> storage;
    const LinearArraySampler3<double>* solid = solidOf(boundarySdf, storage);
    const Array3<double>* in[3] = {&input.uData(), &input.vData(), &input.wData()};
    Array3<double>* out[3] = {&output->uData(), &output->vData(), &output->wData()};
    const Vector3D inOrigin[3] = {input.uOrigin(), input.vOrigin(), input.wOrigin()};
    const DataPositionFunc pos[3] = {output->uPosition(), output->vPosition(), output->wPosition()};
    for (int c = 0; c < 3; ++c) {
        if (usesCubicSampling()) {
            advectArray(*in[c], makeSampler<CubicArraySampler3<double>>(*in[c], input.gridSpacing(), inOrigin[c]),
                        flowSampler, timeIntervalInSeconds, hMin, pos[c], solid, *out[c]);
        } else {
            advectArray(*in[c], makeSampler<LinearArraySampler3<double>>(*in[c], input.gridSpacing(), inOrigin[c]),
                        flowSampler, timeIntervalInSeconds, hMin, pos[c], solid, *out[c]);
        }
    }
}

}  // namespace jet
