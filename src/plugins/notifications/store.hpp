#pragma once

// The notification journal: a bounded, in-memory record of what the system
// told the signed-in user since start. Only the centre touches it; each
// application holds its own (services.hpp).
//
// Threads: any. Every operation holds the store's one plain mutex for its
// whole length and calls nothing outside the journal while holding it (no
// toast, no event, no other lock), so a caller may never be inside it twice.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/notifications/envelope.hpp"

namespace bc::plugins::notifications::store {

// The journal keeps the newest 2,048 ids, counted after an append.
inline constexpr std::size_t max_entries = 2048;
// A context keeps at most this many ids waiting for it.
inline constexpr std::size_t max_deferred_per_context = 5;

struct StoredNotification {
    envelope::NotificationEnvelope envelope;
    bool dismissed = false;
};

// The journal state; its invariants hold between operations.
struct StoreEntries {
    std::unordered_map<envelope::NotificationId, StoredNotification> entries;
    // Oldest publication (or raise) at the front.
    std::deque<envelope::NotificationId> order;
    std::optional<std::string> owner;
    std::unordered_map<std::string, std::deque<envelope::NotificationId>> deferred;

    // For an id not in `entries`: append it, then evict the oldest beyond the
    // bound silently (evicted ids may stay in deferred queues).
    void push_new(envelope::NotificationEnvelope envelope);
    // Removes every origin "app" entry; the refs of those not dismissed, in
    // the map's order. Cleans `order` and the deferred queues.
    std::vector<envelope::NotificationRef> forget_app_owned();
};

// What publish's deduplication did with an envelope.
enum class Taken : std::uint8_t {
    Inserted,           // a new entry
    ReplacedDismissed,  // "replace" of a dismissed entry, raised and live again
    ReplacedLive,       // "replace" of a live entry, raised
    Duplicate,          // "once" of a known id: nothing changed
};

class NotificationStore {
public:
    // Deduplicates by id as the envelope's dedup says and stores it.
    Taken take(envelope::NotificationEnvelope envelope);
    // Puts the envelope in place of the stored one; flag and place kept. An
    // unknown id changes nothing. True when the id was there.
    bool update_in_place(envelope::NotificationEnvelope envelope);
    // Known, dismissed or not.
    bool contains(const envelope::NotificationId& id) const;
    // Marks each known, undismissed id (in the given order); their refs.
    std::vector<envelope::NotificationRef> dismiss(std::span<const envelope::NotificationId> ids);
    // The undismissed envelopes, newest first.
    std::vector<envelope::NotificationEnvelope> list() const;
    // Queues the id for the context: no repeats, the oldest beyond 5 dropped.
    void defer(const std::string& context_id, const envelope::NotificationId& id);
    // Removes the context's queue; the envelopes of its ids still known and
    // not dismissed, oldest first.
    std::vector<envelope::NotificationEnvelope> take_deferred_for(const std::string& context_id);
    // Makes `user_id` the owner. A first owner adopts everything; a change
    // of owner forgets the app-owned entries and gives their refs.
    std::vector<envelope::NotificationRef> claim_for(const std::string& user_id);

    // For tests and benchmarks: the state as it is.
    struct Snapshot {
        std::vector<envelope::NotificationId> order;
        std::vector<envelope::NotificationId> keys;  // sorted
        std::map<std::string, std::vector<envelope::NotificationId>> deferred;
        std::optional<std::string> owner;
        std::size_t dismissed = 0;
    };
    Snapshot snapshot() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    StoreEntries m_state;
};

}  // namespace bc::plugins::notifications::store
