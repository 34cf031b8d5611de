// The host's menu resources.
#include <map>

#include "internal.h"

namespace sorvanehost
{

namespace
{
std::mutex g_menuMutex;
// Menus are keyed by resource name. Each container sits behind a unique_ptr, so the pointer
// GetMenuResource hands out keeps its address while other names are added or removed. That holds
// until the same name is replaced or removed, or ResetMenus rebuilds the map.
std::map<std::string, std::unique_ptr<BaseContainer>> g_menus;
Bool g_menusInitialised = false;
// Counts UpdateMenus calls. It is atomic so UpdateMenus and GetUpdateMenusCount never need
// g_menuMutex.
std::atomic<Int64> g_updateMenus{0};

// Builds a title entry under MENURESOURCE_SUBTITLE, then one MENURESOURCE_COMMAND entry per
// command in the given order. An empty list gives a submenu holding only its title.
BaseContainer Submenu(const char* title, std::initializer_list<const char*> commands)
{
	BaseContainer bc;
	bc.InsData(MENURESOURCE_SUBTITLE, GeData(title));
	for (const char* c : commands)
		bc.InsData(MENURESOURCE_COMMAND, GeData(c));
	return bc;
}

// The texts the host shows for its own menu resources (ours: the stand-in's English titles).
struct MenuTextEntry
{
	const char* identifier;
	const char* text;
};
constexpr MenuTextEntry kMenuTexts[] = {
	{"IDS_EDITOR_FILE", "File"},
	{"IDS_EDITOR_EDIT", "Edit"},
	{"IDS_EDITOR_CREATE", "Create"},
	{"IDS_EDITOR_PLUGINS", "Plugins"},
	{"IDS_EDITOR_WINDOW", "Window"},
	{"IDS_EDITOR_HELP", "Help"},
	{"IDM_NEU", "New"},
	{"IDM_OEFFNE", "Open..."},
	{"IDM_SPEICHERN", "Save"},
	{"IDM_UNDO", "Undo"},
	{"IDM_REDO", "Redo"},
};

// The caller must hold g_menuMutex, because neither this nor Ensure locks. Every menu is dropped,
// including ones set through SetMenuResource, and only "M_EDITOR" is installed, with six submenus.
void BuildDefaultMenus()
{
	g_menus.clear();
	auto editor = std::make_unique<BaseContainer>();
	editor->InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_FILE", {"IDM_NEU", "IDM_OEFFNE", "IDM_SPEICHERN"})));
	editor->InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_EDIT", {"IDM_UNDO", "IDM_REDO"})));
	editor->InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_CREATE", {})));
	editor->InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_PLUGINS", {})));
	editor->InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_WINDOW", {})));
	editor->InsData(MENURESOURCE_SUBMENU, GeData(Submenu("IDS_EDITOR_HELP", {})));
	g_menus["M_EDITOR"] = std::move(editor);
	g_menusInitialised = true;
}

// Fills in the defaults on first use, so every accessor sees at least "M_EDITOR".
void Ensure()
{
	if (!g_menusInitialised)
		BuildDefaultMenus();
}
} // namespace

void ResetMenus()
{
	std::lock_guard<std::mutex> lock(g_menuMutex);
	BuildDefaultMenus();
	g_updateMenus.store(0);
}

void SetMenuResource(const std::string& name, const BaseContainer& menu)
{
	std::lock_guard<std::mutex> lock(g_menuMutex);
	Ensure();
	// Any menu already under that name is replaced by a heap copy of menu; the caller keeps its
	// own container.
	g_menus[name] = std::make_unique<BaseContainer>(menu);
}

void RemoveMenuResource(const std::string& name)
{
	std::lock_guard<std::mutex> lock(g_menuMutex);
	Ensure();
	// A missing name is a no-op. A removed "M_EDITOR" stays gone until ResetMenus, because
	// g_menusInitialised remains true.
	g_menus.erase(name);
}

Int64 GetUpdateMenusCount()
{
	return g_updateMenus.load();
}

// Unknown identifiers come back unchanged: "IDM_UNDO" gives "Undo", "PLUGIN_CMD_7" stays
// "PLUGIN_CMD_7".
std::string MenuText(const std::string& identifier)
{
	for (const MenuTextEntry& e : kMenuTexts)
		if (identifier == e.identifier)
			return e.text;
	return identifier;
}

// Writes one line per entry in container order, indenting two spaces per level. A submenu prints
// as "[title] (entry id)", followed by its own entries one level deeper.
std::string FormatMenu(const BaseContainer& menu, Int32 indent)
{
	std::string out;
	const std::string pad(static_cast<size_t>(indent) * 2, ' ');
	BrowseContainer br(&menu);
	Int32 id = 0;
	GeData* data = nullptr;
	while (br.GetNext(&id, &data))
	{
		// Any entry holding a container counts as a submenu, whatever its id.
		if (BaseContainer* sub = data->GetContainer())
		{
			out += pad + "[" + MenuText(sub->GetString(MENURESOURCE_SUBTITLE).GetStd()) + "] (entry " + std::to_string(id) + ")\n";
			out += FormatMenu(*sub, indent + 1);
			continue;
		}
		switch (id)
		{
			case MENURESOURCE_SUBTITLE:
				break; // shown with the submenu
			case MENURESOURCE_SEPERATOR:
				out += pad + "----\n";
				break;
			case MENURESOURCE_COMMAND:
			{
				const std::string cmd = data->GetString().GetStd();
				std::string label = MenuText(cmd);
				const std::string prefix = "PLUGIN_CMD_";
				// For "PLUGIN_CMD_1000", stol reads 1000; if FindPlugin knows that id, the line
				// becomes "name (PLUGIN_CMD_1000)".
				if (cmd.compare(0, prefix.size(), prefix) == 0)
				{
					Int32 pid = 0;
					// stol throws when no digits follow the prefix or the number is out of range;
					// pid then stays 0 and the MenuText label is kept.
					try
					{
						pid = static_cast<Int32>(std::stol(cmd.substr(prefix.size())));
					}
					catch (...)
					{
						pid = 0;
					}
					PluginRecord pr;
					if (pid && FindPlugin(pid, &pr))
						label = pr.name + " (" + cmd + ")";
				}
				out += pad + label + "\n";
				break;
			}
			default:
				out += pad + "entry " + std::to_string(id) + "\n";
				break;
		}
	}
	return out;
}

} // namespace sorvanehost

using namespace sorvanehost;

BaseContainer* GetMenuResource(const maxon::String& menuName)
{
	std::lock_guard<std::mutex> lock(g_menuMutex);
	Ensure();
	auto it = g_menus.find(menuName.GetStd());
	// The lock is released on return, so the pointer is used without it.
	return it == g_menus.end() ? nullptr : it->second.get();
}

// Only the direct entries of menu are searched, matching the raw subtitle identifier rather than
// its display text. The returned GeData holds the submenu, so a caller can edit it in place.
GeData* SearchPluginSubMenuResource(const maxon::String& identifier, BaseContainer* menu)
{
	if (!menu)
		menu = GetMenuResource("M_EDITOR");
	if (!menu)
		return nullptr;
	BrowseContainer br(menu);
	Int32 id = 0;
	GeData* data = nullptr;
	while (br.GetNext(&id, &data))
	{
		BaseContainer* sub = data->GetContainer();
		if (sub && sub->GetString(MENURESOURCE_SUBTITLE) == identifier)
			return data;
	}
	return nullptr;
}

void UpdateMenus()
{
	g_updateMenus.fetch_add(1);
	CapturedEvent ev;
	ev.kind = EVENTKIND::UPDATEMENUS;
	Record(std::move(ev));
}
