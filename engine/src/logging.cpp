/*
 * Stream-style logging: each Logger collects one message in its buffer and writes it on
 * destruction if its level was enabled at construction. Output goes to a process-wide sink
 * function when one is set. Otherwise it goes to per-level streams held in a mutex-guarded
 * LogState, where a null stream means standard output, or standard error for Error. The level and
 * the sink are atomics read without taking the mutex. Logging::header builds the
 * level-and-timestamp prefix used for stream output.
 */
#include "jet/logging.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <mutex>

namespace jet {

namespace {

struct LogState {
    std::mutex mutex;
    std::ostream* debugStream = nullptr;
    std::ostream* infoStream = nullptr;
    std::ostream* warnStream = nullptr;
    std::ostream* errorStream = nullptr;
};

// Never destroyed: lines may still be written while statics are torn down.
LogState& logState() {
    static LogState* state = new LogState;
    return *state;
}

std::atomic<LoggingLevel> gLevel{LoggingLevel::All};
std::atomic<Logging::Sink> gSink{nullptr};
static_assert(std::atomic<Logging::Sink>::is_always_lock_free);

const char* levelName(LoggingLevel level) {
    switch (level) {
        case LoggingLevel::Debug: return "DEBUG";
        case LoggingLevel::Info: return "INFO";
        case LoggingLevel::Warn: return "WARN";
        case LoggingLevel::Error: return "ERROR";
        // Off and any other value print LOG.
        default: return "LOG";
    }
}

// The member pointer picks which stream to replace; the lock orders this with writers in ~Logger.
void setStream(std::ostream* LogState::*member, std::ostream* stream) {
    LogState& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.*member = stream;
}

}  // namespace

Logger::Logger(LoggingLevel level, const char* file, int line)
    : _level(level),
      _file(file ? file : ""),
      _line(line),
      _enabled(level != LoggingLevel::Off && level >= gLevel.load(std::memory_order_relaxed)) {}

Logger::~Logger() {
    if (!_enabled) {
        return;
    }
    // A line that cannot be built (out of memory) is lost; the destructor never throws.
    try {
        // The sink gets the bare message without header or newline, and bypasses the streams and
        // the mutex.
        if (const Logging::Sink sink = gSink.load()) {
            sink(_level, _file, _line, _buffer.str());
            return;
        }
        const std::string line = Logging::header(_level) + _buffer.str() + "\n";
        LogState& state = logState();
        // Held across write and flush so stream lines from different threads do not interleave.
        std::lock_guard<std::mutex> lock(state.mutex);
        std::ostream* out = nullptr;
        switch (_level) {
            case LoggingLevel::Debug: out = state.debugStream ? state.debugStream : &std::cout; break;
            case LoggingLevel::Warn: out = state.warnStream ? state.warnStream : &std::cout; break;
            case LoggingLevel::Error: out = state.errorStream ? state.errorStream : &std::cerr; break;
            default: out = state.infoStream ? state.infoStream : &std::cout; break;
        }
        *out << line;
        out->flush();
    } catch (...) {
    }
}

void Logging::setSink(Sink sink) { gSink.store(sink); }

void Logging::setDebugStream(std::ostream* stream) { setStream(&LogState::debugStream, stream); }
void Logging::setInfoStream(std::ostream* stream) { setStream(&LogState::infoStream, stream); }
void Logging::setWarnStream(std::ostream* stream) { setStream(&LogState::warnStream, stream); }
void Logging::setErrorStream(std::ostream* stream) { setStream(&LogState::errorStream, stream); }
void Logging::setAllStream(std::ostream* stream) {
    LogState& state = logState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Passing null restores the default streams for every level.
    state.debugStream = state.infoStream = state.warnStream = state.errorStream = stream;
}

void Logging::setLevel(LoggingLevel level) { gLevel.store(level, std::memory_order_relaxed); }
LoggingLevel Logging::level() { return gLevel.load(std::memory_order_relaxed); }
void Logging::mute() { setLevel(LoggingLevel::Off); }
// Sets All, not whatever level was active before mute.
void Logging::unmute() { setLevel(LoggingLevel::All); }

std::string Logging::header(LoggingLevel level) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // On failure the stamp is empty, leaving the bracketed level name followed by two spaces.
    localtime_r(&now, &local);
    char stamp[32];
    if (std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) == 0) {
        stamp[0] = '\0';
    }
    return std::string("[") + levelName(level) + "] " + stamp + " ";
}

}  // namespace jet
