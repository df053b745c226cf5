/*
 * Brings the application's services up in one fixed sequence once the app object exists. The steps
 * share the app's handle, and a single reading of the main window's full-screen state drives the
 * do-not-disturb controller and then the presentation options. Trouble is dealt with where it
 * arises: a thread that cannot be spawned goes to the fatal handler, a missing data root is
 * logged, and a missing main window skips only the steps that need it. The start-up journal notes
 * selected steps, so it shows how far a start came.
 */
#include "lib/setup_hook.hpp"

#include "lib/app_exit/signals.hpp"
#include "lib/launch_actions.hpp"
#include "lib/logging/purge.hpp"
#include "lib/monitoring/panic_hook.hpp"
#include "lib/monitoring/sentry_client.hpp"
#include "platform_specific/configure_presentation_options.hpp"
#include "lib/relaunch/dispatch.hpp"
#include "plugins/notifications/toast_setup.hpp"
#include "plugins/agent/artifacts.hpp"
#include "plugins/audio/observer.hpp"
#include "plugins/disk/disk_watcher.hpp"
#include "plugins/energy_source/monitor.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/files/copy_job/journal.hpp"
#include "plugins/files/search/search_index.hpp"
#include "plugins/folding/window_fold.hpp"
#include "plugins/keyboard_layout/tracking.hpp"
#include "plugins/native_apps/commands.hpp"
#include "plugins/set_do_not_disturb/controller.hpp"
#include "plugins/shortcuts/shortcuts.hpp"
#include "plugins/time_zone/tracking.hpp"
#include "plugins/wi_fi/monitor.hpp"
#include "plugins/window/activity.hpp"
#include "plugins/window/persisted_state.hpp"
#include "plugins/window/services.hpp"
#include "updater/common.hpp"
#include "updater/updater.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::lib {

// No path returns an error, so a caller learns of trouble only through the log, the journal or the
// fatal handler. A step added here has to deal with its own failure in the same way.
Result<void> setup_hook(platform::shell::App& app, const std::vector<std::string>& process_args) {
    const auto& handle = app.handle();
    updater::common::init(updater::common::updater_of(handle), handle);

    // The name is recorded before the step runs, so a journal that ends here names the step that
    // was under way. The entry for showing the main window is the exception: it is written
    // afterwards.
    startup_journal::record("monitoring::sentry_client::log_state");
    monitoring::sentry_client::log_state();

    startup_journal::record("logging::purge_old_logs");
    if (auto started = logging::purge_old_logs(); !started) monitoring::fatal("failed to spawn thread");

    app_exit::signals::install_termination_handler(handle);
    plugins::agent::artifacts::sweep(handle);

    // Copy and move jobs that a crash interrupted are finished or rolled
    // back before new ones start.
    startup_journal::record("plugins::files::copy_job::journal::start_recovery");
    // Recovery needs the data root for its job folder. Without one it is skipped with a log entry
    // and start-up goes on.
    if (auto root = plugins::browser::paths::root_path()) {
        plugins::files::copy_job::journal::start_recovery(*root / "file-jobs");
    } else {
        log::error("brindlecourt_lib::setup_hook", "[copy_job_recovery] no data root: {}", root.error().to_string());
    }
    if (auto started = plugins::native_apps::commands::init_icon_for_app(); !started) {
        monitoring::fatal("failed to spawn thread");
    }
    if (auto started = plugins::files::search::start_index_folder_sweep(); !started) {
        monitoring::fatal("failed to spawn thread");
    }
    plugins::keyboard_layout::input_source::start_track_keyboard_layout(handle);
    plugins::time_zone::system_zone::start_track_time_zone(handle);
    plugins::wi_fi::connection_monitor::start_network_monitor_internal(handle);
    plugins::energy_source::battery::start_battery_monitor(handle);
    plugins::audio::output_volume::start_volume_observer(handle);
    plugins::folding::window_fold::start_unfolding_listener_inner(handle);
    plugins::disk::disk_watcher::start_disk_watcher(handle);

    plugins::notifications::system_toast::install_backend(handle);

    startup_journal::record("plugins::notifications::kinds::os::start_os_capture");
    // Nothing is wrong when a desktop other than Windows has no capture: not a
    // warning at every start.
    log::debug("brindlecourt_lib::plugins::notifications::kinds::os",
               "[start_os_capture] capture of system notifications is Windows-only");

    // This comes before the controller hears of the current display mode below, so that report
    // finds the recovered state.
    plugins::set_do_not_disturb::controller::recover_do_not_disturb_state();

    // A missing main window or an unreadable state counts as not full screen:
    // taking over the desktop on a guess would lock the user out of it.
    auto main = handle.window("main");
    bool full_screen = false;
    if (main) {
        auto state = main->is_fullscreen();
        // Both parts must hold: a failed query leaves the flag false, just as a window that
        // reports false does.
        full_screen = state && *state;
    }
    namespace dnd = plugins::set_do_not_disturb::controller;
    dnd::on_display_changed(
        dnd::DisplayChange::of(full_screen ? dnd::AppDisplayMode::Fullscreen : dnd::AppDisplayMode::Windowed));
    // Uses the same flag as the controller above, so the two cannot start from different readings
    // of the window.
    platform_specific::configure_presentation_options::set_presentation_options(handle, full_screen);
    platform_specific::configure_presentation_options::start_presentation_options_listener(app);

    if (main) {
        // The saved state is applied before the window is shown and focused, so it does not first
        // appear in its old place and then change.
        plugins::window::persisted_state::restore_main_window_state(*main,
                                                                    plugins::window::services_of(handle).saved_mode);
        (void)main->show();       // best effort: a window that cannot be shown stays as it was
        (void)main->set_focus();  // best effort, like showing
        startup_journal::record("main_window::show_and_focus");
    }

    startup_journal::record("relaunch::dispatch::open_launch_link");
    auto actions = shell_launch_actions(handle);
    // The link is followed only after the main window, if there is one, has been restored and
    // shown.
    relaunch::dispatch::open_launch_link(*actions, process_args);

    plugins::shortcuts::init(handle);
    plugins::window::activity::init(handle);
    return {};
}

}  // namespace bc::lib
