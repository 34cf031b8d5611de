// Viewport drawing: a recording view. Every call is kept in order with the pen and the drawing
// matrix in force, and copies its data when it is made.
#pragma once

#include <functional>
#include <vector>

#include "maxon_core.h"
#include "c4d_hostconstants.h"

class BaseObject;

// The host's per-object drawing context; handed through to the base Draw.
class BaseDrawHelp
{
public:
	BaseDrawHelp() = default;
};

class BaseDraw
{
public:
	enum class CALL : Int32
	{
		LINE = 1,
		POINTS = 2,
	};

	// One recorded drawing call.
	struct Record
	{
		CALL call = CALL::LINE;
		BaseObject* object = nullptr;   // from the last SetMatrix_Matrix (never dereferenced)
		Matrix matrix;                  // from the last SetMatrix_Matrix
		Vector pen;                     // the last SetPen colour
		Int32 flags = 0;
		Vector a, b;                    // a line's end points
		std::vector<Vector32> points;   // a point array, copied
		std::vector<Float32> colors;    // count x components floats, copied
		Int32 colorComponents = 0;
		Bool hadColors = false;
		Bool hadNormals = false;
	};

	BaseDraw() = default;

	void SetPen(const Vector& color, Int32 flags = 0);
	// Coordinates that follow are in mg's space.
	void SetMatrix_Matrix(BaseObject* op, const Matrix& mg);
	void DrawLine(const Vector& a, const Vector& b, Int32 flags);
	// Copies count positions and count x colorComponents floats; null arrays are accepted when
	// count is 0, and null colours draw uncoloured points.
	Bool DrawPointArray(Int32 count, const Vector32* positions, const Float32* colors, Int32 colorComponents, const Vector32* normals);

	// Inspection
	const std::vector<Record>& GetRecords() const { return _records; }
	Int32 GetSetPenCount() const { return _penCalls; }
	Int32 GetSetMatrixCount() const { return _matrixCalls; }
	const Vector& GetPen() const { return _pen; }
	void ClearRecords();
	// Runs after every SetMatrix_Matrix, while the plugin draws (tests change the scene there as
	// another thread could).
	void SetMatrixHook(std::function<void()> hook) { _matrixHook = std::move(hook); }

private:
	std::vector<Record> _records;
	Vector _pen;
	Matrix _matrix;
	BaseObject* _object = nullptr;
	Int32 _penCalls = 0;
	Int32 _matrixCalls = 0;
	std::function<void()> _matrixHook;
};

// A distinct colour per view colour id (VIEWCOLOR_DOMAIN_BOX among them).
Vector GetViewColor(Int32 id);
