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
namespace {

namespace cef = platform::cef;

struct RequestContextCache {
    std::mutex mutex;
    std::map<std::string, ContextRef, std::less<>> contexts;
    std::map<std::string, std::vector<ContextClosure>, std::less<>> pending;
};

RequestContextCache& CACHE() {
    static auto* cache = new RequestContextCache();  // lives for the process
    return *cache;
}

}  // namespace

bool with_profile(std::string profile_id, ContextClosure closure) {
    return ui_thread::run_on_cef_ui([profile_id = std::move(profile_id), closure = std::move(closure)]() mutable {
        auto& cache = CACHE();
        std::unique_lock lock(cache.mutex);
        if (const auto it = cache.contexts.find(profile_id); it != cache.contexts.end()) {
            ContextRef context = it->second;
            lock.unlock();
            closure(std::move(context));
            return;
        }
        if (const auto it = cache.pending.find(profile_id); it != cache.pending.end()) {
            it->second.push_back(std::move(closure));
            return;
        }
        cache.pending[profile_id].push_back(std::move(closure));
        lock.unlock();
        create_request_context(profile_id);
    });
}

void create_request_context(const std::string& profile_id) {
    const auto folder = paths::profile_path(profile_id);
    if (!folder) {
        log::error(log_target, "create_request_context: failed to create dir of profile '{}': {}",
                   util::text::log_excerpt(profile_id), util::text::log_excerpt(folder.error().detail(), 256));
        drain_pending(profile_id, nullptr);
        return;
    }
    cef::RequestContextSettings settings;
    settings.cache_path = folder->string();
    settings.persist_session_cookies = true;
    auto created =
        cef::cef_request_context_create_context(settings, cef::make_ref<ProfileRequestContextHandler>(profile_id));
    if (!created) {
        log::error(log_target, "create_request_context: request_context_create_context returned None for profile '{}'",
                   util::text::log_excerpt(profile_id));
        drain_pending(profile_id, nullptr);
    }
    // The context reaches the cache through the handler's report only.
}

void drain_pending(const std::string& profile_id, ContextRef context) {
    std::vector<ContextClosure> waiting;
    ContextRef replaced;
    {
        auto& cache = CACHE();
        std::lock_guard lock(cache.mutex);
        if (context) {
            auto& slot = cache.contexts[profile_id];
            replaced = std::exchange(slot, context);
        }
        if (const auto it = cache.pending.find(profile_id); it != cache.pending.end()) {
            waiting = std::move(it->second);
            cache.pending.erase(it);
        }
    }
    if (context) prefs::apply_profile_prefs(context);
    for (auto& closure : waiting) closure(context);
}

void drop_all_for_exit() {
    std::vector<ContextRef> contexts;
    std::map<std::string, std::vector<ContextClosure>, std::less<>> pending;
    {
        auto& cache = CACHE();
        std::lock_guard lock(cache.mutex);
        pending.swap(cache.pending);
        for (auto& [id, context] : cache.contexts) contexts.push_back(std::move(context));
        cache.contexts.clear();
    }
    if (pending.empty() && contexts.empty()) return;
    // The waiting closures may own engine objects: they go on the UI thread
    // with the contexts.
    (void)ui_thread::run_on_cef_ui([contexts = std::move(contexts), pending = std::move(pending)]() mutable {
        pending.clear();
        contexts.clear();
    });
}

void ProfileRequestContextHandler::on_request_context_initialized(const ContextRef& context) {
    if (!context) {
        log::error(log_target, "ProfileRequestContextHandler: request context is None for profile '{}'",
                   util::text::log_excerpt(m_profile_id));
        drain_pending(m_profile_id, nullptr);
        return;
    }
    drain_pending(m_profile_id, context);
}

namespace testing {
std::size_t cached_count() {
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    return cache.contexts.size();
}
std::size_t pending_count() {
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    return cache.pending.size();
}
void reset() {
    std::map<std::string, ContextRef, std::less<>> contexts;
    std::map<std::string, std::vector<ContextClosure>, std::less<>> pending;
    auto& cache = CACHE();
    std::lock_guard lock(cache.mutex);
    contexts.swap(cache.contexts);
    pending.swap(cache.pending);
}
}  // namespace testing

}  // namespace bc::plugins::browser::request_context
