#pragma once

// What the exit sequence calls in other subsystems, behind one table so that
// tests can replace each service and the clock. The defaults call the real
// subsystems. The table is read by the exit's threads; install a replacement
// only while no exit runs (tests, between exits).

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "runtime/clock.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/thread_name.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::updater::common {
class Updater;
}

namespace bc::app_exit {

struct ExitServices {
    // The deadline and every bounded wait of the exit use this clock.
    std::shared_ptr<runtime::Clock> clock;
    // Starts the exit thread (or a signal thread); a failure is handled as
    // the OS refusing a thread.
    std::function<Result<runtime::NamedThread>(std::string name, runtime::Task body)> spawn_thread;

    // Starts the main window's save; the receiver gets a value once it finished.
    std::function<runtime::OneShotReceiver<std::monostate>(const platform::shell::AppHandle&)> save_main_window_state;
    std::function<void()> clear_system_notifications;
    // Blocks until every browser is gone or `deadline` (by `clock`) passes.
    std::function<bool(runtime::TimePoint deadline)> drain_browsers;
    std::function<runtime::OneShotReceiver<std::monostate>()> restore_do_not_disturb;
    // Sets the cloud-sync shutting-down flag when cloud sync is managed.
    std::function<void(const platform::shell::AppHandle&)> mark_cloud_sync_shutting_down;
    // Blocking stop of the cloud-sync daemon.
    std::function<Result<void>(const platform::shell::AppHandle&)> stop_cloud_sync;
    // Blocking shutdown of the analytics client, when there is one.
    std::function<void(const platform::shell::AppHandle&)> shutdown_analytics;
    // The self-updater's state (its updater's, given to default_services).
    std::function<bool()> updater_installing;
    std::function<void()> cancel_updater_install;
};

// The real services, over the run's updater; without one nothing installs.
ExitServices default_services(std::shared_ptr<const updater::common::Updater> run_updater = nullptr);

// The table in use (default_services() until replaced). Each exit keeps the
// table it started with.
std::shared_ptr<const ExitServices> services();

// For the composition root, before the application runs (and a test's own
// table, between exits).
void install_services(ExitServices services);

}  // namespace bc::app_exit
