#pragma once
// Engine log. Every line reads "[LEVEL] yyyy-mm-dd hh:mm:ss <message>". Debug, info and
// warnings go to stdout, errors to stderr; the default level lets everything through.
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
    explicit Logger(LoggingLevel level);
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
    bool _enabled;
    std::ostringstream _buffer;
};

class Logging {
public:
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

#define JET_DEBUG (::jet::Logger(::jet::LoggingLevel::Debug))
#define JET_INFO (::jet::Logger(::jet::LoggingLevel::Info))
#define JET_WARN (::jet::Logger(::jet::LoggingLevel::Warn))
#define JET_ERROR (::jet::Logger(::jet::LoggingLevel::Error))
