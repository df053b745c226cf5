#pragma once

// What the messenger worker published, per chat of each messenger account,
// so that later page events (edits, deletions, withdrawn notifications, read
// reactions) map back to notification ids. Plain memory owned by the worker
// task: no lock, nothing shared. It never talks to the centre; its removing
// operations return the keys the worker dismisses.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/notifications/envelope.hpp"
#include "plugins/notifications/kinds/messenger/types.hpp"
#include "util/json.hpp"

namespace bc::plugins::notifications::kinds::messenger::registry {

inline constexpr std::size_t max_messages_per_peer = 128;
inline constexpr std::size_t max_reactions_per_peer = 64;

// (auth id, peer id), compared byte for byte.
using PeerKey = std::pair<std::string, std::string>;

struct LiveMessage {
    envelope::NotificationId key;
    // The payload last published or applied, compared on edits.
    Json notification;
};

struct PeerState {
    // Ascending by message id; the smallest goes first past the bound.
    std::map<std::int64_t, LiveMessage> messages;
    // (message id, key), oldest first.
    std::deque<std::pair<std::int64_t, envelope::NotificationId>> reactions;
};

// Hashes with a seed drawn once per process, so a page cannot pick keys that
// collide in every run.
struct PeerKeyHash {
    std::size_t operator()(const PeerKey& key) const;
};

// The fifth ':'-separated field of a reaction key (may be empty); none with
// fewer than four ':'.
std::optional<std::string_view> reaction_actor_id(std::string_view key);

// JSON equality for edits: objects by key whatever the order, arrays in
// order, strings byte for byte, an integer never equal to a float (1 differs
// from 1.0), floats by value (-0.0 equals 0.0).
bool json_equal(const Json& a, const Json& b);

PeerKey peer_key(std::string_view auth_id, std::string_view peer_id);

// The operations `register` and `delete` of the worker's steps are named
// register_input and delete_messages here (both words are C++ keywords).
class NotificationRegistry {
public:
    // For a notification the centre reported as Published.
    void register_input(const types::MessengerNotificationInput& input);
    // Whether the journal entry must be updated: the message is registered
    // under the same key and its payload changed (then it is replaced).
    bool edit(const types::MessengerNotificationInput& input);
    // Keys of the message notifications removed, in the ids' order.
    std::vector<envelope::NotificationId> take_messages(const types::MessengerNotificationsDeleted& record);
    // The message keys, then the keys of the reactions on those messages in
    // queue order.
    std::vector<envelope::NotificationId> delete_messages(const types::MessengerNotificationsDeleted& record);
    // Keys of the reactions read or superseded, in queue order.
    std::vector<envelope::NotificationId> reconcile_reactions(const types::MessengerUnreadReactions& record);
    void clear_peer_if_empty(const PeerKey& key);

    const std::unordered_map<PeerKey, PeerState, PeerKeyHash>& peers() const { return m_peers; }
    // Messages plus reactions over every peer, kept as they change.
    std::size_t entry_count() const { return m_entries; }

private:
    PeerState* find(std::string_view auth_id, std::string_view peer_id);

    std::unordered_map<PeerKey, PeerState, PeerKeyHash> m_peers;
    std::size_t m_entries = 0;
};

}  // namespace bc::plugins::notifications::kinds::messenger::registry
