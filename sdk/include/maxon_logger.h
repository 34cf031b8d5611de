// MAXON loggers: the registry (maxon::Loggers), loggers, logger types, and module initialisation
// records (MAXON_INITIALIZATION).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "maxon_core.h"
#include "c4d_hostconstants.h"

namespace maxon
{

class LoggerInterface;
class LoggerRef;

// One line handed to a logger type's callback; the callback may change it.
struct LoggerLine
{
	String str;
	SourceLocation loc;
	TARGETAUDIENCE audience = TARGETAUDIENCE::ALL;
	WRITEMETA meta = WRITEMETA::DEFAULT;
};

// Filters or changes a line before the logger type receives it. A plain function, so a logger
// never holds code of an unloaded module.
using LoggerLineCallback = Result<void> (*)(LoggerLine& line);

// The ready-made callback that takes every line unchanged and reports success.
Result<void> LoggerLineAcceptAll(LoggerLine& line);

namespace detail
{
struct LoggerTypeImpl;
} // namespace detail

// A reference to a logger type (where lines go: e.g. the application console).
class LoggerTypeRef
{
public:
	LoggerTypeRef() = default;
	explicit LoggerTypeRef(std::shared_ptr<detail::LoggerTypeImpl> impl) : _impl(std::move(impl)) {}
	Bool IsEmpty() const { return !_impl; }
	explicit operator Bool() const { return static_cast<Bool>(_impl); }
	Id GetId() const;
	Bool operator==(const LoggerTypeRef& o) const { return _impl == o._impl; }
	detail::LoggerTypeImpl* GetImpl() const { return _impl.get(); }

private:
	std::shared_ptr<detail::LoggerTypeImpl> _impl;
};

class LoggerTypes
{
public:
	// The host's logger type of that published id; empty when unknown.
	static LoggerTypeRef Find(const Id& id);
	// The application console type (SORVANE_LOGGERTYPE_APPLICATIONCONSOLE_ID).
	static LoggerTypeRef ApplicationConsole();
};

// A logger: a name and a list of (audience, type, callback). Thread-safe.
class LoggerInterface
{
public:
	// A new logger of the default kind, or an out-of-memory error.
	static Result<LoggerRef> Alloc();

	Result<void> AddLoggerType(TARGETAUDIENCE audience, const LoggerTypeRef& type, LoggerLineCallback callback = nullptr);
	void SetName(const String& name);
	String GetName() const;
	// Hands the line to each added type whose audience matches.
	Result<void> Write(TARGETAUDIENCE audience, const String& text, const SourceLocation& loc, WRITEMETA meta = WRITEMETA::DEFAULT);

	// Inspection
	Int GetLoggerTypeCount() const;
	Bool GetLoggerTypeEntry(Int index, TARGETAUDIENCE* audience, LoggerTypeRef* type, LoggerLineCallback* callback) const;

	LoggerInterface();
	~LoggerInterface();
	LoggerInterface(const LoggerInterface&) = delete;
	LoggerInterface& operator=(const LoggerInterface&) = delete;

private:
	struct Impl;
	std::unique_ptr<Impl> _impl;
};

// A shared reference to a logger, or empty. Copying shares it; resetting releases it.
class LoggerRef
{
public:
	LoggerRef() = default;
	explicit LoggerRef(std::shared_ptr<LoggerInterface> p) : _p(std::move(p)) {}

	Bool IsEmpty() const { return !_p; }
	explicit operator Bool() const { return static_cast<Bool>(_p); }
	void Reset() { _p.reset(); }
	LoggerInterface* operator->() const { return _p.get(); }
	LoggerInterface& operator*() const { return *_p; }
	LoggerInterface* GetPointer() const { return _p.get(); }
	Bool operator==(const LoggerRef& o) const { return _p == o._p; }
	Bool operator!=(const LoggerRef& o) const { return _p != o._p; }
	Bool operator==(std::nullptr_t) const { return !_p; }
	Bool operator!=(std::nullptr_t) const { return static_cast<Bool>(_p); }

	// Forwarders, so a LoggerRef can be used like the logger itself.
	Result<void> AddLoggerType(TARGETAUDIENCE audience, const LoggerTypeRef& type, LoggerLineCallback callback = nullptr) const
	{
		return _p ? _p->AddLoggerType(audience, type, callback) : NullptrError(MAXON_SOURCE_LOCATION);
	}
	void SetName(const String& name) const { if (_p) _p->SetName(name); }
	String GetName() const { return _p ? _p->GetName() : String(); }
	Result<void> Write(TARGETAUDIENCE audience, const String& text, const SourceLocation& loc, WRITEMETA meta = WRITEMETA::DEFAULT) const
	{
		return _p ? _p->Write(audience, text, loc, meta) : NullptrError(MAXON_SOURCE_LOCATION);
	}

private:
	std::shared_ptr<LoggerInterface> _p;
};

// The host's logger registry. Thread-safe.
class Loggers
{
public:
	// The logger registered under id; empty when none.
	static LoggerRef Find(const Id& id);
	// An error when id is taken or the host refuses.
	static Result<void> Insert(const Id& id, const LoggerRef& logger);
	// Erases whoever registered id; an error when there is no such entry.
	static Result<void> Erase(const Id& id);
	// The host's default logger (registered under SORVANE_LOGGER_DEFAULT_ID).
	static LoggerRef Default();
};

// ---------------------------------------------------------------------------------------------
// Module initialisation records: the init steps run when the module starts (before PluginStart),
// the free steps when it ends (after PluginEnd), last record first. Defined in the module glue,
// so each module has its own list.

namespace detail
{
struct InitRecord
{
	std::function<Result<void>()> init;
	std::function<void()> free;
	InitRecord* next = nullptr;
	// The record whose init step ran before this one's (a stack kept in the records, so running
	// the steps needs no memory).
	InitRecord* ranBefore = nullptr;
	InitRecord(std::function<Result<void>()> i, std::function<void()> f);
};
// Runs the init steps in order; an error stops and is answered.
Result<void> RunModuleInitSteps();
// Runs the free steps of every record whose init step ran (or that has none), last first.
void RunModuleFreeSteps();
} // namespace detail

} // namespace maxon

#define SORVANE_INIT_CONCAT2(a, b) a##b
#define SORVANE_INIT_CONCAT(a, b) SORVANE_INIT_CONCAT2(a, b)
// MAXON_INITIALIZATION(init, free): either may be nullptr.
#define MAXON_INITIALIZATION(initStep, freeStep) \
	static ::maxon::detail::InitRecord SORVANE_INIT_CONCAT(g_maxonInitRecord_, __LINE__)(initStep, freeStep)
