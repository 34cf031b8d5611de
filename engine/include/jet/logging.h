#pragma once
// Engine log. Every line reads "[LEVEL] yyyy-mm-dd hh:mm:ss <message>". Debug, info and
// warnings go to stdout, errors to stderr; the default level lets everything through. A program
// that shows the log its own way sets a sink, which then takes every line instead.
//
//   JET_INFO << "grid " << n << " cells";   // one line, written when the statement ends
//   jet::Logging::mute();                   // silence (tests)

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace jet {

enum class LoggingLevel : uint8_t { All = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// One log line; buffered and written as a whole by the destructor.
class Logger {
public:
    // file and line: where the statement stands (the macros below fill them in).
    explicit Logger(LoggingLevel level, const char* file = "", int line = 0);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <typename T>
    Logger& operator<<(const T& x) {
        if (_enabled) {
            _buffer << x;
        }
        return *this;
    }

private:
    LoggingLevel _level;
    const char* _file;
    int _line;
    bool _enabled;
    std::ostringstream _buffer;
};

class Logging {
public:
    // Takes each line instead of the streams: its level, the source file and line of the
    // statement and the message without the header. Called on the logging thread, with no lock
    // held; it must not throw.
    using Sink = void (*)(LoggingLevel level, const char* file, int line, const std::string& message);
    // nullptr goes back to the streams.
    static void setSink(Sink sink);

    // Streams per level; nullptr restores the default (stdout, or stderr for errors).
    static void setDebugStream(std::ostream* stream);
    static void setInfoStream(std::ostream* stream);
    static void setWarnStream(std::ostream* stream);
    static void setErrorStream(std::ostream* stream);
    static void setAllStream(std::ostream* stream);

    // Messages below this level are dropped. Off drops everything.
    static void setLevel(LoggingLevel level);
    static LoggingLevel level();
    static void mute();    // setLevel(Off)
    static void unmute();  // setLevel(All)

    // "[INFO] 2024-01-31 12:34:56 " for the current local time.
    static std::string header(LoggingLevel level);
};

}  // namespace jet

#define JET_DEBUG (::jet::Logger(::jet::LoggingLevel::Debug, __FILE__, __LINE__))
#define JET_INFO (::jet::Logger(::jet::LoggingLevel::Info, __FILE__, __LINE__))
#define JET_WARN (::jet::Logger(::jet::LoggingLevel::Warn, __FILE__, __LINE__))
#define JET_ERROR (::jet::Logger(::jet::LoggingLevel::Error, __FILE__, __LINE__))
