#pragma once

#include "platform/shell/app.hpp"
#include "plugins/browser/web_notifications/notifications.hpp"

namespace bc::lib {

// The shell's run-event handler: platform quit requests enter the exit flow,
// destroyed windows leave the attach registry, the browser observers start at
// Ready, reopen and opened URLs bring the main window forward and opened URLs
// go to the front end as tabs. Main thread.
//
// The services started at Ready that run() makes once; a null one is not
// started (tests of other events).
struct ReadyServices {
    plugins::browser::notifications::WebNotifications* web_notifications = nullptr;
};
void handle_run_event(const platform::shell::AppHandle& app, platform::shell::RunEvent& event,
                      const ReadyServices& ready = {});

}  // namespace bc::lib
