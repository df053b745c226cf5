#include <string>
#include <string_view>
#include <vector>

#include "lib/app_exit/signals.hpp"
#include "lib/run.hpp"
#include "plugins/agent/tools/page_extraction/child.hpp"
#include "util/allocator.hpp"

int main(int argc, char** argv) {
    // The page extraction child: before anything starts, it only reads a page
    // from its pipe and answers.
    if (argc > 1 && std::string_view(argv[1]) == bc::plugins::agent::tools::page_extraction::child_role_argument) {
        return bc::plugins::agent::tools::page_extraction::child_main();
    }
    // Where glibc's malloc serves (the sanitizer builds; the executable links
    // mimalloc otherwise), large database reads would otherwise return and
    // re-fault their memory on every call (see allocator.hpp).
    bc::main::keep_freed_memory();
    // Before any thread starts, so that every thread inherits the mask and the
    // termination signals reach only the exit's signal thread.
    bc::app_exit::signals::block_termination_signals();
    std::vector<std::string> args(argv, argv + argc);
    // The browser engine's child role: this build has no engine, so a child
    // process has nothing to run and ends at once.
    if (bc::lib::is_engine_child(args)) return 0;
    bc::lib::run(std::move(args));
}
