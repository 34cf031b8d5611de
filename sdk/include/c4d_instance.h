// The Instance object library. InstanceObject is a facade over a host object; a call through a
// pointer to an object that is not an Instance object answers an error.
#pragma once

#include "maxon_core.h"
#include "c4d_objects.h"

class InstanceObject : public BaseObject
{
public:
	// Null when the library is missing or memory is exhausted.
	static InstanceObject* Alloc();

	maxon::Result<void> SetReferenceObject(BaseObject* ref);
	// The reference when it is alive (whatever its document); null otherwise.
	BaseObject* GetReferenceObject() const;
	// Keeps a copy; an empty array is valid.
	maxon::Result<void> SetInstanceMatrices(const maxon::BaseArray<Matrix>& matrices);
	maxon::Result<void> SetInstanceColors(const maxon::BaseArray<Vector>& colors);
	// Copies of what was set (for inspection).
	maxon::Result<void> GetInstanceMatrices(maxon::BaseArray<Matrix>& out) const;
	maxon::Result<void> GetInstanceColors(maxon::BaseArray<Vector>& out) const;

protected:
	InstanceObject();
	~InstanceObject() override;
};
