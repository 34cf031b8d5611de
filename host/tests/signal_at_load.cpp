// Preloaded into sorvane-host by its tests: the program gets the signal numbered in
// SORVANE_TEST_SIGNAL_AT_LOAD just before it opens the module library, as a user's Ctrl-C could
// come while the module loads.
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* file, int flags)
{
	using Open = void* (*)(const char*, int);
	static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
	const char* signal = std::getenv("SORVANE_TEST_SIGNAL_AT_LOAD");
	constexpr const char kModule[] = "/sorvane.so";
	const size_t n = file != nullptr ? std::strlen(file) : 0;
	if (signal != nullptr && n >= sizeof(kModule) - 1 && std::strcmp(file + n - (sizeof(kModule) - 1), kModule) == 0)
		raise(std::atoi(signal));
	return next != nullptr ? next(file, flags) : nullptr;
}
