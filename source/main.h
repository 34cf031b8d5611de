#ifndef SORVANE_MAIN_H__
#define SORVANE_MAIN_H__

#include <string>

#include "c4d.h"
#include "jet/logging.h"

// Plugin ids; the simulation also recognises its own nodes by them.
constexpr Int32 ID_SORVANEFLUID = 1040956;
constexpr Int32 ID_SORVANECOLLIDER = 1040984;
constexpr Int32 ID_SORVANEEMITTER = 1041037;
constexpr Int32 ID_MAKESCENECOMMAND = 1041044;
constexpr Int32 ID_SORVANESCENE = 1041045;

// Registry key of the plugin's logger, and the module's own identifier (kept distinct).
constexpr const Char* kLoggerId = "net.sorvane.fluids.logger";
constexpr const Char* kModuleId = "net.sorvane.fluids";

// Thinking Particles library, looked up once when the host loads its libraries.
extern C4DLibrary* g_tpLibrary;

// The logger made at start-up (or the host's default logger when none could be made).
extern maxon::LoggerRef g_pluginLogger;

// Registration, one function per plugin, in the order PluginStart calls them.
Bool RegisterSorvaneFluid();
Bool RegisterSorvaneCollisionTag();
Bool RegisterSorvaneEmitter();
Bool RegisterSorvaneScene();
Bool RegisterMakeSceneCommand();

// Logger.
void CreateLogger();
void FreeLogger();
void LogMessage(const maxon::String& message, const maxon::SourceLocation& location);
// A line of fixed text, copied here: without memory for it the line is left out, so a caller
// that may not throw (a thread body) can log.
void LogMessage(const Char* message, const maxon::SourceLocation& location);
// The engine's log sink: each engine line becomes a log line ("Jet warning: ...") at the
// engine's source file and line.
void ForwardEngineLine(jet::LoggingLevel level, const char* file, int line, const std::string& message);

// Plugin menu in the host's main menu.
void EnhanceMainMenu();
void BuildPluginMenu(const maxon::String& menuName);
BaseContainer* FindOrCreatePluginMenu(const maxon::String& menuName);
void AddMenuCommand(const maxon::String& menuName, Int32 pluginId);

#endif
