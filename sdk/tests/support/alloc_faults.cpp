// Replacements of the allocating forms of operator new. Each asks the armed plan, then forwards
// to the next definition in the lookup order (the C++ runtime's, or a sanitizer's), so memory is
// still freed by the runtime's own operator delete and sanitizers keep their checks.
#include "alloc_faults.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

namespace
{

struct Range
{
	uintptr_t begin = 0;
	uintptr_t end = 0;
	bool Contains(uintptr_t a) const { return a >= begin && a < end; }
};

constexpr int kMaxRuntimeRanges = 4;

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
// The C++ runtime's code (libstdc++, libgcc_s), found when the plan is armed.
std::atomic<uintptr_t> g_runtimeBegin[kMaxRuntimeRanges];
std::atomic<uintptr_t> g_runtimeEnd[kMaxRuntimeRanges];
std::atomic<int> g_runtimeCount{0};

// Set while this library itself may allocate (the stack walk), so it never counts itself.
thread_local bool t_busy = false;

struct Search
{
	uintptr_t address = 0;
	bool found = false;
	Range watched;
	Range runtime[kMaxRuntimeRanges];
	int runtimeCount = 0;
};

int VisitObject(dl_phdr_info* info, size_t, void* data)
{
	Search& search = *static_cast<Search*>(data);
	Range code{UINTPTR_MAX, 0};
	bool holds = false;
	for (int i = 0; i < info->dlpi_phnum; ++i)
	{
		const ElfW(Phdr)& ph = info->dlpi_phdr[i];
		if (ph.p_type != PT_LOAD)
			continue;
		const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
		const uintptr_t end = begin + ph.p_memsz;
		if (search.address >= begin && search.address < end)
			holds = true;
		if ((ph.p_flags & PF_X) != 0)
		{
			code.begin = begin < code.begin ? begin : code.begin;
			code.end = end > code.end ? end : code.end;
		}
	}
	if (code.end == 0)
		return 0;
	if (holds)
	{
		search.found = true;
		search.watched = code;
	}
	const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
	const bool runtime = std::strstr(name, "libstdc++.so") != nullptr || std::strstr(name, "libgcc_s.so") != nullptr;
	if (runtime && search.runtimeCount < kMaxRuntimeRanges)
		search.runtime[search.runtimeCount++] = code;
	return 0;
}

bool InRuntime(uintptr_t a)
{
	const int n = g_runtimeCount.load(std::memory_order_relaxed);
	for (int i = 0; i < n; ++i)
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
	Search search;
	search.address = reinterpret_cast<uintptr_t>(plan.codeIn);
	dl_iterate_phdr(VisitObject, &search);
	if (plan.codeIn != nullptr && !search.found)
		return false;
	// The first stack walk loads the unwinder; it happens here, not inside an allocation.
	void* warm[2];
	backtrace(warm, 2);
	g_anyCode.store(plan.codeIn == nullptr);
	g_watchedBegin.store(search.watched.begin);
	g_watchedEnd.store(search.watched.end);
	for (int i = 0; i < search.runtimeCount; ++i)
	{
		g_runtimeBegin[i].store(search.runtime[i].begin);
		g_runtimeEnd[i].store(search.runtime[i].end);
	}
	g_runtimeCount.store(search.runtimeCount);
	g_thisThreadOnly.store(plan.thisThreadOnly);
	g_skip.store(plan.skip);
	g_count.store(plan.count);
	g_counted.store(0);
	g_failed.store(0);
	g_armingThread.store(std::this_thread::get_id());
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
