#pragma once

// System toasts that follow the active context. Withdrawing a delivered toast
// is not possible on this platform, so keeping only the active context's
// toasts is logged, nothing more.

#include <cstddef>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::system_toast {

inline constexpr const char* log_target = "brindlecourt_lib::plugins::notifications::system_toast";

// Returns at once; on the blocking pool logs at debug level
// "[retain_active_context] clearing delivered system toasts is not implemented
// on macOS". Never fails.
void retain_active_context(const platform::shell::AppHandle& app);

namespace testing {
std::size_t call_count();
void clear_calls();
}  // namespace testing

}  // namespace bc::plugins::notifications::system_toast
