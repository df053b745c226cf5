#pragma once

#include "platform/shell/app.hpp"

namespace bc::lib {

// The shell's run-event handler: platform quit requests enter the exit flow,
// destroyed windows leave the attach registry, the browser observers start at
// Ready, reopen and opened URLs bring the main window forward and opened URLs
// go to the front end as tabs. Main thread.
void handle_run_event(const platform::shell::AppHandle& app, platform::shell::RunEvent& event);

}  // namespace bc::lib
