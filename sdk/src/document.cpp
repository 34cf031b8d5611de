// Documents: object tree, time, undo, scene hooks.
#include <algorithm>

#include "internal.h"

namespace sorvanehost
{

namespace
{
// Each document made by MakeDocument stays in this list until DestroyDocument. g_active is null or
// one of the listed documents.
std::mutex g_docsMutex;
std::vector<BaseDocument*> g_docs;
BaseDocument* g_active = nullptr;
} // namespace

// The node, its document data and its default name are all set up before the document is published
// in the list, so GetDocuments never returns a half-built document.
BaseDocument* MakeDocument()
{
	BaseDocument* doc = NodeAccess::Make<BaseDocument>(NODEKIND::DOCUMENT, Tbasedocument);
	if (!doc)
		return nullptr;
	Rec(doc)->docData = std::make_unique<DocData>();
	Rec(doc)->name = "Untitled";
	std::lock_guard<std::mutex> lock(g_docsMutex);
	g_docs.push_back(doc);
	return doc;
}

// The document is unlisted and deactivated under the lock before its tree is freed, so
// GetActiveDocument cannot hand out a document that is being destroyed.
void DestroyDocument(BaseDocument* doc)
{
	{
		std::lock_guard<std::mutex> lock(g_docsMutex);
		g_docs.erase(std::remove(g_docs.begin(), g_docs.end(), doc), g_docs.end());
		if (g_active == doc)
			g_active = nullptr;
	}
	FreeNodeTree(doc);
}

std::vector<BaseDocument*> GetDocuments()
{
	std::lock_guard<std::mutex> lock(g_docsMutex);
	return g_docs;
}

void SetActiveDocument(BaseDocument* doc)
{
	std::lock_guard<std::mutex> lock(g_docsMutex);
	g_active = doc;
}

std::vector<std::vector<UndoEntry>> GetUndoSteps(const BaseDocument* doc)
{
	std::vector<std::vector<UndoEntry>> out;
	if (!doc)
		return out;
	for (const UndoStep& s : Rec(doc)->docData->undo)
		out.push_back(s.entries);
	return out;
}

// The master is registered as a hook of doc under the Thinking Particles id. With withRootGroup a
// group named "All" is placed under it; if that group cannot be made, the master is still returned
// without it.
TP_MasterSystem* AddParticleMaster(BaseDocument* doc, Bool withRootGroup)
{
	if (!doc)
		return nullptr;
	auto* master = NodeAccess::Make<TP_MasterSystem>(NODEKIND::SCENEHOOK, ID_THINKINGPARTICLES);
	if (!master)
		return nullptr;
	NodeRec* r = Rec(master);
	r->hookId = ID_THINKINGPARTICLES;
	r->name = "Thinking Particles";
	r->tp = std::make_unique<TPData>();
	r->doc.store(doc);
	Rec(doc)->docData->hooks.push_back(master);
	if (withRootGroup)
	{
		auto* root = NodeAccess::Make<TP_PGroup>(NODEKIND::PGROUP, Tpgroup);
		if (root)
		{
			Rec(root)->name = "All";
			root->InsertUnderLast(master);
		}
	}
	return master;
}

BaseSceneHook* AddSceneHook(BaseDocument* doc, Int32 id, Int32 type)
{
	if (!doc)
		return nullptr;
	// This type needs the particle data that only AddParticleMaster sets up, so it is refused
	// here.
	if (type == ID_THINKINGPARTICLES)
	{
		ReportMisuse("AddSceneHook: a hook of the Thinking Particles type must be a master system (AddParticleMaster)");
		return nullptr;
	}
	auto* hook = NodeAccess::Make<BaseSceneHook>(NODEKIND::SCENEHOOK, type);
	if (!hook)
		return nullptr;
	Rec(hook)->hookId = id;
	Rec(hook)->doc.store(doc);
	Rec(doc)->docData->hooks.push_back(hook);
	return hook;
}

} // namespace sorvanehost

using namespace sorvanehost;

BaseSceneHook::BaseSceneHook() = default;
BaseSceneHook::~BaseSceneHook() = default;

BaseDocument::BaseDocument() = default;
BaseDocument::~BaseDocument() = default;

BaseDocument* BaseDocument::Alloc()
{
	if (ShouldFail(FAULT::DOCUMENT_ALLOC))
		return nullptr;
	return MakeDocument();
}

void BaseDocument::Free(BaseDocument*& doc)
{
	if (!doc)
		return;
	DestroyDocument(doc);
	doc = nullptr;
}

BaseObject* BaseDocument::GetFirstObject() const
{
	return static_cast<BaseObject*>(_rec->docData->first);
}

// pred takes priority over parent; with neither, the object becomes the first top-level object.
// checknames is ignored. An object that already has a document or any link is refused, and pred or
// parent must belong to this document.
void BaseDocument::InsertObject(BaseObject* op, BaseObject* parent, BaseObject* pred, Bool /*checknames*/)
{
	if (!op)
		return;
	DocEditLock lock(this);
	NodeRec* r = Rec(op);
	if (r->doc.load() || r->up || r->pred || r->next)
	{
		ReportMisuse("BaseDocument::InsertObject: the object is already inserted");
		return;
	}
	if (pred)
	{
		if (pred->GetDocument() != this)
		{
			ReportMisuse("BaseDocument::InsertObject: the predecessor is not in this document");
			return;
		}
		op->InsertAfter(pred);
		return;
	}
	if (parent)
	{
		if (parent->GetDocument() != this)
		{
			ReportMisuse("BaseDocument::InsertObject: the parent is not in this document");
			return;
		}
		op->InsertUnder(parent);
		return;
	}
	// Top-level insertion pushes at the front, so inserting A and then B gives the order B, A.
	DocData& d = *_rec->docData;
	r->next = d.first;
	if (d.first)
		Rec(d.first)->pred = op;
	d.first = op;
	SetSubtreeDocument(op, this);
}

// Searches depth-first, each object before its children and the children before the next sibling.
// The first match in that order is returned.
static BaseObject* SearchIn(BaseObject* op, const maxon::String& name)
{
	for (; op; op = op->GetNext())
	{
		if (op->GetName() == name)
			return op;
		if (BaseObject* f = SearchIn(op->GetDown(), name))
			return f;
	}
	return nullptr;
}

BaseObject* BaseDocument::SearchObject(const maxon::String& name) const
{
	return SearchIn(GetFirstObject(), name);
}

BaseTime BaseDocument::GetTime() const
{
	std::lock_guard<std::mutex> lock(_rec->docData->timeMutex);
	return _rec->docData->time;
}

// The time is set under timeMutex, and the event is recorded only after the lock is released, so
// the recorder never runs under it.
void BaseDocument::SetTime(const BaseTime& t)
{
	{
		std::lock_guard<std::mutex> lock(_rec->docData->timeMutex);
		_rec->docData->time = t;
	}
	CapturedEvent ev;
	ev.kind = EVENTKIND::SETTIME;
	ev.time = t;
	ev.node = _rec->pid;
	ev.object = this;
	Record(std::move(ev));
}

Int32 BaseDocument::GetFps() const
{
	std::lock_guard<std::mutex> lock(_rec->docData->timeMutex);
	return _rec->docData->fps;
}

// Values below 1 are raised to 1, so fps is never zero.
void BaseDocument::SetFps(Int32 fps)
{
	if (fps < 1)
		fps = 1;
	std::lock_guard<std::mutex> lock(_rec->docData->timeMutex);
	_rec->docData->fps = fps;
}

// Calls nest. Only the outermost StartUndo opens a fresh step, and inner pairs add to the same
// step, so StartUndo, StartUndo, EndUndo, EndUndo yields one step.
Bool BaseDocument::StartUndo()
{
	DocData& d = *_rec->docData;
	if (d.undoDepth++ == 0)
	{
		d.undoOpen = true;
		d.current = UndoStep();
	}
	return true;
}

Bool BaseDocument::AddUndo(UNDOTYPE type, void* data)
{
	DocData& d = *_rec->docData;
	if (!d.undoOpen)
	{
		ReportMisuse("BaseDocument::AddUndo outside StartUndo/EndUndo");
		return false;
	}
	auto* atom = static_cast<C4DAtom*>(data);
	if (!atom)
	{
		ReportMisuse("BaseDocument::AddUndo without a node");
		return false;
	}
	// A NEWOBJ entry is accepted for an object that is not yet in any document, but not for one
	// that is in another document.
	if (type == UNDOTYPE::NEWOBJ)
	{
		// A new object may be recorded just before it is inserted; it must be in this document
		// by the time the step closes (checked in EndUndo).
		const BaseDocument* in = IsObjectKind(atom) ? static_cast<BaseObject*>(atom)->GetDocument() : nullptr;
		if (!IsObjectKind(atom) || (in != nullptr && in != this))
		{
			ReportMisuse("BaseDocument::AddUndo(NEWOBJ): the object is not in this document");
			return false;
		}
	}
	// Entries keep the node's persistent id rather than the pointer. EndUndo and DoUndo look the
	// node up again and skip it when the lookup finds nothing.
	d.current.entries.push_back(UndoEntry{type, atom->GetPersistentId()});
	return true;
}

Bool BaseDocument::EndUndo()
{
	DocData& d = *_rec->docData;
	if (d.undoDepth == 0)
	{
		ReportMisuse("BaseDocument::EndUndo without StartUndo");
		return false;
	}
	// Only the outermost EndUndo closes the step. The step is kept even when a NEWOBJ check
	// reports misuse.
	if (--d.undoDepth == 0)
	{
		for (const UndoEntry& e : d.current.entries)
		{
			if (e.type != UNDOTYPE::NEWOBJ)
				continue;
			const C4DAtom* a = LookupNode(e.node);
			if (!a || static_cast<const BaseObject*>(a)->GetDocument() != this)
				ReportMisuse("BaseDocument::EndUndo: a new object of the step was never inserted into this document");
		}
		d.undo.push_back(std::move(d.current));
		d.current = UndoStep();
		d.undoOpen = false;
	}
	return true;
}

// Refused while a step is open. Only NEWOBJ entries are undone, newest first, by removing and
// freeing each object that is still in this document. Other entry kinds are simply dropped with
// the step.
Bool BaseDocument::DoUndo()
{
	DocData& d = *_rec->docData;
	if (d.undoOpen || d.undo.empty())
		return false;
	UndoStep step = std::move(d.undo.back());
	d.undo.pop_back();
	for (auto it = step.entries.rbegin(); it != step.entries.rend(); ++it)
	{
		if (it->type != UNDOTYPE::NEWOBJ)
			continue;
		C4DAtom* a = LookupNode(it->node);
		if (!a || !IsObjectKind(a))
			continue;
		auto* op = static_cast<BaseObject*>(a);
		if (op->GetDocument() != this)
			continue;
		op->Remove();
		FreeNodeTree(op);
	}
	return true;
}

// Returns the first hook registered with id, in order of addition.
BaseSceneHook* BaseDocument::FindSceneHook(Int32 id) const
{
	for (BaseSceneHook* h : _rec->docData->hooks)
		if (Rec(h)->hookId == id)
			return h;
	return nullptr;
}

// The active document is made lazily, and it is built outside the lock. If another thread set one
// meanwhile, this thread's document is unlisted and freed and the other one is returned.
BaseDocument* GetActiveDocument()
{
	{
		std::lock_guard<std::mutex> lock(g_docsMutex);
		if (g_active)
			return g_active;
	}
	BaseDocument* doc = MakeDocument();
	std::lock_guard<std::mutex> lock(g_docsMutex);
	if (!g_active)
		g_active = doc;
	else if (doc)
	{
		// another thread made one first
		BaseDocument* mine = doc;
		g_docs.erase(std::remove(g_docs.begin(), g_docs.end(), mine), g_docs.end());
		FreeNodeTree(mine);
	}
	return g_active;
}

// ---------------------------------------------------------------------------------------------
// Document locks

namespace
{
// Per-thread lists of the documents this thread holds, so both lock kinds can be re-entered on one
// thread without deadlock.
thread_local std::vector<const BaseDocument*> t_readHeld;  // one entry per DocumentReadLock taken
thread_local std::vector<const BaseDocument*> t_writeHeld;

Bool Holds(const std::vector<const BaseDocument*>& v, const BaseDocument* d)
{
	return std::find(v.begin(), v.end(), d) != v.end();
}

std::shared_mutex* MutexOf(const BaseDocument* doc)
{
	NodeRec* r = Rec(doc);
	return (r && r->docData) ? &r->docData->rw : nullptr;
}
} // namespace

// Only the first read lock a thread takes on a document, and only when that thread is not editing
// it, locks the shared mutex. Nested read locks just push an entry, and _locked marks the one that
// must unlock.
DocumentReadLock::DocumentReadLock(const BaseDocument* doc) : _doc(doc)
{
	if (!doc)
		return;
	// on the thread that edits or already reads it, no second lock
	if (!Holds(t_writeHeld, doc) && !Holds(t_readHeld, doc))
	{
		if (std::shared_mutex* m = MutexOf(doc))
		{
			m->lock_shared();
			_locked = true;
		}
	}
	t_readHeld.push_back(doc);
}

DocumentReadLock::~DocumentReadLock()
{
	if (!_doc)
		return;
	// Removes the most recent entry for this document, which keeps the list in step with the live
	// read locks.
	auto it = std::find(t_readHeld.rbegin(), t_readHeld.rend(), _doc);
	if (it != t_readHeld.rend())
		t_readHeld.erase(std::next(it).base());
	if (_locked)
		MutexOf(_doc)->unlock_shared();
}

namespace sorvanehost
{
// Two documents are locked in address order, so two threads locking the same pair cannot deadlock.
// A document the thread already edits is skipped. One it only reads is reported and left unlocked,
// because taking the exclusive lock there would deadlock.
DocEditLock::DocEditLock(const BaseDocument* a, const BaseDocument* b)
{
	if (a == b)
		b = nullptr;
	if (a && b && b < a)
		std::swap(a, b); // a fixed order when two are taken
	Int32 n = 0;
	for (const BaseDocument* d : {a, b})
	{
		if (!d || Holds(t_writeHeld, d))
			continue;
		if (Holds(t_readHeld, d))
		{
			ReportMisuse("an edit of a document on a thread that holds its DocumentReadLock");
			continue;
		}
		std::shared_mutex* m = MutexOf(d);
		if (!m)
			continue;
		m->lock();
		t_writeHeld.push_back(d);
		_held[n++] = d;
	}
}

DocEditLock::~DocEditLock()
{
	// Releases in the reverse order of taking. Only documents this lock actually locked are in
	// _held.
	for (Int32 i = 1; i >= 0; --i)
	{
		const BaseDocument* d = _held[i];
		if (!d)
			continue;
		t_writeHeld.erase(std::find(t_writeHeld.begin(), t_writeHeld.end(), d));
		MutexOf(d)->unlock();
	}
}
} // namespace sorvanehost
