// The Gradient custom data type (CUSTOMDATATYPE_GRADIENT).
//
// Interpolation (ours): knots are sorted by position; between two neighbouring knots the colour
// is the straight-line blend of their col x brightness; before the first knot the first knot's
// colour, after the last the last knot's; a gradient without knots gives black. Bias and
// interpolation are stored but do not change the result.
#pragma once

#include <memory>
#include <vector>

#include "maxon_core.h"
#include "c4d_container.h"

class BaseDocument;

namespace sorvanehost
{
struct NodeAccess;
} // namespace sorvanehost

struct GradientKnot
{
	Vector col;
	Float brightness = 1.0;
	Float pos = 0.0;
	Float bias = 0.5;
	Int32 index = 0;
	Int32 interpolation = 0;
};

// Built for a document before every Gradient::InitRender.
class InitRenderStruct
{
public:
	InitRenderStruct() = default;
	explicit InitRenderStruct(BaseDocument* doc) : _doc(doc) {}
	BaseDocument* GetDocument() const { return _doc; }

private:
	BaseDocument* _doc = nullptr;
};

class Gradient : public CustomDataType
{
public:
	// Null when the gradient library is missing or memory is exhausted.
	static Gradient* Alloc();
	static void Free(Gradient*& g);

	// The new knot's index, or -1 on failure.
	Int32 InsertKnot(const GradientKnot& knot);
	Int32 GetKnotCount() const;
	GradientKnot GetKnot(Int32 index) const;
	void SetKnot(Int32 index, const GradientKnot& knot);
	Bool RemoveKnot(Int32 index);
	void FlushKnots();

	// Must succeed before CalcGradientPixel; an error when the library is missing.
	maxon::Result<void> InitRender(const InitRenderStruct& irs) const;
	void FreeRender() const;
	// The colour at pos (see the rule above). Calling it without a successful InitRender is a
	// misuse (it still answers the colour).
	Vector CalcGradientPixel(Float pos) const;

	Int32 GetCustomDataTypeId() const override { return CUSTOMDATATYPE_GRADIENT; }
	CustomDataType* CloneCustomData() const override;
	Bool IsEqualCustomData(const CustomDataType& other) const override;
	Bool WriteCustomData(HyperFile* hf) const override;
	Bool ReadCustomData(HyperFile* hf) override;

	~Gradient() override;
	Gradient& operator=(const Gradient&) = delete;

private:
	Gradient();
	Gradient(const Gradient& o);
	friend struct sorvanehost::NodeAccess;

	std::vector<GradientKnot> _knots;
	mutable std::vector<GradientKnot> _render; // sorted copy made by InitRender
	mutable Bool _renderReady = false;
};
