// MAXON basics, the fault plan, the contract log and file helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal.h"
#include "sorvane/coderange.h"

namespace maxon
{

// Insert clamps out-of-range positions instead of failing: a negative pos inserts at the front and
// a pos past the end appends, so Insert(99, "x") on "ab" gives "abx".
String& String::Insert(Int pos, const String& str)
{
	if (pos < 0)
		pos = 0;
	if (pos > GetLength())
		pos = GetLength();
	_s.insert(static_cast<size_t>(pos), str._s);
	return *this;
}

// The byte-wise std::string::compare result can be any signed value; it is reduced to exactly -1,
// 0 or 1, so "a" against "b" gives -1.
Int32 String::Compare(const String& other) const
{
	const int c = _s.compare(other._s);
	return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

String String::IntToString(Int32 v)
{
	return String(std::to_string(v));
}

String String::IntToString(Int64 v)
{
	return String(std::to_string(v));
}

// Rounds to |after| decimals, capped at 17, and a negative after also trims trailing zeros, so
// (2.5, 0, -3) formats "2.500" and then trims it to "2.5". A positive before left-pads the integer
// part, after any minus sign, with fill up to min(before, 64) digits; fill is used only if it is
// 1..127, otherwise a space. (-3.5, 4, 1, false, '0') gives "-0003.5". Exponent form skips both
// the trimming and the padding.
String String::FloatToString(Float v, Int32 before, Int32 after, Bool exponent, UInt16 fill)
{
	if (std::isnan(v))
		return String("nan");
	if (std::isinf(v))
		return String(v < 0 ? "-inf" : "inf");
	const Int32 decimals = std::min<Int32>(after < 0 ? -after : after, 17);
	char buf[512];
	if (exponent)
		std::snprintf(buf, sizeof(buf), "%.*e", static_cast<int>(decimals), v);
	else
		std::snprintf(buf, sizeof(buf), "%.*f", static_cast<int>(decimals), v);
	std::string s(buf);
	if (!exponent && after < 0 && s.find('.') != std::string::npos)
	{
		while (!s.empty() && s.back() == '0')
			s.pop_back();
		if (!s.empty() && s.back() == '.')
			s.pop_back();
		// Trimming can turn a small negative such as -0.0001 at three decimals ("-0.000") into
		// "-0", which is reported as "0".
		if (s == "-0")
			s = "0";
	}
	if (before > 0 && !exponent)
	{
		const size_t dot = s.find('.');
		// intDigits counts the characters before the dot, less one for a leading minus, so "-12.5"
		// has 2 integer digits.
		size_t intDigits = (dot == std::string::npos ? s.size() : dot);
		const Bool neg = !s.empty() && s[0] == '-';
		if (neg)
			--intDigits;
		const char f = (fill > 0 && fill < 128) ? static_cast<char>(fill) : ' ';
		const Int32 cap = std::min<Int32>(before, 64);
		if (static_cast<Int32>(intDigits) < cap)
			s.insert(neg ? 1 : 0, std::string(static_cast<size_t>(cap) - intDigits, f));
	}
	return String(std::move(s));
}

String Error::ToString() const
{
	// The table is indexed by the numeric value of the error kind, and any value outside 0..6
	// falls back to "error". A non-empty message is appended after a colon, e.g. "i/o error: disk
	// full".
	static const char* const names[] = {"none", "out of memory", "error", "illegal argument", "null pointer", "unsupported", "i/o error"};
	const Int32 k = static_cast<Int32>(_kind);
	std::string s = (k >= 0 && k <= 6) ? names[k] : "error";
	if (_message.IsPopulated())
		s += ": " + _message.GetStd();
	return String(s);
}

namespace detail
{
// The MAXON allocation hooks consult the fault plan, so a matching NEWOBJ or ARRAY_GROW rule makes
// the allocation report failure. Array growth passes the array pointer, so a rule can target one
// array by address.
Bool HostAllowNewObj()
{
	return !sorvanehost::ShouldFail(sorvanehost::FAULT::NEWOBJ);
}

Bool HostAllowArrayGrowth(const void* array)
{
	return !sorvanehost::ShouldFail(sorvanehost::FAULT::ARRAY_GROW, 0, array);
}
} // namespace detail

} // namespace maxon

namespace sorvanehost
{

// ---------------------------------------------------------------------------------------------
// Contract log

namespace
{
std::mutex g_contractMutex;
std::vector<std::string> g_contract;
} // namespace

// Misuse reports are appended in arrival order under a mutex. GetContractLog returns a copy, so
// tests can read the log while other threads keep reporting, until ClearContractLog empties it.
void ReportMisuse(const std::string& what)
{
	std::lock_guard<std::mutex> lock(g_contractMutex);
	g_contract.push_back(what);
}

std::vector<std::string> GetContractLog()
{
	std::lock_guard<std::mutex> lock(g_contractMutex);
	return g_contract;
}

void ClearContractLog()
{
	std::lock_guard<std::mutex> lock(g_contractMutex);
	g_contract.clear();
}

// ---------------------------------------------------------------------------------------------
// Fault plan

namespace
{
// One registered rule. handle identifies it for RemoveFault, and code holds the range found for
// rule.codeIn when the rule was added, so matching needs no lookup.
struct PlannedFault
{
	Int32 handle = 0;
	FaultRule rule;
	CodeRange code; // of rule.codeIn
};

std::mutex g_faultMutex;
std::vector<PlannedFault> g_faults;
// Hits are counted per fault kind. They survive the removal of the rule that caused them and are
// reset only by ClearFaults.
std::map<FAULT, Int64> g_faultHits;
// Handles start at 1 and only increase, even across ClearFaults, so 0 is never a live handle and a
// handle is never reused.
Int32 g_nextFaultHandle = 1;
// Fast path: the number of rules, read without the lock.
std::atomic<Int32> g_faultCount{0};
} // namespace

// Rules are appended under the lock, so earlier rules are checked first in ShouldFailFrom.
// g_faultCount is republished so the lock-free check sees the new rule.
Int32 AddFault(const FaultRule& rule)
{
	std::lock_guard<std::mutex> lock(g_faultMutex);
	PlannedFault r;
	r.handle = g_nextFaultHandle++;
	r.rule = rule;
	if (rule.codeIn != nullptr)
		r.code = FindCodeRange(rule.codeIn);
	g_faults.push_back(r);
	g_faultCount.store(static_cast<Int32>(g_faults.size()));
	return r.handle;
}

Int32 FailNext(FAULT kind)
{
	FaultRule s;
	s.kind = kind;
	return AddFault(s);
}

Int32 FailNextWithKey(FAULT kind, Int64 key)
{
	FaultRule s;
	s.kind = kind;
	s.anyKey = false;
	s.key = key;
	return AddFault(s);
}

// FailNth(kind, 3) sets skip to 2: the first two matching calls pass and the third fails. An n of
// 0 or 1 fails the very next call.
Int32 FailNth(FAULT kind, Int64 n)
{
	FaultRule s;
	s.kind = kind;
	s.skip = n > 0 ? n - 1 : 0;
	return AddFault(s);
}

// An unknown handle removes nothing, and the count is republished either way.
void RemoveFault(Int32 handle)
{
	std::lock_guard<std::mutex> lock(g_faultMutex);
	g_faults.erase(std::remove_if(g_faults.begin(), g_faults.end(), [&](const PlannedFault& r) { return r.handle == handle; }), g_faults.end());
	g_faultCount.store(static_cast<Int32>(g_faults.size()));
}

void ClearFaults()
{
	std::lock_guard<std::mutex> lock(g_faultMutex);
	g_faults.clear();
	g_faultHits.clear();
	g_faultCount.store(0);
}

Int64 GetFaultHits(FAULT kind)
{
	std::lock_guard<std::mutex> lock(g_faultMutex);
	auto it = g_faultHits.find(kind);
	return it == g_faultHits.end() ? 0 : it->second;
}

// These are the kinds that a rule of kind ALLOCATION matches, besides an exact match of kind.
Bool IsAllocationFault(FAULT kind)
{
	switch (kind)
	{
		case FAULT::NEWOBJ:
		case FAULT::OBJECT_ALLOC:
		case FAULT::POLYGON_ALLOC:
		case FAULT::LINK_ALLOC:
		case FAULT::TAG_ALLOC:
		case FAULT::VARIABLETAG_ALLOC:
		case FAULT::TAG_DATA:
		case FAULT::CLONE:
		case FAULT::ARRAY_GROW:
		case FAULT::INSTANCE_ALLOC:
		case FAULT::GRADIENT_ALLOC:
		case FAULT::KNOT_INSERT:
		case FAULT::PGROUP_ALLOC:
		case FAULT::PARTICLE_ALLOC:
		case FAULT::LOGGER_ALLOC:
		case FAULT::DOCUMENT_ALLOC:
			return true;
		default:
			return false;
	}
}

// Scans the rules in insertion order and acts only on the first that matches kind (or ALLOCATION
// for an allocation kind), caller range, key, address and thread. A null codeIn or address in the
// rule, anyKey or anyThread matches anything.
Bool ShouldFailFrom(const void* caller, FAULT kind, Int64 key, const void* address)
{
	// With no rules the call returns without taking the lock, which keeps the common no-fault path
	// cheap.
	if (g_faultCount.load(std::memory_order_acquire) == 0)
		return false;
	std::lock_guard<std::mutex> lock(g_faultMutex);
	const auto self = std::this_thread::get_id();
	for (auto it = g_faults.begin(); it != g_faults.end(); ++it)
	{
		FaultRule& s = it->rule;
		if (s.kind != kind && !(s.kind == FAULT::ALLOCATION && IsAllocationFault(kind)))
			continue;
		if (s.codeIn != nullptr && !it->code.Contains(caller))
			continue;
		if (!s.anyKey && s.key != key)
			continue;
		if (s.address && s.address != address)
			continue;
		if (!s.anyThread && s.thread != self)
			continue;
		// A skipping rule uses up this call without failing and ends the search, so a later rule
		// cannot fail the same call.
		if (s.skip > 0)
		{
			--s.skip;
			return false;
		}
		// A positive count is decremented on each injected failure, and the rule is dropped when
		// it reaches zero. A rule that starts at 0 is dropped after its first failure. A negative
		// count is never decremented, so that rule fails every match.
		if (s.count > 0)
			--s.count;
		// The kind is copied before the erase, because the erase destroys the rule that s refers
		// to.
		const FAULT ruleKind = s.kind;
		if (s.count == 0)
		{
			g_faults.erase(it);
			g_faultCount.store(static_cast<Int32>(g_faults.size()));
		}
		// The requested kind is counted, and for an ALLOCATION rule ALLOCATION is counted as well,
		// so GetFaultHits answers for either.
		++g_faultHits[kind];
		if (ruleKind != kind)
			++g_faultHits[ruleKind];
		return true;
	}
	return false;
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::string ToLower(std::string s)
{
	for (char& c : s)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return s;
}

// Rejects the empty name, names over 255 bytes, either path separator, NUL, a colon and ".". It
// also rejects any "..", which refuses harmless names such as "a..b" too.
Bool IsSafeFileName(const std::string& name)
{
	if (name.empty() || name.size() > 255)
		return false;
	if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos)
		return false;
	if (name.find("..") != std::string::npos)
		return false;
	if (name.find('\0') != std::string::npos || name.find(':') != std::string::npos)
		return false;
	return name != ".";
}

// Only regular files are read, and the size is checked against maxBytes before anything is
// allocated. out is sized exactly and filled in one read. A file that shrinks between the seek and
// the read makes the read fail, and the function returns false.
Bool ReadSmallFile(const std::string& path, std::string* out, size_t maxBytes)
{
	std::error_code ec;
	if (!std::filesystem::is_regular_file(path, ec))
		return false;
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return false;
	f.seekg(0, std::ios::end);
	const std::streamoff size = f.tellg();
	if (size < 0 || static_cast<size_t>(size) > maxBytes)
		return false;
	f.seekg(0, std::ios::beg);
	out->assign(static_cast<size_t>(size), '\0');
	if (size > 0 && !f.read(&(*out)[0], size))
		return false;
	return true;
}

} // namespace sorvanehost

namespace sorvanehost
{

// Loops because pwrite may write less than asked; each pass writes the rest at offset + done, and
// the file position is never moved. An interrupted call is retried. A zero-byte write counts as an
// error, so the loop cannot spin forever.
Bool WriteAllAt(int fd, const void* data, size_t size, Int64 offset, std::string* error)
{
	const auto* bytes = static_cast<const UChar*>(data);
	size_t done = 0;
	while (done < size)
	{
		const ssize_t n = pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
		{
			*error = n < 0 ? std::strerror(errno) : "the file took no more bytes";
			return false;
		}
		done += static_cast<size_t>(n);
	}
	return true;
}

namespace
{

// Only a regular file (or a symbolic link, which the rename replaces without following it) may be
// replaced: a device, a FIFO, a socket or a folder under the name is refused and left as it is.
// Nothing there is fine; a name that cannot be looked at is left to the writing to report.
Bool MayReplace(int dirFd, const std::string& name, std::string* why)
{
	// The lookup does not follow links. If the name is absent or cannot be inspected, the caller
	// goes ahead and leaves any real problem to the open or the rename.
	struct stat st{};
	if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
		return true;
	const char* kind = "something other than a file";
	if (S_ISDIR(st.st_mode))
		kind = "a folder";
	else if (S_ISCHR(st.st_mode))
		kind = "a character device";
	else if (S_ISBLK(st.st_mode))
		kind = "a block device";
	else if (S_ISFIFO(st.st_mode))
		kind = "a FIFO (named pipe)";
	else if (S_ISSOCK(st.st_mode))
		kind = "a socket";
	*why = std::string("it is ") + kind + ", not a regular file (left as it is)";
	return false;
}

} // namespace

// Writes into a fresh temporary file in the target's folder and then renames it over name, so a
// reader sees either the old file or the complete new one. The callback writes through fd. On any
// failure the temporary file is unlinked and error is set. name may carry a folder part relative
// to dirFd.
Bool WriteFileAt(int dirFd, const std::string& name, const std::function<Bool(int fd, std::string* error)>& write, std::string* error)
{
	const size_t slash = name.rfind('/');
	const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
	const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
	if (base.empty() || base == "." || base == "..")
	{
		*error = "not a file name";
		return false;
	}
	if (!MayReplace(dirFd, name, error))
		return false;
	// Unique per writer, so two writers of one name never share a temporary file.
	static std::atomic<UInt64> counter{0};
	// The temporary name gets a leading dot, the process id and a counter, e.g.
	// ".out.txt.4242-0.part". The base is cut to 200 characters so the added parts stay within
	// usual name-length limits.
	const std::string part = folder + "." + base.substr(0, 200) + "." + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".part";
	// O_EXCL and O_NOFOLLOW refuse an existing file or link under the temporary name instead of
	// writing through it.
	const int fd = openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (fd < 0)
	{
		*error = std::strerror(errno);
		return false;
	}
	std::string why;
	Bool ok = false;
	try
	{
		// A bad_alloc thrown by the callback becomes an ordinary failure, so the temporary file is
		// still closed and removed.
		ok = write(fd, &why);
	}
	catch (const std::bad_alloc&)
	{
		why = "out of memory";
	}
	// close can report a deferred write error, so a failed close also fails the write. It does not
	// replace a message the callback already gave.
	if (close(fd) != 0 && ok)
	{
		ok = false;
		why = std::strerror(errno);
	}
	// Looked at again right before the rename: what came under the name meanwhile is kept too.
	if (ok && !MayReplace(dirFd, name, &why))
		ok = false;
	else if (ok && renameat(dirFd, part.c_str(), dirFd, name.c_str()) != 0)
	{
		ok = false;
		why = std::strerror(errno);
	}
	if (!ok)
	{
		unlinkat(dirFd, part.c_str(), 0);
		*error = why.empty() ? std::string("the file could not be written") : why;
	}
	return ok;
}

} // namespace sorvanehost
