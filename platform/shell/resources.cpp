/*
 * Keeps the resources that webviews refer to by number, each tied to the token of its owner. A
 * second map counts entries per owner to enforce the limit, and one mutex guards both, so they
 * must change together. Removal moves the pointer out under the lock and drops it afterwards, so a
 * resource's destructor does not run while the table is locked.
 */
#include "platform/shell/resources.hpp"

#include <vector>

#include "platform/shell/window.hpp"

namespace bc::platform::shell {

Result<ResourceId> ResourceTable::add(const Webview& owner, std::shared_ptr<Resource> resource) {
    if (!owner.is_alive()) {
        return fail("webview not found");
    }
    std::lock_guard lock(m_mutex);
    std::size_t& count = m_counts[owner.token()];
    if (count >= max_resources_per_webview) {
        return fail("too many resources: at most {} per webview", max_resources_per_webview);
    }
    // Ids run through the 32-bit range once; skip any still in use after a wrap.
    ResourceId id = m_next;
    // Zero is never handed out. After the highest id, m_next wraps to 0 and the next search starts
    // in effect at 1.
    while (id == 0 || m_entries.contains(id)) {
        ++id;
    }
    m_next = id + 1;
    m_entries.emplace(id, Entry{owner.token(), std::move(resource)});
    ++count;
    return id;
}

std::shared_ptr<Resource> ResourceTable::find(const Webview& owner, ResourceId id) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(id);
    // An id owned by another webview looks the same as an unknown one.
    if (it == m_entries.end() || it->second.owner != owner.token()) {
        return nullptr;
    }
    return it->second.resource;
}

std::shared_ptr<Resource> ResourceTable::take_any(const Webview& owner, ResourceId id) {
    std::lock_guard lock(m_mutex);
    const auto it = m_entries.find(id);
    if (it == m_entries.end() || it->second.owner != owner.token()) {
        return nullptr;
    }
    std::shared_ptr<Resource> resource = std::move(it->second.resource);
    // The count must be lowered before the entry is erased, as the owner's token is read from it.
    // Owners that reach zero leave the map.
    if (const auto count = m_counts.find(it->second.owner); count != m_counts.end() && --count->second == 0) {
        m_counts.erase(count);
    }
    m_entries.erase(it);
    return resource;
}

Result<void> ResourceTable::close(const Webview& owner, ResourceId id) {
    std::shared_ptr<Resource> resource = take_any(owner, id);
    if (!resource) {
        return invalid_id(id);
    }
    resource.reset();  // released here, outside the lock
    return {};
}

void ResourceTable::release_all(const Webview& gone) {
    std::vector<std::shared_ptr<Resource>> released;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->second.owner == gone.token()) {
                released.push_back(std::move(it->second.resource));
                it = m_entries.erase(it);
            } else {
                ++it;
            }
        }
        m_counts.erase(gone.token());
    }
    // Whoever obtained a pointer from find keeps that resource alive beyond this point.
    released.clear();
}

std::size_t ResourceTable::count(const Webview& owner) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_counts.find(owner.token());
    return it == m_counts.end() ? 0 : it->second;
}

std::unexpected<Failure> ResourceTable::invalid_id(ResourceId id) { return fail("resource id {} is invalid", id); }

}  // namespace bc::platform::shell
