// Atoms, list nodes, objects, tags, links and the registry of live nodes.
#include <algorithm>

#include "internal.h"

namespace sorvanehost
{

// ---------------------------------------------------------------------------------------------
// Registry of live nodes

namespace
{
// Guards g_live, which maps each registered persistent id to its node record.
std::mutex g_regMutex;
std::unordered_map<Int64, NodeRec*> g_live;
// Ids start at 1, so 0 can mean "no node" in links and lookups.
std::atomic<Int64> g_nextPid{1};
// Kept apart from g_regMutex; GetLiveCounts takes the two locks one after the other, never
// together.
std::mutex g_countMutex;
// Every counter exists from the start, so counting never allocates (a thread start or a free
// cannot run out of memory over it).
std::map<std::string, Int64> g_counts{{"links", 0}, {"bitmaps", 0}, {"gradients", 0}, {"loggers", 0}, {"threads", 0}};

constexpr Int32 kMaxElements = 1 << 26; // bound on point, polygon and tag entry counts
constexpr Int64 kMaxAdoptedPid = Int64(1) << 62; // stored ids at or above it are not kept
} // namespace

// fetch_add returns the old value, so concurrent callers get distinct ids: 1, then 2, and so on.
Int64 NewPersistentId()
{
	return g_nextPid.fetch_add(1);
}

void RegisterNode(NodeRec* rec)
{
	std::lock_guard<std::mutex> lock(g_regMutex);
	// Overwrites any record already filed under the same id.
	g_live[rec->pid] = rec;
}

// Erases only when the entry still points at this record, so a record whose id now belongs to
// another node leaves that node registered.
void UnregisterNode(NodeRec* rec)
{
	std::lock_guard<std::mutex> lock(g_regMutex);
	auto it = g_live.find(rec->pid);
	if (it != g_live.end() && it->second == rec)
		g_live.erase(it);
}

// The lock covers only the lookup; the node is returned after it is released.
C4DAtom* LookupNode(Int64 pid)
{
	std::lock_guard<std::mutex> lock(g_regMutex);
	auto it = g_live.find(pid);
	return it == g_live.end() ? nullptr : it->second->self;
}

// Fails for ids at or below 0, at or above kMaxAdoptedPid, or already held by a live node; the
// record then keeps its old id.
Bool RekeyNode(NodeRec* rec, Int64 pid)
{
	// An id from a file near the top of the range would push the next free id past it; such a
	// node gets a fresh id instead (the caller remaps links to it).
	if (pid <= 0 || pid >= kMaxAdoptedPid)
		return false;
	std::lock_guard<std::mutex> lock(g_regMutex);
	if (g_live.count(pid))
		return false;
	auto it = g_live.find(rec->pid);
	if (it != g_live.end() && it->second == rec)
		g_live.erase(it);
	rec->pid = pid;
	g_live[pid] = rec;
	// Raises the next free id past pid, so later NewPersistentId calls cannot collide. With next 5
	// and pid 40, next becomes 41; with next 50 it stays 50. compare_exchange_weak reloads next on
	// failure, so the loop also ends once another thread has moved it past pid.
	Int64 next = g_nextPid.load();
	while (next <= pid && !g_nextPid.compare_exchange_weak(next, pid + 1))
	{
	}
	return true;
}

// Negative deltas record frees. what must be one of the keys preset in g_counts for counting to
// stay allocation-free.
void CountLive(const char* what, Int64 delta)
{
	std::lock_guard<std::mutex> lock(g_countMutex);
	g_counts[what] += delta;
}

// A document is its own document. A tag has no document field in use and takes its owner object's,
// or null when it is on no object.
static BaseDocument* DocumentOf(const NodeRec* rec)
{
	switch (rec->kind)
	{
		case NODEKIND::DOCUMENT:
			return static_cast<BaseDocument*>(rec->self);
		case NODEKIND::TAG:
			return rec->owner ? Rec(rec->owner)->doc.load() : nullptr;
		default:
			return rec->doc.load();
	}
}

// 0 accepts any node; Obase and Tbase match by kind; any other value must equal the exact type.
static Bool TypeMatches(const NodeRec* rec, Int32 instanceOf)
{
	if (instanceOf == 0)
		return true;
	if (instanceOf == Obase)
		return rec->kind == NODEKIND::OBJECT;
	if (instanceOf == Tbase)
		return rec->kind == NODEKIND::TAG;
	return rec->type == instanceOf;
}

// Id 0 and unknown ids give null. Unless force is set, the node must lie in doc, so a null doc
// rejects every unforced lookup. The registry lock is held through all checks, so the node cannot
// be unregistered between them.
BaseList2D* ResolveLink(Int64 pid, const BaseDocument* doc, Int32 instanceOf, Bool force)
{
	if (pid == 0)
		return nullptr;
	std::lock_guard<std::mutex> lock(g_regMutex);
	auto it = g_live.find(pid);
	if (it == g_live.end())
		return nullptr;
	const NodeRec* rec = it->second;
	if (!TypeMatches(rec, instanceOf))
		return nullptr;
	if (!force && (!doc || DocumentOf(rec) != doc))
		return nullptr;
	return static_cast<BaseList2D*>(rec->self);
}

// Node tallies come from one pass over the registry. The counters are read under their own lock
// afterwards, so the two halves are not one atomic snapshot.
LiveCounts GetLiveCounts()
{
	LiveCounts c;
	{
		std::lock_guard<std::mutex> lock(g_regMutex);
		for (const auto& kv : g_live)
		{
			++c.nodes;
			const NodeRec* r = kv.second;
			if (r->kind == NODEKIND::OBJECT)
				++c.objects;
			else if (r->kind == NODEKIND::TAG)
				++c.tags;
			else if (r->kind == NODEKIND::DOCUMENT)
				++c.documents;
			if (r->nodeData)
				++c.nodeData;
		}
	}
	std::lock_guard<std::mutex> lock(g_countMutex);
	c.links = g_counts["links"];
	c.bitmaps = g_counts["bitmaps"];
	c.gradients = g_counts["gradients"];
	c.loggers = g_counts["loggers"];
	c.threads = g_counts["threads"];
	return c;
}

C4DAtom* FindNode(Int64 persistentId)
{
	return LookupNode(persistentId);
}

// The counts are kept by C4DAtom::Message, per message type; a node with no record gives 0.
Int64 GetMessageCount(const C4DAtom* node, Int32 type)
{
	NodeRec* r = Rec(node);
	if (!r)
		return 0;
	std::lock_guard<std::mutex> lock(r->msgMutex);
	auto it = r->messages.find(type);
	return it == r->messages.end() ? 0 : it->second;
}

Int32 GetPluginId(const C4DAtom* node)
{
	NodeRec* r = Rec(node);
	return r ? r->pluginId : 0;
}

Bool IsObjectKind(const C4DAtom* a)
{
	return a && Rec(a)->kind == NODEKIND::OBJECT;
}

Bool IsTagKind(const C4DAtom* a)
{
	return a && Rec(a)->kind == NODEKIND::TAG;
}

// ---------------------------------------------------------------------------------------------
// Tree helpers

// The pointer that holds the first node of the list node is in (null: in no list).
static GeListNode** HeadOf(GeListNode* node)
{
	NodeRec* r = Rec(node);
	// A tag list hangs off its owner's firstTag, a child list off its parent's down, and a
	// top-level object list off its document's first.
	if (r->kind == NODEKIND::TAG)
		return r->owner ? &Rec(r->owner)->firstTag : nullptr;
	if (r->up)
		return &Rec(r->up)->down;
	if (r->kind == NODEKIND::OBJECT)
	{
		BaseDocument* doc = r->doc.load();
		if (doc && Rec(doc)->docData)
			return &Rec(doc)->docData->first;
	}
	return nullptr;
}

static Bool IsInserted(GeListNode* node)
{
	NodeRec* r = Rec(node);
	// A lone top-level object has no neighbours and no parent, so it is recognised by being the
	// head of its document's list.
	if (r->pred || r->next || r->up)
		return true;
	if (r->kind == NODEKIND::TAG)
		return r->owner != nullptr;
	GeListNode** head = HeadOf(node);
	return head && *head == node;
}

void Unlink(GeListNode* node)
{
	NodeRec* r = Rec(node);
	// The head is found before any field is cleared, because HeadOf reads up and owner. The
	// document pointer is left alone; callers reset it with SetSubtreeDocument.
	GeListNode** head = HeadOf(node);
	if (r->pred)
		Rec(r->pred)->next = r->next;
	else if (head && *head == node)
		*head = r->next;
	if (r->next)
		Rec(r->next)->pred = r->pred;
	r->pred = nullptr;
	r->next = nullptr;
	r->up = nullptr;
	if (r->kind == NODEKIND::TAG)
		r->owner = nullptr;
}

// Recurses through children, one level per hierarchy level. Tags and documents are skipped, since
// their document is derived elsewhere.
void SetSubtreeDocument(GeListNode* node, BaseDocument* doc)
{
	NodeRec* r = Rec(node);
	if (r->kind == NODEKIND::DOCUMENT || r->kind == NODEKIND::TAG)
		return;
	r->doc.store(doc);
	for (GeListNode* c = r->down; c; c = Rec(c)->next)
		SetSubtreeDocument(c, doc);
}

static BaseDocument* PlaceDocument(GeListNode* place)
{
	NodeRec* r = Rec(place);
	if (r->kind == NODEKIND::DOCUMENT)
		return static_cast<BaseDocument*>(place);
	return DocumentOf(r);
}

// Inserts node into the list whose head is *head, after pred (null: at the front).
void LinkAfter(GeListNode* node, GeListNode** head, GeListNode* pred, GeListNode* up)
{
	NodeRec* r = Rec(node);
	r->up = up;
	r->pred = pred;
	if (pred)
	{
		r->next = Rec(pred)->next;
		Rec(pred)->next = node;
	}
	else
	{
		r->next = head ? *head : nullptr;
		if (head)
			*head = node;
	}
	if (r->next)
		Rec(r->next)->pred = node;
}

// An already inserted node is reported and detached first, so the insertion cannot leave it
// threaded into two lists.
static Bool PrepareInsert(GeListNode* node, const char* what)
{
	if (!node)
		return false;
	if (IsInserted(node))
	{
		ReportMisuse(std::string(what) + ": the node is already inserted");
		Unlink(node);
	}
	return true;
}

// ---------------------------------------------------------------------------------------------
// Freeing

void FreeNodeTree(C4DAtom* node)
{
	if (!node)
		return;
	NodeRec* r = Rec(node);
	UnregisterNode(r);
	if (r->nodeData)
		r->nodeData->Free(static_cast<GeListNode*>(node));
	// A host may destroy node data later than its Free; observers act in between, as a plugin's
	// worker could.
	CapturedEvent freed;
	freed.kind = EVENTKIND::NODEFREED;
	freed.object = node;
	freed.value = r->pluginId;
	freed.thread = std::this_thread::get_id();
	NotifyObservers(freed);
	if (r->nodeData)
	{
		delete r->nodeData;
		r->nodeData = nullptr;
	}
	// Each pass unlinks the current head before recursing, so the loop moves on to the new head
	// and ends when the list is empty.
	while (r->firstTag)
	{
		GeListNode* t = r->firstTag;
		Unlink(t);
		FreeNodeTree(t);
	}
	while (r->down)
	{
		GeListNode* c = r->down;
		Unlink(c);
		SetSubtreeDocument(c, nullptr);
		FreeNodeTree(c);
	}
	if (r->docData)
	{
		// Each pass takes the document lock only to detach the first top-level object, then frees
		// it outside the lock; the next pass reads the new head.
		for (;;)
		{
			GeListNode* c = nullptr;
			{
				DocEditLock lock(static_cast<BaseDocument*>(node));
				c = r->docData->first;
				if (c)
				{
					Unlink(c);
					SetSubtreeDocument(c, nullptr);
				}
			}
			if (!c)
				break;
			FreeNodeTree(c); // plugin code runs without the lock
		}
		for (BaseSceneHook* h : r->docData->hooks)
			FreeNodeTree(h);
		r->docData->hooks.clear();
	}
	// Destroy deletes the record and then the atom, so node and rec are invalid after this call.
	NodeAccess::Destroy(node);
}

void NodeAccess::Destroy(C4DAtom* a)
{
	delete a->_rec;
	a->_rec = nullptr;
	delete a;
}

// ---------------------------------------------------------------------------------------------
// Plugins and built-ins

Bool AttachPlugin(C4DAtom* node, Int32 pluginId, Bool runInit)
{
	NodeRec* r = Rec(node);
	PluginRecord pr;
	const PLUGINKIND kind = r->kind == NODEKIND::TAG ? PLUGINKIND::TAG : PLUGINKIND::OBJECT;
	// The record's copy needs memory: without it no node is made.
	try
	{
		if (!LookupPlugin(pluginId, kind, &pr) || !pr.allocator)
			return false;
	}
	catch (const std::bad_alloc&)
	{
		return false;
	}
	NodeData* nd = pr.allocator();
	if (!nd)
		return false;
	// nodeData is stored before Init runs, so when Init fails a caller's FreeNodeTree still calls
	// Free and deletes it.
	r->nodeData = nd;
	NodeAccess::SetNodeOfData(nd, static_cast<GeListNode*>(node));
	r->pluginId = pluginId;
	r->pluginInfo = pr.info;
	r->diskLevel = pr.diskLevel;
	if (r->name.IsEmpty())
	{
		try
		{
			r->name = maxon::String(pr.name);
		}
		catch (const std::bad_alloc&)
		{
			// the node goes without its default name
		}
	}
	if (runInit && !nd->Init(static_cast<GeListNode*>(node)))
		return false;
	return true;
}

namespace
{
// The name of an object type the host makes itself, or null.
const char* BuiltinObjectName(Int32 type)
{
	switch (type)
	{
		case Opolygon: return "Polygon";
		// Oinstance counts as built in only while the instance library is installed; otherwise
		// IsKnownType falls through to the plugin table.
		case Oinstance: return IsLibraryInstalled(LIBRARY_INSTANCEOBJECT) ? "Instance" : nullptr;
		case Onull: return "Null";
		case Ocube: return "Cube";
		case Osphere: return "Sphere";
		case Oplane: return "Plane";
		case Ocylinder: return "Cylinder";
		case Ofloor: return "Floor";
		default: return nullptr;
	}
}
} // namespace

Bool IsKnownType(NODEKIND kind, Int32 type)
{
	// Any kind other than TAG is checked as an object type.
	if (kind == NODEKIND::TAG)
		return type == Tphong || type == Tuvw || type == Tnormal || LookupPlugin(type, PLUGINKIND::TAG, nullptr);
	return BuiltinObjectName(type) != nullptr || LookupPlugin(type, PLUGINKIND::OBJECT, nullptr);
}

BaseObject* MakeBuiltinObject(Int32 type)
{
	const char* name = BuiltinObjectName(type);
	if (!name)
		return nullptr;
	// The class must match the type: a failed polygon object never becomes a plain one.
	BaseObject* op = nullptr;
	if (type == Opolygon)
		op = NodeAccess::Make<PolygonObject>(NODEKIND::OBJECT, type);
	else if (type == Oinstance)
		op = NodeAccess::Make<InstanceObject>(NODEKIND::OBJECT, type);
	else
		op = NodeAccess::Make<BaseObject>(NODEKIND::OBJECT, type);
	if (!op)
		return nullptr;
	NodeRec* r = Rec(op);
	r->name = maxon::String(name);
	// Our defaults for the primitives (centimetres).
	switch (type)
	{
		case Ocube: r->data.SetVector(PRIM_CUBE_LEN, Vector(200, 200, 200)); break;
		case Osphere: r->data.SetFloat(PRIM_SPHERE_RAD, 100.0); break;
		case Oplane: r->data.SetInt32(PRIM_AXIS, PRIM_AXIS_YP); break;
		case Ocylinder:
			r->data.SetFloat(PRIM_CYLINDER_RADIUS, 50.0);
			r->data.SetFloat(PRIM_CYLINDER_HEIGHT, 200.0);
			r->data.SetInt32(PRIM_AXIS, PRIM_AXIS_YP);
			break;
		default: break;
	}
	return op;
}

// count is negative or too large only on failure. It sizes Tuvw and Tnormal data and is ignored
// for Tphong and plugin tags.
BaseTag* MakeTagNode(Int32 type, Int32 count, Bool runInit)
{
	if (count < 0 || count > kMaxElements)
		return nullptr;
	BaseTag* tag = nullptr;
	try
	{
		switch (type)
		{
			case Tphong:
				tag = NodeAccess::Make<BaseTag>(NODEKIND::TAG, type);
				if (tag)
				{
					Rec(tag)->name = "Phong";
					Rec(tag)->data.SetBool(PHONGTAG_PHONG_ANGLELIMIT, true);
					Rec(tag)->data.SetFloat(PHONGTAG_PHONG_ANGLE, 80.0 * 3.14159265358979323846 / 180.0);
				}
				return tag;
			case Tuvw:
				tag = NodeAccess::Make<UVWTag>(NODEKIND::TAG, type);
				if (tag)
				{
					Rec(tag)->name = "UVW";
					Rec(tag)->varCount = count;
					Rec(tag)->uvw.assign(static_cast<size_t>(count), UVWStruct());
				}
				return tag;
			case Tnormal:
				tag = NodeAccess::Make<NormalTag>(NODEKIND::TAG, type);
				if (tag)
				{
					Rec(tag)->name = "Normal";
					Rec(tag)->varCount = count;
					// Twelve values per entry: a count of 3 gives 36 zeros.
					Rec(tag)->normals.assign(static_cast<size_t>(count) * 12, 0);
				}
				return tag;
			default:
				break;
		}
	}
	catch (const std::bad_alloc&)
	{
		// bad_alloc can come from Make or assign; a tag made before the throw is freed so nothing
		// half-built stays registered.
		if (tag)
			FreeNodeTree(tag);
		return nullptr;
	}
	if (!LookupPlugin(type, PLUGINKIND::TAG, nullptr))
		return nullptr;
	tag = NodeAccess::Make<BaseTag>(NODEKIND::TAG, type);
	if (!tag)
		return nullptr;
	if (!AttachPlugin(tag, type, runInit))
	{
		FreeNodeTree(tag);
		return nullptr;
	}
	return tag;
}

// Copies every field whatever the node kind. On bad_alloc the fields copied so far keep their new
// values and false is returned.
static Bool CopyNodeData(const NodeRec* s, NodeRec* d)
{
	try
	{
		d->name = s->name;
		d->data = s->data;
		d->ml = s->ml;
		d->points = s->points;
		d->polys = s->polys;
		d->renderMode = s->renderMode;
		d->instanceRef = s->instanceRef;
		d->instanceMatrices = s->instanceMatrices;
		d->instanceColors = s->instanceColors;
		d->varCount = s->varCount;
		d->uvw = s->uvw;
		d->normals = s->normals;
	}
	catch (const std::bad_alloc&)
	{
		return false;
	}
	return true;
}

// Only objects and tags can be cloned. Tags are cloned always, and children unless NO_HIERARCHY.
// Any failure frees the whole partial copy. The clone has a fresh persistent id; trn is only
// passed on to the plugin's CopyTo.
C4DAtom* CloneNode(const C4DAtom* src, COPYFLAGS flags, AliasTrans* trn)
{
	const NodeRec* s = Rec(src);
	C4DAtom* dst = nullptr;
	if (s->kind == NODEKIND::OBJECT)
	{
		BaseObject* op = nullptr;
		if (s->pluginId)
		{
			op = NodeAccess::Make<BaseObject>(NODEKIND::OBJECT, s->type);
			if (op && !AttachPlugin(op, s->pluginId, true))
			{
				FreeNodeTree(op);
				return nullptr;
			}
		}
		else
		{
			op = MakeBuiltinObject(s->type);
		}
		if (!op)
			return nullptr;
		dst = op;
		NodeRec* d = Rec(op);
		if (!CopyNodeData(s, d))
		{
			FreeNodeTree(op);
			return nullptr;
		}
		for (GeListNode* t = s->firstTag; t; t = Rec(t)->next)
		{
			C4DAtom* tc = CloneNode(t, flags, trn);
			if (!tc)
			{
				FreeNodeTree(op);
				return nullptr;
			}
			op->InsertTag(static_cast<BaseTag*>(tc), nullptr);
		}
		if (!(flags & COPYFLAGS::NO_HIERARCHY))
		{
			for (GeListNode* c = s->down; c; c = Rec(c)->next)
			{
				C4DAtom* cc = CloneNode(c, flags, trn);
				if (!cc)
				{
					FreeNodeTree(op);
					return nullptr;
				}
				static_cast<GeListNode*>(cc)->InsertUnderLast(op);
			}
		}
	}
	else if (s->kind == NODEKIND::TAG)
	{
		// The new tag is sized from the source's varCount; CopyNodeData then overwrites its uvw
		// and normals.
		BaseTag* tag = MakeTagNode(s->type, s->varCount, true);
		if (!tag)
			return nullptr;
		dst = tag;
		if (!CopyNodeData(s, Rec(tag)))
		{
			FreeNodeTree(tag);
			return nullptr;
		}
	}
	else
	{
		return nullptr;
	}
	NodeRec* d = Rec(dst);
	if (s->nodeData && d->nodeData)
	{
		if (!s->nodeData->CopyTo(d->nodeData, static_cast<GeListNode*>(const_cast<C4DAtom*>(src)), static_cast<GeListNode*>(dst), flags, trn))
		{
			FreeNodeTree(dst);
			return nullptr;
		}
	}
	return dst;
}

// ---------------------------------------------------------------------------------------------
// Evaluation and drawing

Int32 FreeStrayPluginNodes()
{
	std::vector<Int64> pids;
	{
		std::lock_guard<std::mutex> lock(g_regMutex);
		for (const auto& kv : g_live)
			if (kv.second->nodeData)
				pids.push_back(kv.first);
	}
	Int32 freed = 0;
	for (Int64 pid : pids)
	{
		C4DAtom* a = LookupNode(pid);
		if (!a)
			continue;
		// the root of its tree
		C4DAtom* root = a;
		for (;;)
		{
			NodeRec* r = Rec(root);
			if (r->kind == NODEKIND::TAG && r->owner)
				root = r->owner;
			else if (r->up)
				root = r->up;
			else
				break;
		}
		// Trees whose root is a document or belongs to one are left alone; only detached trees are
		// freed.
		NodeRec* rr = Rec(root);
		if (rr->kind == NODEKIND::DOCUMENT || DocumentOf(rr))
			continue;
		FreeNodeTree(root);
		++freed;
	}
	return freed;
}

Bool IsGenerator(const BaseObject* op)
{
	const NodeRec* r = Rec(op);
	return r && r->nodeData && r->kind == NODEKIND::OBJECT && (r->pluginInfo & OBJECT_GENERATOR) != 0;
}

// A null hh is replaced by an empty local HierarchyHelp for this one call.
BaseObject* Evaluate(BaseObject* op, HierarchyHelp* hh)
{
	if (!IsGenerator(op))
		return nullptr;
	HierarchyHelp local;
	return static_cast<ObjectData*>(Rec(op)->nodeData)->GetVirtualObjects(op, hh ? hh : &local);
}

DRAWRESULT DrawObject(BaseObject* op, DRAWPASS pass, BaseDraw* bd, BaseDrawHelp* bh)
{
	NodeRec* r = Rec(op);
	if (r && r->nodeData && r->kind == NODEKIND::OBJECT)
		return static_cast<ObjectData*>(r->nodeData)->Draw(op, pass, bd, bh);
	// The qualified call runs the base ObjectData::Draw directly, with no virtual dispatch, for
	// nodes without plugin data.
	ObjectData base;
	return base.ObjectData::Draw(op, pass, bd, bh);
}

// Without node data every parameter counts as enabled. Otherwise the stored value for the id's
// first level is passed to the plugin.
Bool GetDEnabling(BaseList2D* node, const DescID& id)
{
	NodeRec* r = Rec(node);
	if (!r || !r->nodeData)
		return true;
	return r->nodeData->GetDEnabling(node, id, r->data.GetData(id[0].id), DESCFLAGS_ENABLE::NONE, nullptr);
}

} // namespace sorvanehost

using namespace sorvanehost;

// =============================================================================================
// C4DAtom

C4DAtom::C4DAtom() = default;
C4DAtom::~C4DAtom() = default;

Int32 C4DAtom::GetType() const { return _rec->type; }

Bool C4DAtom::IsInstanceOf(Int32 type) const
{
	if (type == Obase)
		return _rec->kind == NODEKIND::OBJECT;
	if (type == Tbase)
		return _rec->kind == NODEKIND::TAG;
	return _rec->type == type;
}

// Every message is counted, even with no node data. The lock covers only the count, not the plugin
// call.
Bool C4DAtom::Message(Int32 type, void* data)
{
	{
		std::lock_guard<std::mutex> lock(_rec->msgMutex);
		++_rec->messages[type];
	}
	if (_rec->nodeData)
		return _rec->nodeData->Message(static_cast<GeListNode*>(this), type, data);
	return true;
}

// Node data sees the value first, and a false return stops the write. When the PARAM_SET flag
// comes back the plugin has stored it itself; otherwise it goes into the container under the id's
// first level only.
Bool C4DAtom::SetParameter(const DescID& id, const GeData& value, DESCFLAGS_SET flags)
{
	if (id.GetDepth() < 1)
		return false;
	Bool ok = true;
	if (_rec->nodeData)
	{
		ok = _rec->nodeData->SetDParameter(static_cast<GeListNode*>(this), id, value, flags);
		if (!ok)
			return false;
		if (!!(flags & DESCFLAGS_SET::PARAM_SET))
			return true;
	}
	DocEditLock lock(DocumentOf(_rec));
	_rec->data.SetData(id[0].id, value);
	return ok;
}

// The same order as SetParameter applies; an id absent from the container returns false and leaves
// value untouched.
Bool C4DAtom::GetParameter(const DescID& id, GeData& value, DESCFLAGS_GET flags)
{
	if (id.GetDepth() < 1)
		return false;
	if (_rec->nodeData)
	{
		if (!_rec->nodeData->GetDParameter(static_cast<GeListNode*>(this), id, value, flags))
			return false;
		if (!!(flags & DESCFLAGS_GET::PARAM_GET))
			return true;
	}
	const GeData* d = _rec->data.GetDataPointer(id[0].id);
	if (!d)
		return false;
	value = *d;
	return true;
}

C4DAtom* C4DAtom::GetClone(COPYFLAGS flags, AliasTrans* trn) const
{
	if (ShouldFail(FAULT::CLONE, _rec->type))
		return nullptr;
	return CloneNode(this, flags, trn);
}

// Type and kind must match exactly. Tags and children are not copied, only node data and the
// plugin's own state.
Bool C4DAtom::CopyTo(C4DAtom* dst, COPYFLAGS flags, AliasTrans* trn) const
{
	if (!dst || dst == this || Rec(dst)->type != _rec->type || Rec(dst)->kind != _rec->kind)
		return false;
	NodeRec* d = Rec(dst);
	if (!CopyNodeData(_rec, d))
		return false;
	if (_rec->nodeData && d->nodeData)
		return _rec->nodeData->CopyTo(d->nodeData, static_cast<GeListNode*>(const_cast<C4DAtom*>(this)), static_cast<GeListNode*>(dst), flags, trn);
	return true;
}

Int64 C4DAtom::GetPersistentId() const { return _rec ? _rec->pid : 0; }

// =============================================================================================
// GeListNode

GeListNode::GeListNode() = default;
GeListNode::~GeListNode() = default;

GeListNode* GeListNode::GetNext() const { return _rec->next; }
GeListNode* GeListNode::GetPred() const { return _rec->pred; }
// A tag's up field is hidden, so walking up from a tag stops at once.
GeListNode* GeListNode::GetUp() const { return _rec->kind == NODEKIND::TAG ? nullptr : _rec->up; }
GeListNode* GeListNode::GetDown() const { return _rec->down; }
GeListNode* GeListNode::GetDownLast() const
{
	GeListNode* c = _rec->down;
	while (c && Rec(c)->next)
		c = Rec(c)->next;
	return c;
}

// Both the target's and this node's documents are locked. The new node takes over bl's
// predecessor, so *head changes only when bl was first. Copying the owner puts a node inserted at
// a tag into that tag's list.
void GeListNode::InsertBefore(GeListNode* bl)
{
	if (!bl || bl == this)
		return;
	DocEditLock lock(PlaceDocument(bl), DocumentOf(_rec));
	if (!PrepareInsert(this, "InsertBefore"))
		return;
	GeListNode** head = HeadOf(bl);
	if (Rec(bl)->kind == NODEKIND::TAG)
		_rec->owner = Rec(bl)->owner;
	LinkAfter(this, head, Rec(bl)->pred, Rec(bl)->up);
	SetSubtreeDocument(this, PlaceDocument(bl));
}

void GeListNode::InsertAfter(GeListNode* bl)
{
	if (!bl || bl == this)
		return;
	DocEditLock lock(PlaceDocument(bl), DocumentOf(_rec));
	if (!PrepareInsert(this, "InsertAfter"))
		return;
	GeListNode** head = HeadOf(bl);
	if (Rec(bl)->kind == NODEKIND::TAG)
		_rec->owner = Rec(bl)->owner;
	LinkAfter(this, head, bl, Rec(bl)->up);
	SetSubtreeDocument(this, PlaceDocument(bl));
}

void GeListNode::InsertUnder(GeListNode* parent)
{
	if (!parent || parent == this)
		return;
	DocEditLock lock(PlaceDocument(parent), DocumentOf(_rec));
	if (!PrepareInsert(this, "InsertUnder"))
		return;
	// The new child goes first; InsertUnderLast puts it after the current last child.
	LinkAfter(this, &Rec(parent)->down, nullptr, parent);
	SetSubtreeDocument(this, PlaceDocument(parent));
}

void GeListNode::InsertUnderLast(GeListNode* parent)
{
	if (!parent || parent == this)
		return;
	DocEditLock lock(PlaceDocument(parent), DocumentOf(_rec));
	if (!PrepareInsert(this, "InsertUnderLast"))
		return;
	LinkAfter(this, &Rec(parent)->down, parent->GetDownLast(), parent);
	SetSubtreeDocument(this, PlaceDocument(parent));
}

void GeListNode::Remove()
{
	DocEditLock lock(DocumentOf(_rec));
	Unlink(this);
	SetSubtreeDocument(this, nullptr);
}

BaseDocument* GeListNode::GetDocument() const { return DocumentOf(_rec); }

NodeData* GeListNode::GetNodeDataBase() const { return _rec->nodeData; }

// =============================================================================================
// BaseList2D

BaseList2D::BaseList2D() = default;
BaseList2D::~BaseList2D() = default;

BaseContainer* BaseList2D::GetDataInstance() { return &_rec->data; }
const BaseContainer* BaseList2D::GetDataInstance() const { return &_rec->data; }
BaseContainer BaseList2D::GetData() const { return _rec->data; }
void BaseList2D::SetData(const BaseContainer& bc)
{
	DocEditLock lock(DocumentOf(_rec));
	_rec->data = bc;
}
maxon::String BaseList2D::GetName() const { return _rec->name; }
void BaseList2D::SetName(const maxon::String& name)
{
	DocEditLock lock(DocumentOf(_rec));
	_rec->name = name;
}

// =============================================================================================
// BaseObject

BaseObject::BaseObject() = default;
BaseObject::~BaseObject() = default;

// Built-in types are tried first, so a plugin registered under a built-in type id is never used
// here.
BaseObject* sorvanehost::MakeObjectNode(Int32 type)
{
	if (BaseObject* op = MakeBuiltinObject(type))
		return op;
	if (!LookupPlugin(type, PLUGINKIND::OBJECT, nullptr))
		return nullptr;
	BaseObject* op = NodeAccess::Make<BaseObject>(NODEKIND::OBJECT, type);
	if (!op)
		return nullptr;
	if (!AttachPlugin(op, type, true))
	{
		FreeNodeTree(op);
		return nullptr;
	}
	return op;
}

BaseObject* BaseObject::Alloc(Int32 type)
{
	if (ShouldFail(FAULT::OBJECT_ALLOC, type))
		return nullptr;
	return MakeObjectNode(type);
}

// A node still in a document is reported but freed anyway, after being detached under that
// document's lock.
void BaseObject::Free(BaseObject*& op)
{
	if (!op)
		return;
	{
		BaseDocument* doc = op->GetDocument();
		DocEditLock lock(doc);
		if (doc)
			ReportMisuse("BaseObject::Free: the object is still in a document");
		Unlink(op);
		SetSubtreeDocument(op, nullptr);
	}
	FreeNodeTree(op);
	op = nullptr;
}

BaseObject* BaseObject::GetNext() const { return static_cast<BaseObject*>(_rec->next); }
BaseObject* BaseObject::GetPred() const { return static_cast<BaseObject*>(_rec->pred); }
BaseObject* BaseObject::GetUp() const { return static_cast<BaseObject*>(_rec->up); }
BaseObject* BaseObject::GetDown() const { return static_cast<BaseObject*>(_rec->down); }
BaseObject* BaseObject::GetDownLast() const { return static_cast<BaseObject*>(GeListNode::GetDownLast()); }

// Parents' local matrices multiply in from the left, nearest first. With parent P and grandparent
// G the result is G.ml * P.ml.
Matrix BaseObject::GetUpMg() const
{
	Matrix m;
	for (GeListNode* p = _rec->up; p; p = Rec(p)->up)
		m = Rec(p)->ml * m;
	return m;
}

Matrix BaseObject::GetMg() const { return GetUpMg() * _rec->ml; }
void BaseObject::SetMg(const Matrix& mg)
{
	DocEditLock lock(DocumentOf(_rec));
	// The local matrix is the parent chain's inverse times mg, so GetMg returns mg afterwards.
	_rec->ml = ~GetUpMg() * mg;
}
Matrix BaseObject::GetMl() const { return _rec->ml; }
void BaseObject::SetMl(const Matrix& ml)
{
	DocEditLock lock(DocumentOf(_rec));
	_rec->ml = ml;
}
Vector BaseObject::GetAbsPos() const { return _rec->ml.off; }
void BaseObject::SetAbsPos(const Vector& pos)
{
	DocEditLock lock(DocumentOf(_rec));
	_rec->ml.off = pos;
}

BaseTag* BaseObject::GetFirstTag() const { return static_cast<BaseTag*>(_rec->firstTag); }

// nr is a zero-based index among tags of that type: nr 1 gives the second one.
BaseTag* BaseObject::GetTag(Int32 type, Int32 nr) const
{
	for (GeListNode* t = _rec->firstTag; t; t = Rec(t)->next)
	{
		if (Rec(t)->type == type)
		{
			if (nr == 0)
				return static_cast<BaseTag*>(t);
			--nr;
		}
	}
	return nullptr;
}

BaseTag* BaseObject::MakeTag(Int32 type, BaseTag* pred)
{
	if (ShouldFail(FAULT::TAG_ALLOC, type))
		return nullptr;
	BaseTag* tag = MakeTagNode(type, 0, true);
	if (!tag)
		return nullptr;
	InsertTag(tag, pred);
	return tag;
}

VariableTag* BaseObject::MakeVariableTag(Int32 type, Int32 count, BaseTag* pred)
{
	if (type != Tuvw && type != Tnormal)
		return nullptr;
	if (ShouldFail(FAULT::VARIABLETAG_ALLOC, type))
		return nullptr;
	BaseTag* tag = MakeTagNode(type, count, true);
	if (!tag)
		return nullptr;
	InsertTag(tag, pred);
	return static_cast<VariableTag*>(tag);
}

void BaseObject::InsertTag(BaseTag* tag, BaseTag* pred)
{
	if (!tag)
		return;
	DocEditLock lock(DocumentOf(_rec));
	NodeRec* tr = Rec(tag);
	if (tr->owner)
	{
		ReportMisuse("BaseObject::InsertTag: the tag is already on an object");
		Unlink(tag);
	}
	// A pred that sits on another object is ignored, so the tag goes last.
	if (pred && Rec(pred)->owner != this)
		pred = nullptr;
	tr->owner = this;
	if (!pred)
	{
		// ours: without a predecessor a tag goes last, so tags keep the order they were made in
		GeListNode* last = _rec->firstTag;
		while (last && Rec(last)->next)
			last = Rec(last)->next;
		LinkAfter(tag, &_rec->firstTag, last, nullptr);
	}
	else
	{
		LinkAfter(tag, &_rec->firstTag, pred, nullptr);
	}
}

// The tag is unlinked under the lock but freed outside it, so plugin code runs without the lock.
void BaseObject::KillTag(Int32 type, Int32 nr)
{
	BaseTag* t = nullptr;
	{
		DocEditLock lock(DocumentOf(_rec));
		t = GetTag(type, nr);
		if (!t)
			return;
		Unlink(t);
	}
	FreeNodeTree(t);
}

// Each set bit is counted separately. Flags 5 bump dirty[1] and dirty[4]. The b > 0 test stops the
// loop once the shift overflows into the sign bit.
void BaseObject::SetDirty(DIRTYFLAGS flags)
{
	const Int32 bits = static_cast<Int32>(flags);
	for (Int32 b = 1; b > 0 && b <= bits; b <<= 1)
		if (bits & b)
			++_rec->dirty[b];
}

// Sums the counts of every requested bit: after SetDirty with 5 twice, GetDirty with 5 gives 4.
UInt32 BaseObject::GetDirty(DIRTYFLAGS flags) const
{
	UInt32 n = 0;
	const Int32 bits = static_cast<Int32>(flags);
	for (const auto& kv : _rec->dirty)
		if (bits & kv.first)
			n += kv.second;
	return n;
}

void BaseObject::SetRenderMode(Int32 mode) { _rec->renderMode = mode; }
Int32 BaseObject::GetRenderMode() const { return _rec->renderMode; }

Bool BaseObject::SetPhong(Bool on, Bool anglelimit, Float angle)
{
	// Only the first phong tag is looked at, and turning phong off removes only that one.
	BaseTag* tag = GetTag(Tphong);
	if (!on)
	{
		if (tag)
			KillTag(Tphong);
		return true;
	}
	if (!tag)
	{
		tag = MakeTagNode(Tphong, 0, true);
		if (!tag)
			return false;
		InsertTag(tag, nullptr);
	}
	DocEditLock lock(DocumentOf(_rec));
	Rec(tag)->data.SetBool(PHONGTAG_PHONG_ANGLELIMIT, anglelimit);
	Rec(tag)->data.SetFloat(PHONGTAG_PHONG_ANGLE, angle);
	return true;
}

// =============================================================================================
// Point and polygon objects

PointObject::PointObject() = default;
PointObject::~PointObject() = default;

Int32 PointObject::GetPointCount() const { return static_cast<Int32>(_rec->points.size()); }
const Vector* PointObject::GetPointR() const { return _rec->points.empty() ? nullptr : _rec->points.data(); }
Vector* PointObject::GetPointW() { return _rec->points.empty() ? nullptr : _rec->points.data(); }

PolygonObject::PolygonObject() = default;
PolygonObject::~PolygonObject() = default;

// Counts above kMaxElements or below zero fail before any node is made.
PolygonObject* PolygonObject::Alloc(Int32 pointCount, Int32 polygonCount)
{
	if (pointCount < 0 || polygonCount < 0 || pointCount > kMaxElements || polygonCount > kMaxElements)
		return nullptr;
	if (ShouldFail(FAULT::POLYGON_ALLOC) || ShouldFail(FAULT::OBJECT_ALLOC, Opolygon))
		return nullptr;
	auto* op = static_cast<PolygonObject*>(MakeBuiltinObject(Opolygon));
	if (!op)
		return nullptr;
	if (!op->ResizeObject(pointCount, polygonCount))
	{
		FreeNodeTree(op);
		return nullptr;
	}
	return op;
}

Int32 PolygonObject::GetPolygonCount() const { return static_cast<Int32>(_rec->polys.size()); }
const CPolygon* PolygonObject::GetPolygonR() const { return _rec->polys.empty() ? nullptr : _rec->polys.data(); }
CPolygon* PolygonObject::GetPolygonW() { return _rec->polys.empty() ? nullptr : _rec->polys.data(); }

// Resized copies are built before anything changes, so on bad_alloc the object keeps its old
// arrays. New entries are value-initialised. The lock covers only the swaps.
Bool PolygonObject::ResizeObject(Int32 pointCount, Int32 polygonCount)
{
	if (pointCount < 0 || polygonCount < 0 || pointCount > kMaxElements || polygonCount > kMaxElements)
		return false;
	try
	{
		std::vector<Vector> pts = _rec->points;
		std::vector<CPolygon> pls = _rec->polys;
		pts.resize(static_cast<size_t>(pointCount));
		pls.resize(static_cast<size_t>(polygonCount));
		DocEditLock lock(DocumentOf(_rec));
		_rec->points.swap(pts);
		_rec->polys.swap(pls);
	}
	catch (const std::bad_alloc&)
	{
		return false;
	}
	return true;
}

// =============================================================================================
// Tags

BaseTag::BaseTag() = default;
BaseTag::~BaseTag() = default;

BaseTag* BaseTag::Alloc(Int32 type)
{
	if (ShouldFail(FAULT::TAG_ALLOC, type))
		return nullptr;
	return MakeTagNode(type, 0, true);
}

void BaseTag::Free(BaseTag*& tag)
{
	if (!tag)
		return;
	if (Rec(tag)->owner)
	{
		DocEditLock lock(tag->GetDocument());
		ReportMisuse("BaseTag::Free: the tag is still on an object");
		Unlink(tag);
	}
	FreeNodeTree(tag);
	tag = nullptr;
}

BaseObject* BaseTag::GetObject() const { return _rec->owner; }
BaseTag* BaseTag::GetNext() const { return static_cast<BaseTag*>(_rec->next); }
BaseTag* BaseTag::GetPred() const { return static_cast<BaseTag*>(_rec->pred); }

VariableTag::VariableTag() = default;
VariableTag::~VariableTag() = default;
Int32 VariableTag::GetDataCount() const { return _rec->varCount; }

UVWTag::UVWTag() = default;
UVWTag::~UVWTag() = default;

UVWHandle UVWTag::GetDataAddressW()
{
	if (ShouldFail(FAULT::TAG_DATA, Tuvw))
		return nullptr;
	return _rec->uvw.empty() ? nullptr : _rec->uvw.data();
}

ConstUVWHandle UVWTag::GetDataAddressR() const { return _rec->uvw.empty() ? nullptr : _rec->uvw.data(); }
void UVWTag::Set(UVWHandle handle, Int32 i, const UVWStruct& s) { static_cast<UVWStruct*>(handle)[i] = s; }
void UVWTag::Get(ConstUVWHandle handle, Int32 i, UVWStruct& s) { s = static_cast<const UVWStruct*>(handle)[i]; }

NormalTag::NormalTag() = default;
NormalTag::~NormalTag() = default;

NormalHandle NormalTag::GetDataAddressW()
{
	if (ShouldFail(FAULT::TAG_DATA, Tnormal))
		return nullptr;
	return _rec->normals.empty() ? nullptr : _rec->normals.data();
}

ConstNormalHandle NormalTag::GetDataAddressR() const { return _rec->normals.empty() ? nullptr : _rec->normals.data(); }

// =============================================================================================
// BaseLink

BaseLink* BaseLink::Alloc()
{
	if (ShouldFail(FAULT::LINK_ALLOC))
		return nullptr;
	BaseLink* l = NodeAccess::NewLink();
	// Only links actually made are counted, so the "links" count tracks Alloc against Free.
	if (l)
		CountLive("links", 1);
	return l;
}

void BaseLink::Free(BaseLink*& link)
{
	if (!link)
		return;
	NodeAccess::DeleteLink(link);
	CountLive("links", -1);
	link = nullptr;
}

// Only the id is kept. After the node is freed the id no longer resolves, and GetLink returns
// null.
void BaseLink::SetLink(BaseList2D* node) { _id = node ? node->GetPersistentId() : 0; }

BaseList2D* BaseLink::GetLink(const BaseDocument* doc, Int32 instanceOf) const
{
	return ResolveLink(_id, doc, instanceOf, false);
}

BaseList2D* BaseLink::ForceGetLink() const { return ResolveLink(_id, nullptr, 0, true); }
