#include "plugins/notifications/system_toast.hpp"

#include <atomic>

#include "runtime/runtime.hpp"
#include "util/log.hpp"

namespace bc::plugins::notifications::system_toast {
namespace {
std::atomic<std::size_t> system_toast_retain_calls{0};
}  // namespace

void retain_active_context(const platform::shell::AppHandle&) {
    system_toast_retain_calls.fetch_add(1, std::memory_order_relaxed);
    // Not awaited: the caller is the database thread.
    (void)runtime::spawn_blocking([] {  // its reply is not awaited (see above)
        log::debug(log_target,
                   "[retain_active_context] clearing delivered system toasts is not implemented on macOS");
    });
}

namespace testing {
std::size_t call_count() { return system_toast_retain_calls.load(std::memory_order_relaxed); }
void clear_calls() { system_toast_retain_calls.store(0, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace bc::plugins::notifications::system_toast
