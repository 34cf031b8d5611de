// The host's menu resources.
#pragma once

#include "maxon_core.h"
#include "c4d_container.h"

// The host-owned menu container of that name ("M_EDITOR"); null when none. Edits persist.
BaseContainer* GetMenuResource(const maxon::String& menuName);
// The value of the top-level entry of menu that is a submenu titled identifier
// (MENURESOURCE_SUBTITLE), e.g. "IDS_EDITOR_PLUGINS"; null when none.
GeData* SearchPluginSubMenuResource(const maxon::String& identifier = "IDS_EDITOR_PLUGINS", BaseContainer* menu = nullptr);
// Asks the host to rebuild its menus.
void UpdateMenus();
