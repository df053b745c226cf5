#pragma once

// For tests only: a running application fit for the tab core, and a recorder
// of the events the tabs send.

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bindings/events.hpp"
#include "platform/shell/testing_running_app.hpp"

namespace bc::plugins::browser::testing {

// A "main" window that does not take focus; once built, the application's
// event names are registered and its handle is the process's application
// handle (the tab code reaches the shell through it).
inline platform::shell::testing::RunningAppOptions tab_app_options() {
    platform::shell::testing::RunningAppOptions options;
    platform::shell::WindowConfig main;
    main.label = "main";
    main.focus = false;
    options.windows = {main};
    options.capture_log = true;
    options.built = [](const platform::shell::AppHandle& app) {
        if (auto events = bindings::build_event_registry()) {
            for (const auto& entry : events->entries()) {
                (void)app.event_registry().insert(entry.type_name, entry.event_name);
            }
        }
        ASSERT_TRUE(platform::shell::set_global_app_handle(app));
    };
    return options;
}

// Each event as "name payload", in the order sent. Any thread.
class TabEventRecorder {
public:
    void listen(const platform::shell::AppHandle& app, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            app.listen(name, [this, name](const platform::shell::EventDelivery& delivery) {
                std::lock_guard lock(m_mutex);
                m_events.push_back(name + " " + delivery.payload.dump());
            });
        }
    }
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    bool contains(const std::string& event) const {
        std::lock_guard lock(m_mutex);
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

}  // namespace bc::plugins::browser::testing
