// A tiny module for the harness tests: it reports every entry on the console, registers a
// generator (whose nodes run a thread), a tag and a command, keeps a logger and builds a menu.
#include <thread>

#include "c4d.h"

MAXON_MODULE_ID("net.sorvane.tests.module");

namespace
{
constexpr Int32 kGeneratorId = 1999101;
constexpr Int32 kTagId = 1999102;
constexpr Int32 kCommandId = 1041044;
const Char* const kLoggerId = "net.sorvane.tests.module.logger";
C4DLibrary* g_lib = nullptr;

class Spin : public C4DThread
{
public:
	void Main() override
	{
		while (!TestBreak())
			std::this_thread::yield();
	}
};

class Generator : public ObjectData
{
public:
	static NodeData* Alloc() { return NewObj(Generator); }
	// End(true) waits for Main to return, so the member thread has stopped before the rest of the
	// generator is destroyed.
	~Generator() override
	{
		thread.End(true);
		GePrint("generator destroyed"_s);
	}
	// Each new node stores 7 under container id 1000 and starts its own spinning thread. A failed
	// start makes Init fail.
	Bool Init(GeListNode* node) override
	{
		static_cast<BaseList2D*>(node)->GetDataInstance()->SetInt32(1000, 7);
		return thread.Start();
	}
	Spin thread;
};

class Command : public CommandData
{
public:
	~Command() override { GePrint("command destroyed"_s); }
	// Builds one undo step: a null named "Root" with the generator under it. The generator links
	// to the root through parameter 1001 and carries a marker tag.
	Bool Execute(BaseDocument* doc) override
	{
		BaseObject* root = BaseObject::Alloc(Onull);
		BaseObject* gen = BaseObject::Alloc(kGeneratorId);
		if (!root || !gen)
			return false;
		// StartUndo and EndUndo bracket both insertions, so a single undo removes the whole scene.
		doc->StartUndo();
		doc->InsertObject(root, nullptr, nullptr);
		doc->AddUndo(UNDOTYPE::NEWOBJ, root);
		root->SetName("Root"_s);
		doc->InsertObject(gen, root, nullptr);
		doc->AddUndo(UNDOTYPE::NEWOBJ, gen);
		gen->SetParameter(DescID(1001), [&] { GeData d; d.SetBaseList2D(root); return d; }(), DESCFLAGS_SET::NONE);
		gen->MakeTag(kTagId);
		doc->EndUndo();
		EventAdd();
		GePrint("executed"_s);
		return true;
	}
};

// Runs at module free, registered through MAXON_INITIALIZATION below. It erases the logger that
// PluginStart inserted; a missing entry is ignored.
void FreeStep()
{
	GePrint("free step"_s);
	(void)maxon::Loggers::Erase(maxon::Id(kLoggerId));
}

struct StaticRelease
{
	~StaticRelease() { GePrint("static release"_s); }
} g_static;
} // namespace

MAXON_INITIALIZATION(nullptr, FreeStep);

Bool PluginStart()
{
	GePrint("start"_s);
	// Without memory for the logger, start-up goes on without it.
	auto logger = maxon::LoggerInterface::Alloc();
	if (logger == maxon::OK)
	{
		logger.GetValue().AddLoggerType(maxon::TARGETAUDIENCE::ALL, maxon::LoggerTypes::ApplicationConsole(), maxon::LoggerLineAcceptAll);
		logger.GetValue().SetName("Test"_s);
		(void)maxon::Loggers::Insert(maxon::Id(kLoggerId), logger.GetValue());
		// Looks the logger up through the registry rather than using the local reference.
		maxon::Loggers::Find(maxon::Id(kLoggerId)).Write(maxon::TARGETAUDIENCE::ALL, "logger ready"_s, maxon::SourceLocation{"testmodule", 77});
	}
	// A refused registration makes start-up fail.
	if (!RegisterObjectPlugin(kGeneratorId, "Generator"_s, OBJECT_GENERATOR | PLUGINFLAG_HIDEPLUGINMENU, Generator::Alloc, "Otestgen"_s, AutoBitmap("Gen.png"_s), 2))
		return false;
	if (!RegisterTagPlugin(kTagId, "Marker"_s, TAG_VISIBLE, [] { return static_cast<NodeData*>(NewObj(TagData)); }, "Ttestmarker"_s, AutoBitmap("Missing.png"_s), 0))
		return false;
	return RegisterCommandPlugin(kCommandId, "New Scene"_s, PLUGINFLAG_HIDEPLUGINMENU, nullptr, ""_s, NewObj(Command));
}

Bool PluginMessage(Int32 id, void* data)
{
	// Every message is printed, including those that fall through to default.
	GePrint("message "_s + String::IntToString(id));
	switch (id)
	{
		case PLUGIN_PRIORITY_QUERY:
			*static_cast<Int32*>(data) = 80;
			return true;
		case C4DPL_INIT_SYS:
			return g_resource.Init();
		case C4DPL_LOADLIBRARIES:
			CheckLib(ID_THINKINGPARTICLES, 0, &g_lib);
			// Answers false after storing the handle in g_lib.
			return false;
		case C4DPL_BUILDMENU:
		{
			// The "Sorvanes" submenu is added only when both the editor menu and its plugins entry
			// exist. It holds a title, a separator and the command.
			BaseContainer* menu = GetMenuResource("M_EDITOR"_s);
			GeData* plugins = menu ? SearchPluginSubMenuResource("IDS_EDITOR_PLUGINS"_s, menu) : nullptr;
			if (plugins)
			{
				BaseContainer sub;
				sub.InsData(MENURESOURCE_SUBTITLE, GeData("Sorvanes"));
				sub.InsData(MENURESOURCE_SEPERATOR, GeData());
				sub.InsData(MENURESOURCE_COMMAND, GeData("PLUGIN_CMD_"_s + String::IntToString(kCommandId)));
				menu->InsDataAfter(5, GeData(sub), plugins);
				UpdateMenus();
			}
			return false;
		}
		default:
			return false;
	}
}

void PluginEnd()
{
	// Only prints. The logger is erased in FreeStep, not here.
	GePrint("end"_s);
}
