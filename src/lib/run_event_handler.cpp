/*
 * Turns events of the shell's run loop into calls on the exit flow, the window services, the
 * browser observers and the front-end queue. The branch is picked by the variant the event holds,
 * and an event without a branch is left untouched. Work for the browser engine is posted to its UI
 * thread in closures that carry what they need, holding the application only weakly.
 */
#include "lib/run_event_handler.hpp"

#include "lib/app_exit/exit.hpp"
#include "plugins/browser/tab_core/engine_services.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/event_queue/event_queue.hpp"
#include "plugins/tooltip/native.hpp"
#include "plugins/window/services.hpp"
#include "util/log.hpp"

namespace bc::lib {
namespace {

void raise_main_window(const platform::shell::AppHandle& app) {
    auto main = app.window("main");
    if (!main) return;
    // Failures are dropped; focusing is tried even when un-minimising failed.
    (void)main->unminimize();
    (void)main->set_focus();
}

}  // namespace

void handle_run_event(const platform::shell::AppHandle& app, platform::shell::RunEvent& event,
                      const ReadyServices& ready) {
    namespace shell = platform::shell;
    if (std::holds_alternative<shell::ExitEvent>(event)) {
        const auto alive = plugins::browser::shutdown::live_browser_count();
        if (alive != 0) {
            log::error("brindlecourt_lib",
                       "RunEvent::Exit: {} CEF browser(s) still alive — exit path bypassed app_exit drain", alive);
        }
    } else if (auto* request = std::get_if<shell::ExitRequestedEvent>(&event)) {
        // Once the exit flow is Ready the request is left alone and goes through. In every other
        // phase it is held back first and the flow is asked to exit in its place. Without this
        // return the flow's own last request would be held back too.
        if (app_exit::exit::current_phase() == app_exit::exit::ExitPhase::Ready) return;
        request->prevent_exit();
        app_exit::exit::request_exit(app, true, std::nullopt, "os-exit-request");
    } else if (auto* window_event = std::get_if<shell::WindowRunEvent>(&event)) {
        // The label is all that is used, since the window itself is already gone.
        if (window_event->event.kind == shell::WindowEventKind::Destroyed) {
            plugins::window::services_of(app).attach_registry.unregister_attach(window_event->event.label);
            plugins::tooltip::native::delete_window_tooltips(app, window_event->event.label);
        }
    } else if (std::holds_alternative<shell::ReadyEvent>(event)) {
        namespace browser = plugins::browser;
        // The closure may run after the application has ended, so the weak handle is locked there
        // and the observer is skipped when that fails.
        browser::ui_thread::run_on_cef_ui(
            [passwords = browser::services::installed()->passwords, weak = app.downgrade()] {
                if (const auto live = weak.lock()) passwords->init_observer(*live);
            });
        // Captured as a plain pointer, so the object must outlive the posted closure.
        if (auto* web_notifications = ready.web_notifications)
            browser::ui_thread::run_on_cef_ui([web_notifications] { web_notifications->init_observer(); });
        browser::ui_thread::run_on_cef_ui(browser::prefs::apply_global_prefs);
        browser::ui_thread::run_on_cef_ui([services = browser::services::installed(), weak = app.downgrade()] {
            browser::extensions::manager::register_observer(services->extension_cache, weak);
            browser::extensions::manager::register_shell_handler(services->audio_states);
        });
    } else if (auto* opened = std::get_if<shell::OpenedEvent>(&event)) {
        // Without a main window this does nothing, and the links below are still passed on in
        // their order.
        raise_main_window(app);
        for (const auto& url : opened->urls) {
            // The queue keeps only links that can be documents.
            plugins::event_queue::event_queue::emit_or_queue_open_tab(app, url, std::nullopt);
        }
    } else if (std::holds_alternative<shell::ReopenEvent>(event)) {
        raise_main_window(app);
    }
}

}  // namespace bc::lib
