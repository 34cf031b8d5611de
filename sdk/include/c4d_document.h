// Documents: the object tree, time, frame rate, undo and scene hooks.
#pragma once

#include "maxon_core.h"
#include "c4d_hostconstants.h"
#include "c4d_basetime.h"
#include "c4d_objects.h"

class BaseSceneHook : public BaseList2D
{
protected:
	BaseSceneHook();
	~BaseSceneHook() override;
};

class BaseDocument : public BaseList2D
{
public:
	static BaseDocument* Alloc();
	// Frees the document and every object in it.
	static void Free(BaseDocument*& doc);

	BaseObject* GetFirstObject() const;
	// No parent and no pred: the first top-level object. A parent and no pred: the parent's first
	// child. Otherwise after pred. Inserting an object that is already inserted is a misuse.
	void InsertObject(BaseObject* op, BaseObject* parent, BaseObject* pred, Bool checknames = false);
	// The first object of that name in a depth-first walk.
	BaseObject* SearchObject(const maxon::String& name) const;

	// Thread-safe.
	BaseTime GetTime() const;
	void SetTime(const BaseTime& t);
	Int32 GetFps() const;
	void SetFps(Int32 fps);

	// One undo step per StartUndo/EndUndo pair, its entries in call order. A NEWOBJ entry names
	// an object already inserted into this document.
	Bool StartUndo();
	Bool AddUndo(UNDOTYPE type, void* data);
	Bool EndUndo();
	// Undoes the last step: its NEWOBJ objects are taken out and freed, last first.
	Bool DoUndo();

	// The hook of that id, or null.
	BaseSceneHook* FindSceneHook(Int32 id) const;

protected:
	BaseDocument();
	~BaseDocument() override;
};

// The document the host works on (made on first use).
BaseDocument* GetActiveDocument();
