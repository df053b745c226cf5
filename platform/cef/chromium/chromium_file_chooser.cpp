// File choosers of pages on Chromium: intercepted (a headless shell has no
// chooser of its own), described with DOM.describeNode, handed to the
// client's dialog handler and answered with DOM.setFileInputFiles. One
// chooser per tab at a time: a page that clicks its input again while one is
// open gets nothing more. Save panels do not arise here: downloads are saved
// without asking.

#include "platform/cef/chromium/engine_internal.hpp"
#include "util/log.hpp"

namespace bc::platform::cef::chromium {
namespace {

constexpr std::string_view k_chooser_log = "cef.chromium";
// What the page's accept attribute may give.
constexpr std::size_t k_max_accept_bytes = 64 * 1024;
constexpr std::size_t k_max_accept_tokens = 256;
constexpr std::size_t k_max_chosen_files = 4096;

// The accept attribute's tokens (",", trimmed, empty ones dropped).
std::vector<std::string> accept_tokens(std::string_view accept) {
    if (accept.size() > k_max_accept_bytes) accept = accept.substr(0, k_max_accept_bytes);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= accept.size() && out.size() < k_max_accept_tokens) {
        std::size_t end = accept.find(',', start);
        if (end == std::string_view::npos) end = accept.size();
        std::string_view token = accept.substr(start, end - start);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t' || token.front() == '\n'))
            token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n'))
            token.remove_suffix(1);
        if (!token.empty()) out.emplace_back(token);
        start = end + 1;
    }
    return out;
}

class ChromiumFileChooser final : public FileDialogCallback {
public:
    ChromiumFileChooser(std::shared_ptr<EngineCore> core, std::shared_ptr<BrowserState> state, std::int64_t node)
        : m_count(core), m_core(std::move(core)), m_state(std::move(state)), m_node(node) {}
    ~ChromiumFileChooser() override {
        // Dropped unanswered: the tab may open its next chooser.
        if (!m_done.exchange(true)) let_go(m_state);
    }
    void cont(const std::vector<std::string>& file_paths) override {
        if (m_done.exchange(true)) return;
        std::vector<std::string> files(file_paths.begin(),
                                       file_paths.begin() + static_cast<std::ptrdiff_t>(
                                                                std::min(file_paths.size(), k_max_chosen_files)));
        m_core->post([state = m_state, node = m_node, files = std::move(files)] {
            let_go(state);
            auto profile = state->profile.lock();
            if (!profile || state->closed || state->session.empty()) return;
            profile->send("DOM.setFileInputFiles", Json{{"files", files}, {"backendNodeId", node}}, state->session,
                          [id = state->id](DevToolsResult r) {
                              if (!r)
                                  log::warn(k_chooser_log, "browser {}: the chosen files did not reach the page: {}",
                                            id, r.error().message);
                          });
        });
    }
    void cancel() override {
        if (m_done.exchange(true)) return;
        m_core->post([state = m_state] { let_go(state); });
    }

private:
    static void let_go(const std::shared_ptr<BrowserState>& state) {
        std::lock_guard lock(state->mutex);
        state->file_chooser_open = false;
    }

    LiveCount m_count;
    std::shared_ptr<EngineCore> m_core;
    std::shared_ptr<BrowserState> m_state;
    std::int64_t m_node;
    std::atomic<bool> m_done{false};
};

}  // namespace

void enable_file_chooser(Profile& profile, const std::string& session) {
    profile.send("Page.setInterceptFileChooserDialog", Json{{"enabled", true}}, session);
}

void on_file_chooser_opened(Profile& profile, const std::shared_ptr<BrowserState>& state, const Json& params) {
    const std::int64_t node = params.value("backendNodeId", std::int64_t{0});
    const std::string mode = params.value("mode", "");
    {
        std::lock_guard lock(state->mutex);
        if (state->file_chooser_open) {
            log::debug(k_chooser_log, "browser {}: a file chooser is open already; this one is cancelled", state->id);
            return;
        }
        if (node == 0) return;
        state->file_chooser_open = true;
    }
    std::weak_ptr<BrowserState> weak = state;
    std::weak_ptr<Profile> weak_profile = profile.weak_from_this();
    profile.send("DOM.describeNode", Json{{"backendNodeId", node}}, state->session,
                 [weak_profile, weak, node, mode](DevToolsResult r) {
                     auto s = weak.lock();
                     auto owner = weak_profile.lock();
                     if (!s || !owner) return;
                     int dialog_mode = mode == "selectMultiple" ? kFileDialogOpenMultiple : kFileDialogOpen;
                     std::string accept;
                     if (r) {
                         const auto attributes = r->value("node", Json::object()).value("attributes", Json::array());
                         for (std::size_t i = 0; i + 1 < attributes.size(); i += 2) {
                             if (!attributes[i].is_string() || !attributes[i + 1].is_string()) continue;
                             const auto name = attributes[i].get<std::string>();
                             if (name == "webkitdirectory") dialog_mode = kFileDialogOpenFolder;
                             if (name == "accept") accept = attributes[i + 1].get<std::string>();
                         }
                     }
                     auto core = owner->core->shared_from_this();
                     auto h = client_handlers(s->client);
                     auto callback = make_ref<ChromiumFileChooser>(core, s, node);
                     if (s->closed || !h.dialog ||
                         !h.dialog->on_file_dialog(browser_facade(core, s), dialog_mode, "", "", accept_tokens(accept),
                                                   {}, {}, callback)) {
                         // No one to ask: the page's input stays as it was.
                         callback->cancel();
                     }
                 });
}

}  // namespace bc::platform::cef::chromium
