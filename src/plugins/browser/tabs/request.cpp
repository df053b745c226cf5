/*
 * Decides what a tab's pages may load, open as a new tab or hand to the operating system, and
 * reports the outcomes to the front end as events. For a request, the tab's policy is looked up in
 * the registry and copied into a new resource handler, which answers from that copy alone. A link
 * meant for a new tab passes a chain of checks before it becomes an event. One with an external
 * scheme goes back to its own frame instead, and the navigation there ends in
 * on_protocol_execution, so both routes to the desktop pass the same launch check.
 */
#include "plugins/browser/tabs/request.hpp"

#include <algorithm>

#include "platform/cef/external_launch.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/dialogs/external_protocol.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::request {

namespace {

// Pages load without these in agent-read tabs.
bool heavy_resource(cef::ResourceType type) {
    using T = cef::ResourceType;
    // Scripts, stylesheets, xhr and the main frame are absent here, so a page's document and code
    // still arrive in an agent-read tab.
    return type == T::image || type == T::font_resource || type == T::media || type == T::prefetch ||
           type == T::favicon || type == T::ping;
}

}  // namespace

// An engaged result means refused and carries the scheme for the caller's log. "about:blank#x"
// misses the exact match below and comes back as "about".
std::optional<std::string> refused_new_tab_scheme(std::string_view url) {
    // Has to come before the scheme test, which does not accept "about".
    if (url == "about:blank") return std::nullopt;
    auto scheme = cef::url_scheme(url);
    if (scheme == "http" || scheme == "https" || scheme == "blob") return std::nullopt;
    // A text without a colon gives an engaged but empty string, which still counts as refused.
    return scheme;
}

bool BrowserResourceRequestHandler::on_before_resource_load(const cef::RefPtr<cef::Browser>& browser,
                                                            const cef::RefPtr<cef::Frame>& frame,
                                                            cef::ResourceRequest& request) {
    (void)browser, (void)frame;
    if (!m_policy) return true;
    // Returning false cancels the request. The user agent is not touched for a request that is
    // never sent.
    if (m_policy->agent_read && heavy_resource(request.resource_type)) return false;
    if (m_policy->user_agent) request.user_agent = *m_policy->user_agent;
    return true;
}

void BrowserResourceRequestHandler::on_protocol_execution(const cef::RefPtr<cef::Browser>& browser,
                                                          const cef::RefPtr<cef::Frame>& frame,
                                                          const cef::ResourceRequest& request,
                                                          bool* allow_os_execution) {
    (void)browser, (void)frame;
    if (allow_os_execution == nullptr) {
        log::error(log_target, "BrowserResourceRequestHandler::on_protocol_execution: allow_os_execution is None");
        return;
    }
    // Answered before admit_launch, so an agent-read tab's attempt never counts as a launch.
    if (m_policy && m_policy->agent_read) {
        log::debug(log_target,
                   "BrowserResourceRequestHandler::on_protocol_execution: denied for temporary agent tab '{}'",
                   m_tab_id);
        *allow_os_execution = false;
        return;
    }
    *allow_os_execution =
        external_protocol::admit_launch(m_tab_id, request.url) == external_protocol::LaunchVerdict::Allowed;
}

bool BrowserRequestHandler::on_open_urlfrom_tab(const cef::RefPtr<cef::Browser>& browser,
                                                const cef::RefPtr<cef::Frame>& frame, std::string_view target_url,
                                                cef::WindowOpenDisposition disposition, bool user_gesture) {
    (void)browser, (void)user_gesture;
    // Every answer is true: the engine never opens a tab or window itself.
    const std::string id = m_shared_id->get();
    if (target_url.empty()) {
        log::error(log_target, "BrowserRequestHandler::on_open_urlfrom_tab: target_url is None");
        return true;
    }
    // The application comes from the tab's registry, so a registry given none sends nothing even
    // when the process has one.
    const auto app = m_tabs->application()->get();
    if (!app) {
        log::error(log_target, "BrowserRequestHandler::on_open_urlfrom_tab: APP_HANDLE is not set");
        return true;
    }
    // Stands ahead of the external check, so a mailto link in an agent-read tab is not sent back
    // to its frame either.
    if (m_tabs->is_agent_read(id)) {
        log::debug(log_target, "BrowserRequestHandler::on_open_urlfrom_tab: blocked for temporary agent tab '{}'", id);
        return true;
    }
    // Must precede the scheme refusal, which would turn mailto away since it accepts only web,
    // blob and blank URLs.
    if (external_protocol::is_external_url(target_url)) {
        external_protocol::open_in_source_frame(frame, target_url);
        return true;
    }
    if (auto scheme = refused_new_tab_scheme(target_url)) {
        // The page chooses this text, so the scheme is cut to 64 and the rest of the URL stays out
        // of the log.
        log::warn(log_target,
                  "BrowserRequestHandler::on_open_urlfrom_tab: tab '{}': refusing to open a '{}' url in a new tab",
                  util::text::log_excerpt(id), util::text::log_excerpt(*scheme, 64));
        return true;
    }
    // A background tab gives false here and still becomes an event.
    const bool open_now = disposition == cef::WindowOpenDisposition::new_foreground_tab ||
                          disposition == cef::WindowOpenDisposition::new_window;
    // A failed send is dropped: the engine's answer does not change.
    (void)events::emit(app, events::ok_event<events::OpenNewTabEvent>(events::EventOpenNewTabData{
                                id, std::string(target_url), open_now, url_presentation::format_url(target_url)}));
    return true;
}

cef::RefPtr<cef::ResourceRequestHandler> BrowserRequestHandler::get_resource_request_handler(
    const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame, std::string_view url,
    bool is_navigation, bool is_download) {
    (void)browser, (void)frame, (void)url, (void)is_navigation, (void)is_download;
    std::string id = m_shared_id->get();
    std::optional<RequestPolicy> policy;
    if (auto found = m_tabs->tab_request_policy(id)) policy = RequestPolicy{std::move(found->first), found->second};
    // The id is moved only now, after the lookup has used it.
    return cef::make_ref<BrowserResourceRequestHandler>(std::move(id), std::move(policy));
}

void BrowserRequestHandler::on_external_protocol_launched(const cef::RefPtr<cef::Browser>& browser,
                                                          std::string_view url) {
    (void)browser;
    if (url.empty()) {
        log::error(log_target, "BrowserRequestHandler::on_external_protocol_launched: url is None");
        return;
    }
    const auto app = m_tabs->application()->get();
    if (!app) {
        log::error(log_target, "BrowserRequestHandler::on_external_protocol_launched: APP_HANDLE is not set");
        return;
    }
    // Only the log line is cut to 2048; the event carries the whole URL.
    log::debug(log_target, "on_external_protocol_launched: '{}'", url.substr(0, 2048));
    (void)events::emit(app, events::ExternalProtocolEvent{std::string(url)});
}

void BrowserRequestHandler::on_external_protocol_failed(const cef::RefPtr<cef::Browser>& browser, std::string_view url,
                                                        std::string_view reason) {
    (void)browser, (void)url;
    const auto app = m_tabs->application()->get();
    // Returns without a log line, unlike the launched report above.
    if (!app) return;
    // The reason names the link's kind, never its address.
    (void)events::emit(app, events::ExternalProtocolFailedEvent{std::string(reason.substr(0, 512))});
}

void BrowserRequestHandler::on_render_process_terminated(const cef::RefPtr<cef::Browser>& browser,
                                                         cef::TerminationStatus status, int error_code,
                                                         std::string_view error_text) {
    (void)browser, (void)status;
    const std::string id = m_shared_id->get();
    log::warn(log_target, "BrowserRequestHandler::on_render_process_terminated: tab '{}': {} ({})",
              util::text::log_excerpt(id), util::text::log_excerpt(error_text, 256), error_code);
    // The tab stays in the registry and is not reloaded here; only its navigation state is sent
    // again.
    m_tabs->send_nav_state(id);
}

}  // namespace bc::plugins::browser::request
