/*
 * Covers what happens around one request: whether a URL belongs to the operating system, what the
 * client says before a load, and how a navigation handed outside ends. The setting and the records
 * live in the core and its browser states, under the core's mutex. No lock is taken here while the
 * client's handlers run, so they can call back into the engine.
 */
#include "platform/cef/external_launch.hpp"
#include "platform/cef/model/model_internal.hpp"

namespace bc::platform::cef::model {

bool is_os_scheme(const ModelCore& core, std::string_view url) {
    {
        std::lock_guard lock(core.mutex);
        if (!core.external_protocols) return false;
    }
    return !engine_loads_scheme(url);
}

bool ask_resource(const std::shared_ptr<ModelCore>& core, const std::shared_ptr<BrowserState>& state,
                  const RefPtr<Client>& client, const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                  std::string_view url, ResourceType type) {
    const auto h = client_handlers(client);
    ResourceRequest request;
    request.url = std::string(url);
    request.resource_type = type;
    // Stays true when the client has no request handler, or when that one supplies no resource
    // handler.
    bool sent = true;
    if (h.request) {
        const bool navigation = type == ResourceType::main_frame || type == ResourceType::sub_frame;
        if (auto resource = h.request->get_resource_request_handler(browser, frame, url, navigation, false)) {
            sent = resource->on_before_resource_load(browser, frame, request);
        }
    }
    // The journal mutex is released before the core's is taken, so the two are not nested here.
    bool recording = false;
    {
        std::lock_guard journal(core->journal_mutex);
        recording = core->recording;
    }
    std::lock_guard lock(core->mutex);
    if (recording) {
        // A refused request is recorded too, with sent false; the user agent is the one the
        // handler left in the request, or the default when empty.
        state->resources.push_back(
            ResourceRecord{std::string(url), type, sent,
                           request.user_agent.empty() ? std::string(kModelUserAgent) : request.user_agent});
    }
    return sent;
}

void run_os_scheme(const RefPtr<Client>& client, const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                   std::string_view url) {
    (void)execute_external_protocol(client, browser, frame, url);
    // The engine does not load it: the frame's navigation ends aborted.
    if (auto h = client_handlers(client); h.load)
        h.load->on_load_error(browser, frame, kErrAborted, "net::ERR_ABORTED", url);
}

void ModelEngine::set_external_protocols(bool on) {
    std::lock_guard lock(m_core->mutex);
    m_core->external_protocols = on;
}

std::vector<ResourceRecord> ModelEngine::resource_requests(std::int32_t browser_id) const {
    std::lock_guard lock(m_core->mutex);
    auto it = m_core->browsers_by_id.find(browser_id);
    return it == m_core->browsers_by_id.end() ? std::vector<ResourceRecord>{} : it->second->resources;
}

}  // namespace bc::platform::cef::model
