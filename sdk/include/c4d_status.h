// Status bar, console and events. Thread-safe and non-blocking: callable from any thread; nothing
// here calls back into the plugin.
#pragma once

#include "maxon_core.h"
#include "c4d_hostconstants.h"

void StatusSetText(const maxon::String& text);
// A percentage.
void StatusSetBar(Int32 percent);
void StatusSetSpin();
void StatusClear();

// One console line.
void GePrint(const maxon::String& text);
#define ApplicationOutput(text) GePrint(text)

// A redraw request; the views update later.
void EventAdd(EVENT flags = EVENT::NONE);
void SpecialEventAdd(Int32 messageId, UInt p1 = 0, UInt p2 = 0);
