// BaseTime: a time as a numerator over a denominator (seconds = numerator / denominator).
#pragma once

#include "maxon_core.h"

class BaseTime
{
public:
	BaseTime() = default;
	// Seconds.
	explicit BaseTime(Float seconds) : _num(seconds), _den(1.0) {}
	// Kept exactly as given, unreduced, so frame f at fps reads back as f.
	BaseTime(Float numerator, Float denominator) : _num(numerator), _den(denominator) {}

	Float GetNumerator() const { return _num; }
	Float GetDenominator() const { return _den; }
	// Seconds; 0 for a zero denominator.
	Float Get() const { return _den != 0.0 ? _num / _den : 0.0; }
	void SetNumerator(Float v) { _num = v; }
	void SetDenominator(Float v) { _den = v; }
	// The frame at fps, rounded down.
	Int32 GetFrame(Float fps) const { return static_cast<Int32>(std::floor(Get() * fps + 1e-9)); }

	Bool operator==(const BaseTime& o) const { return Get() == o.Get(); }
	Bool operator!=(const BaseTime& o) const { return !(*this == o); }
	Bool operator<(const BaseTime& o) const { return Get() < o.Get(); }

private:
	Float _num = 0.0;
	Float _den = 1.0;
};
