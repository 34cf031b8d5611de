// Scene-file storage: a byte stream of typed values. Every value carries a kind tag; a read at the
// end of the data or of another kind answers false and leaves the target untouched, and every
// later read of the same block fails too.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "maxon_core.h"
#include "c4d_container.h"

class C4DAtom;

class HyperFile
{
public:
	// An empty in-memory file, ready for writing.
	HyperFile();
	// An in-memory file over these bytes, ready for reading.
	explicit HyperFile(std::vector<UChar> bytes);
	// Ours: a file on an open descriptor (the caller's, left open), read from its start through a
	// buffer, or written from its start through a buffer (Flush before the descriptor is closed).
	// Neither holds more than the buffer of the file in memory.
	enum class FILEMODE
	{
		READ,
		WRITE,
	};
	HyperFile(int fd, FILEMODE mode);
	// Ours: the host sees the objects a node writes with C4DAtom::WriteObject as the node writes
	// them, under whatever the node holds around its writes: the sink gets the node whose own
	// record is being written (null outside any) and the object. A file made with a sink keeps
	// no bytes: each object goes to the sink instead, WriteObject answers what the sink answers,
	// and every other write succeeds (the fault plan is not asked: nothing is stored). A file with
	// an observer keeps everything as usual and hands each object over once it is written (the
	// observer's false fails that WriteObject).
	using ObjectSink = std::function<Bool(const C4DAtom* node, const C4DAtom& object)>;
	explicit HyperFile(ObjectSink sink);
	void SetObjectObserver(ObjectSink observer) { _objectSink = std::move(observer); }
	const ObjectSink& GetObjectSink() const { return _objectSink; }
	Bool KeepsNothing() const { return _keepsNothing; }
	~HyperFile();
	HyperFile(const HyperFile&) = delete;
	HyperFile& operator=(const HyperFile&) = delete;

	Bool WriteInt32(Int32 v);
	Bool WriteInt64(Int64 v);
	Bool WriteBool(Bool v);
	Bool WriteFloat(Float v);
	Bool WriteFloat32(Float32 v);
	Bool WriteFloat64(Float64 v);
	Bool WriteVector(const Vector& v);
	Bool WriteVector32(const Vector32& v);
	Bool WriteString(const maxon::String& v);
	Bool WriteTime(const BaseTime& v);
	Bool WriteContainer(const BaseContainer& v);
	Bool WriteMemory(const void* data, Int size);

	Bool ReadInt32(Int32* v);
	Bool ReadInt64(Int64* v);
	Bool ReadBool(Bool* v);
	Bool ReadFloat(Float* v);
	Bool ReadFloat32(Float32* v);
	Bool ReadFloat64(Float64* v);
	Bool ReadVector(Vector* v);
	Bool ReadVector32(Vector32* v);
	Bool ReadString(maxon::String* v);
	Bool ReadTime(BaseTime* v);
	Bool ReadContainer(BaseContainer* v, Bool flush = true);
	// Reads a memory block of at most maxSize bytes.
	Bool ReadMemory(std::vector<UChar>* data, Int maxSize);

	// Ours: the bytes written so far (in-memory files) / the read position.
	const std::vector<UChar>& GetBytes() const { return _bytes; }
	Int GetPosition() const { return _pos; }
	void SetPosition(Int pos);
	Int GetLength() const;
	// Ours: a file-backed writer writes what it buffers; false once writing to the file failed.
	Bool Flush();
	// Ours: the system's reason when reading or writing the file failed, else empty.
	const std::string& GetFileError() const { return _fileError; }
	// True once a read has failed (until ClearError). A record whose length runs past the end of
	// the data also sets it, so "the file ended early" can be told from "a record was unreadable".
	Bool HasError() const { return _error; }
	void ClearError() { _error = false; }
	void SetError() { _error = true; }
	// Ours: a read limit (the end of the block being read); reads never pass it.
	Int GetLimit() const { return _limit; }
	void SetLimit(Int limit) { _limit = limit; }

	// Raw access for the host's own framing.
	Bool WriteRaw(const void* data, Int size);
	Bool ReadRaw(void* data, Int size);
	void PatchRaw(Int pos, const void* data, Int size);

private:
	// A write the fault plan lets through.
	Bool WriteAllowed() const;
	Bool ReadTag(UChar expected);
	// The end a read may reach (the limit or the end of the data).
	Int ReadEnd() const;
	// Copies size bytes at pos (within the data) out of memory or the file.
	Bool Fetch(Int pos, void* out, Int size);
	Bool FlushBuffer();

	ObjectSink _objectSink;    // the sink or the observer (see the constructor)
	Bool _keepsNothing = false;
	std::vector<UChar> _bytes; // in memory: the data; on a file: the buffer
	int _fd = -1;
	Bool _writing = false;
	Int _fileLength = 0;       // a file being read: its length
	Int _bufferStart = 0;      // on a file: the offset of the buffer's first byte
	std::string _fileError;
	Int _pos = 0;
	Int _limit = -1;
	Bool _error = false;
};
