#include "jet/parallel.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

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
};

// Never destroyed: loops may still run while static objects are torn down at exit.
ArenaState& arenaState() {
    static ArenaState* state = new ArenaState;
    return *state;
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
    if (!state.arena || state.size != wanted) {
        // Loops still running in the old arena hold their own reference to it.
        state.arena = std::make_shared<tbb::task_arena>(static_cast<int>(wanted));
        state.size = wanted;
    }
    return state.arena;
}

}  // namespace internal

}  // namespace jet
