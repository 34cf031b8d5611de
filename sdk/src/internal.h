// The host's private state and node records.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "c4d.h"
#include "sorvane/hostcontrol.h"

namespace sorvanehost
{

enum class NODEKIND : Int32
{
	OBJECT = 1,
	TAG,
	DOCUMENT,
	SCENEHOOK,
	PGROUP,
};

struct UndoStep
{
	std::vector<UndoEntry> entries;
};

struct DocData
{
	GeListNode* first = nullptr;
	mutable std::mutex timeMutex;
	BaseTime time;
	Int32 fps = SORVANE_DEFAULT_FPS;
	Bool undoOpen = false;
	Int32 undoDepth = 0;
	UndoStep current;
	std::vector<UndoStep> undo;
	std::vector<BaseSceneHook*> hooks;
	std::shared_mutex rw; // DocumentReadLock (shared) and the host's edits (exclusive)
};

struct ParticleRec
{
	Int64 group = 0; // persistent id of its group (0: none)
	BaseTime life;
	Vector pos;
};

struct TPData
{
	// Top-level groups hang in the hook's child list (down/next).
	std::map<Int32, ParticleRec> particles;
	// The next free id, counted in 64 bits: past the largest Int32 once every id was handed out.
	Int64 nextId = 1;
};

// One node made by the host.
struct NodeRec
{
	NODEKIND kind = NODEKIND::OBJECT;
	Int32 type = 0;
	Int32 hookId = 0;          // scene hooks: the id FindSceneHook matches
	Int64 pid = 0;
	C4DAtom* self = nullptr;
	maxon::String name;
	BaseContainer data;

	GeListNode* up = nullptr;
	GeListNode* next = nullptr;
	GeListNode* pred = nullptr;
	GeListNode* down = nullptr;
	std::atomic<BaseDocument*> doc{nullptr};

	// plugin nodes
	NodeData* nodeData = nullptr;
	Int32 pluginId = 0;
	Int32 pluginInfo = 0;
	Int32 diskLevel = 0;

	// objects
	Matrix ml;
	std::vector<Vector> points;
	std::vector<CPolygon> polys;
	GeListNode* firstTag = nullptr;
	std::map<Int32, UInt32> dirty;
	Int32 renderMode = 0;
	Int64 instanceRef = 0;
	std::vector<Matrix> instanceMatrices;
	std::vector<Vector> instanceColors;

	// tags
	BaseObject* owner = nullptr;
	Int32 varCount = 0;
	std::vector<UVWStruct> uvw;
	std::vector<Int16> normals;

	// counters
	std::mutex msgMutex;
	std::map<Int32, Int64> messages;

	std::unique_ptr<DocData> docData;
	std::unique_ptr<TPData> tp;
};

// Access to the SDK classes' protected parts.
struct NodeAccess
{
	template <typename T>
	struct Made final : T
	{
		Made() = default;
		~Made() override = default;
	};

	static NodeRec* Rec(const C4DAtom* a) { return a ? a->_rec : nullptr; }

	// Makes a node of class T with a fresh record and registers it.
	template <typename T>
	static T* Make(NODEKIND kind, Int32 type);
	static void Destroy(C4DAtom* a);
	static BaseLink* NewLink() { return new (std::nothrow) BaseLink(); }
	static void DeleteLink(BaseLink* l) { delete l; }
	static BaseBitmap* NewBitmap() { return new (std::nothrow) BaseBitmap(); }
	static void SetBitmap(BaseBitmap* b, Int32 w, Int32 h, std::unique_ptr<UChar[]> px)
	{
		b->_width = w;
		b->_height = h;
		b->_pixels = std::move(px);
	}
	static void SetNodeOfData(NodeData* nd, GeListNode* node) { nd->_node = node; }
	static Gradient* NewGradient() { return new (std::nothrow) Gradient(); }
	static Gradient* CopyGradient(const Gradient& g) { return new (std::nothrow) Gradient(g); }
};

// ---------------------------------------------------------------------------------------------
// Registry of live nodes (thread-safe).

Int64 NewPersistentId();
void RegisterNode(NodeRec* rec);
void UnregisterNode(NodeRec* rec);
// The live node with that id, or null.
C4DAtom* LookupNode(Int64 pid);
// Changes a node's persistent id (loading); false when the id is taken.
Bool RekeyNode(NodeRec* rec, Int64 pid);
void CountLive(const char* what, Int64 delta);

inline NodeRec* Rec(const C4DAtom* a) { return NodeAccess::Rec(a); }

template <typename T>
T* NodeAccess::Make(NODEKIND kind, Int32 type)
{
	auto* rec = new (std::nothrow) NodeRec();
	if (!rec)
		return nullptr;
	T* node = new (std::nothrow) Made<T>();
	if (!node)
	{
		delete rec;
		return nullptr;
	}
	rec->kind = kind;
	rec->type = type;
	rec->self = node;
	rec->pid = NewPersistentId();
	node->_rec = rec;
	RegisterNode(rec);
	return node;
}

// ---------------------------------------------------------------------------------------------
// Node helpers shared by the sources

// Frees a node and everything under it (plugin Free, node data, tags, children), no checks.
void FreeNodeTree(C4DAtom* node);
// Sets the document of a subtree (objects, their tags).
void SetSubtreeDocument(GeListNode* node, BaseDocument* doc);
// Unlinks a node from its siblings / parent / document list.
void Unlink(GeListNode* node);
// Inserts node into the list whose head is *head, after pred (null: at the front).
void LinkAfter(GeListNode* node, GeListNode** head, GeListNode* pred, GeListNode* up);
// Attaches plugin node data of a registered plugin; false when it cannot be made or Init fails.
Bool AttachPlugin(C4DAtom* node, Int32 pluginId, Bool runInit);
// Whether the host can make a node of that kind and type (built-in or a registered plugin): a
// known type that could not be made ran out of memory (or its plugin's Init failed).
Bool IsKnownType(NODEKIND kind, Int32 type);
// Makes a built-in object of that type (no fault test); null for an unknown type.
BaseObject* MakeBuiltinObject(Int32 type);
// Makes an object of that type, built-in or a registered plugin (allocator, Init), without a
// fault test; null for an unknown type or when the plugin node cannot be made.
BaseObject* MakeObjectNode(Int32 type);
// Makes a tag of that type (built-in or plugin) without a fault test.
BaseTag* MakeTagNode(Int32 type, Int32 count, Bool runInit);
BaseDocument* MakeDocument();
void DestroyDocument(BaseDocument* doc);
// Clones a node (object or tag) with children unless noHierarchy.
C4DAtom* CloneNode(const C4DAtom* src, COPYFLAGS flags, AliasTrans* trn);
Bool IsObjectKind(const C4DAtom* a);
Bool IsTagKind(const C4DAtom* a);
// A link target: alive, and (unless force) in doc, and of type instanceOf when not 0.
BaseList2D* ResolveLink(Int64 pid, const BaseDocument* doc, Int32 instanceOf, Bool force);

// The host's edit of one or two documents: exclusive for the edit alone (re-entrant on the
// thread that holds it). Null documents take nothing. Plugin code must not run while it is held.
class DocEditLock
{
public:
	explicit DocEditLock(const BaseDocument* a, const BaseDocument* b = nullptr);
	~DocEditLock();
	DocEditLock(const DocEditLock&) = delete;
	DocEditLock& operator=(const DocEditLock&) = delete;

private:
	const BaseDocument* _held[2] = {nullptr, nullptr};
};

// ---------------------------------------------------------------------------------------------
// Plugin registry

struct PluginRow
{
	PluginRecord rec;
};
// A copy of the registered row of that id (any kind).
Bool LookupPlugin(Int32 id, PLUGINKIND kind, PluginRecord* out);

// ---------------------------------------------------------------------------------------------
// Capture

void Record(CapturedEvent ev);
void NotifyObservers(const CapturedEvent& ev);

// ---------------------------------------------------------------------------------------------
// Loggers

void ResetLoggerRegistry();

// ---------------------------------------------------------------------------------------------
// Loading: while a document is loaded, stored persistent ids that were taken are remapped.

// The id to use for a stored id (the stored id itself outside a load, or when not remapped).
Int64 TranslateLoadedId(Int64 stored);
// A link read during a load; fixed once every node of the load is known.
void NoteLoadedLink(BaseLink* link);
// A stored value of the file being loaded broke this bound; a refused load names it.
void NoteLoadLimit(std::string what);

// ---------------------------------------------------------------------------------------------
// Helpers

std::string ToLower(std::string s);
// A file name without separators or "..", not empty.
Bool IsSafeFileName(const std::string& name);
// Reads a whole file of at most maxBytes; false when missing, unreadable or too large.
Bool ReadSmallFile(const std::string& path, std::string* out, size_t maxBytes);

} // namespace sorvanehost
