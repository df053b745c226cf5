#include "plugins/set_do_not_disturb/restore.hpp"

#include "runtime/thread_name.hpp"
#include "util/log.hpp"

namespace bc::plugins::set_do_not_disturb {

std::atomic<bool> DND_SHUTDOWN_STARTED{false};

runtime::OneShotReceiver<std::monostate> spawn_restore_do_not_disturb_on_exit() {
    DND_SHUTDOWN_STARTED.store(true, std::memory_order_release);
    auto [done, receiver] = runtime::oneshot<std::monostate>();
    auto thread = runtime::spawn_named_thread("dnd-restore", [done = std::move(done)]() mutable {
        // The controller never changes the setting in this build, so there
        // is nothing to put back.
        (void)std::move(done).send(std::monostate{});  // the exit may have stopped waiting
    });
    if (!thread) {
        log::error("brindlecourt_lib::plugins::set_do_not_disturb",
                   "[spawn_restore_do_not_disturb_on_exit] failed to spawn `{}`: {}", "dnd-restore",
                   thread.error().to_string());
    } else {
        thread->detach();
    }
    return std::move(receiver);
}

}  // namespace bc::plugins::set_do_not_disturb
