// The recording view.
#include "internal.h"

// Only the colour is kept and flags are ignored. _penCalls counts the calls so tests can check
// them.
void BaseDraw::SetPen(const Vector& color, Int32 /*flags*/)
{
	_pen = color;
	++_penCalls;
}

// Later draw records are attributed to op and mg until the next call. The optional hook runs after
// this state is updated.
void BaseDraw::SetMatrix_Matrix(BaseObject* op, const Matrix& mg)
{
	_object = op;
	_matrix = mg;
	++_matrixCalls;
	if (_matrixHook)
		_matrixHook();
}

// Each record takes a copy of the current object, matrix and pen, so changing the pen afterwards
// leaves it unchanged.
void BaseDraw::DrawLine(const Vector& a, const Vector& b, Int32 flags)
{
	Record r;
	r.call = CALL::LINE;
	r.object = _object;
	r.matrix = _matrix;
	r.pen = _pen;
	r.flags = flags;
	r.a = a;
	r.b = b;
	_records.push_back(std::move(r));
}

// A zero count with no positions is allowed. colors must hold count × colorComponents floats, so
// 10 RGBA points read 40.
Bool BaseDraw::DrawPointArray(Int32 count, const Vector32* positions, const Float32* colors, Int32 colorComponents, const Vector32* normals)
{
	if (count < 0 || (count > 0 && !positions))
	{
		sorvanehost::ReportMisuse("BaseDraw::DrawPointArray: no positions for a non-zero count");
		return false;
	}
	if (colors && (colorComponents != 3 && colorComponents != 4))
	{
		sorvanehost::ReportMisuse("BaseDraw::DrawPointArray: colour component count must be 3 or 4");
		return false;
	}
	Record r;
	r.call = CALL::POINTS;
	r.object = _object;
	r.matrix = _matrix;
	r.pen = _pen;
	r.points.assign(positions, positions + count);
	if (colors)
		r.colors.assign(colors, colors + static_cast<size_t>(count) * static_cast<size_t>(colorComponents));
	r.colorComponents = colors ? colorComponents : 0;
	r.hadColors = colors != nullptr;
	r.hadNormals = normals != nullptr;
	_records.push_back(std::move(r));
	return true;
}

void BaseDraw::ClearRecords()
{
	_records.clear();
	_penCalls = 0;
	_matrixCalls = 0;
}

// k is folded into 0..VIEWCOLOR_COUNT-1 even for negative ids, so -1 maps to the last slot.
// Multiplying by 7 moves neighbouring ids apart on the hue circle. Brightness alternates between
// 0.6 and 1.0 with k's parity. The switch converts the hue to RGB at full saturation.
Vector GetViewColor(Int32 id)
{
	// Distinct colours: a walk around the hue circle with id-dependent brightness.
	const Int32 k = ((id % VIEWCOLOR_COUNT) + VIEWCOLOR_COUNT) % VIEWCOLOR_COUNT;
	const Float h = static_cast<Float>(k * 7 % VIEWCOLOR_COUNT) / static_cast<Float>(VIEWCOLOR_COUNT) * 6.0;
	const Float v = 0.6 + 0.4 * static_cast<Float>(k % 2);
	const Int32 sector = static_cast<Int32>(h);
	const Float f = h - sector;
	const Float p = 0.0, q = v * (1.0 - f), t = v * f;
	switch (sector)
	{
		case 0: return Vector(v, t, p);
		case 1: return Vector(q, v, p);
		case 2: return Vector(p, v, t);
		case 3: return Vector(p, q, v);
		case 4: return Vector(t, p, v);
		default: return Vector(v, p, q);
	}
}
