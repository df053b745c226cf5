#include "util/heap_release.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>

// mimalloc is linked only into the executable (src/main/CMakeLists.txt): weak
// references find it there and are null in the programs glibc serves.
extern "C" {
void mi_collect(bool force) __attribute__((weak));
void mi_process_info(std::size_t* elapsed_msecs, std::size_t* user_msecs, std::size_t* system_msecs,
                     std::size_t* current_rss, std::size_t* peak_rss, std::size_t* current_commit,
                     std::size_t* peak_commit, std::size_t* page_faults) __attribute__((weak));
}

namespace bc::util::heap {
namespace {

bool mimalloc_serves() { return mi_collect != nullptr && mi_process_info != nullptr; }

constexpr std::size_t unset = static_cast<std::size_t>(-1);
// The lowest committed size any thread has seen: where a thread's first look
// starts, so a thread whose first work was large still gives it back.
std::atomic<std::size_t> g_lowest{unset};
// The lowest committed size this thread has seen since it last collected.
thread_local std::size_t t_floor = unset;

}  // namespace

std::size_t committed_bytes() {
    if (mimalloc_serves()) {
        std::size_t elapsed = 0, user = 0, system = 0, rss = 0, peak_rss = 0, commit = 0, peak_commit = 0, faults = 0;
        mi_process_info(&elapsed, &user, &system, &rss, &peak_rss, &commit, &peak_commit, &faults);
        return commit;
    }
    // glibc: what its arenas hold from the system, in use or free.
    const struct mallinfo2 info = ::mallinfo2();
    return info.arena + info.hblkhd;
}

bool release_if_grown() {
    const std::size_t now = committed_bytes();
    std::size_t lowest = g_lowest.load(std::memory_order_relaxed);
    while (now < lowest && !g_lowest.compare_exchange_weak(lowest, now, std::memory_order_relaxed)) {}
    if (t_floor == unset) t_floor = std::min(now, lowest);
    if (now < t_floor) t_floor = now;
    if (now - t_floor < release_margin_bytes) return false;
    if (mimalloc_serves()) {
        mi_collect(true);
    } else {
        ::malloc_trim(0);
    }
    t_floor = committed_bytes();
    return true;
}

}  // namespace bc::util::heap
