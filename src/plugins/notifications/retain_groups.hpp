#pragma once

namespace bc::plugins::notifications {

// At exit: takes back every system toast of the application (keeps no
// group) and waits at most 500 ms for the closes to reach the server. Does
// nothing without a backend. Any thread.
void retain_groups();

}  // namespace bc::plugins::notifications
