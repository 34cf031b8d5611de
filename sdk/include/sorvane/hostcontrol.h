// Host-side control of the stand-in (not part of the SDK the plugin codes against): the fault
// plan, the contract log, the capture of status bar / console / log / events, the plugin
// registry, libraries, menus, live counts and evaluation. Used by the harness, tests and the host.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "c4d.h"

namespace sorvanehost
{

// ---------------------------------------------------------------------------------------------
// Contract log: misuse the host detected. Tests assert it is empty.

void ReportMisuse(const std::string& what);
std::vector<std::string> GetContractLog();
void ClearContractLog();

// ---------------------------------------------------------------------------------------------
// Fault plan: a failure is decided when the call is made, before any real allocation.

enum class FAULT : Int32
{
	NEWOBJ = 1,            // NewObj (node data, command instances)
	OBJECT_ALLOC,          // BaseObject::Alloc, key: type id
	POLYGON_ALLOC,         // PolygonObject::Alloc
	LINK_ALLOC,            // BaseLink::Alloc
	TAG_ALLOC,             // MakeTag / BaseTag::Alloc, key: type id
	VARIABLETAG_ALLOC,     // MakeVariableTag, key: type id
	TAG_DATA,              // UVWTag / NormalTag GetDataAddressW, key: type id
	CLONE,                 // GetClone, key: type id
	ARRAY_GROW,            // BaseArray growth, key: array address (see FaultRule::address)
	INSTANCE_ALLOC,        // InstanceObject::Alloc
	GRADIENT_ALLOC,        // Gradient::Alloc
	KNOT_INSERT,           // Gradient::InsertKnot
	INIT_RENDER,           // Gradient::InitRender
	SET_REFERENCE,         // InstanceObject::SetReferenceObject
	SET_MATRICES,          // InstanceObject::SetInstanceMatrices
	SET_COLORS,            // InstanceObject::SetInstanceColors
	PGROUP_ALLOC,          // TP_MasterSystem::AllocParticleGroup
	PGROUP_INSERT,         // TP_MasterSystem::InsertParticleGroup answers false
	PARTICLE_ALLOC,        // TP_MasterSystem::AllocParticles
	LOGGER_ALLOC,          // LoggerInterface::Alloc
	LOGGER_ADDTYPE,        // LoggerInterface::AddLoggerType
	LOGGER_INSERT,         // Loggers::Insert
	LOGGER_WRITE,          // LoggerInterface::Write
	RESOURCE_INIT,         // GeResource::Init
	THREAD_START,          // C4DThread::Start
	REGISTER,              // a plugin registration is refused, key: plugin id
	DOCUMENT_ALLOC,        // BaseDocument::Alloc
	FILE_WRITE,            // a typed HyperFile write answers false (each Write* call counts, also
	                       // those the host makes inside WriteContainer / WriteObject)
	ALLOCATION,            // in a rule: every allocation kind above (NEWOBJ ... DOCUMENT_ALLOC,
	                       // see IsAllocationFault) counted as one
};

// The kinds that stand for running out of memory.
Bool IsAllocationFault(FAULT kind);

struct FaultRule
{
	FAULT kind = FAULT::NEWOBJ;
	Bool anyKey = true;        // else only calls with this key
	Int64 key = 0;
	const void* address = nullptr; // ARRAY_GROW: only this array (null: any array)
	Bool anyThread = true;     // else only calls on this thread
	std::thread::id thread;
	Int64 skip = 0;            // matching calls that pass first (the Nth call fails: skip = N - 1)
	Int64 count = 1;           // failures before the rule is spent; -1: for ever
	const void* codeIn = nullptr; // only calls made by the code (program or library) holding this
	                           // address: whoever called the SDK function; null: any caller
};

// Adds a rule; answers its handle.
Int32 AddFault(const FaultRule& rule);
// The next matching call fails once.
Int32 FailNext(FAULT kind);
Int32 FailNextWithKey(FAULT kind, Int64 key);
// The n-th matching call from now (1 = the next) fails once.
Int32 FailNth(FAULT kind, Int64 n);
void RemoveFault(Int32 handle);
void ClearFaults();
// How often a fault of that kind was injected (ALLOCATION: by rules of that kind).
Int64 GetFaultHits(FAULT kind);
// Asks the plan for a call made by the code at caller (for the stand-in's own use).
Bool ShouldFailFrom(const void* caller, FAULT kind, Int64 key = 0, const void* address = nullptr);
// The same from inside an SDK function: the caller is whoever called that function.
[[gnu::always_inline]] inline Bool ShouldFail(FAULT kind, Int64 key = 0, const void* address = nullptr)
{
	return ShouldFailFrom(__builtin_return_address(0), kind, key, address);
}

// ---------------------------------------------------------------------------------------------
// Capture: one ordered, thread-tagged log of status bar, console, log lines and events.

enum class EVENTKIND : Int32
{
	STATUS_TEXT = 1,  // text
	STATUS_BAR,       // value
	STATUS_SPIN,
	STATUS_CLEAR,
	CONSOLE,          // text (GePrint)
	LOG,              // text, logger, file, line, value = audience
	EVENTADD,         // value = flags
	SPECIALEVENT,     // value = id, p1, p2
	SETTIME,          // time, node = the document's persistent id
	UPDATEMENUS,
	TESTBREAK,        // not recorded; only handed to observers. value = the thread's call number
	NODEFREED,        // not recorded; only handed to observers: a node is being freed (a plugin
	                  // node's Free has run, its node data is destroyed next). object = the node,
	                  // value = the plugin id (0 for a built-in node)
};

struct CapturedEvent
{
	Int64 seq = 0;
	EVENTKIND kind = EVENTKIND::CONSOLE;
	std::string text;
	std::string logger;
	std::string file;
	Int64 line = 0;
	Int64 value = 0;
	UInt p1 = 0;
	UInt p2 = 0;
	BaseTime time;
	Int64 node = 0;
	const void* object = nullptr; // TESTBREAK: the C4DThread; SETTIME: the document
	std::thread::id thread;
};

std::vector<CapturedEvent> GetEvents();
std::vector<CapturedEvent> GetEvents(EVENTKIND kind);
Int64 CountEvents(EVENTKIND kind);
void ClearEvents();
std::string GetStatusText();
Int32 GetStatusBar();
// Synchronous observers: run on the calling thread right after an event was recorded, with no
// host lock held. They must not block on a thread that waits for the caller.
Int32 AddObserver(std::function<void(const CapturedEvent&)> observer);
void RemoveObserver(Int32 handle);

// The break hook, asked by every C4DThread::TestBreak with the thread's call number (1, 2, ...);
// true makes TestBreak answer true.
void SetBreakHook(std::function<Bool(C4DThread*, Int64 callNumber)> hook);
void ClearBreakHook();

// ---------------------------------------------------------------------------------------------
// Plugin registry

enum class PLUGINKIND : Int32
{
	OBJECT = 1,
	TAG = 2,
	COMMAND = 3,
};

struct DescriptionParam
{
	Int32 id = 0;
	std::string symbol;
	std::string type;
	std::string label;
	std::vector<std::pair<std::string, std::string>> keys;
	std::vector<std::pair<Int32, std::string>> cycle; // (value, symbol)
};

struct DescriptionInfo
{
	Bool loaded = false;
	std::string error;             // why it could not be loaded
	std::string resourceName;
	std::string path; // the description file read (or looked for)
	std::string base;
	std::vector<std::pair<Int32, std::string>> groups;
	std::vector<DescriptionParam> params;
	Int32 labelCount = 0;
};

struct PluginRecord
{
	PLUGINKIND kind = PLUGINKIND::OBJECT;
	Int32 id = 0;
	std::string name;
	Int32 info = 0;
	DataAllocator* allocator = nullptr;
	std::string description;
	Bool hasIcon = false;
	Int32 iconWidth = 0;
	Int32 iconHeight = 0;
	Int32 diskLevel = 0;
	std::string help;
	CommandData* command = nullptr;
	DescriptionInfo descriptionInfo;
};

// Accepted registrations in order.
std::vector<PluginRecord> GetPlugins();
Bool FindPlugin(Int32 id, PluginRecord* out);
// Every registration call, accepted or refused, in order: (id, accepted).
std::vector<std::pair<Int32, Bool>> GetRegistrationAttempts();
// Runs a registered command on a document.
Bool ExecuteCommand(Int32 id, BaseDocument* doc);
// Drops every registration and destroys the command instances.
void ClearPlugins();

// ---------------------------------------------------------------------------------------------
// Libraries (Thinking Particles, Instance object, Gradient are installed by default)

void SetLibraryInstalled(Int32 id, Bool installed);
Bool IsLibraryInstalled(Int32 id);
Int64 GetLibraryLookupCount(Int32 id);
// The check every InstanceObject call makes first (call names it in the error): an error while
// the Instance object library is missing, or when op is no Instance object (a plugin that calls
// through a cast of whatever its link found).
maxon::Result<void> CheckInstanceCall(const C4DAtom* op, const char* call);

// ---------------------------------------------------------------------------------------------
// Menus: "M_EDITOR" holds File, Edit, Create, Plugins ("IDS_EDITOR_PLUGINS"), Window and Help.

void ResetMenus();
void SetMenuResource(const std::string& name, const BaseContainer& menu);
void RemoveMenuResource(const std::string& name);
Int64 GetUpdateMenusCount();
// The text the host shows for a menu title or command: its own resource identifiers
// ("IDS_EDITOR_PLUGINS", "IDM_UNDO") become their texts ("Plugins", "Undo"); any other text, a
// plugin's own title included, is shown as it is.
std::string MenuText(const std::string& identifier);
// A readable, indented tree of a menu container (titles and commands as the host shows them,
// plugin commands named by their plugin).
std::string FormatMenu(const BaseContainer& menu, Int32 indent = 0);

// ---------------------------------------------------------------------------------------------
// Modules

// The folder of the current module (holding res/); AutoBitmap and descriptions read from it.
void SetModuleFolder(const std::string& folder);
std::string GetModuleFolder();

// ---------------------------------------------------------------------------------------------
// Nodes, evaluation, drawing

struct LiveCounts
{
	Int64 nodes = 0;       // every node the host made and has not freed (documents included)
	Int64 objects = 0;
	Int64 tags = 0;
	Int64 documents = 0;
	Int64 links = 0;
	Int64 bitmaps = 0;
	Int64 gradients = 0;
	Int64 loggers = 0;
	Int64 threads = 0;     // OS threads started and not yet finished
	Int64 nodeData = 0;    // plugin node data instances attached to live nodes
};
LiveCounts GetLiveCounts();

C4DAtom* FindNode(Int64 persistentId);
Int64 GetMessageCount(const C4DAtom* node, Int32 type);
// The plugin id of a plugin node (0 for a built-in node).
Int32 GetPluginId(const C4DAtom* node);
// GetVirtualObjects of an OBJECT_GENERATOR plugin object (null for any other object). The result
// is borrowed: the host never frees it.
BaseObject* Evaluate(BaseObject* op, HierarchyHelp* hh = nullptr);
Bool IsGenerator(const BaseObject* op);
// Frees every plugin node that is still alive outside a document (with its tree); answers how
// many trees were freed.
Int32 FreeStrayPluginNodes();
// The plugin's Draw (or the base Draw for other objects).
DRAWRESULT DrawObject(BaseObject* op, DRAWPASS pass, BaseDraw* bd, BaseDrawHelp* bh);
// The attribute manager's question to a plugin node (true for a built-in node).
Bool GetDEnabling(BaseList2D* node, const DescID& id);
// The thread names seen by C4DThread::Start, in order.
std::vector<std::string> GetThreadNames();
// One record per C4DThread::Start that ran Main (in order, never dropped): the thread's name,
// the thread that called Start, and whether that Main is still running. Lets the host tell the
// threads it started itself (through a button) from the helpers those threads started.
struct ThreadStart
{
	std::string name;
	std::thread::id startedFrom;
	Bool running = false;
};
std::vector<ThreadStart> GetThreadStarts();

// ---------------------------------------------------------------------------------------------
// Documents

struct UndoEntry
{
	UNDOTYPE type = UNDOTYPE::NONE;
	Int64 node = 0; // persistent id
};
std::vector<std::vector<UndoEntry>> GetUndoSteps(const BaseDocument* doc);
// Every document alive, in creation order.
std::vector<BaseDocument*> GetDocuments();
// Adds a Thinking Particles master system (with a root group unless withRootGroup is false).
TP_MasterSystem* AddParticleMaster(BaseDocument* doc, Bool withRootGroup = true);
// Adds a scene hook of another kind: found by id, answering type from GetType (never
// ID_THINKINGPARTICLES: only a master system answers that type; null and a misuse).
BaseSceneHook* AddSceneHook(BaseDocument* doc, Int32 id, Int32 type);
// Sets GetActiveDocument's answer (null: made on next use).
void SetActiveDocument(BaseDocument* doc);

// ---------------------------------------------------------------------------------------------
// Scene files: the document (object tree with containers, links and gradients, matrices, points,
// polygons, tags, each plugin node's own record under its disk level, scene hooks with the
// Thinking Particles groups and particles). Links survive by persistent id; ids that are taken
// when the file is loaded (the same file loaded twice) are remapped, links included.

// A failed save answers false with a reason: a node whose own record could not be written fails
// the whole save. A load answers a new document, or null with a reason for a truncated, corrupt
// or foreign file (naming the bound a stored value broke); what the loader left out of a file it
// could read comes back as the reason of a document.
Bool SaveDocument(BaseDocument* doc, std::vector<UChar>* out, std::string* error = nullptr);
BaseDocument* LoadDocument(const std::vector<UChar>& bytes, std::string* error = nullptr);
// Into a file open for writing, from its start, streaming (the descriptor stays the caller's).
// observer, when given, sees every object a node writes into its own record as it is written
// (HyperFile::SetObjectObserver): the cached frames of a Fluid, under its cache's lock.
Bool SaveDocumentTo(BaseDocument* doc, int fd, std::string* error = nullptr, HyperFile::ObjectSink observer = {});
// Through a temporary file in the file's folder and a rename (WriteFileAt): a failed save leaves
// the file that was there. Loading streams the file: it is never held in memory as a whole; its
// reason (a file that cannot be opened included) leaves naming the file to the caller.
Bool SaveDocumentFile(BaseDocument* doc, const std::string& path, std::string* error = nullptr);
BaseDocument* LoadDocumentFile(const std::string& path, std::string* error = nullptr);

// Writes the file name (relative to the folder dirFd; AT_FDCWD for the working folder) through a
// temporary file beside it (".<name>.<pid>-<n>.part") and a rename: a failed write leaves the
// file that was there and no temporary file, and a symbolic link planted under the name is
// replaced, never followed. Only a regular file is ever replaced: a device, a FIFO, a socket or a
// folder under the name (looked at before writing and again right before the rename) is refused
// and left as it is. write fills the temporary file's descriptor (left open for it); false with
// the reason (the system's, or write's).
Bool WriteFileAt(int dirFd, const std::string& name, const std::function<Bool(int fd, std::string* error)>& write, std::string* error);
// Writes every byte at the file offset (a short write goes on); false with the system's reason.
Bool WriteAllAt(int fd, const void* data, size_t size, Int64 offset, std::string* error);

// A plugin node's own record: NodeData::Write, and NodeData::Read at a chosen disk level.
Bool WriteNodeRecord(BaseList2D* node, HyperFile* hf);
Bool ReadNodeRecord(BaseList2D* node, HyperFile* hf, Int32 level);

// ---------------------------------------------------------------------------------------------
// Loggers

// Erases every registry entry but the host's default logger.
void ResetLoggers();
// The ids registered in the logger registry, in order.
std::vector<std::string> GetLoggerIds();

// ---------------------------------------------------------------------------------------------
// Resetting between tests: capture, contract log, faults, hooks and observers.

void ResetCapture();

} // namespace sorvanehost
