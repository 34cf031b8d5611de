/*
 * Keeps a fluid's face velocities consistent with a solid collider. updateCollider stores the
 * collider and grid layout and rebuilds the cell-centred collider SDF. It then finds, per velocity
 * component and only near solid cells, the faces fully inside the solid (given the collider's
 * velocity) and the faces whose centre is inside (given a normal and the collider velocity).
 * constrainVelocity writes those lists into a velocity grid, applies friction to tangential motion
 * at inside faces, and zeroes flux through closed domain walls. It expects updateCollider to have
 * run for the same grid shape; components of any other size get only the wall step.
 */
#include "jet/grid_fractional_boundary_condition_solver3.h"

#include <algorithm>
#include <cmath>

#include "jet/implicit_surface3.h"
#include "jet/level_set_utils.h"
#include "jet/parallel.h"
#include "jet/surface_to_implicit3.h"

namespace jet {

void GridBoundaryConditionSolver3::updateCollider(const Collider3Ptr& newCollider, const Size3& gridSize,
                                                  const Vector3D& gridSpacing, const Vector3D& gridOrigin) {
    _collider = newCollider;
    _gridSize = gridSize;
    _gridSpacing = gridSpacing;
    _gridOrigin = gridOrigin;
    onColliderUpdated(gridSize, gridSpacing, gridOrigin);
}

GridFractionalBoundaryConditionSolver3::GridFractionalBoundaryConditionSolver3() = default;

void GridFractionalBoundaryConditionSolver3::onColliderUpdated(const Size3& gridSize, const Vector3D& gridSpacing,
                                                               const Vector3D& gridOrigin) {
    if (_colliderSdf.resolution() != gridSize || _colliderSdf.gridSpacing() != gridSpacing ||
        _colliderSdf.origin() != gridOrigin) {
        // A layout change resizes the SDF with kMaxD fill. With no surface every cell reads kMaxD,
        // no cell is solid, and every face stays valid.
        _colliderSdf.resize(gridSize, gridSpacing, gridOrigin, kMaxD);
    }
    const Collider3Ptr& col = collider();
    const Surface3Ptr surface = col ? col->surface() : nullptr;
    if (surface) {
        // Wrapped on the stack: this runs every sub-step.
        const SurfaceToImplicit3 wrapped(surface);
        // An implicit surface is used as is; any other surface is read through the wrapper.
        const auto* own = dynamic_cast<const ImplicitSurface3*>(surface.get());
        const ImplicitSurface3& implicit = own ? *own : wrapped;
        const DataPositionFunc pos = _colliderSdf.dataPosition();
        Array3<double>& data = _colliderSdf.data();
        _colliderSdf.parallelForEachDataPointIndex(
            [&](size_t i, size_t j, size_t k) { data(i, j, k) = implicit.signedDistance(pos(i, j, k)); });
    } else {
        _colliderSdf.fill(kMaxD);
    }
    const Array3<double>& sdf = _colliderSdf.data();
    _hasSolidCells = std::any_of(sdf.begin(), sdf.end(), [](double v) { return v < 0.0; });

    const Size3 faceSizes[3] = {Size3(gridSize.x + 1, gridSize.y, gridSize.z),
                                Size3(gridSize.x, gridSize.y + 1, gridSize.z),
                                Size3(gridSize.x, gridSize.y, gridSize.z + 1)};
    for (int c = 0; c < 3; ++c) {
        Component& comp = _components[c];
        comp.invalid.clear();
        comp.invalidVelocity.clear();
        comp.inside.clear();
        if (comp.valid.size() != faceSizes[c]) comp.valid.resize(faceSizes[c]);
        // Lists are cleared and every face is reset to valid on each call, so nothing from the
        // previous collider position survives.
        comp.valid.fill(1);
    }
    if (!_hasSolidCells) return;

    // Cells within two cells of a solid cell. Every sample a face takes below involves only
    // cells within one cell of the face's own cell, so faces of other cells see no negative
    // value and can be skipped.
    const Size3 n3 = gridSize;
    Array3<char>& near = _nearSolid;
    Array3<char>& tmp = _nearScratch;
    if (near.size() != n3) {
        near.resize(n3);
        tmp.resize(n3);
    }
    for (size_t idx = 0; idx < sdf.count(); ++idx) near[idx] = sdf[idx] < 0.0 ? 1 : 0;
    // Three separable passes, each taking the max over a window of ±2 cells along one axis, give a
    // 5×5×5 box. For example, a solid cell at i = 5 marks i = 3 to 7 after the x pass.
    for (int axis = 0; axis < 3; ++axis) {
        const size_t len = n3[axis];
        const size_t stride = axis == 0 ? 1 : (axis == 1 ? n3.x : n3.x * n3.y);
        parallelFor(size_t(0), n3.z, [&](size_t k) {
            for (size_t j = 0; j < n3.y; ++j)
                for (size_t i = 0; i < n3.x; ++i) {
                    const size_t idx = near.index(i, j, k);
                    const size_t pos = axis == 0 ? i : (axis == 1 ? j : k);
                    char any = 0;
                    for (size_t q = pos >= 2 ? pos - 2 : 0; q <= std::min(pos + 2, len - 1); ++q)
                        any |= near[idx - pos * stride + q * stride];
                    tmp[idx] = any;
                }
        });
        // Swapping makes the pass just written the input of the next one; after three swaps near
        // holds the result.
        near.swap(tmp);
    }

    // Trilinear samples and gradients of the collider SDF at the faces, gathered per k plane
    // in parallel and joined in order.
    const LinearArraySampler3<double> sampler = _colliderSdf.linearSampler();
    for (int c = 0; c < 3; ++c) {
        Component& comp = _components[c];
        const Size3 n = faceSizes[c];
        Vector3D faceOrigin = gridOrigin + gridSpacing * 0.5;
        // Faces sit at cell centres on the other two axes and on grid lines along axis c, so u
        // face (i, j, k) is at origin + (i h.x, (j + 0.5) h.y, (k + 0.5) h.z).
        faceOrigin[c] = gridOrigin[c];
        Vector3D halfStep;
        // This is half a cell along c, so p ± halfStep are the centres of the two cells the face
        // separates.
        halfStep[c] = 0.5 * gridSpacing[c];
        auto& invalidPerK = _invalidPerK;
        auto& insidePerK = _insidePerK;
        // Per-k buckets only grow, and each k plane writes only its own bucket, so parallel planes
        // never share a list.
        invalidPerK.resize(std::max(invalidPerK.size(), n.z));
        insidePerK.resize(std::max(insidePerK.size(), n.z));
        for (size_t k = 0; k < n.z; ++k) {
            invalidPerK[k].clear();
            insidePerK[k].clear();
        }
        parallelFor(size_t(0), n.z, [&](size_t k) {
            for (size_t j = 0; j < n.y; ++j) {
                for (size_t i = 0; i < n.x; ++i) {
                    // Faces one past the last cell are tested against the last cell.
                    if (!near(std::min(i, n3.x - 1), std::min(j, n3.y - 1), std::min(k, n3.z - 1))) continue;
                    const Vector3D p = faceOrigin + gridSpacing * Vector3D(static_cast<double>(i),
                                                                           static_cast<double>(j),
                                                                           static_cast<double>(k));
                    const size_t idx = comp.valid.index(i, j, k);
                    const double phi0 = sampler(p - halfStep), phi1 = sampler(p + halfStep);
                    // A face becomes invalid only when fractionInsideSdf of its two cell-centre
                    // samples is at least 1; it then stores the collider velocity's c component.
                    if (fractionInsideSdf(phi0, phi1) >= 1.0) {
                        comp.valid[idx] = 0;
                        invalidPerK[k].emplace_back(static_cast<uint32_t>(idx), colliderVelocityAt(p)[c]);
                    }
                    if (sampler(p) < 0.0) {
                        InsideFace f;
                        f.index = static_cast<uint32_t>(idx);
                        f.position = p;
                        f.normal = _colliderSdf.gradient(p).normalized();
                        f.colliderVelocity = colliderVelocityAt(p);
                        insidePerK[k].push_back(f);
                    }
                }
            }
        });
        // Buckets are joined in k order, so the lists come out in the same order a serial k, j, i
        // scan would give.
        for (size_t k = 0; k < n.z; ++k) {
            for (const auto& [idx, value] : invalidPerK[k]) {
                comp.invalid.push_back(idx);
                comp.invalidVelocity.push_back(value);
            }
            comp.inside.insert(comp.inside.end(), insidePerK[k].begin(), insidePerK[k].end());
        }
    }
}

void GridFractionalBoundaryConditionSolver3::constrainVelocity(FaceCenteredGrid3* velocity,
                                                               unsigned int extrapolationDepth) {
    Array3<double>* data[3] = {&velocity->uData(), &velocity->vData(), &velocity->wData()};
    bool anyInside = false;
    for (int c = 0; c < 3; ++c) {
        Component& comp = _components[c];
        if (comp.valid.size() != data[c]->size()) continue;  // collider not set up for this shape
        if (!comp.invalid.empty()) {
            Array3<double>& a = *data[c];
            // Invalid faces first take the stored collider velocity, then the extrapolator is
            // called with the invalid list and the depth.
            for (size_t n = 0; n < comp.invalid.size(); ++n) a[comp.invalid[n]] = comp.invalidVelocity[n];
            _extrapolator.extrapolateInPlace(a.accessor(), comp.invalid, extrapolationDepth);
        }
        anyInside = anyInside || !comp.inside.empty();
    }

    if (anyInside) {
        // The slip rule samples a snapshot, so faces rewritten for one component never feed the
        // samples for another.
        _scratch.set(*velocity);
        const double mu = collider() ? collider()->frictionCoefficient() : 0.0;
        for (int c = 0; c < 3; ++c) {
            Component& comp = _components[c];
            if (comp.valid.size() != data[c]->size()) continue;
            Array3<double>& a = *data[c];
            parallelRangeFor(size_t(0), comp.inside.size(), [&](size_t b, size_t e) {
                for (size_t n = b; n < e; ++n) {
                    const InsideFace& f = comp.inside[n];
                    Vector3D result = f.colliderVelocity;
                    if (f.normal.lengthSquared() > 0.0) {
                        const Vector3D rel = _scratch.sample(f.position) - f.colliderVelocity;
                        const double vn = rel.dot(f.normal);
                        Vector3D vt = rel - f.normal * vn;
                        const double vtLength = vt.length();
                        if (vtLength > 0.0) {
                            // Coulomb-style friction on the relative tangential velocity: mu 0.5,
                            // vn = -2 and |vt| = 3 scale vt by 2/3. When mu * -vn reaches |vt| the
                            // tangential motion stops, and a separating vn applies no friction.
                            vt *= std::max(1.0 - mu * std::max(-vn, 0.0) / vtLength, 0.0);
                        }
                        // The relative normal part is dropped either way, so the face moves with
                        // the collider along the normal; a zero normal gives the plain collider
                        // velocity.
                        result = vt + f.colliderVelocity;
                    }
                    a[f.index] = result[c];
                }
            });
        }
    }

    // No flux through the closed domain faces.
    const int flag = closedDomainBoundaryFlag();
    Array3<double>& u = velocity->uData();
    Array3<double>& v = velocity->vData();
    Array3<double>& w = velocity->wData();
    const Size3 n = velocity->resolution();
    if (u.count() > 0) {
        for (size_t k = 0; k < n.z; ++k)
            for (size_t j = 0; j < n.y; ++j) {
                if (flag & kDirectionLeft) u(0, j, k) = 0.0;
                // u(n.x, j, k) is the face on the far wall, one past the last cell.
                if (flag & kDirectionRight) u(n.x, j, k) = 0.0;
            }
    }
    if (v.count() > 0) {
        for (size_t k = 0; k < n.z; ++k)
            for (size_t i = 0; i < n.x; ++i) {
                if (flag & kDirectionDown) v(i, 0, k) = 0.0;
                if (flag & kDirectionUp) v(i, n.y, k) = 0.0;
            }
    }
    if (w.count() > 0) {
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) {
                if (flag & kDirectionBack) w(i, j, 0) = 0.0;
                if (flag & kDirectionFront) w(i, j, n.z) = 0.0;
            }
    }
}

}  // namespace jet
