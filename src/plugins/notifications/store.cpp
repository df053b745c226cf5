/*
 * Stores each envelope in a map by id and keeps the same ids in a deque that gives their age. An
 * operation that adds, raises or removes an entry changes both under one lock, so between
 * operations they hold the same ids, each once in the deque. The deferred queues hold bare ids and
 * may name entries that are gone, which is why their reader looks each one up again. Dismissing
 * only sets a flag; the entry leaves through eviction, a change of owner or clear().
 */
#include "plugins/notifications/store.hpp"

#include <algorithm>

namespace bc::plugins::notifications::store {

void StoreEntries::push_new(envelope::NotificationEnvelope envelope) {
    // The id is copied first because the envelope is moved into the map on the next line, and the
    // deque still needs it.
    envelope::NotificationId id = envelope.id;
    entries.insert_or_assign(id, StoredNotification{std::move(envelope), false});
    order.push_back(std::move(id));
    // Dismissed entries count too. With 2,048 ids stored, the append makes 2,049 and the front one
    // goes from both the map and the deque.
    while (order.size() > max_entries) {
        entries.erase(order.front());
        order.pop_front();
    }
}

std::vector<envelope::NotificationRef> StoreEntries::forget_app_owned() {
    std::vector<envelope::NotificationRef> refs;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.envelope.origin != envelope::Origin::App) {
            ++it;
            continue;
        }
        // The ref is copied before the erase destroys the entry. A dismissed entry is erased as
        // well, but gives no ref.
        if (!it->second.dismissed) refs.push_back({it->first, it->second.envelope.audience});
        it = entries.erase(it);
    }
    // The map must be finished by now, since what is left in it decides which ids stay here and in
    // the queues below.
    std::erase_if(order, [this](const envelope::NotificationId& id) { return !entries.contains(id); });
    for (auto it = deferred.begin(); it != deferred.end();) {
        // This also clears ids that were evicted earlier, not just those forgotten now.
        std::erase_if(it->second, [this](const envelope::NotificationId& id) { return !entries.contains(id); });
        it = it->second.empty() ? deferred.erase(it) : std::next(it);
    }
    return refs;
}

Taken NotificationStore::take(envelope::NotificationEnvelope envelope) {
    std::lock_guard lock(m_mutex);
    auto found = m_state.entries.find(envelope.id);
    if (found == m_state.entries.end()) {
        m_state.push_new(std::move(envelope));
        return Taken::Inserted;
    }
    // Returning before any change leaves a dismissed entry dismissed when its id comes again.
    if (envelope.dedup == envelope::Dedup::Once) return Taken::Duplicate;
    const bool was_dismissed = found->second.dismissed;
    found->second.dismissed = false;
    // The raise: the other ids keep their relative order.
    auto& order = m_state.order;
    // Raising a in a, b, c gives b, c, a. The number of ids stays the same, so nothing has to be
    // evicted.
    if (auto at = std::find(order.begin(), order.end(), envelope.id); at != order.end()) order.erase(at);
    // The id must be read before the envelope is moved away below.
    order.push_back(envelope.id);
    found->second.envelope = std::move(envelope);
    return was_dismissed ? Taken::ReplacedDismissed : Taken::ReplacedLive;
}

bool NotificationStore::update_in_place(envelope::NotificationEnvelope envelope) {
    std::lock_guard lock(m_mutex);
    auto found = m_state.entries.find(envelope.id);
    if (found == m_state.entries.end()) return false;
    found->second.envelope = std::move(envelope);
    return true;
}

bool NotificationStore::contains(const envelope::NotificationId& id) const {
    std::lock_guard lock(m_mutex);
    return m_state.entries.contains(id);
}

std::vector<envelope::NotificationRef> NotificationStore::dismiss(std::span<const envelope::NotificationId> ids) {
    std::vector<envelope::NotificationRef> refs;
    std::lock_guard lock(m_mutex);
    for (const auto& id : ids) {
        auto found = m_state.entries.find(id);
        // An id given twice yields one ref, since its first pass has already set the flag.
        if (found == m_state.entries.end() || found->second.dismissed) continue;
        found->second.dismissed = true;
        refs.push_back({id, found->second.envelope.audience});
    }
    return refs;
}

std::vector<envelope::NotificationEnvelope> NotificationStore::list() const {
    std::vector<envelope::NotificationEnvelope> out;
    std::lock_guard lock(m_mutex);
    out.reserve(m_state.order.size());
    for (auto it = m_state.order.rbegin(); it != m_state.order.rend(); ++it) {
        auto found = m_state.entries.find(*it);
        if (found != m_state.entries.end() && !found->second.dismissed) out.push_back(found->second.envelope);
    }
    return out;
}

void NotificationStore::defer(const std::string& context_id, const envelope::NotificationId& id) {
    std::lock_guard lock(m_mutex);
    // The first id for a context creates its queue. The id is not looked up in the entries, and a
    // repeat keeps its old place instead of moving to the back.
    auto& queue = m_state.deferred[context_id];
    if (std::find(queue.begin(), queue.end(), id) == queue.end()) queue.push_back(id);
    while (queue.size() > max_deferred_per_context) queue.pop_front();
}

std::vector<envelope::NotificationEnvelope> NotificationStore::take_deferred_for(const std::string& context_id) {
    std::vector<envelope::NotificationEnvelope> out;
    std::lock_guard lock(m_mutex);
    // Taking the node out consumes the whole queue, including ids skipped below. For an unknown
    // context the handle is empty and no queue is created.
    auto queue = m_state.deferred.extract(context_id);
    if (queue.empty()) return out;
    for (const auto& id : queue.mapped()) {
        auto found = m_state.entries.find(id);
        if (found != m_state.entries.end() && !found->second.dismissed) out.push_back(found->second.envelope);
    }
    return out;
}

std::vector<envelope::NotificationRef> NotificationStore::claim_for(const std::string& user_id) {
    std::lock_guard lock(m_mutex);
    // An unset owner compares unequal to every string, so the first claim goes on to the
    // assignment.
    if (m_state.owner == user_id) return {};
    // This has to be read before the assignment, which would make every claim look like a change
    // of owner.
    const bool had_owner = m_state.owner.has_value();
    m_state.owner = user_id;
    if (!had_owner) return {};
    return m_state.forget_app_owned();
}

NotificationStore::Snapshot NotificationStore::snapshot() const {
    Snapshot out;
    std::lock_guard lock(m_mutex);
    out.order.assign(m_state.order.begin(), m_state.order.end());
    for (const auto& [id, stored] : m_state.entries) {
        out.keys.push_back(id);
        if (stored.dismissed) ++out.dismissed;
    }
    // The map's order is unspecified, so the keys are sorted to be comparable.
    std::sort(out.keys.begin(), out.keys.end());
    for (const auto& [context, queue] : m_state.deferred) out.deferred[context].assign(queue.begin(), queue.end());
    out.owner = m_state.owner;
    return out;
}

void NotificationStore::clear() {
    std::lock_guard lock(m_mutex);
    // The owner is dropped too, so the next claim counts as a first one and forgets nothing.
    m_state = StoreEntries{};
}

}  // namespace bc::plugins::notifications::store
