// The node plugin framework, registration, resources, icons, libraries and the module entry.
#pragma once

#include "maxon_core.h"
#include "c4d_hostconstants.h"
#include "c4d_container.h"
#include "c4d_objects.h"
#include "c4d_draw.h"

class BaseDocument;
class HyperFile;

// ---------------------------------------------------------------------------------------------
// Node data: every virtual operation has a default, so a class overrides only what it needs.

class NodeData
{
public:
	NodeData() = default;
	virtual ~NodeData();
	NodeData(const NodeData&) = delete;
	NodeData& operator=(const NodeData&) = delete;

	// Right after allocation, before any Read or CopyTo. Base: true.
	virtual Bool Init(GeListNode* node);
	// The host frees the node; runs before the destructor.
	virtual void Free(GeListNode* node);
	// level: the disk level the node was stored with. Base: true.
	virtual Bool Read(GeListNode* node, HyperFile* hf, Int32 level);
	virtual Bool Write(GeListNode* node, HyperFile* hf);
	virtual Bool CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, COPYFLAGS flags, AliasTrans* trn);
	// Base: true.
	virtual Bool Message(GeListNode* node, Int32 type, void* data);
	// Base: true, leaving the storing to the host.
	virtual Bool SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, DESCFLAGS_SET& flags);
	// Base: true, leaving the reading to the host.
	virtual Bool GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, DESCFLAGS_GET& flags);
	// Base: true.
	virtual Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, DESCFLAGS_ENABLE flags, const BaseContainer* itemdesc);

	// The node this instance belongs to (set by the host before Init; null before that).
	GeListNode* Get() const { return _node; }

private:
	GeListNode* _node = nullptr;
	friend struct sorvanehost::NodeAccess;
};

class ObjectData : public NodeData
{
public:
	// Base: SKIP in the object pass, OK in every other pass.
	virtual DRAWRESULT Draw(BaseObject* op, DRAWPASS drawpass, BaseDraw* bd, BaseDrawHelp* bh);
	// Called only for plugins registered with OBJECT_GENERATOR. The result stays the plugin's:
	// the host never frees it. Base: null.
	virtual BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh);
};

class TagData : public NodeData
{
};

class CommandData
{
public:
	CommandData() = default;
	// The host destroys a registered instance through this.
	virtual ~CommandData();
	CommandData(const CommandData&) = delete;
	CommandData& operator=(const CommandData&) = delete;

	// Base: true.
	virtual Bool Execute(BaseDocument* doc);
};

// The static Alloc of a node class.
typedef NodeData* DataAllocator();

// ---------------------------------------------------------------------------------------------
// Icons

// A decoded image (RGBA, 8 bits per channel).
class BaseBitmap
{
public:
	Int32 GetBw() const { return _width; }
	Int32 GetBh() const { return _height; }
	// RGBA bytes, row by row.
	const UChar* GetPixels() const { return _pixels.get(); }

	BaseBitmap(const BaseBitmap&) = delete;
	BaseBitmap& operator=(const BaseBitmap&) = delete;
	~BaseBitmap();

private:
	BaseBitmap();
	Int32 _width = 0;
	Int32 _height = 0;
	std::unique_ptr<UChar[]> _pixels;
	friend struct sorvanehost::NodeAccess;
};

// Loads an icon file from the current module's res folder and frees it at scope end. A name with
// a path separator or "..", or a file that cannot be decoded, gives no bitmap.
class AutoBitmap
{
public:
	explicit AutoBitmap(const maxon::String& fileName, Float pixelRatio = 1.0);
	~AutoBitmap();
	AutoBitmap(const AutoBitmap&) = delete;
	AutoBitmap& operator=(const AutoBitmap&) = delete;

	operator BaseBitmap*() const { return _bmp; }
	BaseBitmap* Get() const { return _bmp; }

private:
	BaseBitmap* _bmp = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Registration (each answers whether the host accepted the plugin)

Bool RegisterObjectPlugin(Int32 id, const maxon::String& name, Int32 info, DataAllocator* alloc, const maxon::String& description, BaseBitmap* icon, Int32 disklevel);
Bool RegisterTagPlugin(Int32 id, const maxon::String& name, Int32 info, DataAllocator* alloc, const maxon::String& description, BaseBitmap* icon, Int32 disklevel);
// The host owns dat from here on (also when refused); false when dat is null.
Bool RegisterCommandPlugin(Int32 id, const maxon::String& name, Int32 info, BaseBitmap* icon, const maxon::String& help, CommandData* dat);

// ---------------------------------------------------------------------------------------------
// Resources

// The module's string table (res/strings_en-US/c4d_strings.str).
class GeResource
{
public:
	GeResource() = default;
	~GeResource();
	GeResource(const GeResource&) = delete;
	GeResource& operator=(const GeResource&) = delete;

	// Loads the current module's resources; false when they cannot be loaded.
	Bool Init();
	void Free();
	Bool IsLoaded() const { return _loaded; }
	// The string of that id; empty when none.
	maxon::String LoadString(Int32 id) const;

private:
	Bool _loaded = false;
	void* _table = nullptr; // owned by the host
};

// The module's global resource, defined by the module glue.
extern GeResource g_resource;

// A string of the module's global string table.
maxon::String GeLoadString(Int32 id);

// ---------------------------------------------------------------------------------------------
// Libraries

struct C4DLibrary
{
	Int32 id = 0;
	Int32 version = 0;
	Int32 size = 0;
};

// When *cache is set, answers it without a lookup; otherwise looks id up in the host's library
// table, keeps the handle in *cache and answers it (null when not installed).
C4DLibrary* CheckLib(Int32 id, Int32 offset, C4DLibrary** cache);

// ---------------------------------------------------------------------------------------------
// Module entry: defined by the module, called by the module glue.

Bool PluginStart();
Bool PluginMessage(Int32 id, void* data);
void PluginEnd();

// The module's descriptor (g_privateBinary), exported by the module glue.
struct SorvaneModuleDescriptor
{
	Int32 magic;              // SORVANE_MODULE_MAGIC
	Int32 version;            // SORVANE_MODULE_VERSION
	const Char* (*moduleId)(); // the module identifier (MAXON_MODULE_ID)
	Int32 (*entry)(Int32 action, void* p1, void* p2, void* p3); // c4d_main
};

#define SORVANE_MODULE_MAGIC 0x534f5256 /* "SORV" */
#define SORVANE_MODULE_VERSION 1

// The module's reverse-domain identifier; exactly one source file of a module writes
// MAXON_MODULE_ID("org.example.module").
extern "C" const Char* SorvaneModuleIdentifier();
#define MAXON_MODULE_ID(text) \
	extern "C" const Char* SorvaneModuleIdentifier() { return text; }
