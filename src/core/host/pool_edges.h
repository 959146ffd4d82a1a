// The fork and join of an OpenMP parallel region, stated for ThreadSanitizer.
#pragma once

#include <atomic>

// ThreadSanitizer does not see the fork and join of libgomp's pool (libgomp is not
// instrumented), so in such builds every parallel loop states them with atomics it sees:
// tsan_release before the region and at the end of each piece of work, tsan_acquire at
// the start of each piece and after the region. Nothing in other builds.
#if defined(__SANITIZE_THREAD__)
inline std::atomic<long> tsan_edge{0};
inline void tsan_release() { tsan_edge.fetch_add(1, std::memory_order_acq_rel); }
inline void tsan_acquire() { (void)tsan_edge.load(std::memory_order_acquire); }
#else
inline void tsan_release() {}
inline void tsan_acquire() {}
#endif
