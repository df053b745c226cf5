#pragma once

// The notification centre's side that follows the active context. The centre
// keeps no deferred notifications in this build, so a delivery finds none; the
// calls are counted. Any thread.

#include <cstddef>

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::plugins::notifications::center {

// Shows the notifications deferred until their context became active, for
// the context that is active now.
void deliver_deferred(const platform::shell::AppHandle& app);

namespace testing {
std::size_t delivery_count();
void clear_deliveries();
}  // namespace testing

}  // namespace bc::plugins::notifications::center
