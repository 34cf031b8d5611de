// HyperFile: typed values in a byte stream. Each value is a one-byte kind tag and its bytes
// (little-endian). Reads never pass the current limit.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace
{
// Stores typed values as a byte stream held in memory, in a file descriptor behind a buffer of up
// to kFileBuffer bytes, or only counted when nothing is kept. Every typed write asks WriteAllowed
// first, then appends its tag and bytes through WriteRaw, which buffers them and flushes the
// buffer at file offset _bufferStart. Every typed read goes through ReadTag and ReadRaw, which
// check the position against ReadEnd, fetch the bytes through Fetch and set _error on any failure.
// Once _error is set, every later read fails. A container is written as a raw id and count, then
// each entry's tagged id, tagged type and value. ReadContainer bounds nested reads with a
// per-thread depth counter.
enum : UChar
{
	K_INT32 = 'i',
	K_INT64 = 'l',
	K_BOOL = 'b',
	K_FLOAT64 = 'f',
	K_FLOAT32 = 'g',
	K_VECTOR = 'v',
	K_VECTOR32 = 'w',
	K_STRING = 's',
	K_TIME = 't',
	K_CONTAINER = 'c',
	K_MEMORY = 'm',
};

// A ReadContainer call at this depth on the same thread fails, so deeply nested input cannot
// exhaust the stack.
constexpr Int32 kMaxContainerDepth = 32;
// 1 MiB: the most a file stream buffers before flushing, and the most one read refill loads.
constexpr Int kFileBuffer = Int(1) << 20;
constexpr Int32 kMaxContainerEntries = 1 << 20;

// Per thread, so loads running on different threads do not add to each other's depth.
thread_local Int32 t_containerDepth = 0;
} // namespace

HyperFile::HyperFile() = default;
HyperFile::HyperFile(std::vector<UChar> bytes) : _bytes(std::move(bytes)) {}

// On a negative fd or a failed fstat, both _fileError and _error are set, so every later read and
// write fails. A reading stream takes its length from fstat once, here.
HyperFile::HyperFile(int fd, FILEMODE mode) : _fd(fd), _writing(mode == FILEMODE::WRITE)
{
	struct stat st{};
	if (fd < 0 || fstat(fd, &st) != 0)
	{
		_fileError = fd < 0 ? "no file" : std::strerror(errno);
		_error = true;
		return;
	}
	if (!_writing)
		_fileLength = static_cast<Int>(st.st_size);
}

// With _keepsNothing set, WriteRaw only adds sizes to _bufferStart, so GetLength reports how many
// bytes the stream would hold.
HyperFile::HyperFile(ObjectSink sink) : _objectSink(std::move(sink)), _keepsNothing(true) {}

HyperFile::~HyperFile() = default;

// For a writing file this is flushed plus buffered bytes: e.g. 3 MiB already written and 200 bytes
// buffered give 3 MiB + 200.
Int HyperFile::GetLength() const
{
	if (_keepsNothing)
		return _bufferStart; // the bytes it would hold
	if (_fd < 0)
		return static_cast<Int>(_bytes.size());
	return _writing ? _bufferStart + static_cast<Int>(_bytes.size()) : _fileLength;
}

// A negative _limit means there is no limit, and a limit past the data is clamped: a limit of 50
// on 40 bytes gives 40.
Int HyperFile::ReadEnd() const
{
	return (_limit >= 0 && _limit < GetLength()) ? _limit : GetLength();
}

// Clamped to the stream, so -5 becomes 0. A position past ReadEnd is kept, and reads from there
// fail.
void HyperFile::SetPosition(Int pos)
{
	if (pos < 0)
		pos = 0;
	if (pos > GetLength())
		pos = GetLength();
	_pos = pos;
}

// Advancing _bufferStart keeps the rule that buffered byte i belongs at file offset _bufferStart +
// i. After a recorded error, no further flush is tried.
Bool HyperFile::FlushBuffer()
{
	if (!_fileError.empty())
		return false;
	if (!sorvanehost::WriteAllAt(_fd, _bytes.data(), _bytes.size(), _bufferStart, &_fileError))
		return false;
	_bufferStart += static_cast<Int>(_bytes.size());
	_bytes.clear();
	return true;
}

// Memory and reading streams have nothing to write, so they only report whether a file error was
// recorded.
Bool HyperFile::Flush()
{
	if (_fd < 0 || !_writing)
		return _fileError.empty();
	return FlushBuffer();
}

// Failures return false without setting _error, because _error guards reads only. Memory streams
// grow until allocation fails.
Bool HyperFile::WriteRaw(const void* data, Int size)
{
	if (size <= 0)
		return true;
	if (_keepsNothing)
	{
		_bufferStart += size;
		return true;
	}
	if (!_fileError.empty())
		return false;
	const auto* p = static_cast<const UChar*>(data);
	// E.g. with 1,048,000 bytes buffered, 1,000 more would pass 1,048,576, so the buffer is
	// flushed first and the 1,000 bytes start a new buffer.
	if (_fd >= 0 && _writing && static_cast<Int>(_bytes.size()) + size > kFileBuffer)
	{
		if (!FlushBuffer())
			return false;
		if (size >= kFileBuffer)
		{
			// a large block goes straight to the file
			if (!sorvanehost::WriteAllAt(_fd, p, static_cast<size_t>(size), _bufferStart, &_fileError))
				return false;
			// Keeps the buffer's file offset directly after the block just written.
			_bufferStart += size;
			return true;
		}
	}
	try
	{
		_bytes.insert(_bytes.end(), p, p + size);
	}
	catch (const std::bad_alloc&)
	{
		return false;
	}
	return true;
}

// Overwrites bytes that were already written, for example a count back-filled later. A range
// outside the written length, or a stream that keeps nothing, is ignored without any report.
void HyperFile::PatchRaw(Int pos, const void* data, Int size)
{
	if (_keepsNothing || pos < 0 || size < 0 || pos + size > GetLength())
		return;
	const auto* p = static_cast<const UChar*>(data);
	if (_fd >= 0 && _writing)
	{
		// The part already in the file is written there, the rest patched in the buffer.
		const Int inFile = std::min(size, std::max<Int>(_bufferStart - pos, 0));
		// E.g. with _bufferStart 1000, pos 996 and size 8, four bytes go to the file at 996 and
		// four to _bytes[0..3]. A failed file write is kept only in _fileError, so the next
		// WriteRaw or Flush fails.
		if (inFile > 0 && _fileError.empty())
			sorvanehost::WriteAllAt(_fd, p, static_cast<size_t>(inFile), pos, &_fileError);
		if (size > inFile)
			std::memcpy(_bytes.data() + (pos + inFile - _bufferStart), p + inFile, static_cast<size_t>(size - inFile));
		return;
	}
	// Memory stream: the check above ensured pos + size fits in _bytes.
	std::memcpy(_bytes.data() + pos, p, static_cast<size_t>(size));
}

// Checks no bounds itself, because ReadRaw and ReadTag check against ReadEnd first. A reading file
// keeps one window of the file in _bytes starting at _bufferStart. Each pass either copies from
// that window or loads new bytes, then loops until size reaches zero.
Bool HyperFile::Fetch(Int pos, void* out, Int size)
{
	if (size <= 0)
		return true;
	if (_fd < 0)
	{
		std::memcpy(out, _bytes.data() + pos, static_cast<size_t>(size));
		return true;
	}
	auto* dst = static_cast<UChar*>(out);
	while (size > 0)
	{
		const Int bufferEnd = _bufferStart + static_cast<Int>(_bytes.size());
		if (pos >= _bufferStart && pos < bufferEnd)
		{
			const Int n = std::min(size, bufferEnd - pos);
			std::memcpy(dst, _bytes.data() + (pos - _bufferStart), static_cast<size_t>(n));
			dst += n;
			pos += n;
			size -= n;
			continue;
		}
		// A large block goes straight to its target; small reads refill the buffer.
		const Bool direct = size >= kFileBuffer;
		// A refill is capped at the bytes left in the file. E.g. reading 16 bytes at 2,000,000
		// outside the window loads up to 1 MiB from there, and the next pass copies the 16 bytes.
		const Int want = direct ? size : std::min<Int>(kFileBuffer, _fileLength - pos);
		UChar* target = dst;
		if (!direct)
		{
			try
			{
				_bytes.resize(static_cast<size_t>(want));
			}
			catch (const std::bad_alloc&)
			{
				_fileError = "out of memory";
				return false;
			}
			target = _bytes.data();
			_bufferStart = pos;
		}
		Int got = 0;
		while (got < want)
		{
			const ssize_t n = pread(_fd, target + got, static_cast<size_t>(want - got), static_cast<off_t>(pos + got));
			// An interrupted pread is retried rather than treated as a failure.
			if (n < 0 && errno == EINTR)
				continue;
			// A zero return means the file ended before the length fstat gave. Clearing _bytes
			// empties the window, so no stale bytes are served later. The caller sets _error.
			if (n <= 0)
			{
				_fileError = n < 0 ? std::strerror(errno) : "the file is shorter than it was";
				_bytes.clear();
				return false;
			}
			got += n;
		}
		// Only direct reads advance here; after a refill the loop returns to copy from the new
		// window.
		if (direct)
		{
			dst += want;
			pos += want;
			size -= want;
		}
	}
	return true;
}

// Fails, and sets _error, when the read would pass ReadEnd: e.g. _pos 95, ReadEnd 100 and size 8
// give 103. _pos moves only on success.
Bool HyperFile::ReadRaw(void* data, Int size)
{
	if (_error)
		return false;
	if (size < 0 || _pos + size > ReadEnd() || !Fetch(_pos, data, size))
	{
		_error = true;
		return false;
	}
	_pos += size;
	return true;
}

// A wrong tag also sets _error and leaves _pos on the tag byte, so probing for a kind poisons the
// stream.
Bool HyperFile::ReadTag(UChar expected)
{
	if (_error)
		return false;
	UChar tag = 0;
	if (_pos >= ReadEnd() || !Fetch(_pos, &tag, 1) || tag != expected)
	{
		_error = true;
		return false;
	}
	++_pos;
	return true;
}

// Asked once per typed value before its tag, so a refused write adds no bytes for that value.
Bool HyperFile::WriteAllowed() const
{
	// A file that keeps nothing stores nothing the fault plan could refuse.
	return _keepsNothing || !sorvanehost::ShouldFail(sorvanehost::FAULT::FILE_WRITE);
}

// Writes the tag, then the value's raw sizeof bytes. The value must be an lvalue because its
// address is taken.
#define SORVANE_WRITE_TAGGED(kind, value) \
	do { if (!WriteAllowed()) return false; const UChar k = (kind); return WriteRaw(&k, 1) && WriteRaw(&(value), sizeof(value)); } while (0)

Bool HyperFile::WriteInt32(Int32 v) { SORVANE_WRITE_TAGGED(K_INT32, v); }
Bool HyperFile::WriteInt64(Int64 v) { SORVANE_WRITE_TAGGED(K_INT64, v); }
// Turned into one byte of 0 or 1, so the stored width does not depend on sizeof(Bool), and the
// macro gets an lvalue.
Bool HyperFile::WriteBool(Bool v) { const UChar b = v ? 1 : 0; SORVANE_WRITE_TAGGED(K_BOOL, b); }
// Uses the same tag as WriteFloat64, so either reader accepts the value.
Bool HyperFile::WriteFloat(Float v) { SORVANE_WRITE_TAGGED(K_FLOAT64, v); }
Bool HyperFile::WriteFloat32(Float32 v) { SORVANE_WRITE_TAGGED(K_FLOAT32, v); }
Bool HyperFile::WriteFloat64(Float64 v) { SORVANE_WRITE_TAGGED(K_FLOAT64, v); }

Bool HyperFile::WriteVector(const Vector& v)
{
	if (!WriteAllowed())
		return false;
	const UChar k = K_VECTOR;
	// The components are written one by one, giving 25 bytes: the tag, then x, y and z. Struct
	// padding cannot enter the stream.
	return WriteRaw(&k, 1) && WriteRaw(&v.x, 8) && WriteRaw(&v.y, 8) && WriteRaw(&v.z, 8);
}

Bool HyperFile::WriteVector32(const Vector32& v)
{
	if (!WriteAllowed())
		return false;
	const UChar k = K_VECTOR32;
	return WriteRaw(&k, 1) && WriteRaw(&v.x, 4) && WriteRaw(&v.y, 4) && WriteRaw(&v.z, 4);
}

Bool HyperFile::WriteString(const maxon::String& v)
{
	if (!WriteAllowed())
		return false;
	const UChar k = K_STRING;
	// The 8-byte count comes before the bytes; ReadString checks it against the remaining stream.
	const Int64 n = v.GetLength();
	return WriteRaw(&k, 1) && WriteRaw(&n, 8) && WriteRaw(v.GetStd().data(), n);
}

Bool HyperFile::WriteTime(const BaseTime& v)
{
	if (!WriteAllowed())
		return false;
	const UChar k = K_TIME;
	// Stored as numerator then denominator, 17 bytes with the tag.
	const Float64 num = v.GetNumerator(), den = v.GetDenominator();
	return WriteRaw(&k, 1) && WriteRaw(&num, 8) && WriteRaw(&den, 8);
}

Bool HyperFile::WriteMemory(const void* data, Int size)
{
	if (!WriteAllowed())
		return false;
	const UChar k = K_MEMORY;
	const Int64 n = size;
	return WriteRaw(&k, 1) && WriteRaw(&n, 8) && WriteRaw(data, size);
}

// The header's id and count are raw, untagged Int32s. Each entry is then a tagged id and a tagged
// type, two 5-byte values, followed by the value (none for DA_NIL). That 10-byte minimum is what
// ReadContainer checks.
Bool HyperFile::WriteContainer(const BaseContainer& bc)
{
	if (!WriteAllowed())
		return false;
	const UChar k = K_CONTAINER;
	const Int32 id = bc.GetId();
	const Int32 n = bc.GetCount();
	if (!WriteRaw(&k, 1) || !WriteRaw(&id, 4) || !WriteRaw(&n, 4))
		return false;
	for (Int32 i = 0; i < n; ++i)
	{
		const Int32 eid = bc.GetIndexId(i);
		const GeData* d = bc.GetIndexData(i);
		const Int32 type = d->GetType();
		if (!WriteInt32(eid) || !WriteInt32(type))
			return false;
		Bool ok = true;
		switch (type)
		{
			case DA_NIL: break;
			case DA_LONG: ok = WriteInt32(d->GetInt32()); break;
			case DA_LLONG: ok = WriteInt64(d->GetInt64()); break;
			case DA_REAL: ok = WriteFloat(d->GetFloat()); break;
			case DA_VECTOR: ok = WriteVector(d->GetVector()); break;
			case DA_STRING: ok = WriteString(d->GetString()); break;
			case DA_TIME: ok = WriteTime(d->GetTime()); break;
			case DA_ALIASLINK: ok = WriteInt64(d->GetLinkId()); break;
			case DA_CONTAINER: ok = WriteContainer(*d->GetContainer()); break;
			// Any other type goes to its custom data writer. If no custom data exists for the
			// type, the whole container write fails.
			default:
			{
				CustomDataType* cd = d->GetCustomDataType(type);
				ok = cd && cd->WriteCustomData(this);
				break;
			}
		}
		if (!ok)
			return false;
	}
	return true;
}

// Reads into a temporary so *out is untouched on failure. A null out still consumes the value.
#define SORVANE_READ_TAGGED(kind, T, out)   \
	do {                                    \
		if (!ReadTag(kind))                 \
			return false;                   \
		T tmp;                              \
		if (!ReadRaw(&tmp, sizeof(T)))      \
			return false;                   \
		if (out)                            \
			*(out) = tmp;                   \
		return true;                        \
	} while (0)

Bool HyperFile::ReadInt32(Int32* v) { SORVANE_READ_TAGGED(K_INT32, Int32, v); }
Bool HyperFile::ReadInt64(Int64* v) { SORVANE_READ_TAGGED(K_INT64, Int64, v); }
// Reads 8 bytes as Float64, then converts the result to Float.
Bool HyperFile::ReadFloat(Float* v) { SORVANE_READ_TAGGED(K_FLOAT64, Float64, v); }
Bool HyperFile::ReadFloat32(Float32* v) { SORVANE_READ_TAGGED(K_FLOAT32, Float32, v); }
Bool HyperFile::ReadFloat64(Float64* v) { SORVANE_READ_TAGGED(K_FLOAT64, Float64, v); }

// Any non-zero byte reads as true.
Bool HyperFile::ReadBool(Bool* v)
{
	if (!ReadTag(K_BOOL))
		return false;
	UChar b = 0;
	if (!ReadRaw(&b, 1))
		return false;
	if (v)
		*v = b != 0;
	return true;
}

Bool HyperFile::ReadVector(Vector* v)
{
	if (!ReadTag(K_VECTOR))
		return false;
	Vector t;
	if (!ReadRaw(&t.x, 8) || !ReadRaw(&t.y, 8) || !ReadRaw(&t.z, 8))
		return false;
	if (v)
		*v = t;
	return true;
}

Bool HyperFile::ReadVector32(Vector32* v)
{
	if (!ReadTag(K_VECTOR32))
		return false;
	Vector32 t;
	if (!ReadRaw(&t.x, 4) || !ReadRaw(&t.y, 4) || !ReadRaw(&t.z, 4))
		return false;
	if (v)
		*v = t;
	return true;
}

Bool HyperFile::ReadString(maxon::String* v)
{
	if (!ReadTag(K_STRING))
		return false;
	Int64 n = 0;
	if (!ReadRaw(&n, 8))
		return false;
	// Checked before resizing, so a corrupt count cannot force a huge allocation: at _pos 120 with
	// ReadEnd 150, a count of 1000 fails.
	if (n < 0 || n > ReadEnd() - _pos)
	{
		_error = true;
		return false;
	}
	std::string s;
	try
	{
		s.resize(static_cast<size_t>(n));
	}
	catch (const std::bad_alloc&)
	{
		sorvanehost::NoteLoadLimit("a string of " + std::to_string(n) + " bytes does not fit in memory");
		_error = true;
		return false;
	}
	if (!ReadRaw(s.data(), n))
		return false;
	if (v)
		*v = maxon::String(std::move(s));
	return true;
}

Bool HyperFile::ReadTime(BaseTime* v)
{
	if (!ReadTag(K_TIME))
		return false;
	Float64 num = 0, den = 1;
	if (!ReadRaw(&num, 8) || !ReadRaw(&den, 8))
		return false;
	if (v)
		*v = BaseTime(num, den);
	return true;
}

// Only a count above maxSize is noted as a load limit: with maxSize 4096, a block of 5000 is noted
// and fails. A negative count, or one past the stream, fails without a note.
Bool HyperFile::ReadMemory(std::vector<UChar>* data, Int maxSize)
{
	if (!ReadTag(K_MEMORY))
		return false;
	Int64 n = 0;
	if (!ReadRaw(&n, 8))
		return false;
	if (n > maxSize)
		sorvanehost::NoteLoadLimit("a memory block of " + std::to_string(n) + " bytes (at most " + std::to_string(maxSize) + ")");
	if (n < 0 || n > maxSize || n > ReadEnd() - _pos)
	{
		_error = true;
		return false;
	}
	if (!data)
	{
		// The block is skipped without allocating; the check above keeps _pos within ReadEnd.
		_pos += n;
		return true;
	}
	try
	{
		data->resize(static_cast<size_t>(n));
	}
	catch (const std::bad_alloc&)
	{
		sorvanehost::NoteLoadLimit("a memory block of " + std::to_string(n) + " bytes does not fit in memory");
		_error = true;
		return false;
	}
	return ReadRaw(data->data(), n);
}

// The count and depth limits are noted for the load before the shared failure check.
Bool HyperFile::ReadContainer(BaseContainer* v, Bool flush)
{
	if (!ReadTag(K_CONTAINER))
		return false;
	Int32 id = 0, n = 0;
	if (!ReadRaw(&id, 4) || !ReadRaw(&n, 4))
		return false;
	if (n > kMaxContainerEntries)
		sorvanehost::NoteLoadLimit("a container of " + std::to_string(n) + " entries (at most " + std::to_string(kMaxContainerEntries) + ")");
	if (t_containerDepth >= kMaxContainerDepth)
		sorvanehost::NoteLoadLimit("containers nested deeper than " + std::to_string(kMaxContainerDepth));
	// every entry takes at least 10 bytes
	if (n < 0 || n > kMaxContainerEntries || static_cast<Int64>(n) * 10 > GetLength() - _pos || t_containerDepth >= kMaxContainerDepth)
	{
		// E.g. a count of 300 needs 3000 bytes after the header, so with 2000 bytes left the read
		// fails before anything is built.
		_error = true;
		return false;
	}
	++t_containerDepth;
	// Lowers the counter on every return, failed entries included, so a failed nested read does
	// not leave this thread's depth raised.
	struct DepthGuard
	{
		~DepthGuard() { --t_containerDepth; }
	} guard;
	// Entries are collected in a local container, so a failed read leaves *v unchanged.
	BaseContainer bc(id);
	for (Int32 i = 0; i < n; ++i)
	{
		Int32 eid = 0, type = 0;
		if (!ReadInt32(&eid) || !ReadInt32(&type))
			return false;
		GeData d;
		Bool ok = true;
		switch (type)
		{
			case DA_NIL: break;
			case DA_LONG: { Int32 x = 0; ok = ReadInt32(&x); d.SetInt32(x); break; }
			case DA_LLONG: { Int64 x = 0; ok = ReadInt64(&x); d.SetInt64(x); break; }
			case DA_REAL: { Float x = 0; ok = ReadFloat(&x); d.SetFloat(x); break; }
			case DA_VECTOR: { Vector x; ok = ReadVector(&x); d.SetVector(x); break; }
			case DA_STRING: { maxon::String x; ok = ReadString(&x); d.SetString(x); break; }
			case DA_TIME: { BaseTime x; ok = ReadTime(&x); d.SetTime(x); break; }
			// The stored id passes through TranslateLoadedId, so ids remapped during a load point
			// at the new node.
			case DA_ALIASLINK: { Int64 x = 0; ok = ReadInt64(&x); d.SetLinkId(sorvanehost::TranslateLoadedId(x)); break; }
			case DA_CONTAINER: { BaseContainer x; ok = ReadContainer(&x, true); d.SetContainer(x); break; }
			// The only custom data type read back here. Any other type falls to default, sets
			// _error and fails the read.
			case CUSTOMDATATYPE_GRADIENT:
			{
				std::unique_ptr<Gradient> g(sorvanehost::NodeAccess::NewGradient());
				ok = g && g->ReadCustomData(this);
				if (ok)
					d.SetCustomDataType(CUSTOMDATATYPE_GRADIENT, *g);
				break;
			}
			default:
				_error = true;
				return false;
		}
		if (!ok)
			return false;
		bc.InsData(eid, d);
	}
	if (v)
	{
		// With flush, *v is replaced, id included. Otherwise each read entry is put into v with
		// SetData, and the id read from the stream is dropped.
		if (flush)
			*v = std::move(bc);
		else
			for (Int32 i = 0; i < bc.GetCount(); ++i)
				v->SetData(bc.GetIndexId(i), *bc.GetIndexData(i));
	}
	return true;
}

// ---------------------------------------------------------------------------------------------
// Links

Bool BaseLink::Write(HyperFile* hf) const
{
	// Stores the link's id as a tagged Int64; a null stream fails.
	return hf && hf->WriteInt64(_id);
}

Bool BaseLink::Read(HyperFile* hf)
{
	Int64 id = 0;
	if (!hf || !hf->ReadInt64(&id))
		return false;
	// NoteLoadedLink registers the link so it can be fixed once every node of the load is known.
	_id = sorvanehost::TranslateLoadedId(id);
	sorvanehost::NoteLoadedLink(this);
	return true;
}
