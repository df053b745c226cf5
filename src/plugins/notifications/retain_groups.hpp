#pragma once

namespace bc::plugins::notifications {

// At exit: takes back every system toast of the application (keeps no
// group) and waits at most 500 ms for the closes to reach the server. Does
// nothing without a backend. Then the backend is let go of: no toast shows
// after it. Any thread.
void retain_groups();

}  // namespace bc::plugins::notifications
