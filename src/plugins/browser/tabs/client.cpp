/*
 * Connects one tab's browser and window to the rest of the program. BrowserClient hands the engine
 * its handlers, which share the tab's id cell and registry; their callbacks read the current id,
 * sort out pop-ups, the priming page and temporary agent tabs, then update the registry and emit
 * events to the front end. Messages from pages pass a series of grant, frame and origin checks
 * before they reach the scroll or messenger code. The window delegate makes a window wait for its
 * browser to close, and turns a close from outside into a request to exit the application.
 */
#include "plugins/browser/downloads/handler.hpp"
#include "plugins/browser/tabs/client.hpp"

#include <mutex>

#include "platform/shell/app_handle.hpp"
#include "plugins/browser/tabs/agent_read.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/cdp.hpp"
#include "plugins/browser/dialogs/context_menu.hpp"
#include "plugins/browser/dialogs/dialogs.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/extensions/audio_state.hpp"
#include "plugins/browser/dialogs/external_protocol.hpp"
#include "plugins/browser/favicons/favicon.hpp"
#include "plugins/browser/stream/frame_probe.hpp"
#include "plugins/browser/tab_core/handler_count.hpp"
#include "plugins/browser/password_manager/offers.hpp"
#include "plugins/browser/permissions/permission_prompts.hpp"
#include "plugins/browser/tab_core/geometry.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/tabs/request.hpp"
#include "plugins/browser/scripts/telegram/bridge.hpp"
#include "plugins/browser/scripts/telegram/page_json.hpp"
#include "plugins/browser/scripts/telegram/page_warnings.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "plugins/window_decoration/window_decoration.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "platform/windowing/server.hpp"

namespace bc::plugins::browser::client {
namespace {

using runtime::exit_phase::ExitPhase;

// Only the priming page itself: a page that merely mentions the marker in
// its address or title is an ordinary page.
bool is_internal_url(std::string_view url) { return url == store::priming_url; }

// Guards g_exit_request, which set_exit_request replaces and request_confirmed_exit copies.
std::mutex g_exit_mutex;
ExitRequest g_exit_request;

// False when no hook is set.
bool request_confirmed_exit(const platform::shell::AppHandle& app, std::string_view reason) {
    ExitRequest hook;
    {
        std::lock_guard lock(g_exit_mutex);
        // The hook is copied under the lock and called after it. A hook that calls
        // set_exit_request would otherwise deadlock, and a slow one would hold up other callers.
        hook = g_exit_request;
    }
    if (!hook) return false;
    hook(app, reason);
    return true;
}

// The tab's close shortcut: Control+W on the key's first press; other
// modifiers do not matter.
bool is_close_shortcut(const cef::KeyEvent& event) {
    return event.type == cef::KeyEventType::raw_key_down && (event.modifiers & cef::kEventFlagControlDown) != 0 &&
           event.windows_key_code == 87;
}

// Pop-ups share their tab's client, so the id cell names the parent tab for them too; the
// browser's own identifier is what tells them apart. A null browser counts as not a pop-up.
bool popup_browser(const cef::RefPtr<cef::Browser>& browser) {
    return browser && popups::lifecycle::is_popup(browser->identifier());
}

// The tab whose pop-up the browser is, when the registry knows it.
std::optional<std::string> popup_parent(const cef::RefPtr<cef::Browser>& browser) {
    if (!browser) return std::nullopt;
    return popups::lifecycle::parent_of(browser->identifier());
}

// Follows browsers from the request for a new one to their end. It serves the tab's own browser
// and its pop-ups alike, so the creation and closing callbacks have to tell the two apart.
class BrowserLifeSpanHandler final : public cef::LifeSpanHandler {
public:
    BrowserLifeSpanHandler(tab::SharedIdRef shared_id, store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_tabs(std::move(tabs)) {}

    // Returning true stops the engine from opening anything, and false lets it go on. Only a real
    // pop-up window of an ordinary tab gets false; other requests are dropped, handed to the
    // external-protocol code, or sent to the front end as an event to open a tab.
    bool on_before_popup(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                         std::string_view target_url, std::string_view target_frame_name,
                         cef::WindowOpenDisposition disposition, bool user_gesture,
                         cef::BrowserSettings& settings) override {
        (void)browser, (void)target_frame_name, (void)user_gesture;
        // The id is read from the cell in each callback and not kept in the handler, because a tab
        // can be re-keyed while its browser lives.
        const std::string id = m_shared_id->get();
        // Tested first, so a page read for the agent can open neither a pop-up nor a front-end
        // tab, nor reach an external program from here.
        if (m_tabs->is_agent_read(id)) {
            log::debug(log_target,
                       "BrowserLifeSpanHandler::on_before_popup: popup blocked for temporary agent tab '{}'", id);
            return true;
        }
        if (disposition == cef::WindowOpenDisposition::new_popup) {
            // The engine makes the pop-up browser with this client; the
            // tab's view delegate puts it in a window over the tab.
            settings.chrome_status_bubble = cef::FeatureState::disabled;
            return false;
        }
        // Any other disposition (a tab, a window) is the front end's to open.
        if (target_url.empty()) {
            log::error(log_target, "BrowserLifeSpanHandler::on_before_popup: target_url is None");
            return true;
        }
        const auto app = m_tabs->application()->get();
        if (!app) {
            log::error(log_target, "BrowserLifeSpanHandler::on_before_popup: APP_HANDLE is not set");
            return true;
        }
        // Comes before the scheme refusal below, so an address meant for another program is passed
        // to the frame that asked for it and does not end as a refused tab.
        if (external_protocol::is_external_url(target_url)) {
            external_protocol::open_in_source_frame(frame, target_url);
            return true;
        }
        // The front end would navigate a new tab there itself: a page never
        // gets a file:, chrome:, devtools:, view-source: or data: tab.
        if (auto scheme = request::refused_new_tab_scheme(target_url)) {
            log::warn(log_target,
                      "BrowserLifeSpanHandler::on_before_popup: tab '{}': refusing to open a '{}' url in a new tab",
                      util::text::log_excerpt(id), util::text::log_excerpt(*scheme, 64));
            return true;
        }
        (void)events::emit(app, events::ok_event<events::OpenNewTabEvent>(events::EventOpenNewTabData{
                                    id, std::string(target_url), true, url_presentation::format_url(target_url)}));
        return true;
    }

    // Runs for pop-ups as well as for the tab's browser, and attach_browser is given both.
    void on_after_created(const cef::RefPtr<cef::Browser>& browser) override {
        const std::string id = m_shared_id->get();
        if (!browser) {
            log::error(log_target, "BrowserLifeSpanHandler::on_after_created: browser is None");
            return;
        }
        log::debug(log_target, "BrowserLifeSpanHandler::on_after_created: tab '{}' cef id {}", id,
                   browser->identifier());
        // Attached before the exit check, so that even a browser about to be closed at once is
        // known to the registry.
        store::attach_browser(*m_tabs, id, browser);
        // A browser can finish being created after the exit has begun. From the Draining phase on
        // it is closed right here, so that it does not outlive the drain.
        if (runtime::exit_phase::current_phase() >= ExitPhase::Draining) {
            // An asked-for end, not a lost browser.
            if (!popup_browser(browser)) m_tabs->mark_tab_closing(id);
            // The host is asked for afresh and may be null. The true argument forces the close, so
            // the page cannot hold it up with an unload prompt.
            if (auto host = browser->host()) host->close_browser(true);
        } else if (m_tabs->is_agent_read(id)) {
            // Muted as soon as the browser exists, since the temporary tab is off screen and
            // nobody could tell where a sound came from.
            store::set_tab_muted(browser, true);
        }
    }

    // A pop-up's end goes to the pop-up bookkeeping and returns early. Falling through would
    // report the parent tab's browser as closed while it is still running.
    void on_before_close(const cef::RefPtr<cef::Browser>& browser) override {
        const std::string id = m_shared_id->get();
        if (!browser) {
            log::error(log_target, "BrowserLifeSpanHandler::on_before_close: browser is None");
            return;
        }
        if (popup_browser(browser)) {
            popups::lifecycle::handle_before_close(browser->identifier());
            return;
        }
        // A pop-up refused before it was registered ends here too: only the
        // tab's own browser ends the tab's.
        if (m_tabs->tab_id_by_cef(browser->identifier()) != id) return;
        log::debug(log_target, "BrowserLifeSpanHandler::on_before_close: tab '{}'", id);
        store::on_browser_closed(*m_tabs, id);
    }

private:
    HandlerCount m_count;
    tab::SharedIdRef m_shared_id;
    store::RegistryRef m_tabs;
};

// Turns the engine's load reports into front-end events, and wakes the agent's load waiters when a
// main frame ends. Loads in pop-ups are ignored throughout, because the id cell would attribute
// them to the parent tab.
class BrowserLoadHandler final : public cef::LoadHandler {
public:
    BrowserLoadHandler(tab::SharedIdRef shared_id, services::ServicesRef services, store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_services(std::move(services)), m_tabs(std::move(tabs)) {}

    void on_load_start(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                       cef::TransitionType transition) override {
        (void)transition;
        if (popup_browser(browser)) return;
        // Frames inside the page start loads of their own. Only the main frame's start means that
        // the old page is being left, so only that one is told to the password offers.
        if (frame && frame->is_main()) {
            frame_probe::request(m_tabs, m_shared_id->get());
            m_services->password_offers->page_left(m_shared_id->get());
        }
    }

    // The HTTP status does not decide the outcome: a page that answers 404 and renders reaches the
    // agent's waiter as Finished, and the status goes to the front end in the event.
    void on_load_end(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                     int http_status) override {
        (void)http_status;
        if (popup_browser(browser)) return;
        const std::string id = m_shared_id->get();
        if (!frame) {
            log::error(log_target, "BrowserLoadHandler::on_load_end: frame is None");
            return;
        }
        const auto app = m_tabs->application()->get();
        if (!app) {
            log::error(log_target, "BrowserLoadHandler::on_load_end: APP_HANDLE is not set");
            return;
        }
        std::string url = frame->url();
        // The priming page is internal. Its load must not reach the front end, the waiters or the
        // loaded mark, whether it is known by its address or by the tab's state.
        if (is_internal_url(url) || m_tabs->is_priming(id)) return;
        const bool main = frame->is_main();
        if (main) {
            // Prune, then restore the scroll point, then mark the page loaded.
            if (m_tabs->take_history_prune(id) && browser) scripts::cdp::drop_priming_entry(m_tabs, browser, id);
            frame_probe::restore_pending_scroll(*m_tabs, id);
            // A blank document does not mark the page as loaded, in line with the waiter, which
            // ignores it as well.
            if (!url.empty() && !url.starts_with("about:blank")) m_tabs->mark_page_loaded(id);
            // Has to come before the event below, which moves `url` away. The event itself is
            // emitted for inner frames too, with `main` false.
            agent_read::load_wait::notify_main_frame_load(id, agent_read::tab::LoadOutcome::Finished, url);
        }
        (void)events::emit(app, events::ok_event<events::EndLoadEvent>(
                                    events::EventEndLoadData{id, std::move(url), http_status, main}));
    }

    // Reports a failed load to two listeners with different rules: the agent's waiter hears of
    // main-frame failures only, while the front end hears of failures in inner frames too but not
    // of aborted loads.
    void on_load_error(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame, int error_code,
                       std::string_view error_text, std::string_view failed_url) override {
        if (popup_browser(browser)) return;
        const std::string id = m_shared_id->get();
        const auto app = m_tabs->application()->get();
        if (!app) {
            log::error(log_target, "BrowserLoadHandler::on_load_error: APP_HANDLE is not set");
            return;
        }
        const bool main = frame && frame->is_main();
        if (is_internal_url(failed_url) || m_tabs->is_priming(id)) return;
        // Placed before the abort test on purpose of order: an aborted main-frame load sends no
        // error event, yet it still answers the waiter with Failed.
        if (main) agent_read::load_wait::notify_main_frame_load(id, agent_read::tab::LoadOutcome::Failed, failed_url);
        // A stopped or replaced load is not an error the user should see.
        if (error_code == cef::kErrAborted) return;
        (void)events::emit(app, events::ok_event<events::ErrorLoadingEvent>(events::EventErrorLoadingData{
                                    id, std::string(error_text), std::string(failed_url), main,
                                    main ? url_presentation::format_url(failed_url) : std::nullopt}));
    }

    // Tells the front end whether the tab is loading and which way it can navigate. The frame
    // probe is requested before the priming test, so it also happens when a priming load stops.
    void on_loading_state_change(const cef::RefPtr<cef::Browser>& browser, bool is_loading, bool can_go_back,
                                 bool can_go_forward) override {
        if (popup_browser(browser)) return;
        const std::string id = m_shared_id->get();
        if (!is_loading) frame_probe::request(m_tabs, id);
        if (m_tabs->is_priming(id)) return;
        const auto app = m_tabs->application()->get();
        if (!app) {
            log::error(log_target, "BrowserLoadHandler::on_loading_state_change: APP_HANDLE is not set");
            return;
        }
        events::EventNavStateData data{id, is_loading, can_go_back, can_go_forward, false};
        // While a pop-up is open, the tab's real state is replaced as a whole. A tab that is
        // loading and can only go forward is then still reported as not loading, able to go back
        // and unable to go forward, with the last flag set.
        if (popups::lifecycle::has_open_popups(id)) data = {id, false, true, false, true};
        (void)events::emit(app, events::ok_event<events::NavStateEvent>(data));
    }

private:
    HandlerCount m_count;
    tab::SharedIdRef m_shared_id;
    services::ServicesRef m_services;
    store::RegistryRef m_tabs;
};

// Passes on what the page shows about itself: address, title, icons, progress and sound. Pop-ups
// are either routed to their parent's pop-up header or left out, so that they never overwrite the
// tab's own values.
class BrowserDisplayHandler final : public cef::DisplayHandler {
public:
    BrowserDisplayHandler(tab::SharedIdRef shared_id, services::ServicesRef services, store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_services(std::move(services)), m_tabs(std::move(tabs)) {}

    // For the tab's own main frame the new address is stored first, then emitted, and the tab's
    // pop-ups are closed last because they belonged to the page that was left.
    void on_address_change(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                           std::string_view url) override {
        const std::string id = m_shared_id->get();
        if (url.empty()) {
            log::error(log_target, "BrowserDisplayHandler::on_address_change: url is None");
            return;
        }
        const auto app = m_tabs->application()->get();
        if (!app) {
            log::error(log_target, "BrowserDisplayHandler::on_address_change: APP_HANDLE is not set");
            return;
        }
        // A pop-up's main-frame address goes to its parent's pop-up header.
        if (const auto parent = popup_parent(browser)) {
            if (frame && frame->is_main()) {
                popups::lifecycle::emit_header_field(app, *parent, std::string(url), std::nullopt, std::nullopt);
            }
            // Returns for inner frames of the pop-up too. Going on would store the pop-up's
            // address as the parent tab's.
            return;
        }
        if (!frame || !frame->is_main() || is_internal_url(url) || m_tabs->is_priming(id)) return;
        m_tabs->update_tab_url(id, std::string(url));
        (void)events::emit(app, events::ok_event<events::AddressChangeEvent>(events::EventAddressChangeData{
                                    id, std::string(url), url_presentation::format_url(url)}));
        popups::lifecycle::close_for_tab(id);
    }

    // A title comes from the page and may hold broken text, so it is made valid UTF-8 before it
    // goes into an event. For a pop-up it is also noted under the browser's identifier.
    void on_title_change(const cef::RefPtr<cef::Browser>& browser, std::string_view title) override {
        const std::string id = m_shared_id->get();
        // Chromium reports no title as an empty one: it counts as given.
        const auto app = m_tabs->application()->get();
        if (!app) {
            log::error(log_target, "BrowserDisplayHandler::on_title_change: APP_HANDLE is not set");
            return;
        }
        // A pop-up's title goes to its parent's pop-up header.
        if (const auto parent = popup_parent(browser)) {
            popups::lifecycle::emit_header_field(app, *parent, std::nullopt, util::text::to_valid_utf8(title),
                                                 std::nullopt);
            popups::lifecycle::note_title(browser->identifier(), title);
            return;
        }
        // A title equal to the priming address is dropped, as is any title that arrives while the
        // tab is still priming.
        if (is_internal_url(title) || m_tabs->is_priming(id)) return;
        (void)events::emit(app, events::ok_event<events::BrowserTitleEvent>(
                                    events::EventBrowserTitleData{id, util::text::to_valid_utf8(title)}));
    }

    // Only a known pop-up is resized here. A null browser, or one that resize_popup does not
    // recognise, gives false and leaves the matter to the engine.
    bool on_auto_resize(const cef::RefPtr<cef::Browser>& browser, std::int32_t width, std::int32_t height) override {
        if (!browser) return false;
        const auto resized = popups::lifecycle::resize_popup(browser->identifier(), width, height);
        if (!resized) return false;
        // One resize can touch several surfaces, and the registry is told of each, so that its
        // views match the new size.
        for (const auto& surface : *resized) m_tabs->view_resized(surface);
        return true;
    }

    // Hands the page's icon addresses to the favicon service, aimed at the tab or, for a pop-up's
    // browser, at the parent's pop-up.
    void on_favicon_urlchange(const cef::RefPtr<cef::Browser>& browser,
                              const std::vector<std::string>& icon_urls) override {
        const std::string id = m_shared_id->get();
        if (!browser) {
            log::error(log_target, "BrowserDisplayHandler::on_favicon_urlchange: browser or icon_urls is None");
            return;
        }
        // A page read for the agent loads without its icons, ours included.
        if (m_tabs->is_agent_read(id)) {
            log::debug(log_target, "BrowserDisplayHandler::on_favicon_urlchange: no icon for temporary agent tab '{}'",
                       id);
            return;
        }
        std::vector<std::string> urls;
        for (const auto& url : icon_urls) {
            // Empty addresses are skipped and the order of the others is kept. Three entries with
            // an empty one in the middle become the first and the third.
            if (!url.empty()) urls.push_back(url);
        }
        if (!m_services || !m_services->favicons) {
            log::debug(log_target, "BrowserDisplayHandler::on_favicon_urlchange: no favicons for tab '{}'", id);
            return;
        }
        const auto parent = popup_parent(browser);
        m_services->favicons->download_next(browser,
                                            parent ? favicon::FaviconTarget::for_popup(*parent)
                                                   : favicon::FaviconTarget::for_tab(id),
                                            std::move(urls));
    }

    // The engine counts progress from 0 to 1 and the front end gets percent, so 0.25 is sent as
    // 25.0. Pop-ups and priming tabs report nothing.
    void on_loading_progress_change(const cef::RefPtr<cef::Browser>& browser, double progress) override {
        if (popup_browser(browser)) return;
        const std::string id = m_shared_id->get();
        if (m_tabs->is_priming(id)) return;
        const auto app = m_tabs->application()->get();
        if (!app) {
            log::error(log_target, "BrowserDisplayHandler::on_loading_progress_change: APP_HANDLE is not set");
            return;
        }
        (void)events::emit(app, events::ok_event<events::BrowserLoadingEvent>(
                                    events::EventBrowserLoadingData{id, progress * 100.0}));
    }

    // playing state: a pop-up's sound is its own page's, not the tab's.
    void on_audio_state_change(const cef::RefPtr<cef::Browser>& browser, bool playing) override {
        if (popup_browser(browser)) return;
        m_services->audio_states->handle_playing_change(browser, playing);
    }

private:
    HandlerCount m_count;
    tab::SharedIdRef m_shared_id;
    services::ServicesRef m_services;
    store::RegistryRef m_tabs;
};

// Catches the tab's close shortcut before the page can. Other keys pass through untouched.
class BrowserKeyboardHandler final : public cef::KeyboardHandler {
public:
    BrowserKeyboardHandler(tab::SharedIdRef shared_id, store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_tabs(std::move(tabs)) {}

    // Returning true consumes the key and false lets it travel on to the page.
    bool on_pre_key_event(const cef::RefPtr<cef::Browser>& browser, const cef::KeyEvent& event,
                          bool* is_keyboard_shortcut) override {
        (void)browser, (void)is_keyboard_shortcut;
        if (!is_close_shortcut(event)) return false;
        const std::string id = m_shared_id->get();
        log::debug(log_target, "[browser] close shortcut on tab '{}' \u2192 requesting app exit", id);
        // The result is ignored: the key is consumed even when there is no application or no exit
        // hook to ask.
        if (const auto app = m_tabs->application()->get()) (void)request_confirmed_exit(*app, "tab-close-shortcut");
        // The page never sees its own close key.
        return true;
    }

private:
    HandlerCount m_count;
    tab::SharedIdRef m_shared_id;
    store::RegistryRef m_tabs;
};

// Answers permission requests. An ordinary tab's prompts go to the prompt service, while a
// temporary agent tab is refused at once, because nobody sees it and a pending question would stay
// open.
class BrowserPermissionHandler final : public cef::PermissionHandler {
public:
    BrowserPermissionHandler(tab::SharedIdRef shared_id, services::ServicesRef services, store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_services(std::move(services)), m_tabs(std::move(tabs)) {}

    // True means that the request is taken care of here, either by the prompt service or by the
    // refusal below; false leaves it to the engine.
    bool on_show_permission_prompt(const cef::RefPtr<cef::Browser>& browser, std::uint64_t prompt_id,
                                   std::string_view requesting_origin, std::uint32_t requested_permissions,
                                   const cef::RefPtr<cef::PermissionPromptCallback>& callback) override {
        const std::string id = m_shared_id->get();
        // The person is asked over the tab.
        if (!m_tabs->is_agent_read(id)) {
            // Without the prompts to ask through, the engine answers.
            if (!m_services || !m_services->permission_prompts) return false;
            // The prompt's number goes along with the request, and on_dismiss_permission_prompt
            // later uses that same number to name the prompt that ended.
            return m_services->permission_prompts->raise(id, browser, prompt_id, requesting_origin,
                                                         requested_permissions, callback);
        }
        log::debug(log_target,
                   "BrowserPermissionHandler::on_show_permission_prompt: denied for temporary agent tab '{}'", id);
        // The callback has to be answered before true is returned, since true tells the engine not
        // to decide by itself.
        if (callback) callback->cont(cef::PermissionResult::deny);
        return true;
    }

    // Camera and microphone requests come through this separate callback. Only the temporary agent
    // tab is handled, by cancelling; for an ordinary tab false keeps the engine's own handling.
    bool on_request_media_access_permission(const cef::RefPtr<cef::Browser>& browser,
                                            const cef::RefPtr<cef::Frame>& frame, std::string_view requesting_origin,
                                            std::uint32_t requested_permissions,
                                            const cef::RefPtr<cef::MediaAccessCallback>& callback) override {
        (void)browser, (void)frame, (void)requesting_origin, (void)requested_permissions;
        const std::string id = m_shared_id->get();
        if (!m_tabs->is_agent_read(id)) return false;
        log::debug(log_target,
                   "BrowserPermissionHandler::on_request_media_access_permission: denied for temporary agent tab '{}'",
                   id);
        if (callback) callback->cancel();
        return true;
    }

    // Neither the browser nor the result is needed: the number alone identifies the prompt.
    // Without the prompt service there was nothing raised and so nothing to dismiss.
    void on_dismiss_permission_prompt(const cef::RefPtr<cef::Browser>& browser, std::uint64_t prompt_id,
                                      cef::PermissionResult result) override {
        (void)browser, (void)result;
        if (m_services && m_services->permission_prompts) m_services->permission_prompts->dismissed(prompt_id);
    }

private:
    HandlerCount m_count;
    tab::SharedIdRef m_shared_id;
    services::ServicesRef m_services;
    store::RegistryRef m_tabs;
};

// Saved logins: what the engine's watch saw goes to the offers; a temporary
// agent tab takes part in none of it.
class BrowserLoginHandler final : public cef::LoginHandler {
public:
    BrowserLoginHandler(tab::SharedIdRef shared_id, services::ServicesRef services, store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_services(std::move(services)), m_tabs(std::move(tabs)) {}

    void on_login_form_seen(const cef::RefPtr<cef::Browser>& browser, std::string_view origin,
                            std::int64_t form_id) override {
        // The three callbacks of this handler follow one pattern: read the current id, leave if it
        // is an agent tab, and pass the engine's values on unchanged.
        const std::string id = m_shared_id->get();
        if (!m_tabs->is_agent_read(id)) m_services->password_offers->form_seen(id, browser, origin, form_id);
    }
    void on_login_field_focused(const cef::RefPtr<cef::Browser>& browser, std::string_view origin, std::int64_t form_id,
                                cef::Rect field) override {
        const std::string id = m_shared_id->get();
        if (!m_tabs->is_agent_read(id)) m_services->password_offers->field_focused(id, browser, origin, form_id, field);
    }
    void on_login_submitted(const cef::RefPtr<cef::Browser>& browser, std::string_view origin,
                            std::string_view username, std::string_view password) override {
        const std::string id = m_shared_id->get();
        if (!m_tabs->is_agent_read(id)) m_services->password_offers->submitted(id, browser, origin, username, password);
    }

private:
    HandlerCount m_count;
    tab::SharedIdRef m_shared_id;
    services::ServicesRef m_services;
    store::RegistryRef m_tabs;
};

}  // namespace

// Each getter makes a new handler at every call. That works because what the handlers share lives
// in the id cell, the services and the registry, so two handlers of the same kind act on the same
// tab.
cef::RefPtr<cef::LifeSpanHandler> BrowserClient::get_life_span_handler() {
    return cef::make_ref<BrowserLifeSpanHandler>(m_shared_id, m_tabs);
}
cef::RefPtr<cef::LoadHandler> BrowserClient::get_load_handler() {
    return cef::make_ref<BrowserLoadHandler>(m_shared_id, m_services, m_tabs);
}
cef::RefPtr<cef::DisplayHandler> BrowserClient::get_display_handler() {
    return cef::make_ref<BrowserDisplayHandler>(m_shared_id, m_services, m_tabs);
}
cef::RefPtr<cef::RequestHandler> BrowserClient::get_request_handler() {
    return cef::make_ref<request::BrowserRequestHandler>(m_shared_id, m_tabs);
}
cef::RefPtr<cef::KeyboardHandler> BrowserClient::get_keyboard_handler() {
    return cef::make_ref<BrowserKeyboardHandler>(m_shared_id, m_tabs);
}
cef::RefPtr<cef::PermissionHandler> BrowserClient::get_permission_handler() {
    return cef::make_ref<BrowserPermissionHandler>(m_shared_id, m_services, m_tabs);
}
cef::RefPtr<cef::LoginHandler> BrowserClient::get_login_handler() {
    return cef::make_ref<BrowserLoginHandler>(m_shared_id, m_services, m_tabs);
}
cef::RefPtr<cef::DownloadHandler> BrowserClient::get_download_handler() {
    // The lambda holds the id cell and not a copy of the id, so a download that starts after a
    // re-keying is booked under the tab's new id.
    return cef::make_ref<downloads::handler::TabDownloadHandler>(m_downloads, [id = m_shared_id] { return id->get(); });
}
// context menu
cef::RefPtr<cef::ContextMenuHandler> BrowserClient::get_context_menu_handler() {
    return cef::make_ref<context_menu::BrowserContextMenuHandler>(m_tabs);
}

// The registry is the one passed in, else the one the services carry, else the installed one. The
// later choices read m_services and not the parameter, which has been moved from by then; this
// relies on m_services being declared before m_tabs and m_downloads, as members are initialised in
// declaration order.
BrowserClient::BrowserClient(tab::SharedIdRef shared_id, services::ServicesRef services, store::RegistryRef tabs)
    : m_shared_id(std::move(shared_id)), m_services(std::move(services)),
      m_tabs(tabs                             ? std::move(tabs)
             : m_services && m_services->tabs ? m_services->tabs
                                              : store::installed_registry()),
      m_downloads(m_services ? m_services->downloads : services::installed()->downloads) {}

// Replaces the earlier hook. An empty hook removes it, after which request_confirmed_exit returns
// false and a window closed from outside closes just its browser.
void set_exit_request(ExitRequest hook) {
    std::lock_guard lock(g_exit_mutex);
    g_exit_request = std::move(hook);
}

bool BrowserClient::on_process_message_received(const cef::RefPtr<cef::Browser>& browser,
                                                const cef::RefPtr<cef::Frame>& frame, cef::ProcessId source,
                                                std::string_view message) {
    // Without the sender's origin the pinned channel is refused.
    return on_page_message_received(browser, frame, source, message, {});
}

// Takes a message from a page through a chain of checks: sender process, JSON, envelope shape,
// channel grant, frame and origin. The first that fails drops the message. A dropped message still
// returns true, because it was meant for this code; false is returned only for one that claims to
// come from the browser process.
bool BrowserClient::on_page_message_received(const cef::RefPtr<cef::Browser>& browser,
                                             const cef::RefPtr<cef::Frame>& frame, cef::ProcessId source,
                                             std::string_view message, std::string_view sender_origin) {
    (void)browser;
    if (source == cef::ProcessId::browser) return false;
    // Repeated keys kept: a repeated "channel" makes no envelope, and the
    // messenger's reader refuses a repeated "event" or "data".
    auto parsed = scripts::telegram::parse_page_json(message);
    if (!parsed) return true;
    Json* envelope = &*parsed;
    // Points into `parsed`, so `parsed` must stay alive and the channel entry unmoved until the
    // name is copied below. Moving the payload out does not touch it.
    const Json* channel_value = nullptr;
    Json payload;
    // Two shapes are accepted: an object with "channel" and "payload", or an array with the
    // channel first and the payload second. Other JSON, an empty array included, is dropped.
    if (envelope->is_object()) {
        bool has_payload = false;
        for (auto& [key, value] : envelope->get_ref<Json::object_t&>()) {
            if (key == "channel") {
                // A second "channel" drops the whole message, since it would be unclear which name
                // the grant check should use.
                if (channel_value) return true;
                channel_value = &value;
            } else if (key == "payload" && !has_payload) {
                has_payload = true;
                // The first payload wins: with "payload" given as 1 and then as 2, the value
                // passed on is 1. Unknown keys are skipped.
                payload = std::move(value);
            }
        }
        if (!channel_value) return true;
    } else if (envelope->is_array() && !envelope->empty()) {
        channel_value = &(*envelope)[0];
        // An array that holds only the channel leaves the payload null, and elements after the
        // second are ignored.
        if (envelope->size() > 1) payload = std::move((*envelope)[1]);
    } else {
        return true;
    }
    if (!channel_value->is_string()) return true;
    // Copied out as a string, so the checks and log lines below no longer depend on the parsed
    // message.
    const std::string channel = channel_value->get<std::string>();
    const std::string id = m_shared_id->get();
    // Decides per tab and reason whether a warning is written. The message is dropped either way,
    // so this affects the log alone.
    auto& warnings = scripts::telegram::PageWarnings::channel();
    // Grants belong to the tab and the channel name together: a channel that one tab may use can
    // be unknown to the next.
    const auto grant = m_tabs->tab_channel_spec(id, channel);
    std::optional<std::string> pin;
    // Looked up only for the messenger channel. For that channel a missing pin counts as a missing
    // grant, so it cannot run without an origin to compare; other channels leave `pin` empty and
    // skip the origin test.
    if (grant && channel == scripts::catalog::telegram_channel) pin = m_tabs->tab_pinned_origin(id);
    if (!grant || (channel == scripts::catalog::telegram_channel && !pin)) {
        if (warnings.admit(id, "not granted")) {
            log::warn(channel_log_target,
                      "scripts::on_process_message: tab '{}': channel '{}' is not granted, dropping",
                      util::text::log_excerpt(id), util::text::log_excerpt(channel));
        }
        return true;
    }
    // A message without a frame cannot be shown to come from the main one, so it is treated like
    // one from an inner frame.
    if (grant->main_frame_only && (!frame || !frame->is_main())) {
        if (warnings.admit(id, "non-main frame")) {
            log::warn(channel_log_target,
                      "scripts::on_process_message: tab '{}': channel '{}' from non-main frame, dropping",
                      util::text::log_excerpt(id), util::text::log_excerpt(channel));
        }
        return true;
    }
    // The messenger channel only from the site the tab was created on: a page
    // that a link or redirect brought into the tab gets nothing.
    if (pin && sender_origin != *pin) {
        if (warnings.admit(id, "wrong origin")) {
            log::warn(channel_log_target,
                      "scripts::on_process_message: tab '{}': channel '{}' from '{}', granted to '{}', dropping",
                      util::text::log_excerpt(id), util::text::log_excerpt(channel),
                      util::text::log_excerpt(sender_origin), util::text::log_excerpt(*pin));
        }
        return true;
    }
    // Only these two channels have a receiver here. A granted channel with another name passes the
    // checks, reaches no code and still returns true.
    if (channel == scripts::catalog::scroll_channel) handle_scroll(*m_tabs, id, payload);
    if (channel == scripts::catalog::telegram_channel) {
        scripts::telegram::handle_page_event(m_tabs->application()->get(), id, std::move(payload));
    }
    return true;
}

// Stores the scroll point that the page reported. Both coordinates must be present and numeric
// before anything is written, so a half-filled payload never changes one axis alone.
void handle_scroll(store::TabRegistry& tabs, std::string_view id, const Json& payload) {
    // Gives nothing when the payload is no object, the key is missing or the value is no number. A
    // numeral sent as text, such as "12", is refused and not converted.
    const auto number = [&](const char* key) -> std::optional<double> {
        if (!payload.is_object()) return std::nullopt;
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    const auto x = number("x");
    const auto y = number("y");
    if (!x || !y) {
        if (scripts::telegram::PageWarnings::channel().admit(id, "malformed scroll")) {
            log::warn(channel_log_target, "scripts::handle_scroll: tab '{}': malformed payload",
                      util::text::log_excerpt(id));
        }
        return;
    }
    // The registry keeps whole numbers, so a report of x 0 and y 120.6 is stored as 0 and 121.
    tabs.set_tab_scroll(id, {geometry::saturating_round(*x), geometry::saturating_round(*y)});
}

// ---- the window delegate

void TabWindowDelegate::on_window_created(const cef::RefPtr<cef::Window>& window) {
    // Decorates the native window, records its number in the registry and puts the browser's view
    // into it. Without an application only the decoration is skipped; the view is still added.
    if (!window) {
        log::error(log_target, "TabWindowDelegate::on_window_created: window is None");
        return;
    }
    // The engine calls this on the UI thread, the shell's main thread, where
    // the window server of the tab's application lives.
    if (const auto app = m_tabs->application()->get()) {
        const platform::shell::NativeHandle handle{window->window_handle()};
        window_decoration::configure_window(app->window_server(), &handle);
    }
    const auto number = window->window_handle();
    // Zero means that there is no native window, and numbers above 32 bits do not fit the field,
    // so neither is recorded. The upper half of the range is kept by its bits: 4294967295 is
    // stored as -1, and a reader has to convert it back to unsigned.
    if (number >= 1 && number <= 4294967295ULL) {
        // Recorded after the id cell's lock is released: a re-keying takes
        // that lock under the registry's, so holding it here could deadlock.
        m_tabs->set_native_window_id(m_shared_id->get(), static_cast<std::int32_t>(number));
    }
    window->add_child_view(m_view);
}

void TabWindowDelegate::on_window_destroyed(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    store::on_window_destroyed(*m_tabs, m_shared_id->get());
}

// A window may go only after its browser. The first request usually starts the browser's close and
// returns false; once the registry says that the browser is closed, a later request returns true.
bool TabWindowDelegate::can_close(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    const std::string id = m_shared_id->get();
    if (m_tabs->is_browser_closed(id)) return true;
    const auto app = m_tabs->application()->get();
    // An expected teardown means that the program itself is closing this tab, so only its browser
    // is closed. The same happens without an application, as there is then nothing that could be
    // asked to exit.
    if (m_tabs->is_tab_teardown_expected(id) || !app) {
        store::request_browser_close(*m_tabs, id);
        return false;
    }
    // Reached when nobody in the program asked for the close, for example when the desktop closes
    // the window. That is treated as a wish to leave the application, and the window stays until
    // the exit has been decided.
    log::info(log_target, "TabWindowDelegate::can_close: tab '{}': external-window-close", id);
    // Without the exit's hook the window closes with its browser.
    if (!request_confirmed_exit(*app, "external-window-close")) store::request_browser_close(*m_tabs, id);
    return false;
}

cef::Rect TabWindowDelegate::get_initial_bounds(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    return m_bounds;
}

bool TabWindowDelegate::is_frameless(const cef::RefPtr<cef::Window>& window) {
    (void)window;
    return true;
}

// file chooser
cef::RefPtr<cef::DialogHandler> BrowserClient::get_dialog_handler() {
    // Gets the downloads along with the id cell and the registry, unlike the other handlers that
    // are built from the tab's own state.
    return cef::make_ref<dialogs::BrowserDialogHandler>(m_shared_id, m_tabs, m_downloads);
}

}  // namespace bc::plugins::browser::client
