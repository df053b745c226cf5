/*
 * Answers the engine when an extension wants to open, move or close tabs and windows, so that the
 * application's own tabs do the work instead of the engine's native ones. Each request is logged
 * and turned into an application event or only logged, and then answered with true, which cancels
 * the native action. The notices about pop-ups and actions return nothing and become extension
 * events, except that updates of the companion extension go to the shared audio states.
 */
#include "plugins/browser/extensions/shell_handler.hpp"

#include "platform/shell/app_handle.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/audio_state.hpp"
#include "plugins/browser/extensions/events.hpp"
#include "plugins/browser/extensions/tabs.hpp"
#include "plugins/browser/extensions/types.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::extensions::shell_handler {
namespace {

namespace be = browser::events;

// The engine calls the shell handler of an extension with no tab of ours:
// its events go to the process's application.
be::Application application() { return platform::shell::global_app_handle(); }

// Shared by the tab and the window request. The address is sent twice, as it is and in the form
// format_url makes for display. The source tab id may be empty when the request came from no known
// tab.
void open_new_tab(const be::Application& app, std::string id_from, const std::string& url, bool open_now) {
    auto presentation = url_presentation::format_url(url);
    (void)be::emit(app, be::ok_event<be::OpenNewTabEvent>(
                            be::EventOpenNewTabData{std::move(id_from), url, open_now, std::move(presentation)}));
}

}  // namespace

// A null extension and an empty id both give "none", so log lines and event payloads carry a
// readable text rather than an empty one.
std::string ext_id(const platform::cef::RefPtr<platform::cef::Extension>& extension) {
    if (!extension) return "none";
    std::string id = types::ustr(extension->id());
    return id.empty() ? std::string("none") : id;
}

// The tab opens in front or behind as the extension asked through active; reason and user_gesture
// are only logged. The answer is true even when there is no application to tell, so the engine
// opens no tab of its own in that case either.
bool ShellHandler::on_extension_open_tab(const ExtensionRef& extension, const BrowserRef& source,
                                         const std::string& url, int reason, bool active, bool user_gesture) {
    const std::string source_tab = tabs::tab_id_of(source).value_or("");
    const std::string text = types::ustr(url);
    log::info(log_target,
              "[extensions] shell.on_extension_open_tab: ext={} source_tab={} url={} reason={} active={} "
              "user_gesture={}, open in shell",
              ext_id(extension), util::text::debug_quoted(source_tab), util::text::debug_quoted(text), reason, active,
              user_gesture);
    if (const auto app = application(); !app) {
        log::warn(log_target, "[extensions] shell.on_extension_open_tab: APP_HANDLE not initialized");
    } else {
        open_new_tab(app, source_tab, text, active);
    }
    return true;
}

bool ShellHandler::on_extension_open_window(const ExtensionRef& extension, const BrowserRef& source,
                                            const std::string& url, int type, int state, platform::cef::Rect bounds,
                                            bool user_gesture) {
    (void)bounds;
    const std::string source_tab = tabs::tab_id_of(source).value_or("");
    const std::string text = types::ustr(url);
    log::info(log_target,
              "[extensions] shell.on_extension_open_window: ext={} source_tab={} url={} type={} state={} "
              "user_gesture={}, {}",
              ext_id(extension), util::text::debug_quoted(source_tab), util::text::debug_quoted(text), type, state,
              user_gesture, text.empty() ? "blank window, only cancel native" : "open in shell");
    // A window without an address has nothing to show as a tab, so no event is sent, yet the
    // native window is still cancelled. With an address, the window becomes one new tab that is
    // opened at once, whatever type and state were asked for.
    if (text.empty()) return true;
    if (const auto app = application(); !app) {
        log::warn(log_target, "[extensions] shell.on_extension_open_window: APP_HANDLE not initialized");
    } else {
        open_new_tab(app, source_tab, text, true);
    }
    return true;
}

// Navigation is refused without an event: the request is logged and cancelled, and the tab stays
// where it is. An absent address is logged as absent, not as empty.
bool ShellHandler::on_extension_navigate_tab(const ExtensionRef& extension, const BrowserRef& target, int tab_id,
                                             const std::optional<std::string>& url) {
    (void)target;
    std::optional<std::string> text;
    if (url) text = types::ustr(*url);
    log::info(log_target, "[extensions] shell.on_extension_navigate_tab: ext={} tab_id={} url={}, cancel native",
              ext_id(extension), tab_id, types::debug_option(text));
    return true;
}

// The event names the application's own tab id, found from the browser; the engine's numeric
// tab_id means nothing to the front end and is only logged.
bool ShellHandler::on_extension_activate_tab(const ExtensionRef& extension, const BrowserRef& target, int tab_id) {
    const auto target_tab = tabs::tab_id_of(target);
    const auto app = application();
    log::info(log_target,
              "[extensions] shell.on_extension_activate_tab: ext={} tab_id={} browser_id={}, activate in shell",
              ext_id(extension), tab_id, types::debug_option(target_tab));
    // The missing tab is checked before the missing application, so when both are missing only the
    // first is logged. Unlike opening, where an empty source id is acceptable, activating needs a
    // real target.
    if (!target_tab) {
        log::warn(log_target,
                  "[extensions] shell.on_extension_activate_tab: target_tab don't found (tab_id={}), didn't emit "
                  "activate event",
                  tab_id);
    } else if (!app) {
        log::warn(log_target, "[extensions] shell.on_extension_activate_tab: APP_HANDLE not initialized");
    } else {
        (void)be::emit(app, be::ok_event<be::ActivateTabEvent>(be::EventActivateTabData{*target_tab}));
    }
    return true;
}

// Works like on_extension_activate_tab: nothing is closed here, the event leaves the closing to
// the application. With no known tab no event is sent, and the engine's own close is cancelled all
// the same.
bool ShellHandler::on_extension_close_tab(const ExtensionRef& extension, const BrowserRef& target, int tab_id) {
    const auto target_tab = tabs::tab_id_of(target);
    const auto app = application();
    log::info(log_target, "[extensions] shell.on_extension_close_tab: ext={} tab_id={} extension_id={}, close in shell",
              ext_id(extension), tab_id, types::debug_option(target_tab));
    if (!target_tab) {
        log::warn(log_target,
                  "[extensions] shell.on_extension_close_tab: target_tab don't found (tab_id={}), didn't emit close "
                  "event",
                  tab_id);
    } else if (!app) {
        log::warn(log_target, "[extensions] shell.on_extension_close_tab: APP_HANDLE not initialized");
    } else {
        (void)be::emit(app, be::ok_event<be::CloseTabEvent>(be::EventCloseTabData{*target_tab}));
    }
    return true;
}

// Focus, state and bounds of a window belong to the application, so the extension's wish is logged
// and cancelled with no event.
bool ShellHandler::on_extension_update_window(const ExtensionRef& extension, int window_id, bool focused, int state,
                                              platform::cef::Rect bounds) {
    (void)bounds;
    log::info(log_target,
              "[extensions] shell.on_extension_update_window: ext={} window_id={} focused={} state={}, cancel native",
              ext_id(extension), window_id, focused, state);
    return true;
}

bool ShellHandler::on_extension_close_window(const ExtensionRef& extension, int window_id) {
    log::info(log_target, "[extensions] shell.on_extension_close_window: ext={} window_id={}, cancel native",
              ext_id(extension), window_id);
    return true;
}

// A notice after the fact, so there is nothing to cancel. An owner without a known tab still gives
// an event, with an empty tab id, so that the front end learns of the closing.
void ShellHandler::on_extension_action_popup_closed(const ExtensionRef& extension, const BrowserRef& owner) {
    const std::string owning_tab = tabs::tab_id_of(owner).value_or("");
    const std::string id = ext_id(extension);
    log::info(log_target, "[extensions] shell.on_extension_action_popup_closed: ext={} owning_tab={}", id,
              util::text::debug_quoted(owning_tab));
    const auto app = application();
    if (!app) {
        log::warn(log_target, "[extensions] shell.on_extension_action_popup_closed: APP_HANDLE not initialized");
        return;
    }
    (void)events::emit(app, events::ExtensionPopupClosedEvent{{owning_tab, id}});
}

void ShellHandler::on_extension_action_updated(const ExtensionRef& extension, const BrowserRef& browser) {
    const std::string id = ext_id(extension);
    // The companion extension's updates are a signal for the audio states and are not announced as
    // action changes. This check precedes the browser check below, so handle_action_update also
    // receives a null browser.
    if (id == companion_extension_id) {
        m_audio->handle_action_update(browser);
        return;
    }
    // No browser at all is dropped, while a browser whose tab is unknown goes on with an empty tab
    // id. The two cases must stay apart, as the empty id makes the lists read the action again.
    if (!browser) return;
    // A browser not linked to its tab yet (or no more) has its change told as
    // everyone's: each list reads the action again, its tab's among them,
    // rather than keep what it read before the change.
    const std::string tab = tabs::tab_id_of(browser).value_or("");
    const auto app = application();
    if (!app) {
        log::warn(
            log_target,
            "[extensions] shell.on_extension_action_updated: APP_HANDLE not initialized, didn't emit update event");
        return;
    }
    (void)events::emit(app, events::ExtensionActionUpdatedEvent{{tab, id}});
}

}  // namespace bc::plugins::browser::extensions::shell_handler
