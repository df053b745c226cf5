#include "plugins/notifications/kinds/messenger/registry.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <unordered_set>

namespace bc::plugins::notifications::kinds::messenger::registry {
namespace {

std::size_t process_seed() {
    static const std::size_t seed = [] {
        std::random_device device;
        return (static_cast<std::size_t>(device()) << 32) ^ device();
    }();
    return seed;
}

bool same_integer(const Json& a, const Json& b) {
    const bool a_unsigned = a.is_number_unsigned();
    const bool b_unsigned = b.is_number_unsigned();
    if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
    const std::int64_t signed_value = a_unsigned ? b.get<std::int64_t>() : a.get<std::int64_t>();
    const std::uint64_t unsigned_value = a_unsigned ? a.get<std::uint64_t>() : b.get<std::uint64_t>();
    return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == unsigned_value;
}

// Member positions sorted by key; equal keys (a page can repeat one) keep
// their written order.
std::vector<std::size_t> by_key(const Json::object_t& object) {
    std::vector<std::size_t> order(object.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return (object.begin() + static_cast<std::ptrdiff_t>(x))->first <
               (object.begin() + static_cast<std::ptrdiff_t>(y))->first;
    });
    return order;
}

// Appends the keys of the removed pairs to `out`; how many went.
template <class Pred>
std::size_t split_reactions(std::deque<std::pair<std::int64_t, envelope::NotificationId>>& reactions, Pred removed,
                            std::vector<envelope::NotificationId>& out) {
    const std::size_t before = out.size();
    std::deque<std::pair<std::int64_t, envelope::NotificationId>> kept;
    for (auto& pair : reactions) {
        if (removed(pair)) {
            out.push_back(std::move(pair.second));
        } else {
            kept.push_back(std::move(pair));
        }
    }
    reactions = std::move(kept);
    return out.size() - before;
}

}  // namespace

std::size_t PeerKeyHash::operator()(const PeerKey& key) const {
    const std::hash<std::string_view> h;
    std::size_t out = process_seed();
    out ^= h(key.first) + 0x9e3779b97f4a7c15ULL + (out << 6) + (out >> 2);
    out ^= h(key.second) + 0x9e3779b97f4a7c15ULL + (out << 6) + (out >> 2);
    return out;
}

std::optional<std::string_view> reaction_actor_id(std::string_view key) {
    std::size_t start = 0;
    for (int colons = 0; colons < 4; ++colons) {
        const std::size_t colon = key.find(':', start);
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
    const std::size_t end = key.find(':', start);
    return key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool json_equal(const Json& a, const Json& b) {
    // An explicit stack: a page's payload may nest thousands deep.
    std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x->is_number_integer() || y->is_number_integer()) {
            if (!x->is_number_integer() || !y->is_number_integer() || !same_integer(*x, *y)) return false;
            continue;
        }
        if (x->type() != y->type()) return false;
        switch (x->type()) {
            case Json::value_t::null:
                break;
            case Json::value_t::boolean:
                if (x->get<bool>() != y->get<bool>()) return false;
                break;
            case Json::value_t::number_float:
                if (x->get<double>() != y->get<double>()) return false;
                break;
            case Json::value_t::string:
                if (x->get_ref<const std::string&>() != y->get_ref<const std::string&>()) return false;
                break;
            case Json::value_t::array: {
                const auto& xs = x->get_ref<const Json::array_t&>();
                const auto& ys = y->get_ref<const Json::array_t&>();
                if (xs.size() != ys.size()) return false;
                for (std::size_t i = 0; i < xs.size(); ++i) pending.emplace_back(&xs[i], &ys[i]);
                break;
            }
            case Json::value_t::object: {
                const auto& xs = x->get_ref<const Json::object_t&>();
                const auto& ys = y->get_ref<const Json::object_t&>();
                if (xs.size() != ys.size()) return false;
                const auto xo = by_key(xs);
                const auto yo = by_key(ys);
                for (std::size_t i = 0; i < xo.size(); ++i) {
                    const auto& xm = *(xs.begin() + static_cast<std::ptrdiff_t>(xo[i]));
                    const auto& ym = *(ys.begin() + static_cast<std::ptrdiff_t>(yo[i]));
                    if (xm.first != ym.first) return false;
                    pending.emplace_back(&xm.second, &ym.second);
                }
                break;
            }
            default:
                // Binary values never come from a page.
                if (*x != *y) return false;
                break;
        }
    }
    return true;
}

PeerKey peer_key(std::string_view auth_id, std::string_view peer_id) {
    return {std::string(auth_id), std::string(peer_id)};
}

PeerState* NotificationRegistry::find(std::string_view auth_id, std::string_view peer_id) {
    const auto it = m_peers.find(peer_key(auth_id, peer_id));
    return it == m_peers.end() ? nullptr : &it->second;
}

void NotificationRegistry::register_input(const types::MessengerNotificationInput& input) {
    if (input.kind == types::MessengerNotificationKind::Message && !input.message_id) return;
    PeerState& peer = m_peers[peer_key(input.auth_id, input.peer_id)];
    if (input.kind == types::MessengerNotificationKind::Reaction) {
        peer.reactions.emplace_back(input.message_id.value_or(0), input.key);
        ++m_entries;
        while (peer.reactions.size() > max_reactions_per_peer) {
            peer.reactions.pop_front();
            --m_entries;
        }
        return;
    }
    if (peer.messages.insert_or_assign(*input.message_id, LiveMessage{input.key, input.notification}).second) {
        ++m_entries;
    }
    while (peer.messages.size() > max_messages_per_peer) {
        peer.messages.erase(peer.messages.begin());
        --m_entries;
    }
}

bool NotificationRegistry::edit(const types::MessengerNotificationInput& input) {
    if (input.kind == types::MessengerNotificationKind::Reaction || !input.message_id) return false;
    PeerState* peer = find(input.auth_id, input.peer_id);
    if (peer == nullptr) return false;
    const auto it = peer->messages.find(*input.message_id);
    if (it == peer->messages.end() || it->second.key != input.key) return false;
    if (json_equal(it->second.notification, input.notification)) return false;
    it->second.notification = input.notification;
    return true;
}

std::vector<envelope::NotificationId> NotificationRegistry::take_messages(
    const types::MessengerNotificationsDeleted& record) {
    std::vector<envelope::NotificationId> out;
    if (PeerState* peer = find(record.auth_id, record.peer_id)) {
        for (const std::int64_t id : record.message_ids) {
            const auto it = peer->messages.find(id);
            if (it == peer->messages.end()) continue;
            out.push_back(std::move(it->second.key));
            peer->messages.erase(it);
            --m_entries;
        }
    }
    clear_peer_if_empty(peer_key(record.auth_id, record.peer_id));
    return out;
}

std::vector<envelope::NotificationId> NotificationRegistry::delete_messages(
    const types::MessengerNotificationsDeleted& record) {
    const std::unordered_set<std::int64_t> ids(record.message_ids.begin(), record.message_ids.end());
    std::vector<envelope::NotificationId> out = take_messages(record);
    if (PeerState* peer = find(record.auth_id, record.peer_id)) {
        m_entries -= split_reactions(peer->reactions, [&](const auto& pair) { return ids.contains(pair.first); }, out);
    }
    clear_peer_if_empty(peer_key(record.auth_id, record.peer_id));
    return out;
}

std::vector<envelope::NotificationId> NotificationRegistry::reconcile_reactions(
    const types::MessengerUnreadReactions& record) {
    std::unordered_set<std::string_view> unread;
    std::unordered_set<std::string_view> actors;
    for (const auto& key : record.notification_keys) {
        unread.insert(key);
        if (const auto actor = reaction_actor_id(key)) actors.insert(*actor);
    }
    std::vector<envelope::NotificationId> out;
    PeerState* peer = find(record.auth_id, record.peer_id);
    if (peer == nullptr) return out;
    m_entries -= split_reactions(
        peer->reactions,
        [&](const auto& pair) {
            if (pair.first != record.message_id) return false;
            if (unread.empty()) return true;
            if (unread.contains(pair.second)) return false;
            const auto actor = reaction_actor_id(pair.second);
            return actor && actors.contains(*actor);
        },
        out);
    clear_peer_if_empty(peer_key(record.auth_id, record.peer_id));
    return out;
}

void NotificationRegistry::clear_peer_if_empty(const PeerKey& key) {
    const auto it = m_peers.find(key);
    if (it != m_peers.end() && it->second.messages.empty() && it->second.reactions.empty()) m_peers.erase(it);
}

}  // namespace bc::plugins::notifications::kinds::messenger::registry
