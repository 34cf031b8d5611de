// Replacements of the allocating forms of operator new. Each asks the armed plan, then forwards
// to the next definition in the lookup order (the C++ runtime's, or a sanitizer's), so memory is
// still freed by the runtime's own operator delete and sanitizers keep their checks.
#include "alloc_faults.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

#include "sorvane/coderange.h"

namespace
{

using sorvanehost::CodeRange;

constexpr int kRuntimeLibraries = 2;
const char* const kRuntimeNames[kRuntimeLibraries] = {"libstdc++.so", "libgcc_s.so"};

std::atomic<bool> g_armed{false};
std::atomic<int64_t> g_counted{0};
std::atomic<int64_t> g_failed{0};
// The plan; written only while disarmed.
std::atomic<int64_t> g_skip{0};
std::atomic<int64_t> g_count{1};
std::atomic<bool> g_anyCode{true};
std::atomic<bool> g_thisThreadOnly{false};
std::atomic<std::thread::id> g_armingThread;
std::atomic<uintptr_t> g_watchedBegin{0};
std::atomic<uintptr_t> g_watchedEnd{0};
// The C++ runtime's code, found when the plan is armed.
std::atomic<uintptr_t> g_runtimeBegin[kRuntimeLibraries];
std::atomic<uintptr_t> g_runtimeEnd[kRuntimeLibraries];

// Set while this library itself may allocate (the stack walk, forwarding), so an allocation is
// counted once and never for this library.
thread_local bool t_busy = false;

bool InRuntime(uintptr_t a)
{
	for (int i = 0; i < kRuntimeLibraries; ++i)
		if (a >= g_runtimeBegin[i].load(std::memory_order_relaxed) && a < g_runtimeEnd[i].load(std::memory_order_relaxed))
			return true;
	return false;
}

bool InWatched(uintptr_t a)
{
	return a >= g_watchedBegin.load(std::memory_order_relaxed) && a < g_watchedEnd.load(std::memory_order_relaxed);
}

// True when the allocation asked for at caller was made by the watched code, directly or
// through the C++ runtime.
bool MadeByWatchedCode(uintptr_t caller)
{
	if (g_anyCode.load(std::memory_order_relaxed) || InWatched(caller))
		return true;
	if (!InRuntime(caller))
		return false;
	void* frames[48];
	t_busy = true;
	const int n = backtrace(frames, 48);
	t_busy = false;
	int i = 0;
	while (i < n && reinterpret_cast<uintptr_t>(frames[i]) != caller)
		++i;
	for (++i; i < n; ++i)
	{
		const uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
		if (!InRuntime(a))
			return InWatched(a);
	}
	return false;
}

bool ShouldFail(void* caller)
{
	if (!g_armed.load(std::memory_order_acquire) || t_busy)
		return false;
	if (g_thisThreadOnly.load(std::memory_order_relaxed) && g_armingThread.load(std::memory_order_relaxed) != std::this_thread::get_id())
		return false;
	if (!MadeByWatchedCode(reinterpret_cast<uintptr_t>(caller)))
		return false;
	const int64_t n = g_counted.fetch_add(1) + 1;
	const int64_t skip = g_skip.load(std::memory_order_relaxed);
	const int64_t count = g_count.load(std::memory_order_relaxed);
	if (n <= skip || (count >= 0 && n - skip > count))
		return false;
	g_failed.fetch_add(1);
	return true;
}

template <typename FN>
FN Next(const char* symbol)
{
	void* found = dlsym(RTLD_NEXT, symbol);
	FN fn;
	static_assert(sizeof(fn) == sizeof(found), "function and object pointers have one size");
	std::memcpy(&fn, &found, sizeof(fn));
	return fn;
}

// The runtime's forms call one another (new[] and the nothrow forms call operator new): one
// allocation is counted once, where it was asked for.
struct Forwarding
{
	Forwarding() : was(t_busy) { t_busy = true; }
	~Forwarding() { t_busy = was; }
	Forwarding(const Forwarding&) = delete;
	Forwarding& operator=(const Forwarding&) = delete;
	const bool was;
};

using NewFn = void* (*)(std::size_t);
using NewNothrowFn = void* (*)(std::size_t, const std::nothrow_t&);
using NewAlignedFn = void* (*)(std::size_t, std::align_val_t);
using NewAlignedNothrowFn = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&);

} // namespace

namespace allocfaults
{

bool Arm(const Plan& plan)
{
	Disarm();
	const CodeRange watched = sorvanehost::FindCodeRange(plan.codeIn);
	if (plan.codeIn != nullptr && watched.IsEmpty())
		return false;
	// The first stack walk loads the unwinder; it happens here, not inside an allocation.
	void* warm[2];
	backtrace(warm, 2);
	g_anyCode.store(plan.codeIn == nullptr);
	g_watchedBegin.store(watched.begin);
	g_watchedEnd.store(watched.end);
	for (int i = 0; i < kRuntimeLibraries; ++i)
	{
		const CodeRange runtime = sorvanehost::FindLibraryCode(kRuntimeNames[i]);
		g_runtimeBegin[i].store(runtime.begin);
		g_runtimeEnd[i].store(runtime.end);
	}
	g_thisThreadOnly.store(plan.thisThreadOnly);
	g_armingThread.store(std::this_thread::get_id());
	g_skip.store(plan.skip);
	g_count.store(plan.count);
	g_counted.store(0);
	g_failed.store(0);
	g_armed.store(true, std::memory_order_release);
	return true;
}

void Disarm()
{
	g_armed.store(false, std::memory_order_release);
}

int64_t Counted()
{
	return g_counted.load();
}

int64_t Failed()
{
	return g_failed.load();
}

} // namespace allocfaults

void* operator new(std::size_t size)
{
	if (ShouldFail(__builtin_return_address(0)))
		throw std::bad_alloc();
	static const NewFn next = Next<NewFn>("_Znwm");
	const Forwarding forwarding;
	return next(size);
}

void* operator new[](std::size_t size)
{
	if (ShouldFail(__builtin_return_address(0)))
		throw std::bad_alloc();
	static const NewFn next = Next<NewFn>("_Znam");
	const Forwarding forwarding;
	return next(size);
}

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept
{
	if (ShouldFail(__builtin_return_address(0)))
		return nullptr;
	static const NewNothrowFn next = Next<NewNothrowFn>("_ZnwmRKSt9nothrow_t");
	const Forwarding forwarding;
	return next(size, tag);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept
{
	if (ShouldFail(__builtin_return_address(0)))
		return nullptr;
	static const NewNothrowFn next = Next<NewNothrowFn>("_ZnamRKSt9nothrow_t");
	const Forwarding forwarding;
	return next(size, tag);
}

void* operator new(std::size_t size, std::align_val_t alignment)
{
	if (ShouldFail(__builtin_return_address(0)))
		throw std::bad_alloc();
	static const NewAlignedFn next = Next<NewAlignedFn>("_ZnwmSt11align_val_t");
	const Forwarding forwarding;
	return next(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment)
{
	if (ShouldFail(__builtin_return_address(0)))
		throw std::bad_alloc();
	static const NewAlignedFn next = Next<NewAlignedFn>("_ZnamSt11align_val_t");
	const Forwarding forwarding;
	return next(size, alignment);
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept
{
	if (ShouldFail(__builtin_return_address(0)))
		return nullptr;
	static const NewAlignedNothrowFn next = Next<NewAlignedNothrowFn>("_ZnwmSt11align_val_tRKSt9nothrow_t");
	const Forwarding forwarding;
	return next(size, alignment, tag);
}

void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t& tag) noexcept
{
	if (ShouldFail(__builtin_return_address(0)))
		return nullptr;
	static const NewAlignedNothrowFn next = Next<NewAlignedNothrowFn>("_ZnamSt11align_val_tRKSt9nothrow_t");
	const Forwarding forwarding;
	return next(size, alignment, tag);
}
