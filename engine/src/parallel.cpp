#include "jet/parallel.h"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace jet {

namespace {

std::atomic<unsigned int>& capStorage() {
    static std::atomic<unsigned int> cap{std::thread::hardware_concurrency()};
    return cap;
}

struct ArenaState {
    std::mutex mutex;
    std::shared_ptr<tbb::task_arena> arena;
    unsigned int size = 0;
    tbb::task_scheduler_handle scheduler;

    // Runs at exit, or when a module the engine is linked into is unloaded (its code, and maybe
    // the TBB library with it, goes away), once no loop can start any more: drops the arena and
    // waits for TBB's workers to end, so none is left parked in unmapped code and TBB frees its
    // own state. A loop still running keeps its own reference to the arena; finalize then
    // answers false without waiting.
    ~ArenaState() {
        arena.reset();
        (void)tbb::finalize(scheduler, std::nothrow);
    }
};

ArenaState& arenaState() {
    static ArenaState state;
    return state;
}

}  // namespace

unsigned int maxNumberOfThreads() { return capStorage().load(std::memory_order_relaxed); }

void setMaxNumberOfThreads(unsigned int n) { capStorage().store(std::max(n, 1u), std::memory_order_relaxed); }

namespace internal {

unsigned int effectiveThreadCount() {
    const unsigned int cap = maxNumberOfThreads();
    return cap == 0 ? 8u : cap;
}

std::shared_ptr<tbb::task_arena> currentArena() {
    const unsigned int wanted = effectiveThreadCount();
    ArenaState& state = arenaState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.scheduler) {
        state.scheduler = tbb::task_scheduler_handle(tbb::attach{});
    }
    if (!state.arena || state.size != wanted) {
        // Loops still running in the old arena hold their own reference to it.
        state.arena = std::make_shared<tbb::task_arena>(static_cast<int>(wanted));
        state.size = wanted;
    }
    return state.arena;
}

void runOnThreads(size_t begin, size_t end, const std::function<void(size_t, size_t)>& slice) {
    if (begin >= end) {
        return;
    }
    const size_t count = end - begin;
    const size_t slices = std::min<size_t>(effectiveThreadCount(), count);
    const size_t length = count / slices;
    const size_t extra = count % slices;
    std::mutex errorMutex;
    std::exception_ptr error;
    auto run = [&](size_t s) {
        const size_t b = begin + s * length + std::min(s, extra);
        const size_t e = b + length + (s < extra ? 1 : 0);
        try {
            slice(b, e);
        } catch (...) {
            std::lock_guard<std::mutex> lock(errorMutex);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(slices - 1);
    for (size_t s = 1; s < slices; ++s) {
        threads.emplace_back(run, s);
    }
    run(0);
    for (std::thread& t : threads) {
        t.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace internal

}  // namespace jet
