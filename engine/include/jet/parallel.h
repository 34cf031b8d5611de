#pragma once
// Parallel loops under a process-wide thread cap.
//
// Every loop runs inside a oneTBB arena whose concurrency equals the cap, so no loop ever
// uses more workers than the cap allows (under ThreadSanitizer: plain threads, see
// runOnThreads). Loop bodies must write disjoint outputs; results never depend on the
// number of threads. parallelReduce gives bit-identical results for
// any cap because its chunking depends only on the range.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#ifndef JET_PARALLEL_PLAIN_THREADS
#if defined(__SANITIZE_THREAD__)
#define JET_PARALLEL_PLAIN_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JET_PARALLEL_PLAIN_THREADS 1
#endif
#endif
#endif
#ifndef JET_PARALLEL_PLAIN_THREADS
#define JET_PARALLEL_PLAIN_THREADS 0
#endif

namespace jet {

// The stored cap: std::thread::hardware_concurrency() at start-up (0 when unknown), or the
// last value set.
unsigned int maxNumberOfThreads();

// Stores max(n, 1) as the cap. Safe to call at any time from any thread; loops already
// running keep the cap they started with.
void setMaxNumberOfThreads(unsigned int n);

namespace internal {

// Workers a loop may use: the cap, with an unknown (0) cap read as 8.
unsigned int effectiveThreadCount();

// The arena sized to the current effective cap (re-created when the cap changes).
std::shared_ptr<tbb::task_arena> currentArena();

// Plain-thread backend: [begin, end) cut into at most effectiveThreadCount() contiguous
// slices, run by the caller and threads the engine keeps for these loops (a loop that finds
// them busy, on another thread or nested in a slice, starts threads of its own), all ended
// before returning; the first exception thrown by a slice is rethrown. Used instead of TBB
// under ThreadSanitizer, which cannot see the synchronisation inside the uninstrumented TBB
// library and would report its task hand-offs as races.
void runOnThreads(size_t begin, size_t end, const std::function<void(size_t, size_t)>& slice);

// fn(b, e) over contiguous sub-ranges covering [begin, end) exactly once, run in parallel
// under the cap.
template <typename IndexType, typename RangeFunction>
void parallelRanges(IndexType begin, IndexType end, const RangeFunction& fn) {
    if (!(begin < end)) {
        return;
    }
    if (end - begin == 1 || effectiveThreadCount() == 1) {
        fn(begin, end);
        return;
    }
#if JET_PARALLEL_PLAIN_THREADS
    runOnThreads(0, static_cast<size_t>(end - begin), [&](size_t b, size_t e) {
        fn(static_cast<IndexType>(begin + static_cast<IndexType>(b)),
           static_cast<IndexType>(begin + static_cast<IndexType>(e)));
    });
#else
    std::shared_ptr<tbb::task_arena> arena = currentArena();
    arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<IndexType>(begin, end),
                          [&](const tbb::blocked_range<IndexType>& r) { fn(r.begin(), r.end()); });
    });
#endif
}

}  // namespace internal

// fn(i) for every i in [begin, end).
template <typename IndexType, typename Function>
void parallelFor(IndexType begin, IndexType end, const Function& fn) {
    internal::parallelRanges(begin, end, [&](IndexType b, IndexType e) {
        for (IndexType i = b; i < e; ++i) {
            fn(i);
        }
    });
}

// fn(b, e) over contiguous sub-ranges that together cover [begin, end) exactly once.
template <typename IndexType, typename Function>
void parallelRangeFor(IndexType begin, IndexType end, const Function& fn) {
    internal::parallelRanges(begin, end, fn);
}

// fn(i, j, k) over a box of indices; parallel over k only, i innermost.
template <typename IndexType, typename Function>
void parallelFor(IndexType beginI, IndexType endI, IndexType beginJ, IndexType endJ, IndexType beginK,
                 IndexType endK, const Function& fn) {
    if (!(beginI < endI) || !(beginJ < endJ)) {
        return;
    }
    parallelFor(beginK, endK, [&](IndexType k) {
        for (IndexType j = beginJ; j < endJ; ++j) {
            for (IndexType i = beginI; i < endI; ++i) {
                fn(i, j, k);
            }
        }
    });
}

// fn(bI, eI, bJ, eJ, bK, eK) over slabs of k covering the box exactly once.
template <typename IndexType, typename Function>
void parallelRangeFor(IndexType beginI, IndexType endI, IndexType beginJ, IndexType endJ, IndexType beginK,
                      IndexType endK, const Function& fn) {
    if (!(beginI < endI) || !(beginJ < endJ)) {
        return;
    }
    parallelRangeFor(beginK, endK,
                     [&](IndexType bK, IndexType eK) { fn(beginI, endI, beginJ, endJ, bK, eK); });
}

// Chunk length of parallelReduce unless the caller gives one.
constexpr size_t kDefaultReduceChunkSize = 4096;

// Deterministic reduction over [begin, end): the range is cut into fixed chunks of
// chunkSize indices, fn(b, e) -> Value reduces one chunk serially, and the partial values
// are folded in chunk order as combine(combine(identity, p0), p1)... Same bits for any cap.
// The partial values are kept in *scratch, which only grows, so steady calls allocate nothing.
template <typename Value, typename RangeFunction, typename CombineFunction>
Value parallelReduce(size_t begin, size_t end, const Value& identity, const RangeFunction& fn,
                     const CombineFunction& combine, std::vector<Value>* scratch,
                     size_t chunkSize = kDefaultReduceChunkSize) {
    if (begin >= end) {
        return identity;
    }
    if (chunkSize == 0) {
        chunkSize = 1;
    }
    const size_t count = end - begin;
    const size_t numChunks = count / chunkSize + (count % chunkSize != 0 ? 1 : 0);
    if (scratch->size() < numChunks) {
        scratch->resize(numChunks, identity);
    }
    std::vector<Value>& partial = *scratch;
    parallelFor(size_t(0), numChunks, [&](size_t c) {
        const size_t b = begin + c * chunkSize;
        const size_t e = (c + 1 == numChunks) ? end : b + chunkSize;
        partial[c] = fn(b, e);
    });
    Value result = identity;
    for (size_t c = 0; c < numChunks; ++c) {
        result = combine(result, partial[c]);
    }
    return result;
}

template <typename Value, typename RangeFunction, typename CombineFunction>
Value parallelReduce(size_t begin, size_t end, const Value& identity, const RangeFunction& fn,
                     const CombineFunction& combine, size_t chunkSize = kDefaultReduceChunkSize) {
    std::vector<Value> scratch;
    return parallelReduce(begin, end, identity, fn, combine, &scratch, chunkSize);
}

}  // namespace jet
