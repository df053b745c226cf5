#include "plugins/browser/request_context/request_context.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/cef/engine.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/request_context/prefs.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::request_context {

namespace cef = platform::cef;

struct RequestContexts::State {
    std::mutex mutex;
    std::map<std::string, ContextRef, std::less<>> contexts;
    std::map<std::string, std::vector<ContextClosure>, std::less<>> pending;
};

namespace {

using StateRef = std::shared_ptr<RequestContexts::State>;

// UI thread: caches the context (when given), then runs the profile's waiting
// closures in arrival order.
void drain_pending(RequestContexts::State& state, const std::string& profile_id, ContextRef context) {
    std::vector<ContextClosure> waiting;
    ContextRef replaced;
    {
        std::lock_guard lock(state.mutex);
        if (context) {
            auto& slot = state.contexts[profile_id];
            replaced = std::exchange(slot, context);
        }
        if (const auto it = state.pending.find(profile_id); it != state.pending.end()) {
            waiting = std::move(it->second);
            state.pending.erase(it);
        }
    }
    if (context) prefs::apply_profile_prefs(context);
    for (auto& closure : waiting) closure(context);
}

// UI thread: asks the engine for the profile's context.
void create_request_context(const StateRef& state, const std::string& profile_id) {
    const auto folder = paths::profile_path(profile_id);
    if (!folder) {
        log::error(log_target, "create_request_context: failed to create dir of profile '{}': {}",
                   util::text::log_excerpt(profile_id), util::text::log_excerpt(folder.error().detail(), 256));
        drain_pending(*state, profile_id, nullptr);
        return;
    }
    cef::RequestContextSettings settings;
    settings.cache_path = folder->string();
    settings.persist_session_cookies = true;
    auto created =
        cef::cef_request_context_create_context(settings,
                                                cef::make_ref<ProfileRequestContextHandler>(state, profile_id));
    if (!created) {
        log::error(log_target, "create_request_context: request_context_create_context returned None for profile '{}'",
                   util::text::log_excerpt(profile_id));
        drain_pending(*state, profile_id, nullptr);
    }
    // The context reaches the cache through the handler's report only.
}

}  // namespace

RequestContexts::RequestContexts() : m_state(std::make_shared<State>()) {}

bool RequestContexts::with_profile(std::string profile_id, ContextClosure closure) const {
    return ui_thread::run_on_cef_ui(
        [state = m_state, profile_id = std::move(profile_id), closure = std::move(closure)]() mutable {
            std::unique_lock lock(state->mutex);
            if (const auto it = state->contexts.find(profile_id); it != state->contexts.end()) {
                ContextRef context = it->second;
                lock.unlock();
                closure(std::move(context));
                return;
            }
            if (const auto it = state->pending.find(profile_id); it != state->pending.end()) {
                it->second.push_back(std::move(closure));
                return;
            }
            state->pending[profile_id].push_back(std::move(closure));
            lock.unlock();
            create_request_context(state, profile_id);
        });
}

void RequestContexts::drop_all_for_exit() const {
    std::vector<ContextRef> contexts;
    std::map<std::string, std::vector<ContextClosure>, std::less<>> pending;
    {
        std::lock_guard lock(m_state->mutex);
        pending.swap(m_state->pending);
        for (auto& [id, context] : m_state->contexts) contexts.push_back(std::move(context));
        m_state->contexts.clear();
    }
    if (pending.empty() && contexts.empty()) return;
    // The waiting closures may own engine objects: they go on the UI thread
    // with the contexts.
    (void)ui_thread::run_on_cef_ui([contexts = std::move(contexts), pending = std::move(pending)]() mutable {
        pending.clear();
        contexts.clear();
    });
}

std::size_t RequestContexts::cached_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->contexts.size();
}

void ProfileRequestContextHandler::on_request_context_initialized(const ContextRef& context) {
    // The application's contexts are gone: nothing waits for this one.
    const auto state = m_state.lock();
    if (!state) return;
    if (!context) {
        log::error(log_target, "ProfileRequestContextHandler: request context is None for profile '{}'",
                   util::text::log_excerpt(m_profile_id));
        drain_pending(*state, m_profile_id, nullptr);
        return;
    }
    drain_pending(*state, m_profile_id, context);
}

}  // namespace bc::plugins::browser::request_context
