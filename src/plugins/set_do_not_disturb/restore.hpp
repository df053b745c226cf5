#pragma once

#include <atomic>
#include <variant>

#include "runtime/oneshot.hpp"

namespace bc::plugins::set_do_not_disturb {

// Set when the exit starts restoring do-not-disturb; from then on the
// controller changes the setting no more.
extern std::atomic<bool> DND_SHUTDOWN_STARTED;

// Sets DND_SHUTDOWN_STARTED and starts the thread "dnd-restore", which
// restores the do-not-disturb setting saved at start and then sends the
// completion. Returns at once. When the thread cannot start, logs
// "[spawn_restore_do_not_disturb_on_exit] failed to spawn `{}`: {}" and the
// receiver sees the channel closed.
runtime::OneShotReceiver<std::monostate> spawn_restore_do_not_disturb_on_exit();

}  // namespace bc::plugins::set_do_not_disturb
