/*
 * Projects a face-centred velocity field so that each fluid cell's net flux is driven to zero,
 * with faces partly covered by a collider weighted by their open fraction. solve() first turns the
 * collider SDF into per-face open weights and the fluid SDF into per-cell fluid markers. It then
 * builds one matrix row per cell through row(), either over the full grid or, in the compressed
 * path, over fluid cells only in a CSR matrix. The pressures from the linear solver are added back
 * to the faces as a gradient. Faces between a fluid cell and an air cell use a ghost-fluid
 * fraction theta in both the matrix and the gradient, so the two agree.
 */
#include "jet/grid_fractional_single_phase_pressure_solver3.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "jet/constants.h"
#include "jet/fdm_mgpcg_solver3.h"
#include "jet/grid_fractional_boundary_condition_solver3.h"
#include "jet/level_set_utils.h"
#include "jet/parallel.h"

namespace jet {

namespace {

// Smallest weight a partly open face may carry: a weight in (0, 0.01) is raised to 0.01, while a
// fully covered face keeps exactly 0.
constexpr double kMinWeight = 0.01;
// Lower bound on the ghost-fluid fraction theta, which caps the 1/theta factor on fluid-air faces
// at 100.
constexpr double kMinTheta = 0.01;
// Marks a cell that has no row in the compressed system, which is every non-fluid cell.
constexpr uint32_t kNoRow = std::numeric_limits<uint32_t>::max();

// True when the grid's samples sit exactly on this solver's cell centres (same resolution, spacing
// and origin, with the data origin half a cell in), so its values can be copied index for index
// instead of resampled.
bool sameCellCentredLayout(const ScalarGrid3& grid, const Size3& resolution, const Vector3D& spacing,
                           const Vector3D& origin) {
    return grid.resolution() == resolution && grid.dataSize() == resolution && grid.gridSpacing() == spacing &&
           grid.origin() == origin && grid.dataOrigin() == origin + spacing * 0.5;
}

}  // namespace

// Starts with an MGPCG linear solver; solve() skips the solve step whenever _solver is null.
GridFractionalSinglePhasePressureSolver3::GridFractionalSinglePhasePressureSolver3()
    : _solver(std::make_shared<FdmMgpcgSolver3>(100, 1e-6)) {}

GridBoundaryConditionSolver3Ptr GridFractionalSinglePhasePressureSolver3::suggestedBoundaryConditionSolver() const {
    return std::make_shared<GridFractionalBoundaryConditionSolver3>();
}

// The unnamed time-step argument is ignored; output may be the same grid as input, in which case
// the projection happens in place.
void GridFractionalSinglePhasePressureSolver3::solve(const FaceCenteredGrid3& input, double, FaceCenteredGrid3* output,
                                                     const ScalarGrid3& boundarySdf,
                                                     const VelocityFunction3& boundaryVelocity,
                                                     const ScalarGrid3& fluidSdf, bool useCompressed) {
    // Weights and markers must be built first: row() and applyPressureGradient() both read
    // _weights, _fluid and _fluidSdf.
    buildWeights(input, boundarySdf);
    buildMarkers(input, fluidSdf);
    const Size3 n = input.resolution();
    if (_pressure.size() != n) _pressure.resize(n);
    if (useCompressed) {
        buildCompressedSystem(input, boundaryVelocity);
        if (_solver) _solver->solveCompressed(&_compressed);
        // Cells without a row, all of them non-fluid, keep zero pressure, the same value
        // applyPressureGradient() assumes for non-fluid neighbours.
        _pressure.fill(0.0);
        for (size_t c = 0; c < _rowOfCell.size(); ++c) {
            if (_rowOfCell[c] != kNoRow) _pressure[c] = _compressed.x[_rowOfCell[c]];
        }
    } else {
        buildSystem(input, boundaryVelocity);
        if (_solver) _solver->solve(&_system);
        // The full system has a row for every cell, so x maps one to one onto the pressure grid.
        _pressure = _system.x;
    }
    if (output != &input) output->set(input);
    applyPressureGradient(output);
}

// Sets each face's weight to the fraction of the face not covered by the collider, using boundary
// SDF values sampled at cell corners; 1 means fully open and 0 means fully covered.
void GridFractionalSinglePhasePressureSolver3::buildWeights(const FaceCenteredGrid3& input,
                                                            const ScalarGrid3& boundarySdf) {
    const Size3 n = input.resolution();
    const Size3 sizes[3] = {input.uSize(), input.vSize(), input.wSize()};
    for (int c = 0; c < 3; ++c) {
        // Newly sized arrays start fully open; arrays already of the right size keep the previous
        // call's weights until they are overwritten below.
        if (_weights[c].size() != sizes[c]) _weights[c].resize(sizes[c], 1.0);
    }
    // Trilinear samples of non-negative data are non-negative: no face is cut by a solid.
    const Array3<double>& solid = boundarySdf.data();
    // A collider-free SDF, with no negative sample anywhere, takes the fast path.
    const bool anySolid = std::any_of(solid.begin(), solid.end(), [](double v) { return v < 0.0; });
    if (!anySolid) {
        // _allWeightsOne records that the arrays already hold all ones, so repeated collider-free
        // calls skip the refill.
        if (!_allWeightsOne) {
            for (auto& w : _weights) w.fill(1.0);
        }
        _allWeightsOne = true;
        return;
    }
    _allWeightsOne = false;

    // The corner lattice has one more point than cells on each axis; corner (i, j, k) sits at
    // origin + spacing * (i, j, k).
    const Size3 vn(n.x + 1, n.y + 1, n.z + 1);
    if (_vertexSdf.size() != vn) _vertexSdf.resize(vn);
    const Vector3D h = input.gridSpacing();
    const Vector3D o = input.origin();
    const LinearArraySampler3<double> sampler = boundarySdf.linearSampler();
    parallelFor(size_t(0), vn.z, [&](size_t k) {
        for (size_t j = 0; j < vn.y; ++j)
            for (size_t i = 0; i < vn.x; ++i)
                _vertexSdf(i, j, k) = sampler(o + h * Vector3D(static_cast<double>(i), static_cast<double>(j),
                                                               static_cast<double>(k)));
    });
    const Array3<double>& V = _vertexSdf;
    // Example: a face that is 30% inside the collider gets 0.7; one that is 99.5% inside gets
    // 0.005, which is raised to kMinWeight; one fully inside gets 0 and stays closed.
    auto weightOf = [](double fraction) {
        // A collider distance that is not a number says nothing about the face: keep it open,
        // so the solve stays finite.
        if (std::isnan(fraction)) return 1.0;
        double w = std::clamp(1.0 - fraction, 0.0, 1.0);
        if (w > 0.0 && w < kMinWeight) w = kMinWeight;
        return w;
    };
    for (int c = 0; c < 3; ++c) {
        Array3<double>& W = _weights[c];
        const Size3 s = W.size();
        parallelFor(size_t(0), s.z, [&](size_t k) {
            for (size_t j = 0; j < s.y; ++j)
                for (size_t i = 0; i < s.x; ++i) {
                    double f;
                    // A u face at x index i spans the four corners with that same i; v and w faces
                    // pick their corners the same way along their own axes.
                    if (c == 0) {
                        f = fractionInside(V(i, j, k), V(i, j + 1, k), V(i, j, k + 1), V(i, j + 1, k + 1));
                    } else if (c == 1) {
                        f = fractionInside(V(i, j, k), V(i + 1, j, k), V(i, j, k + 1), V(i + 1, j, k + 1));
                    } else {
                        f = fractionInside(V(i, j, k), V(i + 1, j, k), V(i, j + 1, k), V(i + 1, j + 1, k));
                    }
                    W(i, j, k) = weightOf(f);
                }
        });
    }
}

// Fills _fluidSdf with the fluid SDF at cell centres, stored as float, and _fluid with 1 for cells
// inside the fluid and 0 elsewhere. _fluid is resized only together with _fluidSdf, so the two
// always share a size.
void GridFractionalSinglePhasePressureSolver3::buildMarkers(const FaceCenteredGrid3& input,
                                                            const ScalarGrid3& fluidSdf) {
    const Size3 n = input.resolution();
    if (_fluidSdf.size() != n) {
        _fluidSdf.resize(n);
        _fluid.resize(n);
    }
    if (sameCellCentredLayout(fluidSdf, n, input.gridSpacing(), input.origin())) {
        const Array3<double>& phi = fluidSdf.data();
        parallelRangeFor(size_t(0), phi.count(), [&](size_t b, size_t e) {
            for (size_t c = b; c < e; ++c) _fluidSdf[c] = static_cast<float>(phi[c]);
        });
    } else {
        // Any other layout is sampled trilinearly at each cell centre.
        const DataPositionFunc pos = input.cellCenterPosition();
        const LinearArraySampler3<double> sampler = fluidSdf.linearSampler();
        parallelFor(size_t(0), n.z, [&](size_t k) {
            for (size_t j = 0; j < n.y; ++j)
                for (size_t i = 0; i < n.x; ++i) _fluidSdf(i, j, k) = static_cast<float>(sampler(pos(i, j, k)));
        });
    }
    for (size_t c = 0; c < _fluid.count(); ++c) _fluid[c] = isInsideSdf(_fluidSdf[c]) ? 1 : 0;
}

// Builds the matrix row and right-hand side for cell (i, j, k). Only the couplings to the +x, +y
// and +z neighbours are stored; each matching minus-side coupling is read from that neighbour's
// row, which the symmetric construction makes equal.
void GridFractionalSinglePhasePressureSolver3::row(const FaceCenteredGrid3& input,
                                                   const VelocityFunction3& boundaryVelocity, size_t i, size_t j,
                                                   size_t k, FdmMatrixRow3* a, double* b) const {
    *a = FdmMatrixRow3();
    *b = 0.0;
    // Non-fluid cells get an identity row with a zero right-hand side, which fixes their pressure
    // at 0 in the full system.
    if (!_fluid(i, j, k)) {
        a->center = 1.0;
        return;
    }
    const Size3 n = input.resolution();
    const Vector3D h = input.gridSpacing();
    const Array3<double>* vel[3] = {&input.uData(), &input.vData(), &input.wData()};
    const DataPositionFunc facePos[3] = {input.uPosition(), input.vPosition(), input.wPosition()};
    const size_t cell[3] = {i, j, k};
    const size_t count[3] = {n.x, n.y, n.z};
    const float phiC = _fluidSdf(i, j, k);
    double center = 0.0, rhs = 0.0;
    double plus[3] = {0.0, 0.0, 0.0};
    for (int axis = 0; axis < 3; ++axis) {
        const double invH = 1.0 / h[axis];
        const double invH2 = invH * invH;
        for (int side = 0; side < 2; ++side) {
            // Face on this side of the cell, in the component array of this axis.
            size_t f[3] = {i, j, k};
            // Along the axis, the face index equals the cell index on the low side and is one more
            // on the high side.
            if (side == 1) ++f[axis];
            const double sign = side == 1 ? 1.0 : -1.0;
            const double u = (*vel[axis])(f[0], f[1], f[2]);
            // A face with no neighbouring cell lies on the domain boundary.
            const bool inside = side == 0 ? cell[axis] > 0 : cell[axis] + 1 < count[axis];
            if (!inside) {
                rhs += sign * u * invH;  // domain wall: unweighted
                continue;
            }
            size_t m[3] = {i, j, k};
            if (side == 1) ++m[axis]; else --m[axis];
            // The weight scales both the coupling and the flux; a fully covered face (w = 0) adds
            // no coupling, only the solid velocity term below.
            const double w = _weights[axis](f[0], f[1], f[2]);
            const double term = w * invH2;
            if (term > 0.0) {
                if (_fluid(m[0], m[1], m[2])) {
                    // Fluid neighbour: the same term goes on the diagonal and, negated, off the
                    // diagonal.
                    center += term;
                    if (side == 1) plus[axis] = -term;
                } else {
                    // Air neighbour: ghost-fluid boundary. Example: theta = 0.25 adds 4 * term to
                    // the diagonal, and the clamp limits this to at most 100 * term.
                    const double theta = std::max<double>(fractionInsideSdf(phiC, _fluidSdf(m[0], m[1], m[2])), kMinTheta);
                    center += term / theta;
                }
            }
            // rhs ends up as the cell's divergence, with each face's fluid velocity weighted by
            // its open fraction.
            rhs += sign * w * u * invH;
            // The covered part (1 - w) of the face carries the collider's velocity at the face
            // centre, so a moving solid contributes flux into the cell.
            if (w < 1.0 && boundaryVelocity) {
                const Vector3D p = facePos[axis](f[0], f[1], f[2]);
                rhs += sign * (1.0 - w) * boundaryVelocity(p)[axis] * invH;
            }
        }
    }
    // A fluid cell with no coupling at all, because every face is closed or a domain wall, gets an
    // identity row with a zero right-hand side, which keeps the matrix non-singular.
    if (center < kEpsilonD) {
        a->center = 1.0;
        return;
    }
    a->center = center;
    a->right = plus[0];
    a->up = plus[1];
    a->front = plus[2];
    *b = rhs;
}

// Full system: one row per cell in grid order, non-fluid rows included. Rows are independent, so z
// slices fill in parallel.
void GridFractionalSinglePhasePressureSolver3::buildSystem(const FaceCenteredGrid3& input,
                                                           const VelocityFunction3& boundaryVelocity) {
    const Size3 n = input.resolution();
    if (_system.A.size() != n) _system.resize(n);
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j)
            for (size_t i = 0; i < n.x; ++i) row(input, boundaryVelocity, i, j, k, &_system.A(i, j, k), &_system.b(i, j, k));
    });
}

// Compressed system: rows exist only for fluid cells and are numbered in linear cell order (i
// fastest, then j, then k). _rowOfCell maps each cell to its row, or to kNoRow for non-fluid
// cells, and _cellOfRow maps back.
void GridFractionalSinglePhasePressureSolver3::buildCompressedSystem(const FaceCenteredGrid3& input,
                                                                     const VelocityFunction3& boundaryVelocity) {
    const Size3 n = input.resolution();
    const size_t cells = n.x * n.y * n.z;
    _rowOfCell.assign(cells, kNoRow);
    std::vector<size_t>& cellOfRow = _cellOfRow;
    cellOfRow.clear();
    // Rows follow the cells line by line; the line layout lets ICCG run its sweeps in parallel.
    _compressed.lineCountY = n.y;
    _compressed.lineCountZ = n.z;
    _compressed.lineStart.resize(n.y * n.z + 1);
    _compressed.lineLength = n.x;
    _compressed.rowPosition.clear();
    // Each line is one run of constant (j, k); lineStart[line] is its first row, and rowPosition
    // holds each row's i within its line.
    for (size_t line = 0; line < n.y * n.z; ++line) {
        _compressed.lineStart[line] = cellOfRow.size();
        for (size_t c = line * n.x; c < (line + 1) * n.x; ++c) {
            if (_fluid[c]) {
                _rowOfCell[c] = static_cast<uint32_t>(cellOfRow.size());
                _compressed.rowPosition.push_back(static_cast<uint32_t>(c - line * n.x));
                cellOfRow.push_back(c);
            }
        }
    }
    // The closing entry equals the row count, so line L holds rows lineStart[L] through
    // lineStart[L + 1] - 1.
    _compressed.lineStart[n.y * n.z] = cellOfRow.size();
    const size_t rows = cellOfRow.size();
    std::vector<FdmMatrixRow3>& rowData = _rowData;
    rowData.resize(rows);
    _compressed.b.assign(rows, 0.0);
    parallelRangeFor(size_t(0), rows, [&](size_t s, size_t e) {
        for (size_t r = s; r < e; ++r) {
            const size_t c = cellOfRow[r];
            // The linear index is decoded back to (i, j, k): with n = (4, 3, 2), c = 17 gives i =
            // 1, j = 1, k = 1.
            row(input, boundaryVelocity, c % n.x, (c / n.x) % n.y, c / (n.x * n.y), &rowData[r], &_compressed.b[r]);
        }
    });
    // Columns in each CSR row are added in ascending order: the lower neighbours (-z, -y, -x),
    // then the diagonal, then the upper neighbours (+x, +y, +z). Row numbers follow cell order, so
    // a lower neighbour always has a smaller row. A row has at most seven entries, hence the
    // reserve.
    MatrixCsrD& A = _compressed.A;
    A.clear();
    A.reserve(rows, rows * 7);
    const size_t sy = n.x, sz = n.x * n.y;
    for (size_t r = 0; r < rows; ++r) {
        const size_t c = cellOfRow[r];
        const size_t i = c % n.x, j = (c / n.x) % n.y, k = c / sz;
        A.beginRow();
        // A lower neighbour's coupling is its stored plus-side coupling toward this cell; zero
        // couplings and non-fluid neighbours add no entry.
        auto lower = [&](size_t m, double FdmMatrixRow3::*coupling) {
            const uint32_t mr = _rowOfCell[m];
            if (mr != kNoRow && rowData[mr].*coupling != 0.0) A.addElement(mr, rowData[mr].*coupling);
        };
        auto upper = [&](size_t m, double coupling) {
            const uint32_t mr = _rowOfCell[m];
            if (mr != kNoRow && coupling != 0.0) A.addElement(mr, coupling);
        };
        if (k > 0) lower(c - sz, &FdmMatrixRow3::front);
        if (j > 0) lower(c - sy, &FdmMatrixRow3::up);
        if (i > 0) lower(c - 1, &FdmMatrixRow3::right);
        A.addElement(r, rowData[r].center);
        if (i + 1 < n.x) upper(c + 1, rowData[r].right);
        if (j + 1 < n.y) upper(c + sy, rowData[r].up);
        if (k + 1 < n.z) upper(c + sz, rowData[r].front);
    }
    A.setCols(rows);
}

// Adds the pressure gradient to each interior face that is at least partly open and has a fluid
// cell on one or both sides. Along the face's axis, the cell below has index - 1 and the cell
// above has the face's own index.
void GridFractionalSinglePhasePressureSolver3::applyPressureGradient(FaceCenteredGrid3* output) const {
    const Size3 n = output->resolution();
    const Vector3D h = output->gridSpacing();
    Array3<double>* vel[3] = {&output->uData(), &output->vData(), &output->wData()};
    for (int axis = 0; axis < 3; ++axis) {
        Array3<double>& u = *vel[axis];
        const Size3 s = u.size();
        const double invH = 1.0 / h[axis];
        parallelFor(size_t(0), s.z, [&](size_t k) {
            for (size_t j = 0; j < s.y; ++j)
                for (size_t i = 0; i < s.x; ++i) {
                    const size_t f[3] = {i, j, k};
                    // Interior faces only: both cells exist.
                    if (f[axis] == 0 || f[axis] >= (axis == 0 ? n.x : axis == 1 ? n.y : n.z)) continue;
                    const double w = _weights[axis](i, j, k);
                    if (!(w > 0.0)) continue;
                    size_t l[3] = {i, j, k};
                    --l[axis];
                    const bool fluidL = _fluid(l[0], l[1], l[2]) != 0;
                    const bool fluidR = _fluid(i, j, k) != 0;
                    if (!fluidL && !fluidR) continue;
                    const double xL = fluidL ? _pressure(l[0], l[1], l[2]) : 0.0;
                    const double xR = fluidR ? _pressure(i, j, k) : 0.0;
                    double theta = 1.0;
                    // When one side is not fluid, its pressure counts as 0 and the gradient is
                    // divided by the same clamped theta that row() used, so the update matches the
                    // matrix. Example: theta = 0.5 doubles (xR - xL) / h.
                    if (!(fluidL && fluidR)) {
                        theta = std::max<double>(fractionInsideSdf(_fluidSdf(l[0], l[1], l[2]), _fluidSdf(i, j, k)), kMinTheta);
                    }
                    u(i, j, k) += (xR - xL) * invH / theta;
                }
        });
    }
}

}  // namespace jet
