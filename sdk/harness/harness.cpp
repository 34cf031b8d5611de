// The harness: module loading and the host's start-up and end sequences.
#include <dirent.h>
#include <dlfcn.h>

#include <utf8.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "sorvane_harness.h"

namespace sorvaneharness
{

namespace
{
// Trailing slashes are trimmed first, so "mods/fluid/" and "mods/fluid" both give the name "fluid"
// and the preferred path "mods/fluid/fluid.so". Without that file, the folder's .so is used only
// when it holds exactly one; none or several answer an empty string, which Load reports as no
// module library.
std::string FindLibrary(const std::string& folder)
{
	std::string base = folder;
	while (base.size() > 1 && base.back() == '/')
		base.pop_back();
	const size_t slash = base.rfind('/');
	const std::string name = slash == std::string::npos ? base : base.substr(slash + 1);
	const std::string preferred = base + "/" + name + ".so";
	if (FILE* f = std::fopen(preferred.c_str(), "rb"))
	{
		std::fclose(f);
		return preferred;
	}
	std::string found;
	Int32 count = 0;
	if (DIR* d = opendir(base.c_str()))
	{
		while (dirent* e = readdir(d))
		{
			const std::string n = e->d_name;
			// Requiring more than three characters skips a file named just ".so".
			if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0)
			{
				found = base + "/" + n;
				++count;
			}
		}
		closedir(d);
	}
	return count == 1 ? found : std::string();
}
} // namespace

Module::~Module()
{
	Unload();
}

// A second Load while a library is mapped is refused, so Unload must come first. The module folder
// is set before dlopen and reset to empty on every failure path, so a failed load leaves no folder
// behind.
Bool Module::Load(const std::string& folder, std::string* error)
{
	if (_handle)
	{
		if (error)
			*error = "a module is already loaded";
		return false;
	}
	const std::string lib = FindLibrary(folder);
	if (lib.empty())
	{
		if (error)
			*error = "no module library in " + folder;
		return false;
	}
	sorvanehost::SetModuleFolder(folder);
	void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!h)
	{
		if (error)
			*error = std::string("cannot load ") + lib + ": " + dlerror();
		sorvanehost::SetModuleFolder("");
		return false;
	}
	auto* desc = static_cast<const SorvaneModuleDescriptor*>(dlsym(h, "g_privateBinary"));
	void* entry = dlsym(h, "c4d_main");
	// The descriptor must match this host's magic and version and carry both function pointers,
	// because Call and GetModuleId go through them without further checks.
	if (!desc || !entry || desc->magic != SORVANE_MODULE_MAGIC || desc->version != SORVANE_MODULE_VERSION || !desc->entry || !desc->moduleId)
	{
		if (error)
			*error = lib + " is not a module (no valid g_privateBinary / c4d_main)";
		dlclose(h);
		sorvanehost::SetModuleFolder("");
		return false;
	}
	_handle = h;
	_folder = folder;
	_desc = desc;
	_started = false;
	_ended = false;
	return true;
}

std::string Module::GetModuleId() const
{
	if (!_desc)
		return std::string();
	const Char* id = _desc->moduleId();
	return id ? id : "";
}

// Calls go through the descriptor's entry, not the separately looked-up c4d_main symbol. With
// nothing loaded they answer 0.
Int32 Module::Call(Int32 action, void* p1, void* p2, void* p3)
{
	if (!_desc)
		return 0;
	return _desc->entry(action, p1, p2, p3);
}

Int32 Module::SendMessage(Int32 id, void* data)
{
	// The message id travels as a pointer-sized integer in p1, which c4d_main casts back to Int32.
	return Call(C4DPL_MODULE_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(id)), data);
}

Bool Module::Start()
{
	// _started is set even when PluginStart fails.
	_started = true;
	return Call(C4DPL_MODULE_START) == 1;
}

// Messages go out in a fixed order: priority query, system init, start, libraries, then menu
// build. The priority stays -1 when the module does not write it.
StartupResult Module::RunStartup()
{
	StartupResult r;
	Int32 priority = -1;
	r.priorityAnswer = SendMessage(PLUGIN_PRIORITY_QUERY, &priority);
	r.priority = priority;
	r.initSysAnswer = SendMessage(C4DPL_INIT_SYS, nullptr);
	r.started = Start();
	r.librariesAnswer = SendMessage(C4DPL_LOADLIBRARIES, nullptr);
	r.menuAnswer = SendMessage(C4DPL_BUILDMENU, nullptr);
	return r;
}

void Module::End()
{
	// End runs the module's end at most once, and only while a library is mapped, so Unload can
	// call it after an explicit End.
	if (!_handle || _ended)
		return;
	_ended = true;
	Call(C4DPL_MODULE_END);
}

// Teardown order matters: the module's end, then documents, stray nodes and plugin registrations,
// all made from module code, must go before the code they point into is unmapped.
void Module::Unload()
{
	if (!_handle)
		return;
	End();
	// Everything made from module code goes before the code does.
	sorvanehost::SetActiveDocument(nullptr);
	for (BaseDocument* doc : sorvanehost::GetDocuments())
	{
		BaseDocument* d = doc;
		BaseDocument::Free(d);
	}
	if (const Int32 stray = sorvanehost::FreeStrayPluginNodes())
		sorvanehost::ReportMisuse(std::to_string(stray) + " plugin node(s) outside a document were still alive at unload");
	sorvanehost::ClearPlugins();
	// Threads of the module get up to five seconds to finish; if any remain, the library is not
	// closed below.
	Bool threadsLeft = !WaitUntil([] { return sorvanehost::GetLiveCounts().threads == 0; }, std::chrono::milliseconds(5000));
	// Loggers must not keep code of the module.
	Dl_info self{};
	// The path of the file holding the module's entry identifies the module, so each logger
	// callback can be matched against it.
	dladdr(reinterpret_cast<void*>(_desc->entry), &self);
	const std::string modulePath = self.dli_fname ? self.dli_fname : "";
	for (const std::string& id : sorvanehost::GetLoggerIds())
	{
		maxon::LoggerRef logger = maxon::Loggers::Find(maxon::Id(id.c_str()));
		if (logger.IsEmpty())
			continue;
		for (Int i = 0; i < logger->GetLoggerTypeCount(); ++i)
		{
			maxon::LoggerLineCallback cb = nullptr;
			if (!logger->GetLoggerTypeEntry(i, nullptr, nullptr, &cb) || !cb)
				continue;
			Dl_info info{};
			if (dladdr(reinterpret_cast<void*>(cb), &info) && info.dli_fname && modulePath == info.dli_fname)
			{
				sorvanehost::ReportMisuse("logger " + id + " keeps a callback of the module after its end");
				(void)maxon::Loggers::Erase(maxon::Id(id.c_str()));
				break;
			}
		}
	}
	if (threadsLeft)
	{
		// Unloading would pull the code from under a running thread: keep the module mapped.
		sorvanehost::ReportMisuse("a thread of the module is still running at unload; the module stays mapped");
	}
	else
	{
		dlclose(_handle);
	}
	// The handle is cleared even when the library stays mapped, so IsLoaded answers false and a
	// new Load is allowed.
	_handle = nullptr;
	_desc = nullptr;
	_folder.clear();
	sorvanehost::SetModuleFolder("");
}

Bool WaitUntil(const std::function<Bool()>& pred, std::chrono::milliseconds timeout)
{
	const auto end = std::chrono::steady_clock::now() + timeout;
	for (;;)
	{
		if (pred())
			return true;
		// After the deadline pred is asked once more, so a condition that became true during the
		// last sleep still counts.
		if (std::chrono::steady_clock::now() >= end)
			return pred();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

Bool PressButton(BaseList2D* node, Int32 buttonId)
{
	if (!node)
		return false;
	DescriptionCommand dc{DescID(buttonId)};
	return node->Message(MSG_DESCRIPTION_COMMAND, &dc);
}

Bool SetParam(BaseList2D* node, Int32 id, const GeData& value)
{
	return node && node->SetParameter(DescID(id), value, DESCFLAGS_SET::NONE);
}

BaseObject* CreateFromMenu(BaseDocument* doc, Int32 type)
{
	if (!doc)
		return nullptr;
	BaseObject* op = BaseObject::Alloc(type);
	if (!op)
		return nullptr;
	// The object is inserted before MSG_MENUPREPARE, so the message's handler already finds it in
	// the document.
	doc->InsertObject(op, nullptr, nullptr);
	op->Message(MSG_MENUPREPARE, doc);
	return op;
}

std::string TypeName(Int32 type)
{
	switch (type)
	{
		case Opolygon: return "Polygon";
		case Ofloor: return "Floor";
		case Onull: return "Null";
		case Ocube: return "Cube";
		case Osphere: return "Sphere";
		case Oplane: return "Plane";
		case Ocylinder: return "Cylinder";
		case Oinstance: return "Instance";
		case Tphong: return "Phong";
		case Tuvw: return "UVW";
		case Tnormal: return "Normal";
		default: break;
	}
	// Registered plugins are consulted only after the built-in types; an unknown id reads, for
	// example, "type 1234".
	sorvanehost::PluginRecord pr;
	if (sorvanehost::FindPlugin(type, &pr))
		return pr.name;
	return "type " + std::to_string(type);
}

std::string PrintableText(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	const auto escape = [&out](const char* first, const char* last) {
		for (; first != last; ++first)
		{
			char buf[8];
			std::snprintf(buf, sizeof(buf), "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(*first)));
			out += buf;
		}
	};
	const char* it = text.data();
	const char* const end = it + text.size();
	// Example: "a", 0x01, 0xFF becomes a\x01\xFF. The valid "a" is kept, the control character is
	// escaped byte by byte, and 0xFF, being invalid, is escaped alone.
	while (it != end)
	{
		// Everything before the first invalid byte decodes.
		const char* const invalid = utf8::find_invalid(it, end);
		while (it != invalid)
		{
			const char* const start = it;
			const uint32_t c = utf8::unchecked::next(it);
			// C1 controls are escaped per byte, so U+0085, encoded as C2 85, prints as \xC2\x85.
			if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
				escape(start, it);
			else
				out.append(start, it);
		}
		if (it != end)
		{
			// A single invalid byte is escaped and skipped, then the search for the next invalid
			// byte starts again.
			escape(it, it + 1);
			++it;
		}
	}
	return out;
}

static void FormatObjects(BaseObject* op, Int32 depth, std::string& out)
{
	for (; op; op = op->GetNext())
	{
		// Each depth level adds two spaces of indentation; children are printed right after their
		// parent, one level deeper.
		out += std::string(static_cast<size_t>(depth) * 2, ' ');
		out += "\"" + PrintableText(op->GetName().GetStd()) + "\" (" + TypeName(op->GetType()) + ", type " + std::to_string(op->GetType()) + ")";
		const BaseContainer* bc = op->GetDataInstance();
		std::string links;
		for (Int32 i = 0; i < bc->GetCount(); ++i)
		{
			const GeData* d = bc->GetIndexData(i);
			if (d->GetType() != DA_ALIASLINK)
				continue;
			BaseList2D* target = d->GetLink(op->GetDocument());
			std::string t;
			// A zero link id means the link is empty; a non-zero id that does not resolve in the
			// object's own document is shown as pointing elsewhere.
			if (d->GetLinkId() == 0)
				t = "(empty)";
			else if (!target)
				t = "(not in this document)";
			else
				t = "\"" + PrintableText(target->GetName().GetStd()) + "\"";
			links += (links.empty() ? "" : ", ") + std::string("param ") + std::to_string(bc->GetIndexId(i)) + " -> " + t;
		}
		if (!links.empty())
			out += "  links: " + links;
		std::string tags;
		for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext())
			tags += (tags.empty() ? "" : ", ") + TypeName(t->GetType());
		if (!tags.empty())
			out += "  tags: " + tags;
		out += "\n";
		FormatObjects(op->GetDown(), depth + 1, out);
	}
}

std::string FormatTree(BaseDocument* doc)
{
	std::string out;
	// A null document gives an empty string.
	if (doc)
		FormatObjects(doc->GetFirstObject(), 0, out);
	return out;
}

} // namespace sorvaneharness
