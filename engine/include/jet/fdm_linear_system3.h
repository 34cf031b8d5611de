#pragma once
// Finite-difference linear systems on a 3-D grid, in two storage forms.
//
// Grid form: one row per cell with the diagonal and the couplings to the +x ("right"), +y
// ("up") and +z ("front") neighbours; the matrix is symmetric, so the coupling to the -x
// neighbour of (i,j,k) is the "right" entry of (i-1,j,k). Cells outside the problem are
// identity rows.
// Compressed form: a CSR matrix holding only the rows of the cells that take part.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "jet/array3.h"

namespace jet {

struct FdmMatrixRow3 {
    double center = 0.0;
    double right = 0.0;
    double up = 0.0;
    double front = 0.0;
};

using FdmVector3 = Array3<double>;
using FdmMatrix3 = Array3<FdmMatrixRow3>;

struct FdmLinearSystem3 {
    FdmMatrix3 A;
    FdmVector3 x;
    FdmVector3 b;

    void clear();
    // Sizes all three; new entries are zero.
    void resize(const Size3& size);
};

using VectorND = std::vector<double>;

// Compressed sparse rows of doubles. Rows are appended in order.
class MatrixCsrD {
public:
    void clear();
    void reserve(size_t rows, size_t nonZeros);
    // Starts a new row; add its entries with addElement.
    void beginRow();
    void addElement(size_t column, double value);
    // Rows so far; the column count is the largest column index + 1 (or set explicitly).
    size_t rows() const { return _rowPointers.empty() ? 0 : _rowPointers.size() - 1; }
    size_t cols() const { return _cols; }
    void setCols(size_t cols) { _cols = cols; }
    size_t numberOfNonZeros() const { return _values.size(); }

    const std::vector<double>& nonZeros() const { return _values; }
    const std::vector<size_t>& columnIndices() const { return _columns; }
    const std::vector<size_t>& rowPointers() const { return _rowPointers; }

    // Entry (row, col), 0 when not stored.
    double operator()(size_t row, size_t col) const;

    // y = A x (parallel).
    void mul(const VectorND& x, VectorND* y) const;

private:
    std::vector<double> _values;
    std::vector<size_t> _columns;
    std::vector<size_t> _rowPointers;
    size_t _cols = 0;
};

struct FdmCompressedLinearSystem3 {
    MatrixCsrD A;
    VectorND x;
    VectorND b;

    // Optional layout of the rows, for solvers that can use it: the rows are the cells of a
    // grid with lineCountY x lineCountZ lines along x, in order, and lineStart[j + lineCountY k]
    // is the first row of line (j, k) (lineStart has one more entry, the row count). Every
    // coupling then joins lines (j, k) and (j', k') with j' <= j and k' <= k, or the reverse.
    // When also given, lineLength is the number of cells per line and rowPosition[row] the x
    // index of the row's cell. Empty: unknown. The pressure solver fills it; solvers check
    // it before use.
    size_t lineCountY = 0;
    size_t lineCountZ = 0;
    std::vector<size_t> lineStart;
    size_t lineLength = 0;
    std::vector<uint32_t> rowPosition;

    void clear();
};

// Basic operations of the grid form. Parallel; sums are deterministic for any thread cap.
namespace fdm {

void mvm(const FdmMatrix3& A, const FdmVector3& x, FdmVector3* result);
void residual(const FdmMatrix3& A, const FdmVector3& x, const FdmVector3& b, FdmVector3* result);
double dot(const FdmVector3& a, const FdmVector3& b);
double l2Norm(const FdmVector3& v);
double lInfNorm(const FdmVector3& v);

void residual(const MatrixCsrD& A, const VectorND& x, const VectorND& b, VectorND* result);
double dot(const VectorND& a, const VectorND& b);
double l2Norm(const VectorND& v);
double lInfNorm(const VectorND& v);

}  // namespace fdm

// Solver of either form; returns true when the tolerance was reached.
class FdmLinearSystemSolver3 {
public:
    virtual ~FdmLinearSystemSolver3() = default;
    virtual bool solve(FdmLinearSystem3* system) = 0;
    virtual bool solveCompressed(FdmCompressedLinearSystem3* system) = 0;
};

using FdmLinearSystemSolver3Ptr = std::shared_ptr<FdmLinearSystemSolver3>;

// What the preconditioned conjugate-gradient solvers share: their limits and the outcome of the
// last solve.
class FdmPcgSolver3 : public FdmLinearSystemSolver3 {
public:
    unsigned int maxNumberOfIterations() const { return _maxNumberOfIterations; }
    double tolerance() const { return _tolerance; }
    unsigned int lastNumberOfIterations() const { return _lastNumberOfIterations; }
    // sqrt(r^T M^-1 r) when the last solve stopped.
    double lastResidual() const { return _lastResidual; }

protected:
    FdmPcgSolver3(unsigned int maxNumberOfIterations, double tolerance)
        : _maxNumberOfIterations(maxNumberOfIterations), _tolerance(tolerance) {}

    void setLastSolve(unsigned int iterations, double residual) {
        _lastNumberOfIterations = iterations;
        _lastResidual = residual;
    }
    // Records a solve that stopped after `iterations` with r^T M^-1 r = sigma; true when it
    // met the tolerance.
    bool finishSolve(unsigned int iterations, double sigma) {
        setLastSolve(iterations, std::sqrt(std::max(sigma, 0.0)));
        return _lastResidual <= _tolerance;
    }

private:
    unsigned int _maxNumberOfIterations;
    double _tolerance;
    unsigned int _lastNumberOfIterations = 0;
    double _lastResidual = 0.0;
};

}  // namespace jet
