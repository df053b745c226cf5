/*
 * Starts the icon cache's warm-up in the background at start-up, so the caller does not wait for
 * it and learns only whether the thread could be started.
 */
#include "plugins/native_apps/commands.hpp"

#include <string>
#include <vector>

#include "plugins/files/get_icon_for_file/cache.hpp"
#include "runtime/thread_name.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::native_apps::commands {

Result<void> init_icon_for_app() {
    startup_journal::record("plugins::native_apps::commands::init_icon_for_app");
    // The executables of the installed applications: none are listed here.
    std::vector<std::string> app_paths;
    // The list is moved into the thread's function, which must own it because it may run after
    // this call has returned.
    auto thread = runtime::spawn_named_thread("icon-warm-up", [app_paths = std::move(app_paths)] {
        (void)files::get_icon_for_file::warm_icon_cache(app_paths);
    });
    if (!thread) return fail("failed to spawn thread");
    thread->detach();
    return {};
}

}  // namespace bc::plugins::native_apps::commands
