// Parameter values (GeData), containers (BaseContainer) and description ids.
#pragma once

#include <list>

#include "maxon_core.h"
#include "c4d_hostconstants.h"
#include "c4d_basetime.h"

class BaseContainer;
class BaseList2D;
class BaseObject;
class BaseDocument;
class HyperFile;

// Base of custom data types (the gradient). A container keeps its own deep copy.
class CustomDataType
{
public:
	virtual ~CustomDataType();
	// The custom type id, e.g. CUSTOMDATATYPE_GRADIENT.
	virtual Int32 GetCustomDataTypeId() const = 0;
	// A deep copy, or null when memory is exhausted.
	virtual CustomDataType* CloneCustomData() const = 0;
	virtual Bool IsEqualCustomData(const CustomDataType& other) const = 0;
	// Storage in scene files.
	virtual Bool WriteCustomData(HyperFile* hf) const = 0;
	virtual Bool ReadCustomData(HyperFile* hf) = 0;
};

// A typed value: none, Int32 (also Bool), Int64, Float, Vector, String, container, link, time or
// custom data. Copies are deep.
class GeData
{
public:
	GeData();
	GeData(Int32 v);
	GeData(Int64 v);
	GeData(Float v);
	GeData(Bool v);
	GeData(const Vector& v);
	GeData(const maxon::String& v);
	GeData(const Char* v);
	GeData(const BaseTime& v);
	GeData(const BaseContainer& v);
	GeData(Int32 customType, const CustomDataType& v);
	GeData(const GeData& o);
	GeData(GeData&& o) noexcept;
	GeData& operator=(const GeData& o);
	GeData& operator=(GeData&& o) noexcept;
	~GeData();

	// DA_* kind, or the custom type id for custom data.
	Int32 GetType() const;
	Bool IsNil() const { return GetType() == DA_NIL; }
	void SetNil();

	void SetInt32(Int32 v);
	void SetInt64(Int64 v);
	void SetFloat(Float v);
	void SetBool(Bool v) { SetInt32(v ? 1 : 0); }
	void SetVector(const Vector& v);
	void SetString(const maxon::String& v);
	void SetTime(const BaseTime& v);
	void SetContainer(const BaseContainer& v);
	// A link value (null clears to an empty link).
	void SetBaseList2D(BaseList2D* node);
	void SetCustomDataType(Int32 customType, const CustomDataType& v);

	// Conversions: Bool, Int32, Int64 and Float convert into one another; any other kind
	// answers zero / empty.
	Int32 GetInt32() const;
	Int64 GetInt64() const;
	Float GetFloat() const;
	Bool GetBool() const { return GetInt32() != 0; }
	Vector GetVector() const;
	maxon::String GetString() const;
	BaseTime GetTime() const;
	// A live pointer into this value; null when the value is not a container.
	BaseContainer* GetContainer() const;
	// The linked node when it is alive and in doc (and of type instanceOf when not 0; Obase
	// accepts any object, Tbase any tag); null otherwise. A null doc answers null.
	BaseList2D* GetLink(const BaseDocument* doc, Int32 instanceOf = 0) const;
	// The linked node when alive, whatever its document.
	BaseList2D* ForceGetLink() const;
	// The persistent id a link value holds (0 for none or for another kind).
	Int64 GetLinkId() const;
	void SetLinkId(Int64 persistentId);
	// The custom data when the value is custom data of that type; null otherwise.
	CustomDataType* GetCustomDataType(Int32 customType) const;

	Bool operator==(const GeData& o) const;
	Bool operator!=(const GeData& o) const { return !(*this == o); }

private:
	void Assign(const GeData& o);

	Int32 _type = DA_NIL;
	Int64 _int = 0; // Int32, Int64, link ids
	Float _float = 0.0;
	Vector _vector;
	maxon::String _string;
	BaseTime _time;
	std::unique_ptr<BaseContainer> _container;
	std::unique_ptr<CustomDataType> _custom;
};

// An ordered list of (id, value) entries. Duplicate ids are allowed; InsData always appends.
// The address of an entry's value stays valid until that entry is removed.
class BaseContainer
{
public:
	BaseContainer();
	explicit BaseContainer(Int32 id);
	BaseContainer(const BaseContainer& o);
	BaseContainer(BaseContainer&& o) noexcept;
	BaseContainer& operator=(const BaseContainer& o);
	BaseContainer& operator=(BaseContainer&& o) noexcept;
	~BaseContainer();

	Int32 GetId() const { return _id; }
	void SetId(Int32 id) { _id = id; }

	// Entries by position.
	Int32 GetCount() const;
	Int32 GetIndexId(Int32 index) const;          // NOTOK when out of range
	GeData* GetIndexData(Int32 index) const;       // null when out of range
	Int32 FindIndex(Int32 id) const;               // the first entry with id, or NOTOK

	// The first entry with id; a nil value / null when missing.
	const GeData& GetData(Int32 id) const;
	const GeData* GetDataPointer(Int32 id) const;
	GeData* GetDataPointerW(Int32 id);

	// Typed getters answer the preset for a missing id (see GeData for conversions).
	Bool GetBool(Int32 id, Bool preset = false) const;
	Int32 GetInt32(Int32 id, Int32 preset = 0) const;
	Int64 GetInt64(Int32 id, Int64 preset = 0) const;
	Float GetFloat(Int32 id, Float preset = 0.0) const;
	Vector GetVector(Int32 id, const Vector& preset = Vector()) const;
	maxon::String GetString(Int32 id, const maxon::String& preset = maxon::String()) const;
	BaseTime GetTime(Int32 id, const BaseTime& preset = BaseTime()) const;
	BaseContainer GetContainer(Int32 id) const;
	BaseContainer* GetContainerInstance(Int32 id) const;
	BaseList2D* GetLink(Int32 id, const BaseDocument* doc, Int32 instanceOf = 0) const;
	// The linked node only when it is alive, is an object and is in doc; else null.
	BaseObject* GetObjectLink(Int32 id, const BaseDocument* doc) const;
	const CustomDataType* GetCustomDataType(Int32 id, Int32 customType) const;

	// Setters replace the first entry with that id, or append one; they answer the stored value.
	GeData* SetData(Int32 id, const GeData& v);
	void SetBool(Int32 id, Bool v) { SetData(id, GeData(v)); }
	void SetInt32(Int32 id, Int32 v) { SetData(id, GeData(v)); }
	void SetInt64(Int32 id, Int64 v) { SetData(id, GeData(v)); }
	void SetFloat(Int32 id, Float v) { SetData(id, GeData(v)); }
	void SetVector(Int32 id, const Vector& v) { SetData(id, GeData(v)); }
	void SetString(Int32 id, const maxon::String& v) { SetData(id, GeData(v)); }
	void SetTime(Int32 id, const BaseTime& v) { SetData(id, GeData(v)); }
	void SetContainer(Int32 id, const BaseContainer& v) { SetData(id, GeData(v)); }
	void SetLink(Int32 id, BaseList2D* node);

	// Appends an entry; answers its value.
	GeData* InsData(Int32 id, const GeData& v);
	// Inserts directly after the entry whose value is `after`; answers the new value. When
	// `after` is not an entry of this container the entry is appended (and the misuse noted).
	GeData* InsDataAfter(Int32 id, const GeData& v, GeData* after);

	Bool RemoveData(Int32 id);        // the first entry with id
	Bool RemoveIndex(Int32 index);
	void FlushAll();

	Bool operator==(const BaseContainer& o) const;
	Bool operator!=(const BaseContainer& o) const { return !(*this == o); }

private:
	friend class BrowseContainer;
	struct Entry
	{
		Int32 id;
		GeData data;
	};
	Int32 _id = 0;
	std::list<Entry> _entries;
};

// Walks the top-level entries of a container in order, with writable values.
class BrowseContainer
{
public:
	explicit BrowseContainer(const BaseContainer* bc);
	void Reset();
	Bool GetNext(Int32* id, GeData** data);

private:
	BaseContainer* _bc;
	std::list<BaseContainer::Entry>::iterator _it;
};

// ---------------------------------------------------------------------------------------------
// Description ids

struct DescLevel
{
	Int32 id = 0;
	Int32 dtype = 0;
	Int32 creator = 0;

	DescLevel() = default;
	DescLevel(Int32 i) : id(i) {}
	DescLevel(Int32 i, Int32 t, Int32 c) : id(i), dtype(t), creator(c) {}
	Bool operator==(const DescLevel& o) const { return id == o.id; }
};

class DescID
{
public:
	DescID() = default;
	DescID(Int32 id) { _levels[0] = DescLevel(id); _depth = 1; }
	DescID(const DescLevel& l1) { _levels[0] = l1; _depth = 1; }
	DescID(const DescLevel& l1, const DescLevel& l2) { _levels[0] = l1; _levels[1] = l2; _depth = 2; }
	DescID(const DescLevel& l1, const DescLevel& l2, const DescLevel& l3)
	{
		_levels[0] = l1; _levels[1] = l2; _levels[2] = l3; _depth = 3;
	}

	Int32 GetDepth() const { return _depth; }
	// Level i (a zero level past the depth).
	const DescLevel& operator[](Int32 i) const { return (i >= 0 && i < _depth) ? _levels[i] : _empty; }
	Bool operator==(const DescID& o) const
	{
		if (_depth != o._depth)
			return false;
		for (Int32 i = 0; i < _depth; ++i)
			if (!(_levels[i] == o._levels[i]))
				return false;
		return true;
	}
	Bool operator!=(const DescID& o) const { return !(*this == o); }

private:
	static constexpr Int32 kMaxDepth = 3;
	DescLevel _levels[kMaxDepth];
	Int32 _depth = 0;
	static inline const DescLevel _empty{};
};

// The data of MSG_DESCRIPTION_COMMAND: the pressed button.
struct DescriptionCommand
{
	DescID _descId;

	DescriptionCommand() = default;
	explicit DescriptionCommand(const DescID& id) : _descId(id) {}
};
