#include "jet/parallel.h"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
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

// Threads kept for the plain-thread loops: starting a thread for every loop costs far more than
// the loop under ThreadSanitizer. One loop at a time hands its slices to them; the handing over
// goes through a mutex and condition variables, which the sanitizer sees.
class LoopWorkers {
public:
    // A slice: task(context, s). It must not throw.
    using Task = void (*)(void* context, size_t slice);

    LoopWorkers() = default;
    LoopWorkers(const LoopWorkers&) = delete;
    LoopWorkers& operator=(const LoopWorkers&) = delete;

    // At exit, or when a module the engine is linked into is unloaded: no worker may stay parked
    // in code that goes away.
    ~LoopWorkers() {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_all();
        for (std::thread& t : _threads) {
            t.join();
        }
    }

    // Runs task(context, s) for every s in [0, count), on the caller and up to count - 1 workers,
    // and returns once all have ended. False, having run nothing, while another loop holds the
    // workers (a loop on another thread, or one nested in a slice).
    bool run(size_t count, Task task, void* context) {
        bool idle = false;
        if (!_busy.compare_exchange_strong(idle, true, std::memory_order_acquire)) {
            return false;
        }
        grow(count - 1);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _task = task;
            _context = context;
            _count = count;
            _next = 0;
            _left = count;
        }
        _wake.notify_all();
        takeSlices();
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _done.wait(lock, [this] { return _left == 0; });
            _task = nullptr;
        }
        _busy.store(false, std::memory_order_release);
        return true;
    }

private:
    // Only the holder of _busy adds workers. A worker the system refuses is done without: the
    // caller takes every slice the workers leave.
    void grow(size_t wanted) {
        while (_threads.size() < wanted) {
            try {
                _threads.emplace_back([this] { workerLoop(); });
            } catch (const std::system_error&) {
                return;
            } catch (const std::bad_alloc&) {
                return;
            }
        }
    }

    bool hasSlice() const { return _task != nullptr && _next < _count; }

    // Runs slices of the current loop until none is left to take.
    void takeSlices() {
        for (;;) {
            Task task = nullptr;
            void* context = nullptr;
            size_t slice = 0;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (!hasSlice()) {
                    return;
                }
                task = _task;
                context = _context;
                slice = _next++;
            }
            task(context, slice);
            std::lock_guard<std::mutex> lock(_mutex);
            if (--_left == 0) {
                _done.notify_all();
            }
        }
    }

    void workerLoop() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(_mutex);
                _wake.wait(lock, [this] { return _stopping || hasSlice(); });
                if (_stopping) {
                    return;
                }
            }
            takeSlices();
        }
    }

    std::atomic<bool> _busy{false};
    std::vector<std::thread> _threads;
    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _done;
    Task _task = nullptr;
    void* _context = nullptr;
    size_t _count = 0;
    size_t _next = 0;
    size_t _left = 0;
    bool _stopping = false;
};

LoopWorkers& loopWorkers() {
    static LoopWorkers workers;
    return workers;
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
    using Run = decltype(run);
    const LoopWorkers::Task task = [](void* context, size_t s) { (*static_cast<Run*>(context))(s); };
    if (!loopWorkers().run(slices, task, &run)) {
        // The workers serve another loop: this one gets threads of its own, and runs on the
        // caller what the system refuses a thread for.
        std::vector<std::thread> threads;
        size_t started = 1;
        try {
            threads.reserve(slices - 1);
            for (; started < slices; ++started) {
                threads.emplace_back(run, started);
            }
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        for (size_t s = 0; s < slices; ++s) {
            if (s == 0 || s >= started) {
                run(s);
            }
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace internal

}  // namespace jet
