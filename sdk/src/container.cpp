// GeData, BaseContainer, BrowseContainer.
#include "internal.h"

// GeData holds one tagged value: _type says which field holds the value, each setter clears the
// old value through SetNil before storing, and each getter answers a neutral default when the type
// does not fit, with the three numeric kinds converting into one another. Links are kept as
// persistent ids and only turned back into nodes on read, through sorvanehost::ResolveLink.
// BaseContainer keeps an ordered std::list of (id, GeData) entries searched linearly, so a pointer
// to an entry's data stays valid while other entries are added or removed. BrowseContainer walks
// that same list with an iterator.
CustomDataType::~CustomDataType() = default;

// ---------------------------------------------------------------------------------------------
// GeData

GeData::GeData() = default;
GeData::GeData(Int32 v) { SetInt32(v); }
GeData::GeData(Int64 v) { SetInt64(v); }
GeData::GeData(Float v) { SetFloat(v); }
// A Bool is stored as a DA_LONG of 1 or 0, so GetType never reports a separate boolean kind for
// it.
GeData::GeData(Bool v) { SetInt32(v ? 1 : 0); }
GeData::GeData(const Vector& v) { SetVector(v); }
GeData::GeData(const maxon::String& v) { SetString(v); }
GeData::GeData(const Char* v) { SetString(maxon::String(v)); }
GeData::GeData(const BaseTime& v) { SetTime(v); }
GeData::GeData(const BaseContainer& v) { SetContainer(v); }
GeData::GeData(Int32 customType, const CustomDataType& v) { SetCustomDataType(customType, v); }
GeData::GeData(const GeData& o) { Assign(o); }
// The source is marked DA_NIL so its leftover scalar fields are never read as a value once its
// owned parts are moved out.
GeData::GeData(GeData&& o) noexcept
	: _type(o._type), _int(o._int), _float(o._float), _vector(o._vector), _string(std::move(o._string)), _time(o._time),
		_container(std::move(o._container)), _custom(std::move(o._custom))
{
	o._type = DA_NIL;
}
// The full copy is built before anything is replaced, so if copying a nested container throws,
// *this keeps its old value.
GeData& GeData::operator=(const GeData& o)
{
	if (this != &o)
	{
		GeData tmp(o);
		*this = std::move(tmp);
	}
	return *this;
}
GeData& GeData::operator=(GeData&& o) noexcept
{
	if (this != &o)
	{
		_type = o._type;
		_int = o._int;
		_float = o._float;
		_vector = o._vector;
		_string = std::move(o._string);
		_time = o._time;
		_container = std::move(o._container);
		_custom = std::move(o._custom);
		o._type = DA_NIL;
	}
	return *this;
}
GeData::~GeData() = default;

// Every field is copied whatever the type. The owned container and custom data are deep-copied,
// never shared.
void GeData::Assign(const GeData& o)
{
	_type = o._type;
	_int = o._int;
	_float = o._float;
	_vector = o._vector;
	_string = o._string;
	_time = o._time;
	_container.reset(o._container ? new BaseContainer(*o._container) : nullptr);
	_custom.reset(o._custom ? o._custom->CloneCustomData() : nullptr);
	// A failed CloneCustomData leaves no object, so the type is dropped to DA_NIL rather than
	// naming custom data that is not there.
	if (o._custom && !_custom)
		_type = DA_NIL; // the copy could not be made
}

Int32 GeData::GetType() const { return _type; }

// Only the owned parts and the string are released; the scalar fields keep stale bits, which is
// harmless because every getter checks _type first.
void GeData::SetNil()
{
	_type = DA_NIL;
	_container.reset();
	_custom.reset();
	_string.Flush();
}

void GeData::SetInt32(Int32 v) { SetNil(); _type = DA_LONG; _int = v; }
void GeData::SetInt64(Int64 v) { SetNil(); _type = DA_LLONG; _int = v; }
void GeData::SetFloat(Float v) { SetNil(); _type = DA_REAL; _float = v; }
void GeData::SetVector(const Vector& v) { SetNil(); _type = DA_VECTOR; _vector = v; }
void GeData::SetString(const maxon::String& v) { SetNil(); _type = DA_STRING; _string = v; }
void GeData::SetTime(const BaseTime& v) { SetNil(); _type = DA_TIME; _time = v; }
void GeData::SetContainer(const BaseContainer& v)
{
	auto* c = new BaseContainer(v); // copy first: v may live inside this value
	SetNil();
	_type = DA_CONTAINER;
	_container.reset(c);
}
// Only the node's persistent id is kept. A null node stores 0, which GetLink and ForceGetLink
// treat as no link.
void GeData::SetBaseList2D(BaseList2D* node)
{
	SetNil();
	_type = DA_ALIASLINK;
	_int = node ? node->GetPersistentId() : 0;
}
void GeData::SetLinkId(Int64 persistentId)
{
	SetNil();
	_type = DA_ALIASLINK;
	_int = persistentId;
}
// The clone is made before SetNil for the same reason as in SetContainer. A mismatched id is
// reported but the data is still stored under customType, so GetCustomDataType(customType) finds
// it.
void GeData::SetCustomDataType(Int32 customType, const CustomDataType& v)
{
	CustomDataType* copy = v.CloneCustomData();
	SetNil();
	if (!copy)
		return;
	if (copy->GetCustomDataTypeId() != customType)
		sorvanehost::ReportMisuse("GeData::SetCustomDataType: type id does not match the data");
	_type = customType;
	_custom.reset(copy);
}

// A Float is truncated toward zero: 3.9 gives 3 and -3.9 gives -3. NaN, infinity or a magnitude of
// 2147483647 or more gives 0. A DA_LLONG is narrowed by a plain cast, so values beyond the Int32
// range do not keep their value.
Int32 GeData::GetInt32() const
{
	switch (_type)
	{
		case DA_LONG:
		case DA_LLONG:
			return static_cast<Int32>(_int);
		case DA_REAL:
			return std::isfinite(_float) && std::fabs(_float) < 2147483647.0 ? static_cast<Int32>(_float) : 0;
		default:
			return 0;
	}
}
Int64 GeData::GetInt64() const
{
	switch (_type)
	{
		case DA_LONG:
		case DA_LLONG:
			return _int;
		case DA_REAL:
			// 9.2e18 stays below 2^63 (about 9.223e18), so every Float that passes converts within
			// the Int64 range.
			return std::isfinite(_float) && std::fabs(_float) < 9.2e18 ? static_cast<Int64>(_float) : 0;
		default:
			return 0;
	}
}
Float GeData::GetFloat() const
{
	switch (_type)
	{
		case DA_LONG:
		case DA_LLONG:
			return static_cast<Float>(_int);
		case DA_REAL:
			return _float;
		default:
			return 0.0;
	}
}
Vector GeData::GetVector() const { return _type == DA_VECTOR ? _vector : Vector(); }
maxon::String GeData::GetString() const { return _type == DA_STRING ? _string : maxon::String(); }
BaseTime GeData::GetTime() const { return _type == DA_TIME ? _time : BaseTime(); }
BaseContainer* GeData::GetContainer() const { return _type == DA_CONTAINER ? _container.get() : nullptr; }
BaseList2D* GeData::GetLink(const BaseDocument* doc, Int32 instanceOf) const
{
	if (_type != DA_ALIASLINK || _int == 0)
		return nullptr;
	return sorvanehost::ResolveLink(_int, doc, instanceOf, false);
}
BaseList2D* GeData::ForceGetLink() const
{
	if (_type != DA_ALIASLINK || _int == 0)
		return nullptr;
	return sorvanehost::ResolveLink(_int, nullptr, 0, true);
}
Int64 GeData::GetLinkId() const { return _type == DA_ALIASLINK ? _int : 0; }
CustomDataType* GeData::GetCustomDataType(Int32 customType) const
{
	return (_custom && _type == customType) ? _custom.get() : nullptr;
}

// The types must match exactly: an Int32 of 5 and an Int64 of 5 differ. Times compare numerator
// and denominator as stored, and custom data needs both objects present and IsEqualCustomData to
// agree.
Bool GeData::operator==(const GeData& o) const
{
	if (_type != o._type)
		return false;
	switch (_type)
	{
		case DA_NIL:
			return true;
		case DA_LONG:
		case DA_LLONG:
		case DA_ALIASLINK:
			return _int == o._int;
		case DA_REAL:
			return _float == o._float;
		case DA_VECTOR:
			return _vector == o._vector;
		case DA_STRING:
			return _string == o._string;
		case DA_TIME:
			return _time.GetNumerator() == o._time.GetNumerator() && _time.GetDenominator() == o._time.GetDenominator();
		case DA_CONTAINER:
			return *_container == *o._container;
		default:
			return _custom && o._custom && _custom->IsEqualCustomData(*o._custom);
	}
}

// ---------------------------------------------------------------------------------------------
// BaseContainer

namespace
{
// GetData hands out a reference to this DA_NIL value for a missing id, so the reference outlives
// any container.
const GeData g_nil;
}

BaseContainer::BaseContainer() = default;
BaseContainer::BaseContainer(Int32 id) : _id(id) {}
BaseContainer::BaseContainer(const BaseContainer& o) = default;
BaseContainer::BaseContainer(BaseContainer&& o) noexcept = default;
// The entries are copied into a local list and then swapped in, so a throwing copy leaves this
// container unchanged.
BaseContainer& BaseContainer::operator=(const BaseContainer& o)
{
	if (this != &o)
	{
		std::list<Entry> copy = o._entries;
		_id = o._id;
		_entries.swap(copy);
	}
	return *this;
}
BaseContainer& BaseContainer::operator=(BaseContainer&& o) noexcept = default;
BaseContainer::~BaseContainer() = default;

Int32 BaseContainer::GetCount() const { return static_cast<Int32>(_entries.size()); }

// GetIndexData checks the range first, then the list is walked again to read the id; out of range
// gives NOTOK.
Int32 BaseContainer::GetIndexId(Int32 index) const
{
	const GeData* d = GetIndexData(index);
	if (!d)
		return NOTOK;
	Int32 i = 0;
	for (const Entry& e : _entries)
		if (i++ == index)
			return e.id;
	return NOTOK;
}

// The walk is linear in index. const_cast lets a const container hand out writable entry data.
GeData* BaseContainer::GetIndexData(Int32 index) const
{
	if (index < 0)
		return nullptr;
	Int32 i = 0;
	for (const Entry& e : _entries)
		if (i++ == index)
			return const_cast<GeData*>(&e.data);
	return nullptr;
}

// The first entry with that id wins; InsData can add duplicates, which stay unseen by every id
// lookup.
Int32 BaseContainer::FindIndex(Int32 id) const
{
	Int32 i = 0;
	for (const Entry& e : _entries)
	{
		if (e.id == id)
			return i;
		++i;
	}
	return NOTOK;
}

const GeData* BaseContainer::GetDataPointer(Int32 id) const
{
	for (const Entry& e : _entries)
		if (e.id == id)
			return &e.data;
	return nullptr;
}

GeData* BaseContainer::GetDataPointerW(Int32 id)
{
	for (Entry& e : _entries)
		if (e.id == id)
			return &e.data;
	return nullptr;
}

const GeData& BaseContainer::GetData(Int32 id) const
{
	const GeData* d = GetDataPointer(id);
	return d ? *d : g_nil;
}

// Any numeric entry converts: a stored Float of 2.7 read through GetInt32 gives 2. A missing id or
// a non-numeric entry, such as a String, gives preset.
Bool BaseContainer::GetBool(Int32 id, Bool preset) const
{
	const GeData* d = GetDataPointer(id);
	if (!d)
		return preset;
	const Int32 t = d->GetType();
	return (t == DA_LONG || t == DA_LLONG || t == DA_REAL) ? d->GetBool() : preset;
}

Int32 BaseContainer::GetInt32(Int32 id, Int32 preset) const
{
	const GeData* d = GetDataPointer(id);
	if (!d)
		return preset;
	const Int32 t = d->GetType();
	return (t == DA_LONG || t == DA_LLONG || t == DA_REAL) ? d->GetInt32() : preset;
}

Int64 BaseContainer::GetInt64(Int32 id, Int64 preset) const
{
	const GeData* d = GetDataPointer(id);
	if (!d)
		return preset;
	const Int32 t = d->GetType();
	return (t == DA_LONG || t == DA_LLONG || t == DA_REAL) ? d->GetInt64() : preset;
}

Float BaseContainer::GetFloat(Int32 id, Float preset) const
{
	const GeData* d = GetDataPointer(id);
	if (!d)
		return preset;
	const Int32 t = d->GetType();
	return (t == DA_LONG || t == DA_LLONG || t == DA_REAL) ? d->GetFloat() : preset;
}

Vector BaseContainer::GetVector(Int32 id, const Vector& preset) const
{
	const GeData* d = GetDataPointer(id);
	return (d && d->GetType() == DA_VECTOR) ? d->GetVector() : preset;
}

maxon::String BaseContainer::GetString(Int32 id, const maxon::String& preset) const
{
	const GeData* d = GetDataPointer(id);
	return (d && d->GetType() == DA_STRING) ? d->GetString() : preset;
}

BaseTime BaseContainer::GetTime(Int32 id, const BaseTime& preset) const
{
	const GeData* d = GetDataPointer(id);
	return (d && d->GetType() == DA_TIME) ? d->GetTime() : preset;
}

// This answers a copy. GetContainerInstance below answers a pointer into the entry itself, so
// edits through it change this container.
BaseContainer BaseContainer::GetContainer(Int32 id) const
{
	const GeData* d = GetDataPointer(id);
	return (d && d->GetContainer()) ? *d->GetContainer() : BaseContainer();
}

BaseContainer* BaseContainer::GetContainerInstance(Int32 id) const
{
	const GeData* d = GetDataPointer(id);
	return d ? d->GetContainer() : nullptr;
}

BaseList2D* BaseContainer::GetLink(Int32 id, const BaseDocument* doc, Int32 instanceOf) const
{
	const GeData* d = GetDataPointer(id);
	return d ? d->GetLink(doc, instanceOf) : nullptr;
}

BaseObject* BaseContainer::GetObjectLink(Int32 id, const BaseDocument* doc) const
{
	return static_cast<BaseObject*>(GetLink(id, doc, Obase));
}

const CustomDataType* BaseContainer::GetCustomDataType(Int32 id, Int32 customType) const
{
	const GeData* d = GetDataPointer(id);
	return d ? d->GetCustomDataType(customType) : nullptr;
}

// The first entry with that id is overwritten in place; only when none exists is a new entry
// appended. The address check skips assigning an entry to itself.
GeData* BaseContainer::SetData(Int32 id, const GeData& v)
{
	for (Entry& e : _entries)
	{
		if (e.id == id)
		{
			if (&e.data != &v)
				e.data = v;
			return &e.data;
		}
	}
	return InsData(id, v);
}

void BaseContainer::SetLink(Int32 id, BaseList2D* node)
{
	GeData d;
	d.SetBaseList2D(node);
	SetData(id, d);
}

// The entry is always appended, even when the id already exists. The returned pointer stays valid
// until that entry is removed, because list nodes never move.
GeData* BaseContainer::InsData(Int32 id, const GeData& v)
{
	_entries.push_back(Entry{id, v});
	return &_entries.back().data;
}

// The anchor is matched by address, not by id. An anchor from another container is reported as
// misuse, and the entry goes to the end instead.
GeData* BaseContainer::InsDataAfter(Int32 id, const GeData& v, GeData* after)
{
	for (auto it = _entries.begin(); it != _entries.end(); ++it)
	{
		if (&it->data == after)
		{
			auto pos = _entries.insert(std::next(it), Entry{id, v});
			return &pos->data;
		}
	}
	sorvanehost::ReportMisuse("BaseContainer::InsDataAfter: the entry to insert after is not in this container");
	return InsData(id, v);
}

// Only the first entry with that id is removed; later duplicates remain.
Bool BaseContainer::RemoveData(Int32 id)
{
	for (auto it = _entries.begin(); it != _entries.end(); ++it)
	{
		if (it->id == id)
		{
			_entries.erase(it);
			return true;
		}
	}
	return false;
}

Bool BaseContainer::RemoveIndex(Int32 index)
{
	if (index < 0)
		return false;
	Int32 i = 0;
	for (auto it = _entries.begin(); it != _entries.end(); ++it)
	{
		if (i++ == index)
		{
			_entries.erase(it);
			return true;
		}
	}
	return false;
}

void BaseContainer::FlushAll() { _entries.clear(); }

// The comparison depends on order: the same entries in a different order are unequal. The
// containers' own ids are not compared.
Bool BaseContainer::operator==(const BaseContainer& o) const
{
	if (_entries.size() != o._entries.size())
		return false;
	auto a = _entries.begin();
	auto b = o._entries.begin();
	for (; a != _entries.end(); ++a, ++b)
		if (a->id != b->id || a->data != b->data)
			return false;
	return true;
}

// ---------------------------------------------------------------------------------------------
// BrowseContainer

BrowseContainer::BrowseContainer(const BaseContainer* bc) : _bc(const_cast<BaseContainer*>(bc))
{
	// With a null container _it is left unset, which GetNext tolerates because it tests _bc first.
	Reset();
}

void BrowseContainer::Reset()
{
	if (_bc)
		_it = _bc->_entries.begin();
}

// Entries are answered in list order with writable data pointers. Erasing the entry _it points at
// invalidates the iterator; other edits leave it valid.
Bool BrowseContainer::GetNext(Int32* id, GeData** data)
{
	if (!_bc || _it == _bc->_entries.end())
		return false;
	if (id)
		*id = _it->id;
	if (data)
		*data = &_it->data;
	++_it;
	return true;
}
