/*
 * Keeps files under fresh ids in a mutex-guarded map, beside a deque of the same ids that gives
 * the order of removal. Registration sweeps from the front of the deque and then adds to both
 * containers, while a lookup removes nothing and judges the entry's age anew. Map and deque must
 * hold the same ids, because the sweep calls at() with the front id and would throw on one the map
 * lacks.
 */
#include "plugins/agent/attachments.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "util/failure.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::agent {

// One registered file.
struct PendingAttachment {
    std::filesystem::path path;
    std::string window_label;
    std::chrono::steady_clock::time_point registered_at;
};

namespace {

bool expired(const PendingAttachment& entry, std::chrono::steady_clock::time_point now) {
    // Strict comparison with no rounding: an age of 600 s is not greater than 600 s, 600 s plus 1
    // ns is.
    return now - entry.registered_at > attachment_validity;
}

}  // namespace

struct AgentAttachmentRegistry::Entries {
    AttachmentClock clock;
    mutable std::mutex mutex;
    std::unordered_map<std::string, PendingAttachment> map;
    // Ids in registration order, for removing the oldest at the bound.
    std::deque<std::string> order;
};

AgentAttachmentRegistry::AgentAttachmentRegistry(AttachmentClock clock) : m_entries(std::make_shared<Entries>()) {
    // Calling an empty std::function throws, so the default is filled in here and the other
    // methods can call the clock without a test.
    m_entries->clock = clock ? std::move(clock) : AttachmentClock([] { return std::chrono::steady_clock::now(); });
}

std::string AgentAttachmentRegistry::register_path(std::filesystem::path path, std::string window_label) const {
    std::string id = uuid::new_v4();
    std::lock_guard lock(m_entries->mutex);
    const auto now = m_entries->clock();
    // Entries are in the order of their instants (the clock is read under
    // the lock), so the expired ones, and the oldest, are at the front.
    auto& order = m_entries->order;
    // Room is made before the insert: with 10,000 live entries one goes, 9,999 stay and the new
    // one makes 10,000 again. The test for empty comes first because front() needs an element.
    while (!order.empty() &&
           (expired(m_entries->map.at(order.front()), now) || m_entries->map.size() >= max_pending_attachments)) {
        // The map is erased first, while the front of the deque still holds the key.
        m_entries->map.erase(order.front());
        order.pop_front();
    }
    m_entries->map.emplace(id, PendingAttachment{std::move(path), std::move(window_label), now});
    m_entries->order.push_back(id);
    return id;
}

std::expected<std::filesystem::path, types::error::Error> AgentAttachmentRegistry::resolve(
    std::string_view id, std::string_view window_label) const {
    std::lock_guard lock(m_entries->mutex);
    // The map has no transparent hash, so the view is copied into a string for the lookup.
    const auto found = m_entries->map.find(std::string(id));
    if (found == m_entries->map.end()) {
        return std::unexpected(types::error::Error{4650, "Unknown or expired attachment"});
    }
    if (found->second.window_label != window_label) {
        return std::unexpected(types::error::Error{4651, "Attachment was not selected by this window"});
    }
    if (expired(found->second, m_entries->clock())) {
        return std::unexpected(types::error::Error{4652, "Attachment selection has expired, pick the file again"});
    }
    return found->second.path;
}

std::expected<std::vector<std::filesystem::path>, types::error::Error> AgentAttachmentRegistry::resolve_all(
    std::string_view window_label, const std::vector<std::string>& ids) const {
    std::vector<std::filesystem::path> paths;
    paths.reserve(ids.size());
    for (const auto& id : ids) {
        // resolve() locks for itself. Holding the mutex around this loop would deadlock, since
        // std::mutex is not recursive.
        auto path = BC_TRY(resolve(id, window_label));
        paths.push_back(std::move(path));
    }
    return paths;
}

std::size_t AgentAttachmentRegistry::size() const {
    std::lock_guard lock(m_entries->mutex);
    return m_entries->map.size();
}

std::string attachment_display_name(const std::filesystem::path& path, std::size_t number) {
    std::string name = path.filename().native();
    // A path that ends in a slash, such as "/data/", has an empty filename and gets the numbered
    // name too.
    if (name.empty() || !util::text::is_valid_utf8(name)) return fmt::format("attachment {}", number);
    return name;
}

}  // namespace bc::plugins::agent
