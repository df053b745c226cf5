/*
 * Brings up the process-wide services and the state tied to the application handle, as the setup
 * step of a shell plugin. The logger comes first so that the later steps can log through it; crash
 * reporting, typed events, the global handle and the managed states follow. A logger failure is
 * returned to the caller, whereas a rejected event or a second global handle goes to
 * monitoring::fatal. Callbacks stored in the states look up configuration or other state when they
 * are called, not during setup.
 */
#include "lib/bootstrap.hpp"

#include <mutex>

#include "analytics/state.hpp"
#include "context/identity.hpp"
#include "platform/shell/paths/app_folders.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/dispatch/session_effects.hpp"
#include "lib/config/config.hpp"
#include "lib/crash_reporting/crash_reporting.hpp"
#include "lib/logging/log_output.hpp"
#include "lib/monitoring/panic_hook.hpp"
#include "lib/monitoring/sentry_client.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/rclone/state.hpp"
#include "plugins/rclone/file_sync/session.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "util/json.hpp"
#include "util/startup_journal.hpp"
#include "platform/shell/plugin.hpp"

namespace bc::lib {
std::optional<platform::shell::AppHandle> app_handle() { return platform::shell::global_app_handle(); }

// The dump adds the quotes and any escaping, so the level name lands in the script as a valid
// string literal.
std::string log_level_script(log::Level level) {
    return "window.__BRINDLECOURT_LOG_LEVEL__ = " + json::dump(Json(std::string(log::level_name(level)))) + ";";
}

namespace {

// What analytics, below this layer, needs of the layers above it.
analytics::AnalyticsOptions bootstrap_analytics_options(const platform::shell::AppHandle& app) {
    analytics::AnalyticsOptions options;
    options.app_version = std::string(context::app_version);
    // A failed folder lookup becomes an empty optional, so analytics sees only that there is no
    // folder, not the error.
    options.local_data_folder = []() -> std::optional<std::filesystem::path> {
        auto folder = platform::shell::paths::local_data_folder(platform::shell::paths::process_environment(),
                                                                context::app_identifier);
        if (!folder) return std::nullopt;
        return std::move(*folder);
    };
    // Weak: the shell owns the analytics state that holds this source.
    options.auth_source = [weak = app.downgrade()]() -> std::optional<analytics::AuthSnapshot> {
        // The lock fails once the shell is gone, and the source then reports no snapshot, just as
        // it does while no AuthState is managed.
        auto strong = weak.lock();
        if (!strong) return std::nullopt;
        const auto* auth = strong->try_state<plugins::auth::AuthState>();
        if (auth == nullptr) return std::nullopt;
        // The token generation is read now, but the session status is read each time the inner
        // function is called, so the status can be newer than the generation beside it.
        return analytics::AuthSnapshot{auth->token_generation(), [auth] {
                                           switch (auth->session().status) {
                                               case plugins::auth::AuthSessionStatus::Unauthenticated:
                                                   return analytics::AuthSessionStatus::Unauthenticated;
                                               case plugins::auth::AuthSessionStatus::Authenticated:
                                                   return analytics::AuthSessionStatus::Authenticated;
                                               case plugins::auth::AuthSessionStatus::AuthOffline:
                                                   return analytics::AuthSessionStatus::AuthOffline;
                                           }
                                           // Reached only for a status outside the cases above,
                                           // which counts as signed out. Leaving out a default
                                           // case lets the compiler warn when a new status is not
                                           // mapped.
                                           return analytics::AuthSessionStatus::Unauthenticated;
                                       }};
    };
    options.set_installation_id = [](std::string_view id) { monitoring::sentry_client::set_installation_id(id); };
    return options;
}

}  // namespace

Result<void> bootstrap_setup(const platform::shell::AppHandle& app, const bindings::TypedBindings& bindings,
                             log::Level level) {
    // The process logger: the log output, wrapped so that error records
    // become error reports.
    auto parts = BC_TRY(logging::split_log_output(logging::log_plugin_builder(level)));
    // From here on records reach the wrapped logger. A failure leaves setup before any event,
    // handle or state is registered.
    BC_TRY(log::install_logger(monitoring::sentry_client::wrap_logger(parts.logger)));
    // The limit comes from the built log output, not directly from the level argument.
    log::set_max_level(parts.max_level);
    startup_journal::record("bootstrap::install_logger");

    // Crash reporting starts with the name of the exit phase current at this moment.
    crash_reporting::init(app_exit::exit::phase_name(app_exit::exit::current_phase()));
    startup_journal::record("crash_reporting::init");
    monitoring::sentry_client::sync_minidump_scope();
    startup_journal::record("monitoring::sentry_client::sync_minidump_scope");

    auto& events = app.event_registry();
    for (const auto& entry : bindings.events().entries()) {
        // Registration stops at the first entry the registry refuses, with the registry's own
        // error as the fatal message.
        if (auto inserted = events.insert(entry.type_name, entry.event_name); !inserted) {
            monitoring::fatal(inserted.error().to_string());
        }
    }
    startup_journal::record("bootstrap::mount_events");

    if (!platform::shell::set_global_app_handle(app)) monitoring::fatal("APP_HANDLE is already set");
    startup_journal::record("bootstrap::APP_HANDLE");

    plugins::rclone::RcloneState rclone;
    // The backend address is fetched on each call, so a configuration error reaches whoever asks
    // for the address instead of failing setup.
    rclone.fetch_settings.api_url = []() -> Result<std::string> {
        return BC_TRY(config::app_backend_config()).api_url;
    };
    // Must be filled in before the state is moved into the shell on the next line.
    rclone.sync_session = plugins::rclone::file_sync::session_runner(app);
    app.manage(std::move(rclone));
    startup_journal::record("bootstrap::RcloneState");
    app.manage(plugins::auth::AuthState::create(app));
    analytics::init_analytics_state(app, bootstrap_analytics_options(app));
    plugins::db::state::init_db_state(app);
    plugins::db::sync::state::SyncStateOptions sync_options;
    sync_options.backend_api_url = []() -> Result<std::string> { return BC_TRY(config::app_backend_config()).api_url; };
    plugins::db::sync::state::init_sync_state(app, std::move(sync_options));
    // The hook is set only if the call above left a SyncState managed; otherwise this step is
    // skipped without an error.
    if (auto* sync = app.try_state<plugins::db::sync::state::SyncState>()) {
        // Weak: the shell owns server sync's state.
        sync->set_session_side_effects([weak = app.downgrade()] {
            auto strong = weak.lock();
            // Once the shell is gone the caller gets a default-constructed set of side effects
            // instead of ones bound to a dead handle.
            return strong ? dispatch::session_effects::session_side_effects(*strong)
                          : plugins::auth::SessionSideEffects{};
        });
    }
    return {};
}

std::unique_ptr<platform::shell::Plugin> app_bootstrap_plugin(bindings::TypedBindings bindings, log::Level level) {
    platform::shell::PluginParts parts;
    parts.name = "app-bootstrap";
    parts.init_script = log_level_script(level);
    // The closure takes over the bindings because setup runs after this function has returned. It
    // passes on the same level that the init script gives the page, so both sides start from one
    // setting.
    parts.setup = [bindings = std::move(bindings), level](const platform::shell::AppHandle& app) {
        return bootstrap_setup(app, bindings, level);
    };
    return platform::shell::make_plugin(std::move(parts));
}

}  // namespace bc::lib
