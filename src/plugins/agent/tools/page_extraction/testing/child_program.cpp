// The extraction child for tests: the real role, or on request a child that
// misbehaves in one of the ways the parent must survive.

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "plugins/agent/tools/page_extraction/child.hpp"

int main(int argc, char** argv) {
    namespace pe = bc::plugins::agent::tools::page_extraction;
    if (argc < 2 || std::string_view(argv[1]) != pe::child_role_argument) return 64;
    const std::string_view mode = argc > 2 ? std::string_view(argv[2]) : std::string_view();
    if (mode == "abort") std::abort();
    if (mode == "hang") {
        for (;;) ::pause();
    }
    if (mode == "half" || mode == "half-then-hang") {
        char buffer[4096];
        while (::read(0, buffer, sizeof buffer) > 0) {}
        (void)!::write(1, "\0\1\0\0", 4);
        if (mode == "half") return 0;
        ::close(1);
        for (;;) ::pause();
    }
    if (mode == "spin") {
        std::atomic<unsigned long> turns{0};
        for (;;) turns.fetch_add(1, std::memory_order_relaxed);
    }
    return pe::child_main();
}
