#include "plugins/notifications/kinds/messenger/registry.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <unordered_set>

#include <fmt/format.h>

#include "plugins/notifications/system_toast.hpp"

namespace bc::plugins::notifications::kinds::messenger::registry {
namespace {

std::size_t process_seed() {
    static const std::size_t seed = [] {
        std::random_device device;
        return (static_cast<std::size_t>(device()) << 32) ^ device();
    }();
    return seed;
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

namespace {

void append_text(std::string& out, std::string_view text) {
    out += std::to_string(text.size());
    out += ':';
    out += text;
}

}  // namespace

std::string payload_digest(const Json& value) {
    // Every value is tagged and every text and list carries its length, so
    // two different values never write the same form. An explicit stack: a
    // payload may nest deep.
    struct Work {
        const Json* value;
        const std::string* key;
        char close;
    };
    std::string out;
    std::vector<Work> pending{{&value, nullptr, 0}};
    while (!pending.empty()) {
        const Work work = pending.back();
        pending.pop_back();
        if (work.close != 0) {
            out += work.close;
            continue;
        }
        if (work.key != nullptr) append_text(out, *work.key);
        const Json& v = *work.value;
        switch (v.type()) {
            case Json::value_t::null: out += 'n'; break;
            case Json::value_t::boolean: out += v.get<bool>() ? 't' : 'f'; break;
            case Json::value_t::number_integer: out += 'i' + std::to_string(v.get<std::int64_t>()) + ';'; break;
            case Json::value_t::number_unsigned: out += 'i' + std::to_string(v.get<std::uint64_t>()) + ';'; break;
            case Json::value_t::number_float: {
                const double d = v.get<double>();
                // 17 digits tell every double apart; both zeros are one.
                out += 'd' + (d == 0.0 ? std::string("0") : fmt::format("{:.17g}", d)) + ';';
                break;
            }
            case Json::value_t::string:
                out += 's';
                append_text(out, v.get_ref<const std::string&>());
                break;
            case Json::value_t::array: {
                const auto& items = v.get_ref<const Json::array_t&>();
                out += '[' + std::to_string(items.size()) + ':';
                pending.push_back({nullptr, nullptr, ']'});
                for (auto it = items.rbegin(); it != items.rend(); ++it) pending.push_back({&*it, nullptr, 0});
                break;
            }
            case Json::value_t::object: {
                const auto& members = v.get_ref<const Json::object_t&>();
                out += '{' + std::to_string(members.size()) + ':';
                pending.push_back({nullptr, nullptr, '}'});
                const auto order = by_key(members);
                for (auto it = order.rbegin(); it != order.rend(); ++it) {
                    const auto& member = *(members.begin() + static_cast<std::ptrdiff_t>(*it));
                    pending.push_back({&member.second, &member.first, 0});
                }
                break;
            }
            default:
                // Binary values never come from a page.
                out += 'b';
                append_text(out, json::dump(v));
                break;
        }
    }
    return system_toast::toast_key(out);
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
    if (peer.messages.insert_or_assign(*input.message_id, LiveMessage{input.key, payload_digest(input.notification)})
            .second) {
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
    std::string digest = payload_digest(input.notification);
    if (digest == it->second.notification) return false;
    it->second.notification = std::move(digest);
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
        m_entries -= split_reactions(
            peer->reactions, [&](const auto& pair) { return ids.contains(pair.first); }, out);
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
