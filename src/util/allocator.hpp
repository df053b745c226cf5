#pragma once

// glibc gives freed memory at the top of the heap back to the system once more
// than 128 KiB is free, and serves blocks past a threshold that moves with
// use from fresh mappings. A read of many rows frees megabytes that the next
// one takes again, page by page; on this churn a 10,000-row pool snapshot
// took 10-15 times as long as a 1,000-row one. Keeping up to this much free
// memory makes the next read reuse it.

#include <malloc.h>

namespace bc::main {

inline constexpr int allocator_trim_threshold = 64 * 1024 * 1024;
inline constexpr int allocator_mmap_threshold = 32 * 1024 * 1024;

// Once, before any thread starts. False if glibc refused a value.
inline bool keep_freed_memory() {
    const bool trim = ::mallopt(M_TRIM_THRESHOLD, allocator_trim_threshold) == 1;
    const bool mmap = ::mallopt(M_MMAP_THRESHOLD, allocator_mmap_threshold) == 1;
    return trim && mmap;
}

}  // namespace bc::main
