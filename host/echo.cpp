/*
 * Turns one captured host event into the single line the host prints for it: Line picks the format
 * by event kind, and EchoLine passes the result through PrintableText.
 */
#include "echo.h"

#include "sorvane_harness.h"

namespace sorvanecli
{

namespace
{
std::string Line(const sorvanehost::CapturedEvent& ev)
{
	using sorvanehost::EVENTKIND;
	switch (ev.kind)
	{
		case EVENTKIND::STATUS_TEXT: return "[status] " + ev.text;
		case EVENTKIND::STATUS_BAR: return "[status] bar " + std::to_string(ev.value) + "%";
		case EVENTKIND::STATUS_CLEAR: return "[status] (cleared)";
		case EVENTKIND::CONSOLE: return "[console] " + ev.text;
		case EVENTKIND::LOG:
		{
			// Only the last path component of the log's source file is kept, e.g. "a/b/c.cpp"
			// becomes "c.cpp".
			const size_t slash = ev.file.find_last_of('/');
			const std::string file = slash == std::string::npos ? ev.file : ev.file.substr(slash + 1);
			return "[log " + file + ":" + std::to_string(ev.line) + "] " + ev.text;
		}
		// Any other kind yields an empty line, which callers take as nothing to print.
		default: return std::string();
	}
}
} // namespace

std::string EchoLine(const sorvanehost::CapturedEvent& ev)
{
	// The module's texts may quote names from a scene file.
	return sorvaneharness::PrintableText(Line(ev));
}

} // namespace sorvanecli
