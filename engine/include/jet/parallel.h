#pragma once
// Parallel loops under a process-wide thread cap.
//
// Every loop runs inside a oneTBB arena whose concurrency equals the cap, so no loop ever
// uses more workers than the cap allows. Loop bodies must write disjoint outputs; results
// never depend on the number of threads. parallelReduce gives bit-identical results for
// any cap because its chunking depends only on the range.

#include <cstddef>
#include <memory>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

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

template <typename Body>
void runInArena(const Body& body) {
    std::shared_ptr<tbb::task_arena> arena = currentArena();
    arena->execute(body);
}

}  // namespace internal

// fn(i) for every i in [begin, end).
template <typename IndexType, typename Function>
void parallelFor(IndexType begin, IndexType end, const Function& fn) {
    if (!(begin < end)) {
        return;
    }
    if (end - begin == 1 || internal::effectiveThreadCount() == 1) {
        for (IndexType i = begin; i < end; ++i) {
            fn(i);
        }
        return;
    }
    internal::runInArena([&] {
        tbb::parallel_for(tbb::blocked_range<IndexType>(begin, end),
                          [&](const tbb::blocked_range<IndexType>& r) {
                              for (IndexType i = r.begin(); i != r.end(); ++i) {
                                  fn(i);
                              }
                          });
    });
}

// fn(b, e) over contiguous sub-ranges that together cover [begin, end) exactly once.
template <typename IndexType, typename Function>
void parallelRangeFor(IndexType begin, IndexType end, const Function& fn) {
    if (!(begin < end)) {
        return;
    }
    if (end - begin == 1 || internal::effectiveThreadCount() == 1) {
        fn(begin, end);
        return;
    }
    internal::runInArena([&] {
        tbb::parallel_for(tbb::blocked_range<IndexType>(begin, end),
                          [&](const tbb::blocked_range<IndexType>& r) { fn(r.begin(), r.end()); });
    });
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
template <typename Value, typename RangeFunction, typename CombineFunction>
Value parallelReduce(size_t begin, size_t end, const Value& identity, const RangeFunction& fn,
                     const CombineFunction& combine, size_t chunkSize = kDefaultReduceChunkSize) {
    if (begin >= end) {
        return identity;
    }
    if (chunkSize == 0) {
        chunkSize = 1;
    }
    const size_t count = end - begin;
    const size_t numChunks = count / chunkSize + (count % chunkSize != 0 ? 1 : 0);
    std::vector<Value> partial(numChunks, identity);
    parallelFor(size_t(0), numChunks, [&](size_t c) {
        const size_t b = begin + c * chunkSize;
        const size_t e = (c + 1 == numChunks) ? end : b + chunkSize;
        partial[c] = fn(b, e);
    });
    Value result = identity;
    for (const Value& p : partial) {
        result = combine(result, p);
    }
    return result;
}

}  // namespace jet
