// Atoms, list nodes, objects, tags and links.
// Every node the host makes carries a persistent id; links hold that id and resolve only while
// the node is alive. Nodes are made and freed by the host (Alloc / Free), never with new/delete.
#pragma once

#include "maxon_core.h"
#include "c4d_hostconstants.h"
#include "c4d_container.h"

class NodeData;
class BaseDocument;
class HyperFile;
class BaseTag;
class VariableTag;
class AliasTrans;

namespace sorvanehost
{
struct NodeRec;
struct NodeAccess;
} // namespace sorvanehost

class C4DAtom
{
public:
	C4DAtom(const C4DAtom&) = delete;
	C4DAtom& operator=(const C4DAtom&) = delete;

	// The exact type id: a built-in type, or the plugin id of a plugin node.
	Int32 GetType() const;
	// Exact type, or Obase for any object, Tbase for any tag.
	Bool IsInstanceOf(Int32 type) const;
	// A plugin node forwards to NodeData::Message; a built-in node records it and answers true.
	Bool Message(Int32 type, void* data = nullptr);
	// A plugin node runs NodeData::SetDParameter first; then the host stores the value under the
	// level-0 id unless the override reported PARAM_SET.
	Bool SetParameter(const DescID& id, const GeData& value, DESCFLAGS_SET flags);
	Bool GetParameter(const DescID& id, GeData& value, DESCFLAGS_GET flags);
	// A deep copy in no document, with a new persistent id; null on failure.
	C4DAtom* GetClone(COPYFLAGS flags, AliasTrans* trn) const;
	// Copies name, container, matrix, points, polygons and tags (and plugin data) into dst.
	Bool CopyTo(C4DAtom* dst, COPYFLAGS flags, AliasTrans* trn) const;
	// A whole object with its header (type, disk level, length), readable by ReadObject.
	Bool WriteObject(HyperFile* hf) const;
	// Reads a whole object into this one. False on a short or foreign block; the block is still
	// consumed whenever its length could be read.
	Bool ReadObject(HyperFile* hf, Bool readheader);

	// Ours: the persistent id (never 0 for a live node).
	Int64 GetPersistentId() const;

protected:
	C4DAtom();
	virtual ~C4DAtom();

	sorvanehost::NodeRec* _rec = nullptr;
	friend struct sorvanehost::NodeAccess;
};

class GeListNode : public C4DAtom
{
public:
	GeListNode* GetNext() const;
	GeListNode* GetPred() const;
	GeListNode* GetUp() const;
	GeListNode* GetDown() const;
	GeListNode* GetDownLast() const;

	// Tree edits; an object joins (or leaves) the document of its new place.
	void InsertBefore(GeListNode* bl);
	void InsertAfter(GeListNode* bl);
	// Becomes the first child of parent.
	void InsertUnder(GeListNode* parent);
	void InsertUnderLast(GeListNode* parent);
	// Takes the node (with its children) out of its tree and document.
	void Remove();

	// The document the node is in; null outside a document. A tag's document is its object's.
	BaseDocument* GetDocument() const;

	// The plugin instance of a plugin node; null for built-in nodes.
	NodeData* GetNodeDataBase() const;
	template <typename T = NodeData>
	T* GetNodeData() const { return static_cast<T*>(GetNodeDataBase()); }

protected:
	GeListNode();
	~GeListNode() override;
};

class BaseList2D : public GeListNode
{
public:
	// The node's writable parameter container; never null for a live node.
	BaseContainer* GetDataInstance();
	const BaseContainer* GetDataInstance() const;
	BaseContainer GetData() const;
	void SetData(const BaseContainer& bc);

	maxon::String GetName() const;
	void SetName(const maxon::String& name);

protected:
	BaseList2D();
	~BaseList2D() override;
};

struct CPolygon
{
	Int32 a = 0, b = 0, c = 0, d = 0;

	CPolygon() = default;
	// A triangle: d repeats c.
	CPolygon(Int32 ia, Int32 ib, Int32 ic) : a(ia), b(ib), c(ic), d(ic) {}
	CPolygon(Int32 ia, Int32 ib, Int32 ic, Int32 id) : a(ia), b(ib), c(ic), d(id) {}
	Bool IsTriangle() const { return c == d; }
	Bool operator==(const CPolygon& o) const { return a == o.a && b == o.b && c == o.c && d == o.d; }
};

class BaseObject : public BaseList2D
{
public:
	// A new object of a built-in type or of a registered object plugin (allocator, then Init);
	// null for an unknown type, a failed allocation or a failed Init.
	static BaseObject* Alloc(Int32 type);
	// For an object in no document: NodeData::Free, the node data's destructor, then tags and
	// children. The pointer is nulled; links to the object resolve null afterwards.
	static void Free(BaseObject*& op);

	BaseObject* GetNext() const;
	BaseObject* GetPred() const;
	BaseObject* GetUp() const;
	BaseObject* GetDown() const;
	BaseObject* GetDownLast() const;

	// Global matrix: the parent's global times the own local.
	Matrix GetMg() const;
	void SetMg(const Matrix& mg);
	Matrix GetMl() const;
	void SetMl(const Matrix& ml);
	Matrix GetUpMg() const;
	Vector GetAbsPos() const;
	void SetAbsPos(const Vector& pos);

	BaseTag* GetFirstTag() const;
	// The nr-th tag of exactly that type (a plugin tag: its plugin id).
	BaseTag* GetTag(Int32 type, Int32 nr = 0) const;
	// A new tag after pred, or as the last tag when pred is null; null on failure.
	BaseTag* MakeTag(Int32 type, BaseTag* pred = nullptr);
	// Tuvw or Tnormal with count zero-filled entries; null on failure.
	VariableTag* MakeVariableTag(Int32 type, Int32 count, BaseTag* pred = nullptr);
	void InsertTag(BaseTag* tag, BaseTag* pred = nullptr);
	void KillTag(Int32 type, Int32 nr = 0);

	// Counted per flag.
	void SetDirty(DIRTYFLAGS flags);
	UInt32 GetDirty(DIRTYFLAGS flags) const;

	// 1 = off.
	void SetRenderMode(Int32 mode);
	Int32 GetRenderMode() const;
	// Gives the object a Phong tag (made when missing) with these settings.
	Bool SetPhong(Bool on, Bool anglelimit, Float angle);

protected:
	BaseObject();
	~BaseObject() override;
};

class PointObject : public BaseObject
{
public:
	Int32 GetPointCount() const;
	// Null when there are no points.
	const Vector* GetPointR() const;
	Vector* GetPointW();

protected:
	PointObject();
	~PointObject() override;
};

class PolygonObject : public PointObject
{
public:
	// Opolygon with zero-filled point and polygon arrays; null on failure.
	static PolygonObject* Alloc(Int32 pointCount, Int32 polygonCount);

	Int32 GetPolygonCount() const;
	const CPolygon* GetPolygonR() const;
	CPolygon* GetPolygonW();
	// New entries are zero; false on failure (nothing changed).
	Bool ResizeObject(Int32 pointCount, Int32 polygonCount);

protected:
	PolygonObject();
	~PolygonObject() override;
};

class BaseTag : public BaseList2D
{
public:
	// A tag in no object: a built-in type or a registered tag plugin (allocator, then Init).
	static BaseTag* Alloc(Int32 type);
	// For a tag on no object.
	static void Free(BaseTag*& tag);

	BaseObject* GetObject() const;
	BaseTag* GetNext() const;
	BaseTag* GetPred() const;

protected:
	BaseTag();
	~BaseTag() override;
};

class VariableTag : public BaseTag
{
public:
	Int32 GetDataCount() const;

protected:
	VariableTag();
	~VariableTag() override;
};

struct UVWStruct
{
	Vector a, b, c, d;

	UVWStruct() = default;
	UVWStruct(const Vector& ia, const Vector& ib, const Vector& ic, const Vector& id) : a(ia), b(ib), c(ic), d(id) {}
};

using UVWHandle = void*;
using ConstUVWHandle = const void*;

class UVWTag : public VariableTag
{
public:
	// Null when the data cannot be had.
	UVWHandle GetDataAddressW();
	ConstUVWHandle GetDataAddressR() const;
	static void Set(UVWHandle handle, Int32 i, const UVWStruct& s);
	static void Get(ConstUVWHandle handle, Int32 i, UVWStruct& s);

protected:
	UVWTag();
	~UVWTag() override;
};

// Twelve Int16 per entry: a.xyz, b.xyz, c.xyz, d.xyz.
using NormalHandle = Int16*;
using ConstNormalHandle = const Int16*;

class NormalTag : public VariableTag
{
public:
	// Null when the data cannot be had.
	NormalHandle GetDataAddressW();
	ConstNormalHandle GetDataAddressR() const;

protected:
	NormalTag();
	~NormalTag() override;
};

// A weak reference to a node by persistent id.
class BaseLink
{
public:
	// Null on failure.
	static BaseLink* Alloc();
	static void Free(BaseLink*& link);

	// Null clears.
	void SetLink(BaseList2D* node);
	// The target when it is alive and in doc (and of type instanceOf when not 0); else null.
	BaseList2D* GetLink(const BaseDocument* doc, Int32 instanceOf = 0) const;
	// The target when alive, whatever its document.
	BaseList2D* ForceGetLink() const;
	// Stores the target's persistent id (or none).
	Bool Write(HyperFile* hf) const;
	Bool Read(HyperFile* hf);

	// Ours: the persistent id held (0 = none).
	Int64 GetLinkId() const { return _id; }
	void SetLinkId(Int64 id) { _id = id; }

	BaseLink(const BaseLink&) = delete;
	BaseLink& operator=(const BaseLink&) = delete;

private:
	BaseLink() = default;
	~BaseLink() = default;
	Int64 _id = 0;
	friend struct sorvanehost::NodeAccess;
};

// Handed through to CopyTo and GetClone.
class AliasTrans
{
public:
	AliasTrans() = default;
	Bool Init(const BaseDocument* doc) { _doc = doc; return true; }
	void Translate(Bool) {}

private:
	const BaseDocument* _doc = nullptr;
};

// An argument of GetVirtualObjects.
class HierarchyHelp
{
public:
	HierarchyHelp() = default;
};
