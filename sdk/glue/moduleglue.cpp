// The host SDK's platform code inside every module: the exported entry c4d_main, the module
// descriptor g_privateBinary, the module's global resource and its initialisation records.
#include "c4d.h"

GeResource g_resource;

maxon::String GeLoadString(Int32 id)
{
	return g_resource.LoadString(id);
}

namespace maxon
{
namespace detail
{
namespace
{
struct InitList
{
	InitRecord* first = nullptr;
	InitRecord* last = nullptr;
	InitRecord* lastRan = nullptr; // the records whose free step is due, last started first
	Bool initialised = false;
};

InitList& List()
{
	static InitList list;
	return list;
}
} // namespace

InitRecord::InitRecord(std::function<Result<void>()> i, std::function<void()> f) : init(std::move(i)), free(std::move(f))
{
	InitList& l = List();
	if (l.last)
		l.last->next = this;
	else
		l.first = this;
	l.last = this;
}

Result<void> RunModuleInitSteps()
{
	InitList& l = List();
	if (l.initialised)
		return OK;
	l.initialised = true;
	for (InitRecord* r = l.first; r; r = r->next)
	{
		if (r->init)
		{
			Result<void> res = r->init();
			if (res.HasError())
				return res;
		}
		r->ranBefore = l.lastRan;
		l.lastRan = r;
	}
	return OK;
}

void RunModuleFreeSteps()
{
	InitList& l = List();
	for (InitRecord* r = l.lastRan; r; r = r->ranBefore)
		if (r->free)
			r->free();
	l.lastRan = nullptr;
	l.initialised = false;
}
} // namespace detail
} // namespace maxon

extern "C" __attribute__((visibility("default"))) Int32 c4d_main(Int32 action, void* p1, void* p2, void* /*p3*/)
{
	switch (action)
	{
		case C4DPL_MODULE_START:
			if (maxon::detail::RunModuleInitSteps().HasError())
				return 0;
			return PluginStart() ? 1 : 0;
		case C4DPL_MODULE_MESSAGE:
			if (maxon::detail::RunModuleInitSteps().HasError())
				return -1;
			return PluginMessage(static_cast<Int32>(reinterpret_cast<intptr_t>(p1)), p2) ? 1 : -1;
		case C4DPL_MODULE_END:
			PluginEnd();
			g_resource.Free();
			maxon::detail::RunModuleFreeSteps();
			return 1;
		default:
			return 0;
	}
}

extern "C"
{
__attribute__((visibility("default"))) SorvaneModuleDescriptor g_privateBinary = {
	SORVANE_MODULE_MAGIC,
	SORVANE_MODULE_VERSION,
	&SorvaneModuleIdentifier,
	&c4d_main,
};
}
