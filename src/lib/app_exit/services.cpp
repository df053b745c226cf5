/*
 * Builds the table of functions through which the exit reaches other subsystems, and keeps the
 * table in use behind a mutex. Readers copy the shared pointer under the lock and call through it
 * afterwards without holding it. A replacement swaps the pointer and never edits a table, so one
 * already handed out stays whole and alive until its last holder drops it.
 */
#include "lib/app_exit/services.hpp"

#include <mutex>

#include "analytics/shutdown.hpp"
#include "platform/shell/app_handle.hpp"
#include "plugins/browser/exit_drain.hpp"
#include "plugins/notifications/retain_groups.hpp"
#include "plugins/rclone/state.hpp"
#include "plugins/rclone/stop.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "plugins/window/save_state.hpp"
#include "updater/exit_state.hpp"
#include "updater/updater.hpp"

namespace bc::app_exit {
namespace {

std::mutex services_mutex;

// Callers hold services_mutex, because the returned reference is read or reassigned. The first
// call builds the default table with no updater, even when that call comes from install_services,
// which then replaces it.
std::shared_ptr<const ExitServices>& services_slot() {
    static std::shared_ptr<const ExitServices> slot = std::make_shared<const ExitServices>(default_services());
    return slot;
}

}  // namespace

ExitServices default_services(std::shared_ptr<const updater::common::Updater> run_updater) {
    ExitServices s;
    s.clock = runtime::real_clock();
    s.spawn_thread = [](std::string name, runtime::Task body) {
        return runtime::spawn_named_thread(std::move(name), std::move(body));
    };
    s.save_main_window_state = plugins::window::save_main_window_state;
    s.clear_system_notifications = plugins::notifications::retain_groups;
    s.drain_browsers = plugins::browser::drain_for_app_exit;
    s.restore_do_not_disturb = plugins::set_do_not_disturb::controller::spawn_restore_do_not_disturb_on_exit;
    s.mark_cloud_sync_shutting_down = [](const platform::shell::AppHandle& app) {
        plugins::rclone::mark_shutting_down(app);
    };
    s.stop_cloud_sync = plugins::rclone::stop_rclone_for_app_exit;
    s.shutdown_analytics = analytics::shutdown_client;
    // Capturing the shared pointer by value keeps the updater alive as long as the table. With a
    // null updater this answers false.
    s.updater_installing = [run_updater] {
        return run_updater != nullptr && updater::common::is_installing(run_updater->state);
    };
    s.cancel_updater_install = [run_updater] {
        if (run_updater != nullptr) updater::common::cancel_installing_for_exit(run_updater->state);
    };
    return s;
}

std::shared_ptr<const ExitServices> services() {
    std::lock_guard lock(services_mutex);
    // The copy is made before the lock is released.
    return services_slot();
}

void install_services(ExitServices services) {
    std::lock_guard lock(services_mutex);
    services_slot() = std::make_shared<const ExitServices>(std::move(services));
}

}  // namespace bc::app_exit
