/*
 * Keeps extension records in a map by id, inside a state that copies of the cache share. The map
 * does not exist until seed() puts one in place; before that get() answers nothing, and upsert()
 * and remove() change nothing. Readers get copies, so no reference into the map leaves the lock.
 */
#include "plugins/browser/extensions/cache.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

namespace bc::plugins::browser::extensions::cache {

struct ExtensionCache::State {
    std::mutex mutex;
    // Unset means unseeded; an empty map means seeded with no extensions. get() tells callers
    // which of the two it is.
    std::optional<std::unordered_map<std::string, types::ExtensionInfo>> map;
    std::vector<platform::cef::RefPtr<platform::cef::Registration>> registrations;
    // One permit, apart from `mutex`: it can be held through a whole listing while the short
    // operations below go on.
    runtime::FairSemaphore seed_lock{1};
};

ExtensionCache::ExtensionCache() : m_state(std::make_shared<State>()) {}

std::optional<std::vector<types::ExtensionInfo>> ExtensionCache::get() const {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->map) return std::nullopt;
    std::vector<types::ExtensionInfo> list;
    list.reserve(m_state->map->size());
    for (const auto& [id, info] : *m_state->map) list.push_back(info);
    return list;
}

void ExtensionCache::seed(std::vector<types::ExtensionInfo> list) const {
    std::unordered_map<std::string, types::ExtensionInfo> map;
    for (auto& info : list) {
        // Copied before the record is moved from, so the key doesn't depend on a string being
        // moved away.
        std::string id = info.id;
        map.insert_or_assign(std::move(id), std::move(info));
    }
    // The new map is complete before the lock is taken, so readers see the old listing or the new
    // one, not a half-filled one.
    std::lock_guard lock(m_state->mutex);
    m_state->map = std::move(map);
}

void ExtensionCache::upsert(types::ExtensionInfo info) const {
    std::lock_guard lock(m_state->mutex);
    // Starting a map here would make get() pass off this single record as the full listing.
    if (!m_state->map) return;
    std::string id = info.id;
    m_state->map->insert_or_assign(std::move(id), std::move(info));
}

void ExtensionCache::remove(std::string_view id) const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->map) m_state->map->erase(std::string(id));
}

runtime::FairSemaphore& ExtensionCache::seed_lock() const { return m_state->seed_lock; }

void ExtensionCache::keep_registration(platform::cef::RefPtr<platform::cef::Registration> registration) const {
    std::lock_guard lock(m_state->mutex);
    m_state->registrations.push_back(std::move(registration));
}

}  // namespace bc::plugins::browser::extensions::cache
