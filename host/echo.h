// How the host shows what the module shows the user: one line per event.
#pragma once

#include <string>

#include "sorvane/hostcontrol.h"

namespace sorvanecli
{

// "[status] <text>", "[status] bar <n>%", "[status] (cleared)", "[console] <text>",
// "[log <file>:<line>] <text>" (the file without its folders); empty for an event the user does
// not see.
std::string EchoLine(const sorvanehost::CapturedEvent& ev);

} // namespace sorvanecli
