#pragma once

// Gives a thread's freed heap memory back to the system once the thread is
// idle, when the process has grown well past what it held after the last give
// back. mimalloc keeps a thread's freed pages committed until that thread
// allocates again or collects: a long-lived thread that answered one large
// read (a search over 200,000 rows peaks at several hundred MiB) kept 50-100
// MiB resident while it waited for its next request, and a pool thread kept
// its share until it retired. Collecting costs a pass over the heap's pages
// and the freed memory's faults on next use, so it runs only after a pause and
// only past a margin: steady request traffic keeps its memory.

#include <chrono>
#include <cstddef>

namespace bc::util::heap {

// How long a thread waits without work before it looks: requests that come
// closer together (a search per keystroke) keep reusing the same memory.
inline constexpr std::chrono::milliseconds idle_pause{1000};

// Growth of committed memory since this thread's last give back (or the
// lowest seen since) that makes the next idle call collect.
inline constexpr std::size_t release_margin_bytes = 24u << 20;

// Call on a thread that has just gone idle. Collects this thread's heap when
// the process has grown by release_margin_bytes; true if it collected. Cheap
// otherwise (one look at the allocator's counters). Where glibc serves (the
// sanitizer builds, the tests), the same gate trims glibc's arenas.
bool release_if_grown();

// What the allocator holds committed now, in bytes (0 when it cannot tell).
std::size_t committed_bytes();

}  // namespace bc::util::heap
