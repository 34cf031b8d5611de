// The harness: loads a module folder, runs the host's start-up and end sequences, and helps tests
// and the headless host drive documents and nodes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "c4d.h"
#include "sorvane/hostcontrol.h"

namespace sorvaneharness
{

// What the start-up sequence answered.
struct StartupResult
{
	Int32 priority = -1;        // the Int32 the module wrote on message 0
	Int32 priorityAnswer = 0;   // c4d_main's answer to message 0 (1 true, -1 false)
	Int32 initSysAnswer = 0;    // message 1
	Bool started = false;       // PluginStart
	Int32 librariesAnswer = 0;  // message 1000
	Int32 menuAnswer = 0;       // message 1001188
};

class Module
{
public:
	Module() = default;
	~Module();
	Module(const Module&) = delete;
	Module& operator=(const Module&) = delete;

	// Loads <folder>/<folder name>.so (or the folder's only .so) and makes the folder the host's
	// module folder. False with a reason when it cannot be loaded or is not a module.
	Bool Load(const std::string& folder, std::string* error);
	Bool IsLoaded() const { return _handle != nullptr; }
	const std::string& GetFolder() const { return _folder; }
	std::string GetModuleId() const;

	// One call of the module's c4d_main.
	Int32 Call(Int32 action, void* p1 = nullptr, void* p2 = nullptr, void* p3 = nullptr);
	// A plugin message; answers c4d_main's 1 / -1.
	Int32 SendMessage(Int32 id, void* data = nullptr);
	Bool Start();
	// Message 0, message 1, start, message 1000, message 1001188.
	StartupResult RunStartup();
	// PluginEnd, then the module end (resource, free steps). Once.
	void End();
	// End (when not done), then frees every document, node and command made from module code,
	// checks that no thread of the module is left, and unloads the library.
	void Unload();

private:
	void* _handle = nullptr;
	std::string _folder;
	const SorvaneModuleDescriptor* _desc = nullptr;
	Bool _started = false;
	Bool _ended = false;
};

// Waits (polling) until pred is true or the timeout passes; answers pred's last value.
Bool WaitUntil(const std::function<Bool()>& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Presses a description button of a node (MSG_DESCRIPTION_COMMAND).
Bool PressButton(BaseList2D* node, Int32 buttonId);
// Sets a parameter as the attribute manager does (through SetDParameter).
Bool SetParam(BaseList2D* node, Int32 id, const GeData& value);

// What the host does when the user creates an object from a menu: allocate it (allocator, Init),
// insert it as the document's first object, then send MSG_MENUPREPARE with the document as data.
BaseObject* CreateFromMenu(BaseDocument* doc, Int32 type);

// A readable name for a type id: built-in names, registered plugin names, or the number.
std::string TypeName(Int32 type);
// Text read from a file (a name, say) made safe to print: a byte that is not part of valid UTF-8,
// and a control character (C0, DEL, C1), become \xNN per byte; printable UTF-8 is kept as it is.
std::string PrintableText(std::string_view text);
// The object tree of a document, one object per line, indented by depth, with its name, type,
// links (parameter id -> linked object's name) and tags; names as PrintableText shows them.
std::string FormatTree(BaseDocument* doc);

} // namespace sorvaneharness
