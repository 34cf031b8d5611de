// The Gradient custom data type.
#include <algorithm>

#include "internal.h"

using namespace sorvanehost;

// Each constructor and the destructor adjust a live counter under "gradients", so tests can detect
// leaked gradients.
Gradient::Gradient()
{
	CountLive("gradients", 1);
}

Gradient::Gradient(const Gradient& o) : CustomDataType(), _knots(o._knots)
{
	CountLive("gradients", 1);
}

Gradient::~Gradient()
{
	CountLive("gradients", -1);
}

// Returns null when the gradient library is absent or a GRADIENT_ALLOC fault is planned.
Gradient* Gradient::Alloc()
{
	if (!IsLibraryInstalled(LIBRARY_GRADIENT) || ShouldFail(FAULT::GRADIENT_ALLOC))
		return nullptr;
	return NodeAccess::NewGradient();
}

void Gradient::Free(Gradient*& g)
{
	delete g;
	g = nullptr;
}

// Knots are appended unsorted, and the returned index is the storage position. At 100000 knots, or
// with a KNOT_INSERT fault, it returns -1. Every change marks the render table stale.
Int32 Gradient::InsertKnot(const GradientKnot& knot)
{
	if (ShouldFail(FAULT::KNOT_INSERT) || _knots.size() >= 100000)
		return -1;
	_knots.push_back(knot);
	_renderReady = false;
	return static_cast<Int32>(_knots.size()) - 1;
}

Int32 Gradient::GetKnotCount() const { return static_cast<Int32>(_knots.size()); }

GradientKnot Gradient::GetKnot(Int32 index) const
{
	if (index < 0 || index >= GetKnotCount())
		return GradientKnot();
	return _knots[static_cast<size_t>(index)];
}

void Gradient::SetKnot(Int32 index, const GradientKnot& knot)
{
	if (index < 0 || index >= GetKnotCount())
		return;
	_knots[static_cast<size_t>(index)] = knot;
	_renderReady = false;
}

Bool Gradient::RemoveKnot(Int32 index)
{
	if (index < 0 || index >= GetKnotCount())
		return false;
	_knots.erase(_knots.begin() + index);
	_renderReady = false;
	return true;
}

void Gradient::FlushKnots()
{
	_knots.clear();
	_renderReady = false;
}

// Copies the knots into _render sorted by position. The sort is stable, so knots at equal
// positions keep their insertion order. This must succeed before CalcGradientPixel.
maxon::Result<void> Gradient::InitRender(const InitRenderStruct&) const
{
	if (!IsLibraryInstalled(LIBRARY_GRADIENT))
		return maxon::UnsupportedOperationError(MAXON_SOURCE_LOCATION, "gradient library missing");
	if (ShouldFail(FAULT::INIT_RENDER))
		return maxon::GenericError(MAXON_SOURCE_LOCATION, "gradient render initialisation failed");
	_render = _knots;
	std::stable_sort(_render.begin(), _render.end(), [](const GradientKnot& a, const GradientKnot& b) { return a.pos < b.pos; });
	_renderReady = true;
	return maxon::OK;
}

void Gradient::FreeRender() const
{
	_render.clear();
	_renderReady = false;
}

// Blends linearly between the two surrounding knots, each scaled by its brightness: knots at 0
// (red) and 1 (blue) give 0.75 red + 0.25 blue at 0.25. NaN, and any position at or beyond an end,
// takes that end's colour.
Vector Gradient::CalcGradientPixel(Float pos) const
{
	// Without InitRender the call is reported as misuse, but the sorted table is still built, so
	// the colour is the same.
	if (!_renderReady)
	{
		ReportMisuse("Gradient::CalcGradientPixel without a successful InitRender");
		std::vector<GradientKnot> sorted = _knots;
		std::stable_sort(sorted.begin(), sorted.end(), [](const GradientKnot& a, const GradientKnot& b) { return a.pos < b.pos; });
		_render = sorted;
		_renderReady = true;
	}
	const auto& k = _render;
	if (k.empty())
		return Vector();
	if (std::isnan(pos) || pos <= k.front().pos)
		return k.front().col * k.front().brightness;
	if (pos >= k.back().pos)
		return k.back().col * k.back().brightness;
	for (size_t i = 1; i < k.size(); ++i)
	{
		if (pos <= k[i].pos)
		{
			const GradientKnot& a = k[i - 1];
			const GradientKnot& b = k[i];
			const Float span = b.pos - a.pos;
			const Float t = span > 0.0 ? (pos - a.pos) / span : 1.0;
			return a.col * a.brightness * (1.0 - t) + b.col * b.brightness * t;
		}
	}
	return k.back().col * k.back().brightness;
}

CustomDataType* Gradient::CloneCustomData() const
{
	return NodeAccess::CopyGradient(*this);
}

// Knots are compared in stored order, so the same knots inserted in a different order are not
// equal. All six fields, including bias, index and interpolation, must match.
Bool Gradient::IsEqualCustomData(const CustomDataType& other) const
{
	if (other.GetCustomDataTypeId() != CUSTOMDATATYPE_GRADIENT)
		return false;
	const auto& o = static_cast<const Gradient&>(other);
	if (o._knots.size() != _knots.size())
		return false;
	for (size_t i = 0; i < _knots.size(); ++i)
	{
		const GradientKnot& a = _knots[i];
		const GradientKnot& b = o._knots[i];
		if (a.col != b.col || a.brightness != b.brightness || a.pos != b.pos || a.bias != b.bias || a.index != b.index || a.interpolation != b.interpolation)
			return false;
	}
	return true;
}

// The layout is the knot count, then for each knot its colour, brightness, position, bias, index
// and interpolation. ReadCustomData expects exactly this order.
Bool Gradient::WriteCustomData(HyperFile* hf) const
{
	if (!hf->WriteInt32(GetKnotCount()))
		return false;
	for (const GradientKnot& k : _knots)
	{
		if (!hf->WriteVector(k.col) || !hf->WriteFloat(k.brightness) || !hf->WriteFloat(k.pos) || !hf->WriteFloat(k.bias) || !hf->WriteInt32(k.index) || !hf->WriteInt32(k.interpolation))
			return false;
	}
	return true;
}

// Knots are read into a temporary and swapped in only after every read succeeds, so a failed or
// truncated read leaves the gradient unchanged. Counts above 100000, InsertKnot's cap, are
// refused.
Bool Gradient::ReadCustomData(HyperFile* hf)
{
	Int32 n = 0;
	if (!hf->ReadInt32(&n) || n < 0 || n > 100000)
		return false;
	std::vector<GradientKnot> knots;
	for (Int32 i = 0; i < n; ++i)
	{
		GradientKnot k;
		if (!hf->ReadVector(&k.col) || !hf->ReadFloat(&k.brightness) || !hf->ReadFloat(&k.pos) || !hf->ReadFloat(&k.bias) || !hf->ReadInt32(&k.index) || !hf->ReadInt32(&k.interpolation))
			return false;
		knots.push_back(k);
	}
	_knots.swap(knots);
	_renderReady = false;
	return true;
}
