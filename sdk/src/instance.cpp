// The Instance object library: a facade; the state lives in the object's host record.
#include "internal.h"

using namespace sorvanehost;

// Each call first runs CheckInstanceCall, which needs the instance library to be installed and the
// atom to be of type Oinstance. The call then reads or writes fields of the node's host record.
// The reference is stored as a persistent id and turned back into an object only by
// GetReferenceObject. Matrices and colors are kept in the record's std::vector fields. Each setter
// consults a fault plan before anything changes.
maxon::Result<void> sorvanehost::CheckInstanceCall(const C4DAtom* op, const char* call)
{
	if (!IsLibraryInstalled(LIBRARY_INSTANCEOBJECT))
		return maxon::UnsupportedOperationError(MAXON_SOURCE_LOCATION, maxon::String(call) + ": instance library missing");
	if (!op || op->GetType() != Oinstance)
		return maxon::IllegalArgumentError(MAXON_SOURCE_LOCATION, maxon::String(call) + ": not an Instance object");
	return maxon::OK;
}

InstanceObject::InstanceObject() = default;
InstanceObject::~InstanceObject() = default;

InstanceObject* InstanceObject::Alloc()
{
	// Returns null when the library is missing or either fault triggers. The node comes from
	// MakeBuiltinObject.
	if (!IsLibraryInstalled(LIBRARY_INSTANCEOBJECT) || ShouldFail(FAULT::INSTANCE_ALLOC) || ShouldFail(FAULT::OBJECT_ALLOC, Oinstance))
		return nullptr;
	return static_cast<InstanceObject*>(MakeBuiltinObject(Oinstance));
}

maxon::Result<void> InstanceObject::SetReferenceObject(BaseObject* ref)
{
	auto r = CheckInstanceCall(this, "SetReferenceObject");
	if (r.HasError())
		return r;
	if (ShouldFail(FAULT::SET_REFERENCE))
		return maxon::GenericError(MAXON_SOURCE_LOCATION, "SetReferenceObject failed");
	// Stores the persistent id, not a pointer, so a deleted reference later resolves to null
	// instead of dangling. 0 means no reference.
	_rec->instanceRef = ref ? ref->GetPersistentId() : 0;
	return maxon::OK;
}

BaseObject* InstanceObject::GetReferenceObject() const
{
	if (CheckInstanceCall(this, "GetReferenceObject").HasError())
		return nullptr;
	// With force set and no document, the target need not be in any particular document. It only
	// has to be alive and of type Obase.
	BaseList2D* n = ResolveLink(_rec->instanceRef, nullptr, Obase, true);
	return static_cast<BaseObject*>(n);
}

maxon::Result<void> InstanceObject::SetInstanceMatrices(const maxon::BaseArray<Matrix>& matrices)
{
	auto r = CheckInstanceCall(this, "SetInstanceMatrices");
	if (r.HasError())
		return r;
	if (ShouldFail(FAULT::SET_MATRICES))
		return maxon::GenericError(MAXON_SOURCE_LOCATION, "SetInstanceMatrices failed");
	try
	{
		_rec->instanceMatrices.assign(matrices.begin(), matrices.end());
	}
	catch (const std::bad_alloc&)
	{
		return maxon::OutOfMemoryError(MAXON_SOURCE_LOCATION);
	}
	return maxon::OK;
}

maxon::Result<void> InstanceObject::SetInstanceColors(const maxon::BaseArray<Vector>& colors)
{
	auto r = CheckInstanceCall(this, "SetInstanceColors");
	if (r.HasError())
		return r;
	if (ShouldFail(FAULT::SET_COLORS))
		return maxon::GenericError(MAXON_SOURCE_LOCATION, "SetInstanceColors failed");
	try
	{
		_rec->instanceColors.assign(colors.begin(), colors.end());
	}
	catch (const std::bad_alloc&)
	{
		return maxon::OutOfMemoryError(MAXON_SOURCE_LOCATION);
	}
	return maxon::OK;
}

maxon::Result<void> InstanceObject::GetInstanceMatrices(maxon::BaseArray<Matrix>& out) const
{
	auto r = CheckInstanceCall(this, "GetInstanceMatrices");
	if (r.HasError())
		return r;
	// out is emptied first, so if an Append fails, out keeps the matrices copied before the
	// failure.
	out.Flush();
	for (const Matrix& m : _rec->instanceMatrices)
		if (out.Append(m).HasError())
			return maxon::OutOfMemoryError(MAXON_SOURCE_LOCATION);
	return maxon::OK;
}

maxon::Result<void> InstanceObject::GetInstanceColors(maxon::BaseArray<Vector>& out) const
{
	auto r = CheckInstanceCall(this, "GetInstanceColors");
	if (r.HasError())
		return r;
	// Same as for matrices: on a failed Append, out holds a partial copy.
	out.Flush();
	for (const Vector& c : _rec->instanceColors)
		if (out.Append(c).HasError())
			return maxon::OutOfMemoryError(MAXON_SOURCE_LOCATION);
	return maxon::OK;
}
