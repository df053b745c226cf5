#pragma once

// The request handler of a tab: navigations that would leave the tab, every
// network request of it (the user-agent override; agent-read tabs load
// without heavy resources) and URLs handed to the operating system. A page
// never gets an engine tab or window from here: it gets "open-new-tab-event"
// and the front end decides.
//
// Threads: on_open_urlfrom_tab and the external protocol reports run on the
// engine's UI thread; get_resource_request_handler and the resource
// handler's methods on its network side, reading only the policy copied in.

#include <optional>
#include <string>

#include "platform/cef/handlers.hpp"
#include "plugins/browser/tab_core/handler_count.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tab_core/tab.hpp"

namespace bc::plugins::browser::request {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::request";

namespace cef = platform::cef;

// What a tab's requests follow, read once when the engine asks for the
// resource handler of a request.
struct RequestPolicy {
    std::optional<std::string> user_agent;
    bool agent_read = false;
};

class BrowserResourceRequestHandler final : public cef::ResourceRequestHandler {
public:
    // `policy` absent: the tab has left the registry (requests go on as they are).
    BrowserResourceRequestHandler(std::string tab_id, std::optional<RequestPolicy> policy)
        : m_tab_id(std::move(tab_id)), m_policy(std::move(policy)) {}

    bool on_before_resource_load(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                                 cef::ResourceRequest& request) override;
    void on_protocol_execution(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                               const cef::ResourceRequest& request, bool* allow_os_execution) override;

private:
    HandlerCount m_count;
    const std::string m_tab_id;
    const std::optional<RequestPolicy> m_policy;
};

class BrowserRequestHandler final : public cef::RequestHandler {
public:
    BrowserRequestHandler(tab::SharedIdRef shared_id, store::RegistryRef tabs)
        : m_shared_id(std::move(shared_id)), m_tabs(std::move(tabs)) {}

    bool on_open_urlfrom_tab(const cef::RefPtr<cef::Browser>& browser, const cef::RefPtr<cef::Frame>& frame,
                             std::string_view target_url, cef::WindowOpenDisposition disposition,
                             bool user_gesture) override;
    cef::RefPtr<cef::ResourceRequestHandler> get_resource_request_handler(const cef::RefPtr<cef::Browser>& browser,
                                                                          const cef::RefPtr<cef::Frame>& frame,
                                                                          std::string_view url, bool is_navigation,
                                                                          bool is_download) override;
    void on_external_protocol_launched(const cef::RefPtr<cef::Browser>& browser, std::string_view url) override;
    void on_external_protocol_failed(const cef::RefPtr<cef::Browser>& browser, std::string_view url,
                                     std::string_view reason) override;
    void on_render_process_terminated(const cef::RefPtr<cef::Browser>& browser, cef::TerminationStatus status,
                                      int error_code, std::string_view error_text) override;

private:
    HandlerCount m_count;
    tab::SharedIdRef m_shared_id;
    store::RegistryRef m_tabs;
};

// The scheme of a URL a page asks to open as a tab, when the front end must
// not get it: everything but http, https, blob and exactly "about:blank"
// (lower-cased, the text before the first ":"; empty without one).
std::optional<std::string> refused_new_tab_scheme(std::string_view url);

}  // namespace bc::plugins::browser::request
