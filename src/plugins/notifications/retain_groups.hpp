#pragma once

namespace bc::plugins::notifications {

// Clears the application's system notifications, keeping no group. The
// system-toast layer cannot clear them yet: this only logs a warning. Any
// thread.
void retain_groups();

}  // namespace bc::plugins::notifications
