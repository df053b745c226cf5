#include "lib/config/config.hpp"
#include "lib/run.hpp"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <unistd.h>

#include "bindings/builder.hpp"
#include "context/app_context.hpp"
#include "context/identity.hpp"
#include "lib/app_exit/exit.hpp"
#include "lib/app_exit/services.hpp"
#include "lib/bootstrap.hpp"
#include "lib/config/dotenv.hpp"
#include "lib/config/performance_overlay.hpp"
#include "lib/dispatch/dispatcher.hpp"
#include "lib/dispatch/type_descriptions.hpp"
#include "lib/launch_actions.hpp"
#include "lib/logging/levels.hpp"
#include "lib/logging/log_output.hpp"
#include "lib/monitoring/panic_hook.hpp"
#include "lib/monitoring/sentry_client.hpp"
#include "lib/relaunch/dispatch.hpp"
#include "lib/run_event_handler.hpp"
#include "lib/setup_hook.hpp"
#include "platform/shell/bridge/bridge.hpp"
#include "platform/shell/paths/app_folders.hpp"
#include "platform/shell/plugins/fs/fs_plugin.hpp"
#include "platform/shell/plugins/http/http_plugin.hpp"
#include "platform/shell/plugins/opener/opener.hpp"
#include "platform/shell/shell_bridge_host.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/global_shortcut.hpp"
#include "platform/shell/stock_plugins.hpp"
#include "platform/shell/window_state.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/engine.hpp"
#include "plugins/browser/download_services/download_services.hpp"
#include "platform/cef/passwords/sealed_store.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "plugins/browser/tabs/client.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/profiles/database_hooks.hpp"
#include "plugins/browser/initialization.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/state.hpp"
#include "plugins/db/embedding_hook/embedding_hook.hpp"
#include "plugins/db/file_resource_watch/file_resource_watch.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/folding/window_fold.hpp"
#include "plugins/keychain/state.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/files/copy_job/control.hpp"
#include "plugins/shortcuts/shortcuts.hpp"
#include "plugins/window/app_window/app_window.hpp"
#include "platform/os/x11_display/x11_display.hpp"
#include "plugins/window/persisted_state.hpp"
#include "plugins/notifications/update.hpp"
#include "plugins/notifications/database_hooks.hpp"
#include "plugins/notifications/center.hpp"
#include "plugins/notifications/services.hpp"
#include "plugins/tooltip/native.hpp"
#include "plugins/window/services.hpp"
#include "plugins/notifications/kinds/agent/lifecycle.hpp"
#include "plugins/notifications/kinds/cef/lifecycle.hpp"
#include "plugins/notifications/kinds/messenger/lifecycle.hpp"
#include "updater/common.hpp"
#include "updater/updater.hpp"
#include "updater/wait_parent.hpp"
#include "util/startup_journal.hpp"
#include "platform/windowing/server.hpp"

namespace bc::lib {
namespace {

namespace shell = platform::shell;
namespace cef = platform::cef;

constexpr std::string_view run_target = "brindlecourt_lib";

// A second launch raises the window when there is one; else the page is
// opened elsewhere and nothing is to be done.
Result<void> raise_app_window(const shell::AppHandle& app) {
    namespace app_window = plugins::window::app_window;
    auto raised = plugins::window::services_of(app).current_window.with(
        [](app_window::AppWindow& window) { return window.bring_to_front(); });
    return raised ? std::move(*raised) : Result<void>{};
}

// The front end's log records ("plugin:log|log"): level 1 trace .. 5 error.
bool frontend_log_command(const logging::LogPlugin& plugin, platform::shell::Invoke call) {
    if (call.command() != "log") return false;
    auto level = call.arg<int>("level");
    auto message = call.arg<std::string>("message");
    auto location = call.arg<std::optional<std::string>>("location");
    if (!level) return std::move(call.resolver).reject_message(level.error().to_string()), true;
    if (!message) return std::move(call.resolver).reject_message(message.error().to_string()), true;
    static constexpr log::Level levels[] = {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn,
                                            log::Level::Error};
    if (*level < 1 || *level > 5) {
        std::move(call.resolver).reject_message(fmt::format("invalid log level {}", *level));
        return true;
    }
    std::optional<std::string_view> where;
    if (location && *location) where = **location;
    plugin.write_frontend_record(levels[*level - 1], *message, where);
    std::move(call.resolver).resolve(nullptr);
    return true;
}

}  // namespace

bool is_engine_child(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg.size() >= 7 && arg.starts_with("--type=")) return true;
    }
    return false;
}

namespace {

// A start-up failure is the environment's (a folder that cannot be made, a
// port that cannot be had), not a bug: it ends the run with one line on
// standard error and this code, never a panic.
constexpr int startup_failure_exit_code = 1;

int startup_failed(std::string_view what, const Failure& failure) {
    const std::string line = fmt::format("brindlecourt: {}: {}", what, failure.to_string());
    log::error(run_target, "{}", line);
    logging::write_stderr_line(line);
    return startup_failure_exit_code;
}

// Error reporting and the panic hook first, so that what follows is covered.
void prepare_process(const std::vector<std::string>& args) {
    updater::installer::wait_for_previous_process();

    (void)config::load_dotenv();  // a missing or malformed .env only leaves the environment as it is
    startup_journal::record("config::load_dotenv");
    static std::optional<monitoring::sentry_client::Guard> reporting_guard;
    reporting_guard = monitoring::sentry_client::init();
    startup_journal::record("monitoring::sentry_client::init");
    monitoring::install_panic_hook();
    startup_journal::record("monitoring::panic_hook::install");
    config::init_performance_overlay(args);
    startup_journal::record("config::init_performance_overlay");
}

// The typed-bindings builder: the bindings command handler (held, not
// installed) and the typed events.
bindings::TypedBindings typed_bindings() {
    auto bindings = bindings::build_typed_bindings(&dispatch::bindings_command, &dispatch::describe_owned_type);
    // The lists are ours: a failure here is a bug.
    if (!bindings) monitoring::fatal(bindings.error().to_string());
    startup_journal::record("bindings::build_typed_bindings");
    return std::move(*bindings);
}

logging::LevelPair log_levels(const std::vector<std::string>& args) {
    auto levels = logging::configured_levels(
        args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1),
        [](const char* name) -> const char* { return std::getenv(name); }, logging::write_stderr_line);
    startup_journal::record("logging::configured_levels");
    return levels;
}

// The self-updater sits below the plugins and the context: it gets its
// configuration entry and the notification centre from here.
updater::common::UpdaterServices updater_services(const shell::AppContext& context) {
    updater::common::UpdaterServices services;
    const auto& plugins = context.config.plugins;
    if (auto entry = plugins.find("updater"); entry != plugins.end()) services.config = *entry;
    services.version = context.config.identity.version;
    services.identifier = context.config.identity.identifier;
    services.publish_available = plugins::notifications::kinds::update::publish_available;
    services.dismiss_available = [](const shell::AppHandle& app, std::string_view version) {
        (void)plugins::notifications::kinds::update::dismiss_available(app, version);
    };
    services.getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    services.data_root = []() -> std::optional<std::filesystem::path> {
        auto root = plugins::browser::paths::root_path();
        if (!root) return std::nullopt;
        return *root;
    };
    services.start_update_exit = [](const shell::AppHandle& app) {
        return app_exit::exit::start_exit(app, 0, "update", app_exit::exit::ExitKind::Update);
    };
    services.is_update_exit = app_exit::exit::is_update_exit;
    services.has_deferred_quit = app_exit::exit::has_deferred_quit;
    services.is_clean_exit = app_exit::exit::is_clean_exit;
    services.active_jobs = plugins::files::copy_job::active_jobs;
    services.agent_in_flight = [](const shell::AppHandle& app) -> std::size_t {
        const auto* agent = app.try_state<plugins::agent::AgentRuntime>();
        return agent != nullptr ? agent->in_flight->load(std::memory_order_acquire) : 0;
    };
    // In the browser's services record at the time of the call: the updater
    // is made before the record.
    services.has_active_downloads = [] {
        return plugins::browser::downloads::controller::has_active_downloads(
            *plugins::browser::services::installed()->downloads);
    };
    return services;
}

// The run's self-updater, made before the application and kept past it (its
// last step runs once the application is gone): the application's commands
// and start-up steps reach it as a service, the exit asks it whether an
// installation runs.
std::shared_ptr<updater::common::Updater> start_updater(const shell::AppContext& context, shell::Builder& builder) {
    auto run_updater = std::make_shared<updater::common::Updater>(updater_services(context));
    updater::common::install(builder, run_updater);
    app_exit::install_services(app_exit::default_services(run_updater));
    return run_updater;
}

shell::AppContext app_context(plugins::window::persisted_state::SavedMainWindowMode& saved_mode) {
    auto context = context::run_inner(shell::assets::embedded_assets());
    startup_journal::record("context::run_inner");
    plugins::window::persisted_state::apply_saved_main_window_mode(context, saved_mode);
    return context;
}

// The browser engine's runtime settings, for the engine made once the shell
// exists.
cef::chromium::ChromiumEngineSettings read_engine_settings(const logging::LevelPair& levels) {
    cef::chromium::ChromiumEngineSettings settings;
    for (auto& [name, value] : plugins::browser::initialization::cef_command_line_args()) {
        settings.switches.push_back(cef::chromium::ChromiumSwitch{std::move(name), std::move(value)});
    }
    settings.log_severity = plugins::browser::initialization::cef_log_severity(levels.engine);
    // Empty when not even a private folder could be made: then no profile
    // can be opened this run.
    settings.root_cache_path = plugins::browser::initialization::cef_root_cache_path();
    // A profile with an extension runs on the full Chromium.
    settings.extensions = true;
    startup_journal::record("browser::initialization::engine_settings");
    return settings;
}

// Debian's Chromium behind the engine slot, its UI thread the shell's main
// thread. It starts no process before a profile is used. An engine installed
// before start-up (by a test) is kept.
std::shared_ptr<cef::chromium::ChromiumEngine> install_browser_engine(const shell::AppHandle& handle,
                                                                      cef::chromium::ChromiumEngineSettings settings) {
    if (cef::installed_engine()) return nullptr;
    const auto root = settings.root_cache_path;
    auto engine = cef::chromium::ChromiumEngine::on_shell(handle, std::move(settings));
    if (!cef::install_engine(engine)) return nullptr;
    // The saved passwords open while the rest starts; their key is in the
    // Secret Service, each call there bounded by the store's 2 s.
    if (!root.empty()) {
        cef::passwords::start_global_store(cef::passwords::GlobalOptions{
            {root / cef::passwords::file_name,
             platform::os::keychain::make_secret_service_store({{}, std::chrono::seconds(2)})}});
    }
    return engine;
}

void add_plugins(shell::Builder& builder, bindings::TypedBindings bindings, const logging::LevelPair& levels) {
    builder.plugin(shell::os_plugin());
    builder.plugin(shell::app_plugin(
        {std::string(context::app_name), std::string(context::app_version), std::string(context::app_identifier)}));
    builder.plugin(shell::http_plugin());
    builder.plugin(shell::fs::fs_plugin(shell::fs::FsSettings{std::string(context::app_identifier), {}, {}}));
    builder.plugin(shell::opener::opener_plugin(shell::opener::OpenerSettings{
        "/usr/bin/xdg-open", shell::paths::process_folder_query(std::string(context::app_identifier))}));
    builder.plugin(shell::notification_plugin());
    builder.plugin(shell::drag_plugin());
    builder.plugin(shell::dialog_plugin());
    builder.plugin(shell::window_state_plugin(shell::WindowStateSettings{
        plugins::window::persisted_state::state_flags,
        plugins::window::persisted_state::is_state_tracked_window,
        {"main"},
        std::string(context::app_identifier),
    }));
    auto log_plugin = std::make_shared<logging::LogPlugin>(logging::build_log_plugin(levels.application));
    builder.plugin(shell::log_plugin(shell::LogPluginSettings{
        [log_plugin](shell::Invoke call) { return frontend_log_command(*log_plugin, std::move(call)); },
        {},
    }));
    builder.plugin(shell::updater_plugin());
    builder.plugin(shell::single_instance::single_instance_plugin(shell::single_instance::Settings{
        [](const shell::AppHandle& app, std::vector<std::string> second_args, std::string cwd) {
            (void)cwd;
            auto actions = shell_launch_actions(app, [app] { return raise_app_window(app); });
            relaunch::dispatch::handle(*actions, second_args);
        },
        std::string(context::app_identifier),
        std::nullopt,
        std::nullopt,
        {},
    }));
    builder.plugin(app_bootstrap_plugin(std::move(bindings), levels.application));
    builder.plugin(shell::global_shortcut_plugin());
    // The shell's own: how a page ends a resource it holds.
    builder.plugin(shell::resources_plugin());
    startup_journal::record("shell::plugins");
}

// The bridge's notifications of requests waiting for the user.
plugins::agent::AgentBridge agent_bridge() {
    namespace agent_lifecycle = plugins::notifications::kinds::agent::lifecycle;
    plugins::agent::bridge::AgentBridgeOptions options;
    options.publish = [](const shell::AppHandle& app, const plugins::agent::bridge::PendingNotification& pending) {
        auto request =
            agent_lifecycle::PendingRequest::make(pending.request_id, pending.chat_id, pending.subject, pending.kind);
        if (request) agent_lifecycle::publish_request(app, *request);
    };
    options.dismiss = [](const shell::AppHandle& app, const std::vector<std::string>& ids) {
        (void)plugins::notifications::center::dismiss(app, ids);
    };
    return plugins::agent::AgentBridge::create(std::move(options));
}

void add_managed_states(shell::Builder& builder, std::shared_ptr<plugins::window::WindowServices> window_services) {
    builder.manage(plugins::keychain::KeychainState{});
    builder.manage(plugins::clipboard::ClipboardState{});
    builder.manage(plugins::canvas_clipboard::CanvasClipboardState{});
    builder.manage(plugins::agent::AgentRuntime::create());
    builder.manage(agent_bridge());
    builder.manage(plugins::agent::AgentAttachmentRegistry{});
    builder.manage(plugins::db::file_resource_watch::FileResourceWatcherState{});
    builder.manage(plugins::db::embedding_hook::EmbeddingDebounceState{});
    plugins::notifications::install(builder, std::make_shared<plugins::notifications::NotificationServices>());
    plugins::notifications::kinds::messenger::lifecycle::install(builder);
    plugins::notifications::kinds::cef::lifecycle::install(builder);
    plugins::event_queue::event_queue::install(builder);
    plugins::shortcuts::install(builder);
    plugins::folding::window_fold::install(builder);
    plugins::window::install(builder, std::move(window_services));

    // The application's tooltips.
    plugins::tooltip::native::install(builder, std::make_shared<plugins::tooltip::native::Tooltips>());
    startup_journal::record("shell::managed_states");
}

// The application window's profile: <data root>/Window, private.
Result<std::filesystem::path> app_window_profile_folder() {
    namespace browser_paths = plugins::browser::paths;
    auto root = BC_TRY(browser_paths::root_path());
    const bool as_root = ::geteuid() == 0;
    BC_TRY(browser_paths::create_data_root(root, as_root ? browser_paths::DataRootAccess::PassThrough
                                                         : browser_paths::DataRootAccess::Private));
    return root / "Window";
}

// Opens the main page in the application window when there is a display.
// Closing the window is the Quit button's exit, confirmation and all; a
// window that is gone on its own (Chromium quit) ends the application, as
// nobody is left to confirm. One that cannot open or keeps crashing leaves
// the application running on its printed address.
std::unique_ptr<plugins::window::app_window::AppWindow> open_app_window(
    const shell::AppHandle& handle, std::string address, std::optional<shell::bridge::Bridge::PageSession> session) {
    namespace app_window = plugins::window::app_window;
    const auto choice = app_window::choose_window([](const char* name) -> const char* { return std::getenv(name); });
    if (choice != app_window::WindowChoice::Open) {
        log::info(run_target, "no application window: {}",
                  choice == app_window::WindowChoice::TurnedOff ? "BRINDLECOURT_NO_WINDOW=1" : "no display");
        return nullptr;
    }
    auto folder = app_window_profile_folder();
    if (!folder) {
        log::error(run_target, "no application window: {}", folder.error().to_string());
        return nullptr;
    }
    app_window::AppWindowSettings settings;
    settings.profile_folder = *folder;
    settings.engine_log = *folder / "chromium.log";
    // The window shows the page at its address without the token from the
    // start, with the session cookie that stands for it.
    if (session) {
        settings.address = std::move(session->address);
        settings.cookie = app_window::WindowCookie{std::move(session->cookie_name), std::move(session->cookie_value),
                                                   std::move(session->cookie_path)};
    } else {
        settings.address = std::move(address);
    }
    settings.close_requested = [handle] {
        app_exit::exit::request_exit(handle, false, std::nullopt, "app-window-close");
    };
    settings.gone = [handle](app_window::WindowGone gone, const std::string&) {
        if (gone == app_window::WindowGone::Closed) {
            app_exit::exit::request_exit(handle, true, std::nullopt, "app-window-closed");
        }
    };
    auto window = app_window::AppWindow::open(std::move(settings));
    if (!window) {
        log::error(run_target, "no application window: {}", window.error().to_string());
        return nullptr;
    }
    return std::move(*window);
}

// With the application window on X11, the global shortcuts, the modifier keys
// and the tooltips go to its display; elsewhere (Wayland, no window) they stay
// on the window server.
constexpr std::string_view desktop_applications = "Desktop";

void attach_desktop_display(const shell::AppHandle& app) {
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return;
    auto display = platform::os::x11_display::open(name);
    if (!display) {
        log::warn(run_target, "global shortcuts, modifier keys and tooltips stay off the display: {}",
                  display.error().to_string());
        return;
    }
    // The application is active while its window has the keyboard, as the
    // desktop shows it; the shortcuts are grabbed only then.
    (void)app.window_server().add_application(std::string(desktop_applications));
    (*display)->follow_focus(std::string(plugins::window::app_window::window_class), [weak = app.downgrade()](
                                                                                         bool focused) {
        auto owner = weak.lock();
        if (!owner) return;
        (void)owner->run_on_main([weak, focused] {
            auto app = weak.lock();
            if (!app) return;
            (void)app->window_server().user_activate_application(focused ? std::string_view() : desktop_applications);
        });
    });
    // The keys went to the grab, not to the page: for full screen the page
    // needs the activation the press would have given it.
    app.listen("global-shortcut-triggered-event", [weak = app.downgrade()](const shell::EventDelivery& delivery) {
        if (delivery.payload.value("action", "") != "toggle-window-mode") return;
        auto owner = weak.lock();
        if (!owner) return;
        (void)plugins::window::services_of(*owner).current_window.with(
            [](plugins::window::app_window::AppWindow& window) { return window.give_user_activation(); });
    });
    app.window_server().attach_display(std::move(*display));
    log::info(run_target, "global shortcuts, modifier keys and tooltips are on the display {}", name);
}

// Once the windows exist: print the main window's address (also when the
// application window shows it, so it can be opened elsewhere), open the
// application window, then the set-up hook.
void add_setup_hook(shell::Builder& builder, const std::vector<std::string>& args, shell::bridge::Bridge& bridge,
                    bool serve_bridge, std::unique_ptr<plugins::window::app_window::AppWindow>& window) {
    builder.setup([args, &bridge, serve_bridge, &window](shell::App& app) -> Result<void> {
        if (serve_bridge) {
            if (auto main = app.handle().webview("main")) {
                const std::string address = bridge.page_url(main->token());
                std::printf("brindlecourt: open the main window at %s\n", address.c_str());
                std::fflush(stdout);
                window = open_app_window(app.handle(), address, bridge.page_session(main->label(), main->token()));
                plugins::window::services_of(app.handle()).current_window.set(window.get());
                if (window) attach_desktop_display(app.handle());
            }
        }
        return setup_hook(app, args);
    });
}

// The host outlives the bridge, whose I/O threads call it until stop().
Result<void> start_bridge(shell::App& app, shell::bridge::Bridge& bridge,
                          std::shared_ptr<shell::bridge::BridgeHost>& host) {
    host = shell::make_bridge_host(app.handle());
    BC_TRY(bridge.start(*host));
    app.handle().set_frontend_sink(shell::bridge_sink(bridge));
    return {};
}

Result<int> run_event_loop(shell::App& app, const ReadyServices& ready,
                           std::function<void(const shell::AppHandle&)> on_ready) {
    return app.run([&on_ready, &ready](const shell::AppHandle& handle, shell::RunEvent& event) {
        handle_run_event(handle, event, ready);
        if (on_ready && std::holds_alternative<shell::ReadyEvent>(event)) on_ready(handle);
    });
}

// After the loop, or after a start-up that failed once the database may run.
void shut_down(shell::bridge::Bridge& bridge, updater::common::Updater& run_updater) {
    if (auto handle = app_handle()) {
        if (auto* db = handle->try_state<plugins::db::state::DbState>()) db->shutdown();
    }
    updater::common::finish_after_shutdown(run_updater);
    (void)monitoring::sentry_client::flush();  // unsent reports are lost by design at exit
    startup_journal::record("monitoring::sentry_client::flush");
    bridge.stop();
}

// The tab registry, made here once before any tab with the browser's
// services, which hand it to the rooms that read tabs; the tab store hands the
// record to each tab it builds. Its tabs belong to `app`, built by now.
plugins::browser::store::RegistryRef install_tab_registry(const shell::AppHandle& app) {
    auto tabs = std::make_shared<plugins::browser::store::TabRegistry>();
    auto services = plugins::browser::services::make_services(tabs);
    services->application->set(app);
    // Downloads refuse new work while the exit or an update install runs.
    plugins::browser::download_services::install(*services->downloads, tabs,
                                                 {.blocks_new_work = [] { return app_exit::exit::blocks_new_work(); },
                                                  .store_package_host = config::extension_store_package_host()});
    plugins::browser::services::install(std::move(services));
    return tabs;
}

}  // namespace

int run_application(RunOptions options) {
    const std::vector<std::string>& args = options.args;
    prepare_process(args);
    auto bindings = typed_bindings();
    const auto levels = log_levels(args);
    // Made before the window definitions, which take the saved mode.
    auto window_services = std::make_shared<plugins::window::WindowServices>();
    auto context = app_context(window_services->saved_mode);
    auto engine_settings = read_engine_settings(levels);
    // The database calls the browser and the notifications above it through
    // these; they must be in before the database opens.
    plugins::browser::install_database_hooks();
    plugins::notifications::install_database_hooks();

    shell::Builder builder;
    const auto run_updater = start_updater(context, builder);
    add_plugins(builder, std::move(bindings), levels);
    add_managed_states(builder, window_services);
    dispatch::install(builder);
    startup_journal::record("dispatch::install");

    std::shared_ptr<shell::bridge::BridgeHost> host;
    shell::bridge::Bridge bridge;
    // Ends with the event loop, before the bridge its page talks to.
    std::unique_ptr<plugins::window::app_window::AppWindow> window;
    // Out of the slot before the window goes, on every way out.
    struct WindowSlotClear {
        plugins::window::app_window::CurrentWindow& slot;
        ~WindowSlotClear() { slot.set(nullptr); }
    } window_slot_clear{window_services->current_window};
    add_setup_hook(builder, args, bridge, options.serve_bridge, window);

    // A plugin set up before the failure may have started the database.
    const auto failed = [&bridge, &run_updater](std::string_view what, const Failure& failure) {
        const int code = startup_failed(what, failure);
        shut_down(bridge, *run_updater);
        return code;
    };
    auto app = builder.build(std::move(context));
    if (!app) return failed("error while running application", app.error());
    // Shut down after the loop, leaving the slot filled: objects released
    // later go to its graveyard instead of dying off the UI thread.
    const auto tab_registry = install_tab_registry(app->handle());
    auto engine = install_browser_engine(app->handle(), std::move(engine_settings));
    // A tab's close shortcut and an outside close of its window ask the
    // front end before the application quits.
    plugins::browser::client::set_exit_request([](const shell::AppHandle& handle, std::string_view reason) {
        app_exit::exit::request_exit(handle, false, 0, reason);
    });
    const auto stop_engine = [&engine] {
        if (engine) engine->shutdown();
    };
    if (options.serve_bridge) {
        if (auto started = start_bridge(*app, bridge, host); !started) {
            stop_engine();
            return failed("failed to start the loopback bridge", started.error());
        }
    }

    // Made once here and handed to who needs them. Left alive at exit: they
    // hold engine objects, which are released on the UI thread only.
    const ReadyServices ready{
        .web_notifications =
            new plugins::browser::notifications::WebNotifications(app->handle().downgrade(), tab_registry),
    };
    auto ran = run_event_loop(*app, ready, std::move(options.on_ready));
    window_services->current_window.set(nullptr);
    window.reset();
    stop_engine();
    if (!ran) return failed("error while running application", ran.error());
    shut_down(bridge, *run_updater);
    log::info(run_target, "[app_exit] event loop ended");
    return app_exit::exit::process_exit_code(*ran);
}

void run(std::vector<std::string> args) {
    // A closed standard output must not kill the process on the next log line.
    std::signal(SIGPIPE, SIG_IGN);
    RunOptions options;
    options.args = std::move(args);
    const int code = run_application(std::move(options));
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace bc::lib
