// Whole objects and documents in scene files.
//
// A node record: Int32 magic, Int32 type, Int32 disk level, Int64 body length, then the body.
// The length lets a reader skip a record it cannot read (an unknown plugin, a short read inside a
// plugin's own block) without losing its place. Every count read from a file is bounded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "internal.h"

namespace sorvanehost
{

namespace
{
constexpr Int32 kObjectMagic = 0x4A424F53; // "SOBJ"
constexpr Int32 kTagMagic = 0x47415453;    // "STAG"
constexpr Int32 kDocMagic = 0x434F4453;    // "SDOC"
constexpr Int32 kDocVersion = 1;
constexpr Int32 kMaxElements = 1 << 26;
constexpr Int32 kMaxChildren = 1 << 20;
constexpr Int32 kMaxTags = 1 << 16;
// kMaxDepth bounds both object nesting and particle group nesting, because both recursions share
// t_depth. A stored tree deeper than this fails the load rather than recursing without end.
constexpr Int32 kMaxDepth = 256;
constexpr Int32 kMaxParticles = 1 << 26;
constexpr Int32 kMaxHooks = 1024;
// Used to cap the next particle id on write, so an Int64 counter above the Int32 range is stored
// as the Int32 maximum instead of wrapping.
constexpr Int64 kMaxInt32 = std::numeric_limits<Int32>::max();

// Holds the state of one load. It is reached through t_load only while a LoadScope is alive, so
// helpers called outside a load find t_load null and record nothing.
struct LoadContext
{
	std::map<Int64, Int64> remap;          // stored id -> id in use
	// Links registered through NoteLoadedLink while the load runs. FixLinks rewrites each one
	// through remap once every node has been read.
	std::vector<BaseLink*> links;
	// Parallel to nodes. FixLinks looks each id up again and touches the record only if the lookup
	// still yields the same NodeRec, so a node freed mid-load, such as a tag dropped for a count
	// mismatch, is skipped.
	std::vector<Int64> nodeIds;
	std::vector<NodeRec*> nodes;           // every node made by the load (checked alive by id)
	std::vector<std::string> warnings;
	std::string limit;                     // the last bound a stored value broke
};

// Thread-local, so loads on different threads keep separate contexts. LoadScope saves and restores
// the outer value, so a load nested inside another puts the outer context back.
thread_local LoadContext* t_load = nullptr;
// Why the node being saved could not write its own record.
thread_local std::string t_saveFailure;
// The node whose own record (NodeData::Write) is being written on this thread, for the object
// sinks of HyperFile; null outside any.
thread_local const C4DAtom* t_recordWriter = nullptr;

// Runs a node's own Write with the node known as the writer of what it writes.
Bool WriteOwnRecord(NodeData* data, C4DAtom* node, HyperFile* hf)
{
	// Saves the previous writer and restores it in the destructor. A node whose own Write writes
	// objects that in turn write their own records gets its writer back afterwards, on every
	// return path.
	struct Writer
	{
		const C4DAtom* outer = t_recordWriter;
		explicit Writer(const C4DAtom* n) { t_recordWriter = n; }
		~Writer() { t_recordWriter = outer; }
	} writer(node);
	return data->Write(static_cast<GeListNode*>(node), hf);
}

// Shared by ReadObjectRecordInto and ReadGroups, so the depth bound counts levels of whichever
// recursion is running on this thread.
thread_local Int32 t_depth = 0;

// Raises the depth on entry and lowers it when the scope ends, so every early return false leaves
// the count balanced.
struct DepthGuard
{
	DepthGuard() { ++t_depth; }
	~DepthGuard() { --t_depth; }
};

// A stored count within 0..max; a larger one is noted as the limit the file hit.
Bool CountWithin(Int64 n, Int64 max, const char* what)
{
	// Only a count above max is noted; a negative count fails without noting a limit. Example: n =
	// 70000 with max 65536 notes "70000 tags on one object (at most 65536)" and returns false.
	if (n > max)
		NoteLoadLimit(std::to_string(n) + " " + what + " (at most " + std::to_string(max) + ")");
	return n >= 0 && n <= max;
}

// What a failed load says: the reason and, when a stored value broke a bound, which one.
std::string WithLimit(std::string why)
{
	// Example: "truncated or corrupt object count" with limit "2000000 top-level objects (at most
	// 1048576)" becomes the two joined by ": ".
	if (t_load && !t_load->limit.empty())
		why += ": " + t_load->limit;
	return why;
}

// Keeps the stored id when it is free; otherwise remaps it.
void AdoptStoredId(NodeRec* rec, Int64 stored)
{
	if (!t_load)
		return;
	// A positive stored id that differs from the current pid is tried as the node's new key. If
	// RekeyNode refuses, links to the stored id are sent to the current pid through remap.
	// Example: stored 42 is taken and pid is 7, so remap[42] = 7. A stored id of 0 or below keeps
	// pid with no remap.
	if (stored > 0 && stored != rec->pid && !RekeyNode(rec, stored))
		t_load->remap[stored] = rec->pid;
	// Every adopted node is tracked, even one that kept its stored id, because FixLinks must
	// translate links inside it that point at other remapped nodes.
	t_load->nodes.push_back(rec);
	t_load->nodeIds.push_back(rec->pid);
}

// A stored node the load could not make: of a type the host does not know (a plugin that is not
// installed), or of a known type when memory ran out.
void NoteLeftOut(const char* what, Int32 type, Bool known)
{
	if (!t_load)
		return;
	// Picks "an " for a word starting with 'o', such as "object", and "a " otherwise, such as
	// "tag".
	const std::string article = what[0] == 'o' ? "an " : "a ";
	t_load->warnings.push_back(known ? article + what + " of type " + std::to_string(type) + " could not be made (out of memory) and was left out"
									 : article + what + " of unknown type " + std::to_string(type) + " was left out");
}

Bool WriteHeader(HyperFile* hf, Int32 magic, Int32 type, Int32 level, Int* lengthPos)
{
	// The length is written as a zero placeholder. lengthPos is then the stream length minus 8,
	// the offset of that field, which PatchLength fills once the body is written.
	if (!hf->WriteInt32(magic) || !hf->WriteInt32(type) || !hf->WriteInt32(level) || !hf->WriteInt64(0))
		return false;
	*lengthPos = hf->GetLength() - 8;
	return true;
}

void PatchLength(HyperFile* hf, Int lengthPos)
{
	// The body length is everything written after the 8-byte field. Example: lengthPos 100 and a
	// stream now 260 long give 260 - 108 = 152.
	const Int64 len = hf->GetLength() - (lengthPos + 8);
	hf->PatchRaw(lengthPos, &len, 8);
}

struct Header
{
	Int32 type = 0;
	Int32 level = 0;
	Int end = 0;
};

// Reads a header; false when it is missing or its length does not fit (the reader then stands
// at the end of what it may read).
Bool ReadHeader(HyperFile* hf, Int32 magic, Header* h)
{
	Int32 m = 0;
	Int64 len = -1;
	if (!hf->ReadInt32(&m) || m != magic || !hf->ReadInt32(&h->type) || !hf->ReadInt32(&h->level) || !hf->ReadInt64(&len))
		return false;
	// The effective end is the tighter of the current block limit (set by WithinBlock) and the
	// stream length. A negative limit means no block is active.
	const Int limit = (hf->GetLimit() >= 0 && hf->GetLimit() < hf->GetLength()) ? hf->GetLimit() : hf->GetLength();
	// Written as len > limit - position rather than position + len > limit, so a huge stored
	// length cannot overflow the sum.
	if (len < 0 || len > limit - hf->GetPosition())
	{
		hf->SetPosition(limit);
		hf->SetError(); // the data ended early (or the length is corrupt)
		return false;
	}
	// end is where the next record starts. Callers pass it to WithinBlock or SetPosition to resume
	// there whatever the body did.
	h->end = hf->GetPosition() + len;
	return true;
}

// Runs body with the read limit at end, then stands at end with the earlier limit and error
// state: a short read inside the block cannot derail what follows.
template <typename F>
Bool WithinBlock(HyperFile* hf, Int end, F body)
{
	const Int oldLimit = hf->GetLimit();
	const Bool oldError = hf->HasError();
	hf->SetLimit(end);
	// ok is taken before the state is restored, so a read error raised inside the block still
	// makes the result false.
	const Bool ok = body() && !hf->HasError();
	hf->SetLimit(oldLimit);
	hf->SetPosition(end);
	// An error already set before the block stays set. Only errors raised inside are cleared,
	// since repositioning at end already recovers from them.
	if (!oldError)
		hf->ClearError();
	return ok;
}

template <typename T>
Bool WriteArray(HyperFile* hf, const std::vector<T>& v)
{
	// Stores a count followed by the elements' raw bytes; ReadArray copies those bytes back the
	// same way.
	return hf->WriteInt32(static_cast<Int32>(v.size())) && hf->WriteMemory(v.data(), static_cast<Int>(v.size() * sizeof(T)));
}

template <typename T>
Bool ReadArray(HyperFile* hf, std::vector<T>* v, Int32 maxCount, const char* what)
{
	Int32 n = 0;
	if (!hf->ReadInt32(&n) || !CountWithin(n, maxCount, what))
		return false;
	// Bytes go to a temporary first, so v is changed only once the exact byte count has arrived.
	// On any failure v keeps its earlier contents.
	std::vector<UChar> bytes;
	if (!hf->ReadMemory(&bytes, static_cast<Int>(n) * static_cast<Int>(sizeof(T))) || bytes.size() != static_cast<size_t>(n) * sizeof(T))
		return false;
	// A bounded count can still be too large to allocate. The bad_alloc is turned into a failed
	// read instead of escaping the load.
	try
	{
		v->resize(static_cast<size_t>(n));
	}
	catch (const std::bad_alloc&)
	{
		return false;
	}
	// For n = 0 the copy is skipped, since data() of an empty vector may be null.
	if (n)
		std::memcpy(v->data(), bytes.data(), bytes.size());
	return true;
}

Bool WritePluginBlock(HyperFile* hf, C4DAtom* node)
{
	NodeRec* r = Rec(node);
	// A presence flag comes first, so a node with no nodeData writes only the flag and the reader
	// knows no length follows.
	if (!hf->WriteBool(r->nodeData != nullptr))
		return false;
	if (!r->nodeData)
		return true;
	// The length placeholder is written by hand because this block has no magic, type or level,
	// unlike the records framed by WriteHeader.
	if (!hf->WriteInt64(0))
		return false;
	const Int lengthPos = hf->GetLength() - 8;
	const Bool written = WriteOwnRecord(r->nodeData, node, hf);
	// The length is patched even when the node's Write failed, so the partial block stays framed;
	// the caller still gets false.
	PatchLength(hf, lengthPos);
	// Keeps the first reason only. A deeper node that fails sets it before the outer nodes that
	// fail because of it.
	if (!written && t_saveFailure.empty())
		t_saveFailure = "the node \"" + r->name.GetStd() + "\" (type " + std::to_string(r->type) + ") could not write its own record";
	return written;
}

Bool ReadPluginBlock(HyperFile* hf, C4DAtom* node, Int32 level)
{
	Bool has = false;
	if (!hf->ReadBool(&has))
		return false;
	if (!has)
		return true;
	Int64 len = -1;
	if (!hf->ReadInt64(&len))
		return false;
	const Int limit = (hf->GetLimit() >= 0 && hf->GetLimit() < hf->GetLength()) ? hf->GetLimit() : hf->GetLength();
	// Unlike ReadHeader, a bad length here returns false without moving the position or setting
	// the error; the enclosing record's WithinBlock then repositions the reader.
	if (len < 0 || len > limit - hf->GetPosition())
		return false;
	const Int end = hf->GetPosition() + len;
	NodeRec* r = Rec(node);
	// What the node reads, or whether it fails, cannot derail the records that follow.
	Bool nodeOk = true;
	// The lambda always returns true, and WithinBlock's result is ignored. The node's own failure
	// is carried only through nodeOk.
	WithinBlock(hf, end, [&] {
		nodeOk = !r->nodeData || r->nodeData->Read(static_cast<GeListNode*>(node), hf, level);
		return true;
	});
	if (t_load)
	{
		if (!nodeOk)
			t_load->warnings.push_back(WithLimit("a node of type " + std::to_string(r->type) + " could not read its own record"));
		t_load->limit.clear(); // what the node got past does not explain a later failure
	}
	// Once the length is valid the block never fails the load: a plugin that cannot read its
	// record costs a warning, and the reader resumes at end.
	return true;
}

Bool WriteTagRecord(HyperFile* hf, BaseTag* tag)
{
	NodeRec* r = Rec(tag);
	Int lengthPos = 0;
	if (!WriteHeader(hf, kTagMagic, r->type, r->diskLevel, &lengthPos))
		return false;
	// The field order must match ReadTagRecord exactly: pid, name, container, count, UVW array,
	// normal array, plugin block.
	const Bool ok = hf->WriteInt64(r->pid) && hf->WriteString(r->name) && hf->WriteContainer(r->data) && hf->WriteInt32(r->varCount) &&
		WriteArray(hf, r->uvw) && WriteArray(hf, r->normals) && WritePluginBlock(hf, tag);
	PatchLength(hf, lengthPos);
	return ok;
}

// Reads one tag record onto op; an unknown tag type is skipped.
Bool ReadTagRecord(HyperFile* hf, BaseObject* op)
{
	Header h;
	if (!ReadHeader(hf, kTagMagic, &h))
		return false;
	// The tag body is read within its block, so any failure or skip leaves the reader at the start
	// of the next record.
	return WithinBlock(hf, h.end, [&] {
		Int64 pid = 0;
		Int32 count = 0;
		maxon::String name;
		BaseContainer data;
		if (!hf->ReadInt64(&pid) || !hf->ReadString(&name) || !hf->ReadContainer(&data) || !hf->ReadInt32(&count) ||
			!CountWithin(count, kMaxElements, "entries in one tag"))
			return false;
		// When the tag cannot be made, it returns true without reading further, and WithinBlock
		// skips the rest of the record.
		BaseTag* tag = MakeTagNode(h.type, 0, true);
		if (!tag)
		{
			NoteLeftOut("tag", h.type, IsKnownType(NODEKIND::TAG, h.type));
			return true;
		}
		NodeRec* r = Rec(tag);
		// The tag is tracked at once. If it is freed below, FixLinks finds its id no longer maps
		// to this record and skips it.
		AdoptStoredId(r, pid);
		r->name = name;
		r->data = std::move(data);
		r->varCount = count;
		Bool ok = ReadArray(hf, &r->uvw, kMaxElements, "UVW entries in one tag") &&
			ReadArray(hf, &r->normals, kMaxElements * 12, "normal components in one tag") && ReadPluginBlock(hf, tag, h.level);
		// The stored entries must match the count: growing them to a count from the file would let
		// a few bytes claim gigabytes, and a short array would be read past its end.
		const Bool uvwMismatch = r->type == Tuvw && r->uvw.size() != static_cast<size_t>(count);
		// A normal tag holds 12 entries per counted element. Example: count 3 needs exactly 36.
		const Bool normalMismatch = r->type == Tnormal && r->normals.size() != static_cast<size_t>(count) * 12;
		if (uvwMismatch || normalMismatch)
		{
			// A mismatched tag is freed before it reaches op, and false fails the object it
			// belongs to.
			BaseTag::Free(tag);
			return false;
		}
		// The tag is inserted even when ok is false (a short array), so the partly read tag stays
		// owned by op.
		op->InsertTag(tag, nullptr);
		return ok;
	});
}

// Declared ahead because an object body writes its children as full object records.
Bool WriteObjectRecord(HyperFile* hf, const C4DAtom* atom);

// The order must mirror ReadObjectRecordInto: pid, name, container, matrix offset and three axes,
// render mode, points, polygons, instance ref, instance matrices, colours, tags, plugin block,
// children.
Bool WriteObjectBody(HyperFile* hf, const C4DAtom* atom)
{
	NodeRec* r = Rec(atom);
	auto* self = const_cast<C4DAtom*>(atom);
	if (!hf->WriteInt64(r->pid) || !hf->WriteString(r->name) || !hf->WriteContainer(r->data))
		return false;
	if (!hf->WriteVector(r->ml.off) || !hf->WriteVector(r->ml.v1) || !hf->WriteVector(r->ml.v2) || !hf->WriteVector(r->ml.v3))
		return false;
	if (!hf->WriteInt32(r->renderMode) || !WriteArray(hf, r->points) || !WriteArray(hf, r->polys))
		return false;
	if (!hf->WriteInt64(r->instanceRef) || !WriteArray(hf, r->instanceMatrices) || !WriteArray(hf, r->instanceColors))
		return false;
	// Tags are counted first because the reader needs the count before it reads the records.
	Int32 tags = 0;
	for (GeListNode* t = r->firstTag; t; t = Rec(t)->next)
		++tags;
	if (!hf->WriteInt32(tags))
		return false;
	for (GeListNode* t = r->firstTag; t; t = Rec(t)->next)
		if (!WriteTagRecord(hf, static_cast<BaseTag*>(t)))
			return false;
	if (!WritePluginBlock(hf, self))
		return false;
	// Each child is written as a full framed record, so a reader can skip an unknown child type,
	// with its whole subtree, by its length.
	Int32 children = 0;
	for (GeListNode* c = r->down; c; c = Rec(c)->next)
		++children;
	if (!hf->WriteInt32(children))
		return false;
	for (GeListNode* c = r->down; c; c = Rec(c)->next)
		if (!WriteObjectRecord(hf, c))
			return false;
	return true;
}

Bool WriteObjectRecord(HyperFile* hf, const C4DAtom* atom)
{
	NodeRec* r = Rec(atom);
	Int lengthPos = 0;
	if (!WriteHeader(hf, kObjectMagic, r->type, r->diskLevel, &lengthPos))
		return false;
	const Bool ok = WriteObjectBody(hf, atom);
	PatchLength(hf, lengthPos);
	return ok;
}

Bool ReadObjectRecordInto(HyperFile* hf, C4DAtom* atom, Int32 level);

// Reads one stored child object under parent; an unknown type is skipped.
Bool ReadChild(HyperFile* hf, BaseObject* parent, BaseObject** made)
{
	Header h;
	if (!ReadHeader(hf, kObjectMagic, &h))
		return false;
	// The object is made before its body is read. An unknown or unmakeable type is skipped by
	// jumping to h.end, which drops its subtree too, and the load goes on with the next sibling.
	BaseObject* op = MakeObjectNode(h.type);
	if (!op)
	{
		NoteLeftOut("object", h.type, IsKnownType(NODEKIND::OBJECT, h.type));
		hf->SetPosition(h.end);
		return true;
	}
	// The object is inserted under parent, or handed back through made, even when its body failed,
	// so it is never left unowned. ReadDocument frees a failed top-level object.
	const Bool ok = WithinBlock(hf, h.end, [&] { return ReadObjectRecordInto(hf, op, h.level); });
	if (parent)
		op->InsertUnderLast(parent);
	if (made)
		*made = op;
	return ok;
}

Bool ReadObjectRecordInto(HyperFile* hf, C4DAtom* atom, Int32 level)
{
	// Checked before the guard is built, so a refused level leaves t_depth unchanged.
	if (t_depth >= kMaxDepth)
	{
		NoteLoadLimit("objects nested deeper than " + std::to_string(kMaxDepth));
		return false;
	}
	DepthGuard depth;
	NodeRec* r = Rec(atom);
	Int64 pid = 0;
	if (!hf->ReadInt64(&pid))
		return false;
	// The id is adopted right after it is read, so the node is tracked even if a later field
	// fails.
	AdoptStoredId(r, pid);
	maxon::String name;
	BaseContainer data;
	if (!hf->ReadString(&name) || !hf->ReadContainer(&data))
		return false;
	r->name = name;
	r->data = std::move(data);
	// The matrix is read into a local and assigned only when all four vectors have arrived.
	Matrix ml;
	if (!hf->ReadVector(&ml.off) || !hf->ReadVector(&ml.v1) || !hf->ReadVector(&ml.v2) || !hf->ReadVector(&ml.v3))
		return false;
	r->ml = ml;
	if (!hf->ReadInt32(&r->renderMode) || !ReadArray(hf, &r->points, kMaxElements, "points in one object") ||
		!ReadArray(hf, &r->polys, kMaxElements, "polygons in one object"))
		return false;
	if (!hf->ReadInt64(&r->instanceRef) || !ReadArray(hf, &r->instanceMatrices, kMaxElements, "instance matrices in one object") ||
		!ReadArray(hf, &r->instanceColors, kMaxElements, "instance colours in one object"))
		return false;
	Int32 tags = 0;
	if (!hf->ReadInt32(&tags) || !CountWithin(tags, kMaxTags, "tags on one object"))
		return false;
	// Each tag is its own framed record. A false from ReadTagRecord (bad header, count mismatch)
	// stops this object.
	for (Int32 i = 0; i < tags; ++i)
		if (!ReadTagRecord(hf, static_cast<BaseObject*>(atom)))
			return false;
	if (!ReadPluginBlock(hf, atom, level))
		return false;
	Int32 children = 0;
	if (!hf->ReadInt32(&children) || !CountWithin(children, kMaxChildren, "child objects under one object"))
		return false;
	// Children are read recursively under this object, each level counted against kMaxDepth.
	for (Int32 i = 0; i < children; ++i)
		if (!ReadChild(hf, static_cast<BaseObject*>(atom), nullptr))
			return false;
	return true;
}

// Walks every entry: alias links are rewritten through remap and nested containers are searched
// recursively. An id not in remap is kept.
void TranslateContainer(BaseContainer& bc, const std::map<Int64, Int64>& remap)
{
	for (Int32 i = 0; i < bc.GetCount(); ++i)
	{
		GeData* d = bc.GetIndexData(i);
		if (d->GetType() == DA_ALIASLINK)
		{
			auto it = remap.find(d->GetLinkId());
			if (it != remap.end())
				d->SetLinkId(it->second);
		}
		else if (BaseContainer* sub = d->GetContainer())
			TranslateContainer(*sub, remap);
	}
}

void FixLinks(LoadContext& ctx)
{
	// No remapped ids means every stored id was kept, so nothing needs rewriting.
	if (ctx.remap.empty())
		return;
	auto tr = [&](Int64 id) {
		auto it = ctx.remap.find(id);
		return it == ctx.remap.end() ? id : it->second;
	};
	for (size_t i = 0; i < ctx.nodes.size(); ++i)
	{
		C4DAtom* a = LookupNode(ctx.nodeIds[i]);
		if (!a || Rec(a) != ctx.nodes[i])
			continue; // freed during the load
		NodeRec* r = Rec(a);
		TranslateContainer(r->data, ctx.remap);
		// instanceRef and each particle's group hold persistent ids, so they are translated like
		// container links.
		r->instanceRef = tr(r->instanceRef);
		if (r->tp)
			for (auto& kv : r->tp->particles)
				kv.second.group = tr(kv.second.group);
	}
	// Registered links are rewritten last and are not checked for liveness like the nodes above.
	for (BaseLink* l : ctx.links)
		l->SetLinkId(tr(l->GetLinkId()));
}

// Installs a fresh context on this thread for the life of one load and restores the outer one when
// it ends.
struct LoadScope
{
	LoadContext ctx;
	LoadContext* outer;
	LoadScope() : outer(t_load) { t_load = &ctx; }
	~LoadScope() { t_load = outer; }
};

// Writes a count, then for each group its pid, name and container followed by its subgroups, depth
// first.
Bool WriteGroups(HyperFile* hf, GeListNode* first)
{
	Int32 n = 0;
	for (GeListNode* g = first; g; g = Rec(g)->next)
		++n;
	if (!hf->WriteInt32(n))
		return false;
	for (GeListNode* g = first; g; g = Rec(g)->next)
	{
		NodeRec* r = Rec(g);
		if (!hf->WriteInt64(r->pid) || !hf->WriteString(r->name) || !hf->WriteContainer(r->data) || !WriteGroups(hf, r->down))
			return false;
	}
	return true;
}

// Mirrors WriteGroups. Each group is inserted as the last child, so the stored order is kept.
Bool ReadGroups(HyperFile* hf, GeListNode* parent)
{
	if (t_depth >= kMaxDepth)
	{
		NoteLoadLimit("particle groups nested deeper than " + std::to_string(kMaxDepth));
		return false;
	}
	DepthGuard depth;
	Int32 n = 0;
	if (!hf->ReadInt32(&n) || !CountWithin(n, kMaxChildren, "particle groups under one group"))
		return false;
	for (Int32 i = 0; i < n; ++i)
	{
		Int64 pid = 0;
		maxon::String name;
		BaseContainer data;
		if (!hf->ReadInt64(&pid) || !hf->ReadString(&name) || !hf->ReadContainer(&data))
			return false;
		auto* g = NodeAccess::Make<TP_PGroup>(NODEKIND::PGROUP, Tpgroup);
		// A group that cannot be made fails the whole particle system read.
		if (!g)
			return false;
		AdoptStoredId(Rec(g), pid);
		Rec(g)->name = name;
		Rec(g)->data = std::move(data);
		g->InsertUnderLast(parent);
		if (!ReadGroups(hf, g))
			return false;
	}
	return true;
}

Bool WriteDocument(HyperFile* hf, BaseDocument* doc)
{
	NodeRec* r = Rec(doc);
	DocData& d = *r->docData;
	if (!hf->WriteInt32(kDocMagic) || !hf->WriteInt32(kDocVersion))
		return false;
	if (!hf->WriteInt64(r->pid) || !hf->WriteString(r->name) || !hf->WriteContainer(r->data) || !hf->WriteInt32(doc->GetFps()) || !hf->WriteTime(doc->GetTime()))
		return false;
	Int32 n = 0;
	for (GeListNode* o = d.first; o; o = Rec(o)->next)
		++n;
	if (!hf->WriteInt32(n))
		return false;
	for (GeListNode* o = d.first; o; o = Rec(o)->next)
		if (!WriteObjectRecord(hf, o))
			return false;
	// The hook count is written unbounded here; ReadDocument refuses more than kMaxHooks.
	if (!hf->WriteInt32(static_cast<Int32>(d.hooks.size())))
		return false;
	for (BaseSceneHook* h : d.hooks)
	{
		NodeRec* hr = Rec(h);
		if (!hf->WriteInt32(hr->hookId) || !hf->WriteInt32(hr->type) || !hf->WriteInt64(hr->pid) || !hf->WriteString(hr->name) || !hf->WriteContainer(hr->data))
			return false;
		// The flag tells the reader whether groups, a next id and particles follow this hook.
		if (!hf->WriteBool(hr->tp != nullptr))
			return false;
		if (!hr->tp)
			continue;
		if (!WriteGroups(hf, hr->down) || !hf->WriteInt32(static_cast<Int32>(std::min<Int64>(hr->tp->nextId, kMaxInt32))) || !hf->WriteInt32(static_cast<Int32>(hr->tp->particles.size())))
			return false;
		// Each particle is stored as id, group pid, life, position, in the map's ascending id
		// order.
		for (const auto& kv : hr->tp->particles)
			if (!hf->WriteInt32(kv.first) || !hf->WriteInt64(kv.second.group) || !hf->WriteTime(kv.second.life) || !hf->WriteVector(kv.second.pos))
				return false;
	}
	return true;
}

Bool ReadDocument(HyperFile* hf, BaseDocument* doc, std::string* error)
{
	NodeRec* r = Rec(doc);
	DocData& d = *r->docData;
	Int32 magic = 0, version = 0;
	if (!hf->ReadInt32(&magic) || magic != kDocMagic)
	{
		*error = "not a scene file";
		return false;
	}
	if (!hf->ReadInt32(&version) || version != kDocVersion)
	{
		*error = "unsupported scene file version";
		return false;
	}
	Int64 pid = 0;
	maxon::String name;
	BaseContainer data;
	Int32 fps = 0;
	BaseTime time;
	if (!hf->ReadInt64(&pid) || !hf->ReadString(&name) || !hf->ReadContainer(&data) || !hf->ReadInt32(&fps) || !hf->ReadTime(&time))
	{
		*error = WithLimit("truncated or corrupt document header");
		return false;
	}
	AdoptStoredId(r, pid);
	r->name = name;
	r->data = std::move(data);
	// An fps outside 1..10000 is replaced by the default. Example: a stored 0 loads as
	// SORVANE_DEFAULT_FPS.
	doc->SetFps(fps < 1 || fps > 10000 ? SORVANE_DEFAULT_FPS : fps);
	{
		// The document time is written under the document's time mutex.
		std::lock_guard<std::mutex> lock(d.timeMutex);
		d.time = time;
	}
	Int32 n = 0;
	if (!hf->ReadInt32(&n) || !CountWithin(n, kMaxChildren, "top-level objects"))
	{
		*error = WithLimit("truncated or corrupt object count");
		return false;
	}
	GeListNode* last = nullptr;
	for (Int32 i = 0; i < n; ++i)
	{
		BaseObject* op = nullptr;
		// With a null parent the object is linked nowhere yet, so on failure it is freed here. op
		// stays null when its type was skipped.
		if (!ReadChild(hf, nullptr, &op))
		{
			if (op)
				FreeNodeTree(op);
			*error = WithLimit("truncated or corrupt object " + std::to_string(i));
			return false;
		}
		// Cleared after each good top-level object, so a bound noted inside it does not explain a
		// later failure.
		t_load->limit.clear();
		if (!op)
			continue;
		// Appending after last keeps the stored order, and the whole subtree is assigned to doc.
		LinkAfter(op, &d.first, last, nullptr);
		SetSubtreeDocument(op, doc);
		last = op;
	}
	Int32 hooks = 0;
	if (!hf->ReadInt32(&hooks) || !CountWithin(hooks, kMaxHooks, "scene hooks"))
	{
		*error = WithLimit("truncated or corrupt scene hook count");
		return false;
	}
	for (Int32 i = 0; i < hooks; ++i)
	{
		Int32 hookId = 0, type = 0;
		Int64 hpid = 0;
		maxon::String hname;
		BaseContainer hdata;
		Bool tp = false;
		if (!hf->ReadInt32(&hookId) || !hf->ReadInt32(&type) || !hf->ReadInt64(&hpid) || !hf->ReadString(&hname) || !hf->ReadContainer(&hdata) || !hf->ReadBool(&tp))
		{
			*error = WithLimit("truncated or corrupt scene hook");
			return false;
		}
		// Only a particle system may answer the Thinking Particles type: plugins cast on it.
		if (!tp && type == ID_THINKINGPARTICLES)
		{
			*error = "corrupt scene hook: the Thinking Particles type without a particle system";
			return false;
		}
		// A particle system hook comes from AddParticleMaster; any other hook is made from its
		// stored id and type.
		BaseSceneHook* hook = tp ? static_cast<BaseSceneHook*>(AddParticleMaster(doc, false)) : AddSceneHook(doc, hookId, type);
		if (!hook)
		{
			*error = "cannot make a scene hook";
			return false;
		}
		NodeRec* hr = Rec(hook);
		// The stored hookId and type replace whatever creation set.
		hr->hookId = hookId;
		hr->type = type;
		AdoptStoredId(hr, hpid);
		hr->name = hname;
		hr->data = std::move(hdata);
		if (!tp)
			continue;
		Int32 nextId = 1, count = 0;
		if (!ReadGroups(hf, hook) || !hf->ReadInt32(&nextId) || !hf->ReadInt32(&count) || !CountWithin(count, kMaxParticles, "particles"))
		{
			*error = WithLimit("truncated or corrupt particle system");
			return false;
		}
		// Particle ids start at 1; the next free id lies past every stored one.
		if (nextId < 1)
		{
			*error = "corrupt particle system: the next particle id " + std::to_string(nextId) + " is below 1";
			return false;
		}
		hr->tp->nextId = nextId;
		for (Int32 k = 0; k < count; ++k)
		{
			Int32 id = 0;
			ParticleRec p;
			if (!hf->ReadInt32(&id) || !hf->ReadInt64(&p.group) || !hf->ReadTime(&p.life) || !hf->ReadVector(&p.pos))
			{
				*error = "truncated or corrupt particle";
				return false;
			}
			if (id < 1)
			{
				*error = "corrupt particle: the id " + std::to_string(id) + " is below 1";
				return false;
			}
			// A duplicate id overwrites the earlier particle in the map.
			hr->tp->particles[id] = p;
			// nextId is raised past each stored id, in Int64 so an id at the Int32 maximum cannot
			// overflow. Example: stored nextId 5 with ids 3 and 9 ends at 10.
			hr->tp->nextId = std::max<Int64>(hr->tp->nextId, Int64(id) + 1);
		}
	}
	return true;
}
} // namespace

Int64 TranslateLoadedId(Int64 stored)
{
	return stored; // remapped once the whole load is known (FixLinks)
}

// Outside a load nothing is recorded, so the link keeps its id unchanged.
void NoteLoadedLink(BaseLink* link)
{
	if (t_load)
		t_load->links.push_back(link);
}

namespace
{
// Writes the document into hf; false with a reason.
Bool SaveInto(HyperFile* hf, BaseDocument* doc, std::string* error)
{
	// Cleared before and after, so a reason left by an earlier save on this thread is never
	// reported.
	t_saveFailure.clear();
	const Bool ok = WriteDocument(hf, doc) && hf->Flush();
	if (!ok && error)
	{
		// Priority: the file's own error, then a node's failure reason, then a generic message.
		if (!hf->GetFileError().empty())
			*error = hf->GetFileError();
		else if (!t_saveFailure.empty())
			*error = t_saveFailure;
		else
			*error = "cannot write the document";
	}
	t_saveFailure.clear();
	return ok;
}

BaseDocument* LoadFrom(HyperFile* hf, std::string* error)
{
	// The document is made before reading and destroyed on any read failure, so the caller gets
	// either a full document or null.
	BaseDocument* doc = MakeDocument();
	if (!doc)
	{
		if (error)
			*error = "cannot make a document";
		return nullptr;
	}
	LoadScope scope;
	std::string why;
	if (!ReadDocument(hf, doc, &why))
	{
		DestroyDocument(doc);
		if (error)
			*error = hf->GetFileError().empty() ? why : "cannot read the file: " + hf->GetFileError();
		return nullptr;
	}
	// Links are fixed only after the whole file is read, because a link may point at a node stored
	// later.
	FixLinks(scope.ctx);
	if (error)
	{
		// On success error holds the warnings joined by "; ", or is empty when there were none.
		error->clear();
		for (const auto& w : scope.ctx.warnings)
			*error += (error->empty() ? "" : "; ") + w;
	}
	return doc;
}
} // namespace

// Only the last bound noted is kept; later callers clear it between objects.
void NoteLoadLimit(std::string what)
{
	if (t_load)
		t_load->limit = std::move(what);
}

Bool SaveDocument(BaseDocument* doc, std::vector<UChar>* out, std::string* error)
{
	if (!doc || !out)
		return false;
	HyperFile hf;
	if (!SaveInto(&hf, doc, error))
		return false;
	*out = hf.GetBytes();
	return true;
}

Bool SaveDocumentTo(BaseDocument* doc, int fd, std::string* error, HyperFile::ObjectSink observer)
{
	if (!doc)
		return false;
	HyperFile hf(fd, HyperFile::FILEMODE::WRITE);
	// The observer becomes the file's object sink, which C4DAtom::WriteObject calls with the
	// current record writer.
	hf.SetObjectObserver(std::move(observer));
	return SaveInto(&hf, doc, error);
}

BaseDocument* LoadDocument(const std::vector<UChar>& bytes, std::string* error)
{
	HyperFile hf(bytes);
	return LoadFrom(&hf, error);
}

Bool SaveDocumentFile(BaseDocument* doc, const std::string& path, std::string* error)
{
	std::string why;
	// The file is written by SaveDocumentTo on the descriptor WriteFileAt supplies; a failure
	// reason is prefixed with the path.
	if (WriteFileAt(AT_FDCWD, path, [doc](int fd, std::string* e) { return SaveDocumentTo(doc, fd, e); }, &why))
		return true;
	if (error)
		*error = "cannot write " + path + ": " + why;
	return false;
}

BaseDocument* LoadDocumentFile(const std::string& path, std::string* error)
{
	// Not blocking on a pipe's open; a regular file reads the same either way.
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
	struct stat st{};
	std::string why;
	if (fd < 0)
		why = std::strerror(errno);
	else if (fstat(fd, &st) != 0)
		why = std::strerror(errno);
	else if (!S_ISREG(st.st_mode))
		why = "not a file";
	if (!why.empty())
	{
		if (fd >= 0)
			close(fd);
		if (error)
			*error = why;
		return nullptr;
	}
	// fd is closed after LoadFrom whatever its result.
	HyperFile hf(fd, HyperFile::FILEMODE::READ);
	BaseDocument* doc = LoadFrom(&hf, error);
	close(fd);
	return doc;
}

Bool WriteNodeRecord(BaseList2D* node, HyperFile* hf)
{
	NodeRec* r = Rec(node);
	// False when the node has no record or no nodeData. Writing through WriteOwnRecord makes the
	// node the writer seen by the object sinks.
	return r && r->nodeData && WriteOwnRecord(r->nodeData, node, hf);
}

Bool ReadNodeRecord(BaseList2D* node, HyperFile* hf, Int32 level)
{
	NodeRec* r = Rec(node);
	// Reads the node's own record straight from the current position, with no length framing.
	return r && r->nodeData && r->nodeData->Read(node, hf, level);
}

} // namespace sorvanehost

using namespace sorvanehost;

Bool C4DAtom::WriteObject(HyperFile* hf) const
{
	// Only object nodes can be written as objects.
	if (!hf || _rec->kind != NODEKIND::OBJECT)
		return false;
	const HyperFile::ObjectSink& sink = hf->GetObjectSink();
	// When the file keeps nothing, only the sink is told, and a missing sink makes the call fail.
	if (hf->KeepsNothing())
		return sink && sink(t_recordWriter, *this);
	// The sink is called only after the record was written, with the current record writer, which
	// is null at top level.
	return WriteObjectRecord(hf, this) && (!sink || sink(t_recordWriter, *this));
}

Bool C4DAtom::ReadObject(HyperFile* hf, Bool readheader)
{
	if (!hf || _rec->kind != NODEKIND::OBJECT)
		return false;
	if (!readheader)
		return ReadObjectRecordInto(hf, this, _rec->diskLevel);
	Header h;
	if (!ReadHeader(hf, kObjectMagic, &h))
		return false;
	if (h.type != _rec->type)
	{
		// A record of another type is skipped whole and reported as a failure.
		hf->SetPosition(h.end); // a foreign block is consumed, not read
		return false;
	}
	return WithinBlock(hf, h.end, [&] { return ReadObjectRecordInto(hf, this, h.level); });
}
