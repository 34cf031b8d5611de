// MAXON loggers: registry, loggers and the application console logger type.
#include <map>

#include "internal.h"

namespace maxon
{
namespace detail
{
// Keeps a registry of loggers keyed by Id behind one mutex. LH creates it lazily with a default
// logger that writes to the application console type. The order vector records insertion order,
// because the map is sorted by Id. Each logger keeps its (audience, type, callback) entries under
// its own mutex. Write copies them, runs the callbacks outside the lock and records one LOG event
// for each entry whose audience matches and whose callback does not fail.
struct LoggerTypeImpl
{
	Id id;
	std::string name;
};
} // namespace detail
} // namespace maxon

namespace sorvanehost
{
namespace
{
// registry and order stay in step: Insert, Erase and ResetLoggerRegistry each change both, so
// every registered id appears once in order.
struct LoggerHost
{
	std::mutex mutex;
	std::map<maxon::Id, maxon::LoggerRef> registry;
	std::vector<maxon::Id> order;
	maxon::LoggerTypeRef console;
	maxon::LoggerRef defaultLogger;
};

LoggerHost& LH()
{
	// A function-local static is initialized once, even when first used from several threads, and
	// is never deleted.
	static LoggerHost* host = [] {
		auto* h = new LoggerHost();
		auto type = std::make_shared<maxon::detail::LoggerTypeImpl>();
		type->id = maxon::Id(SORVANE_LOGGERTYPE_APPLICATIONCONSOLE_ID);
		type->name = "Application Console";
		h->console = maxon::LoggerTypeRef(type);
		h->defaultLogger = maxon::LoggerRef(std::make_shared<maxon::LoggerInterface>());
		(void)h->defaultLogger->AddLoggerType(maxon::TARGETAUDIENCE::ALL, h->console, maxon::LoggerLineAcceptAll);
		h->defaultLogger->SetName("Default");
		const maxon::Id did(SORVANE_LOGGER_DEFAULT_ID);
		h->registry[did] = h->defaultLogger;
		h->order.push_back(did);
		return h;
	}();
	return *host;
}
} // namespace

void ResetLoggerRegistry()
{
	LoggerHost& h = LH();
	// Removed loggers are gathered here, so destroying them, which runs ~LoggerInterface and
	// CountLive, happens after h.mutex is released.
	std::map<maxon::Id, maxon::LoggerRef> dropped;
	{
		std::lock_guard<std::mutex> lock(h.mutex);
		const maxon::Id did(SORVANE_LOGGER_DEFAULT_ID);
		for (auto it = h.registry.begin(); it != h.registry.end();)
		{
			if (it->first == did)
				++it;
			else
			{
				dropped.insert(*it);
				it = h.registry.erase(it);
			}
		}
		// The default entry is restored even if Loggers::Erase removed it, and the order goes back
		// to just the default id.
		h.order.assign(1, did);
		h.registry[did] = h.defaultLogger;
	}
	// released outside the lock
}

void ResetLoggers()
{
	ResetLoggerRegistry();
}

// Ids come in insertion order, not the map's sorted order.
std::vector<std::string> GetLoggerIds()
{
	LoggerHost& h = LH();
	std::lock_guard<std::mutex> lock(h.mutex);
	std::vector<std::string> out;
	for (const auto& id : h.order)
		out.push_back(id.ToString().GetStd());
	return out;
}

} // namespace sorvanehost

using namespace sorvanehost;

namespace maxon
{

Result<void> LoggerLineAcceptAll(LoggerLine&)
{
	return OK;
}

Id LoggerTypeRef::GetId() const
{
	return _impl ? _impl->id : Id();
}

// Only the application console type is known; any other id gives an empty reference.
LoggerTypeRef LoggerTypes::Find(const Id& id)
{
	LoggerHost& h = LH();
	return id == h.console.GetId() ? h.console : LoggerTypeRef();
}

LoggerTypeRef LoggerTypes::ApplicationConsole()
{
	return LH().console;
}

struct LoggerInterface::Impl
{
	struct Entry
	{
		TARGETAUDIENCE audience;
		LoggerTypeRef type;
		LoggerLineCallback callback;
	};
	mutable std::mutex mutex;
	String name;
	std::vector<Entry> entries;
};

LoggerInterface::LoggerInterface() : _impl(std::make_unique<Impl>())
{
	CountLive("loggers", 1);
}

LoggerInterface::~LoggerInterface()
{
	CountLive("loggers", -1);
}

Result<LoggerRef> LoggerInterface::Alloc()
{
	if (ShouldFail(FAULT::LOGGER_ALLOC))
		return OutOfMemoryError(MAXON_SOURCE_LOCATION, "logger");
	auto p = std::shared_ptr<LoggerInterface>(new (std::nothrow) LoggerInterface());
	if (!p)
		return OutOfMemoryError(MAXON_SOURCE_LOCATION, "logger");
	return LoggerRef(std::move(p));
}

// Duplicates are not refused: adding the same type twice gives two entries and two events per
// Write.
Result<void> LoggerInterface::AddLoggerType(TARGETAUDIENCE audience, const LoggerTypeRef& type, LoggerLineCallback callback)
{
	if (ShouldFail(FAULT::LOGGER_ADDTYPE))
		return GenericError(MAXON_SOURCE_LOCATION, "cannot add logger type");
	if (type.IsEmpty())
		return NullptrError(MAXON_SOURCE_LOCATION, "no logger type");
	std::lock_guard<std::mutex> lock(_impl->mutex);
	_impl->entries.push_back(Impl::Entry{audience, type, callback});
	return OK;
}

void LoggerInterface::SetName(const String& name)
{
	std::lock_guard<std::mutex> lock(_impl->mutex);
	_impl->name = name;
}

String LoggerInterface::GetName() const
{
	std::lock_guard<std::mutex> lock(_impl->mutex);
	return _impl->name;
}

Int LoggerInterface::GetLoggerTypeCount() const
{
	std::lock_guard<std::mutex> lock(_impl->mutex);
	return static_cast<Int>(_impl->entries.size());
}

// Null output pointers are skipped; an index outside [0, count) returns false.
Bool LoggerInterface::GetLoggerTypeEntry(Int index, TARGETAUDIENCE* audience, LoggerTypeRef* type, LoggerLineCallback* callback) const
{
	std::lock_guard<std::mutex> lock(_impl->mutex);
	if (index < 0 || index >= static_cast<Int>(_impl->entries.size()))
		return false;
	const auto& e = _impl->entries[static_cast<size_t>(index)];
	if (audience)
		*audience = e.audience;
	if (type)
		*type = e.type;
	if (callback)
		*callback = e.callback;
	return true;
}

Result<void> LoggerInterface::Write(TARGETAUDIENCE audience, const String& text, const SourceLocation& loc, WRITEMETA meta)
{
	if (ShouldFail(FAULT::LOGGER_WRITE))
		return GenericError(MAXON_SOURCE_LOCATION, "write failed");
	std::vector<Impl::Entry> entries;
	String name;
	{
		std::lock_guard<std::mutex> lock(_impl->mutex);
		// Copied under the lock so callbacks run without it. A callback can then call
		// AddLoggerType or SetName on this logger without deadlocking the non-recursive mutex.
		entries = _impl->entries;
		name = _impl->name;
	}
	for (const auto& e : entries)
	{
		// Skips entries whose audience shares no bit with this line's audience.
		if (!(e.audience & audience))
			continue;
		LoggerLine line;
		line.str = text;
		line.loc = loc;
		line.audience = audience;
		line.meta = meta;
		if (e.callback)
		{
			// A failing callback drops only its own entry's event. Write still returns OK.
			if (e.callback(line).HasError())
				continue;
		}
		CapturedEvent ev;
		ev.kind = EVENTKIND::LOG;
		ev.text = line.str.GetStd();
		ev.logger = name.GetStd();
		ev.file = line.loc.file ? line.loc.file : "";
		ev.line = line.loc.line;
		ev.value = static_cast<Int64>(audience);
		Record(std::move(ev));
	}
	return OK;
}

LoggerRef Loggers::Find(const Id& id)
{
	LoggerHost& h = LH();
	std::lock_guard<std::mutex> lock(h.mutex);
	auto it = h.registry.find(id);
	return it == h.registry.end() ? LoggerRef() : it->second;
}

// Refuses empty ids or loggers and ids already taken; a new id goes to the end of the order.
Result<void> Loggers::Insert(const Id& id, const LoggerRef& logger)
{
	if (ShouldFail(FAULT::LOGGER_INSERT))
		return GenericError(MAXON_SOURCE_LOCATION, "logger registry refused the entry");
	if (logger.IsEmpty() || id.IsEmpty())
		return IllegalArgumentError(MAXON_SOURCE_LOCATION, "empty logger or id");
	LoggerHost& h = LH();
	std::lock_guard<std::mutex> lock(h.mutex);
	if (h.registry.count(id))
		return IllegalArgumentError(MAXON_SOURCE_LOCATION, "logger id taken");
	h.registry[id] = logger;
	h.order.push_back(id);
	return OK;
}

Result<void> Loggers::Erase(const Id& id)
{
	LoggerHost& h = LH();
	LoggerRef dropped;
	{
		std::lock_guard<std::mutex> lock(h.mutex);
		auto it = h.registry.find(id);
		if (it == h.registry.end())
			return IllegalArgumentError(MAXON_SOURCE_LOCATION, "no such logger");
		// Holding the reference keeps the logger's destruction out of the locked section.
		dropped = it->second;
		h.registry.erase(it);
		for (auto o = h.order.begin(); o != h.order.end(); ++o)
		{
			if (*o == id)
			{
				h.order.erase(o);
				break;
			}
		}
	}
	return OK;
}

// Returns the default logger even after Erase removed it from the registry.
LoggerRef Loggers::Default()
{
	return LH().defaultLogger;
}

} // namespace maxon
