// A short shared read lock on a document for worker threads.
//
// The host's own edits of a document (inserting, removing and freeing objects and tags, parameters
// and containers, matrices, point and polygon arrays, tags) take the document's lock exclusively
// for the edit alone and release it before any plugin code runs, so a host thread never holds it
// while it waits for a worker. A worker holds the read lock only for short reads, never across a
// wait, SetTime, EventAdd or a status call, and makes no edit of that document while holding it.
#pragma once

#include "maxon_core.h"

class BaseDocument;

class DocumentReadLock
{
public:
	// A null document takes no lock. Taking it again on the same thread does not lock twice.
	explicit DocumentReadLock(const BaseDocument* doc);
	~DocumentReadLock();
	DocumentReadLock(const DocumentReadLock&) = delete;
	DocumentReadLock& operator=(const DocumentReadLock&) = delete;

private:
	const BaseDocument* _doc = nullptr;
	Bool _locked = false;
};
