#include "main.h"

#include <new>

MAXON_MODULE_ID(kModuleId);

C4DLibrary* g_tpLibrary = nullptr;
maxon::LoggerRef g_pluginLogger;

// ---------------------------------------------------------------------------------------------
// Module entries

Bool PluginStart()
{
  // The engine's own lines reach the user the way the module's do.
  jet::Logging::setSink(ForwardEngineLine);
  // Start-up goes on without a logger: LogMessage then falls back to the console.
  CreateLogger();

  // Without memory for a registration the start-up fails, as a refused registration does.
  try
  {
    if (!RegisterSorvaneFluid())
      return false;
    if (!RegisterSorvaneCollisionTag())
      return false;
    if (!RegisterSorvaneEmitter())
      return false;
    if (!RegisterSorvaneScene())
      return false;
    return RegisterMakeSceneCommand();
  }
  catch (const std::bad_alloc&)
  {
    return false;
  }
}

Bool PluginMessage(Int32 id, void* data)
{
  switch (id)
  {
    case PLUGIN_PRIORITY_QUERY:
      if (data != nullptr)
        *static_cast<Int32*>(data) = 80;
      return true;

    case C4DPL_INIT_SYS:
      return g_resource.Init();

    case C4DPL_LOADLIBRARIES:
      // The handle is kept in g_tpLibrary; later lookups answer it without asking the host.
      CheckLib(ID_THINKINGPARTICLES, 0, &g_tpLibrary);
      return false;

    case C4DPL_BUILDMENU:
      // Without memory the menu stays as far as it got.
      try
      {
        EnhanceMainMenu();
      }
      catch (const std::bad_alloc&)
      {
      }
      return false;

    default:
      return false;
  }
}

void PluginEnd()
{
  // The logger goes with the module's initialisation record, not here.
}

// ---------------------------------------------------------------------------------------------
// Logger

namespace
{

// The logger's registry key, made on first use and kept, so removing the logger needs no
// memory. Throws std::bad_alloc while it cannot be made.
const maxon::Id& LoggerId()
{
  static const maxon::Id id(kLoggerId);
  return id;
}

void MakeLogger()
{
  const maxon::Id& loggerId = LoggerId();

  // Someone already holds our identifier: lines go to that logger.
  if (maxon::Loggers::Find(loggerId))
    return;

  maxon::Result<maxon::LoggerRef> created = maxon::LoggerInterface::Alloc();
  if (created == maxon::FAILED)
  {
    g_pluginLogger = maxon::Loggers::Find(maxon::Id(SORVANE_LOGGER_DEFAULT_ID));
    return;
  }
  g_pluginLogger = created.GetValue();

  const maxon::LoggerTypeRef console = maxon::LoggerTypes::Find(maxon::Id(SORVANE_LOGGERTYPE_APPLICATIONCONSOLE_ID));
  if (g_pluginLogger.AddLoggerType(maxon::TARGETAUDIENCE::ALL, console, maxon::LoggerLineAcceptAll) == maxon::FAILED)
    return;

  g_pluginLogger.SetName("Sorvanes"_s);

  if (maxon::Loggers::Insert(loggerId, g_pluginLogger) == maxon::FAILED)
    return;

  SpecialEventAdd(LOGGER_REGISTERED_EVENT, 0, 0);
}

}

void CreateLogger()
{
  // Without memory for the logger the lines go to the console.
  try
  {
    MakeLogger();
  }
  catch (const std::bad_alloc&)
  {
  }
}

void LogMessage(const maxon::String& message, const maxon::SourceLocation& location)
{
  // Looked up on every call: the entry may come and go, and this runs on any thread. A line
  // that finds no memory is left out.
  try
  {
    const maxon::LoggerRef logger = maxon::Loggers::Find(LoggerId());
    if (logger)
      (void)logger.Write(maxon::TARGETAUDIENCE::ALL, message, location, maxon::WRITEMETA::DEFAULT);
    else
      GePrint(message);
  }
  catch (const std::bad_alloc&)
  {
  }
}

void LogMessage(const Char* message, const maxon::SourceLocation& location)
{
  try
  {
    LogMessage(maxon::String(message), location);
  }
  catch (const std::bad_alloc&)
  {
  }
}

void ForwardEngineLine(jet::LoggingLevel level, const char* file, int line, const std::string& message)
{
  const char* kind = level == jet::LoggingLevel::Error  ? "Jet error: "
                     : level == jet::LoggingLevel::Warn ? "Jet warning: "
                                                        : "Jet: ";
  try
  {
    LogMessage(maxon::String(kind + message), maxon::SourceLocation{file, line});
  }
  catch (...)
  {
    // A line that cannot be built is lost; the engine's statement goes on.
  }
}

void FreeLogger()
{
  // Engine lines go back to the engine's own streams once the module's logging ends.
  jet::Logging::setSink(nullptr);
  // The key exists when a logger was made under it; without it there is nothing of ours to erase.
  try
  {
    (void)maxon::Loggers::Erase(LoggerId());
  }
  catch (const std::bad_alloc&)
  {
  }
  g_pluginLogger.Reset();
}

MAXON_INITIALIZATION(nullptr, FreeLogger);

// ---------------------------------------------------------------------------------------------
// Menu

namespace
{

const maxon::String kPluginMenuTitle = "Sorvanes"_s;
constexpr Int32 kPluginMenuEntryId = 5;

BaseContainer* FindPluginMenu(BaseContainer* mainMenu)
{
  BrowseContainer browse(mainMenu);
  Int32 id = 0;
  GeData* value = nullptr;
  while (browse.GetNext(&id, &value))
  {
    BaseContainer* submenu = value->GetContainer();
    if (submenu == nullptr)
      continue;
    if (submenu->GetString(MENURESOURCE_SUBTITLE, maxon::String()).Compare(kPluginMenuTitle) == 0)
      return submenu;
  }
  return nullptr;
}

}

void EnhanceMainMenu()
{
  BuildPluginMenu("M_EDITOR"_s);
}

void BuildPluginMenu(const maxon::String& menuName)
{
  if (BaseContainer* menu = FindOrCreatePluginMenu(menuName))
    menu->InsData(MENURESOURCE_SEPERATOR, GeData());

  AddMenuCommand(menuName, ID_SORVANEFLUID);
  AddMenuCommand(menuName, ID_SORVANECOLLIDER);
  AddMenuCommand(menuName, ID_SORVANEEMITTER);
  AddMenuCommand(menuName, ID_SORVANESCENE);
  AddMenuCommand(menuName, ID_MAKESCENECOMMAND);
}

BaseContainer* FindOrCreatePluginMenu(const maxon::String& menuName)
{
  BaseContainer* mainMenu = GetMenuResource(menuName);
  if (mainMenu == nullptr)
    return nullptr;

  if (BaseContainer* found = FindPluginMenu(mainMenu))
    return found;

  if (GeData* pluginsEntry = SearchPluginSubMenuResource("IDS_EDITOR_PLUGINS"_s, mainMenu))
  {
    BaseContainer pluginMenu;
    pluginMenu.InsData(MENURESOURCE_SUBTITLE, GeData(kPluginMenuTitle));
    GeData value;
    value.SetContainer(pluginMenu);
    mainMenu->InsDataAfter(kPluginMenuEntryId, value, pluginsEntry);
  }
  UpdateMenus();

  return FindPluginMenu(mainMenu);
}

void AddMenuCommand(const maxon::String& menuName, Int32 pluginId)
{
  BaseContainer* menu = FindOrCreatePluginMenu(menuName);
  if (menu == nullptr)
    return;
  GeData command;
  command.SetString("PLUGIN_CMD_"_s + maxon::String::IntToString(pluginId));
  menu->InsData(MENURESOURCE_COMMAND, command);
}
