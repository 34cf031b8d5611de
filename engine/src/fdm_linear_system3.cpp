/*
 * Holds the grid linear system and a compressed-row sparse matrix, plus the grid-form operations a
 * solver needs: the seven-point matrix-vector product, residual, dot product and norms. MatrixCsrD
 * is filled row by row: beginRow opens a row and addElement appends to the open row, so entries
 * must arrive in row order. The grid product stores only each cell's right, up and front couplings
 * and reads a lower neighbour's coupling from that neighbour's own entry.
 */
#include "jet/fdm_linear_system3.h"

#include <algorithm>
#include <cmath>

#include "jet/parallel.h"

namespace jet {

void FdmLinearSystem3::clear() {
    A.clear();
    x.clear();
    b.clear();
}

void FdmLinearSystem3::resize(const Size3& size) {
    A.resize(size);
    x.resize(size);
    b.resize(size);
}

void MatrixCsrD::clear() {
    _values.clear();
    _columns.clear();
    _rowPointers.clear();
    // _cols holds the largest column seen plus one, so it must restart together with the entries.
    _cols = 0;
}

void MatrixCsrD::reserve(size_t rows, size_t nonZeros) {
    _values.reserve(nonZeros);
    _columns.reserve(nonZeros);
    _rowPointers.reserve(rows + 1);
}

void MatrixCsrD::beginRow() {
    // The first call also stores the leading 0, so opening the first row gives [0, 0]; each later
    // call appends the current end, opening an empty row that addElement then extends.
    if (_rowPointers.empty()) {
        _rowPointers.push_back(0);
    }
    _rowPointers.push_back(_values.size());
}

void MatrixCsrD::addElement(size_t column, double value) {
    _values.push_back(value);
    _columns.push_back(column);
    // Moves the open row's end forward; e.g. after beginRow gives [0, 0], addElement(3, 2.0) makes
    // it [0, 1] and sets _cols to 4.
    _rowPointers.back() = _values.size();
    _cols = std::max(_cols, column + 1);
}

double MatrixCsrD::operator()(size_t row, size_t col) const {
    // Rows past the last opened one, and every row before any beginRow, read as zero instead of
    // indexing out of range.
    if (row + 1 >= _rowPointers.size()) {
        return 0.0;
    }
    // Linear scan of the row's entries; if a column was added twice, only its first value is
    // returned.
    for (size_t n = _rowPointers[row]; n < _rowPointers[row + 1]; ++n) {
        if (_columns[n] == col) {
            return _values[n];
        }
    }
    return 0.0;
}

void MatrixCsrD::mul(const VectorND& x, VectorND* y) const {
    const size_t n = rows();
    y->resize(n);
    double* out = y->data();
    // Each row writes only its own out[r], so ranges run independently; x must cover every stored
    // column index.
    parallelRangeFor(size_t(0), n, [&](size_t b, size_t e) {
        for (size_t r = b; r < e; ++r) {
            double sum = 0.0;
            for (size_t p = _rowPointers[r]; p < _rowPointers[r + 1]; ++p) {
                sum += _values[p] * x[_columns[p]];
            }
            out[r] = sum;
        }
    });
}

void FdmCompressedLinearSystem3::clear() {
    A.clear();
    x.clear();
    b.clear();
    lineCountY = lineCountZ = lineLength = 0;
    lineStart.clear();
    rowPosition.clear();
}

namespace fdm {

namespace {

// y = A x over the line (j, k) of the grid form.
void mvmLine(const FdmMatrix3& A, const FdmVector3& x, size_t j, size_t k, double* y) {
    const Size3 n = A.size();
    const size_t sy = n.x;
    const size_t sz = n.x * n.y;
    const size_t base = A.index(0, j, k);
    const FdmMatrixRow3* a = A.data() + base;
    const double* v = x.data() + base;
    // Flags for which grid neighbours exist; the reads at a[i - sy] and a[i - sz] reach before
    // base and are valid only under these flags.
    const bool down = j > 0, up = j + 1 < n.y, back = k > 0, front = k + 1 < n.z;
    for (size_t i = 0; i < n.x; ++i) {
        double s = a[i].center * v[i];
        // The left coupling comes from the left cell's right entry, the symmetric storage the
        // whole stencil relies on.
        if (i > 0) s += a[i - 1].right * v[i - 1];
        if (i + 1 < n.x) s += a[i].right * v[i + 1];
        if (down) s += a[i - sy].up * v[i - sy];
        if (up) s += a[i].up * v[i + sy];
        if (back) s += a[i - sz].front * v[i - sz];
        if (front) s += a[i].front * v[i + sz];
        y[i] = s;
    }
}

}  // namespace

void mvm(const FdmMatrix3& A, const FdmVector3& x, FdmVector3* result) {
    const Size3 n = A.size();
    if (result->size() != n) result->resize(n);
    double* out = result->data();
    // Planes k are split across threads, and each task writes only its own lines of result.
    parallelFor(size_t(0), n.z, [&](size_t k) {
        for (size_t j = 0; j < n.y; ++j) mvmLine(A, x, j, k, out + A.index(0, j, k));
    });
}

void residual(const FdmMatrix3& A, const FdmVector3& x, const FdmVector3& b, FdmVector3* result) {
    mvm(A, x, result);
    double* out = result->data();
    const double* rhs = b.data();
    parallelRangeFor(size_t(0), result->count(), [&](size_t s, size_t e) {
        for (size_t n = s; n < e; ++n) out[n] = rhs[n] - out[n];
    });
}

namespace {

double dotRaw(const double* a, const double* b, size_t n) {
    return parallelReduce(
        size_t(0), n, 0.0,
        [&](size_t s, size_t e) {
            double sum = 0.0;
            for (size_t i = s; i < e; ++i) sum += a[i] * b[i];
            return sum;
        },
        [](double x, double y) { return x + y; });
}

double maxAbsRaw(const double* a, size_t n) {
    return parallelReduce(
        size_t(0), n, 0.0,
        [&](size_t s, size_t e) {
            double m = 0.0;
            // Starting from 0 makes an empty range yield 0, which is also the identity of this max
            // reduction.
            for (size_t i = s; i < e; ++i) m = std::max(m, std::fabs(a[i]));
            return m;
        },
        [](double x, double y) { return std::max(x, y); });
}

}  // namespace

double dot(const FdmVector3& a, const FdmVector3& b) { return dotRaw(a.data(), b.data(), a.count()); }
double l2Norm(const FdmVector3& v) { return std::sqrt(dot(v, v)); }
double lInfNorm(const FdmVector3& v) { return maxAbsRaw(v.data(), v.count()); }

void residual(const MatrixCsrD& A, const VectorND& x, const VectorND& b, VectorND* result) {
    A.mul(x, result);
    for (size_t n = 0; n < result->size(); ++n) (*result)[n] = b[n] - (*result)[n];
}

double dot(const VectorND& a, const VectorND& b) { return dotRaw(a.data(), b.data(), a.size()); }
double l2Norm(const VectorND& v) { return std::sqrt(dot(v, v)); }
double lInfNorm(const VectorND& v) { return maxAbsRaw(v.data(), v.size()); }

}  // namespace fdm

}  // namespace jet
