#pragma once

// Where a click on a notification leads back to. A route names its context
// itself, so that a cold start can follow it before the journal holds
// anything. Routes travel inside envelopes and events (written only, never
// read back) and can arrive as a launch link "brindlecourt://notification?...".
// Plain values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/url/url.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::notifications::route {

// A messenger chat of the context, by its chat key.
struct Chat {
    std::string chat_key;
    friend bool operator==(const Chat&, const Chat&) = default;
};
// A browser tab of the context and the page address.
struct Site {
    std::string tab_id;
    std::string url;
    friend bool operator==(const Site&, const Site&) = default;
};
// An agent chat.
struct AgentChat {
    std::string chat_id;
    friend bool operator==(const AgentChat&, const AgentChat&) = default;
};
// The application-update view.
struct AppUpdate {
    friend bool operator==(const AppUpdate&, const AppUpdate&) = default;
};
// The password list.
struct PasswordsList {
    friend bool operator==(const PasswordsList&, const PasswordsList&) = default;
};

constexpr auto json_record(bc::json::Tag<Chat>) {
    using namespace bc::json;
    return record<Chat>("Chat", Unknown::Deny, field("chatKey", &Chat::chat_key));
}
constexpr auto json_record(bc::json::Tag<Site>) {
    using namespace bc::json;
    return record<Site>("Site", Unknown::Deny, field("tabId", &Site::tab_id), field("url", &Site::url));
}
constexpr auto json_record(bc::json::Tag<AgentChat>) {
    using namespace bc::json;
    return record<AgentChat>("AgentChat", Unknown::Deny, field("chatId", &AgentChat::chat_id));
}
constexpr auto json_record(bc::json::Tag<AppUpdate>) {
    return bc::json::record<AppUpdate>("AppUpdate", bc::json::Unknown::Deny);
}
constexpr auto json_record(bc::json::Tag<PasswordsList>) {
    return bc::json::record<PasswordsList>("PasswordsList", bc::json::Unknown::Deny);
}

// What to open in the route's context.
class RouteTarget {
public:
    static constexpr std::string_view doc = "What to open in the route's context.";

    using Value = std::variant<Chat, Site, AgentChat, AppUpdate, PasswordsList>;

    explicit RouteTarget(Value value) : m_value(std::move(value)) {}

    const Value& value() const { return m_value; }
    // "chat", "site", "agentChat", "appUpdate" or "passwordsList".
    std::string_view type_name() const;

    friend bool operator==(const RouteTarget&, const RouteTarget&) = default;

private:
    Value m_value;
};

// {"type": <name>, then the variant's fields}; cannot fail.
bc::Json write_json(const RouteTarget& target);
// The variants' fields stand inline beside the tag.
constexpr std::string_view json_type_name(bc::json::Tag<RouteTarget>) { return "RouteTarget"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<RouteTarget>, bc::json::TypeCollection& types);
inline std::vector<RouteTarget> json_samples(bc::json::Tag<RouteTarget>) {
    return bc::json::each_alternative<RouteTarget::Value>([](auto v) { return RouteTarget(std::move(v)); });
}

struct NotificationRoute {
    static constexpr std::string_view doc =
        "Where a click on a notification leads back. The route is self-contained: it names its "
        "context itself, because a cold start may also lead by it when there is no journal yet.";
    static constexpr std::string_view context_id_doc =
        "The context in which the target opens; absent means the target lives outside contexts.";

    std::optional<std::string> context_id;
    RouteTarget target;

    friend bool operator==(const NotificationRoute&, const NotificationRoute&) = default;
};

// {"contextId": text or null, "target": {...}}: the key is always written.
constexpr auto json_record(bc::json::Tag<NotificationRoute>) {
    using namespace bc::json;
    return record<NotificationRoute>("NotificationRoute", Unknown::Deny,
                                     field("contextId", &NotificationRoute::context_id),
                                     field("target", &NotificationRoute::target));
}

// The route of a launch link "brindlecourt://notification?target=...". Another
// scheme, no host or another host (the host compared without regard to ASCII
// case) give nothing silently. A notification link whose parameters make no
// usable route gives nothing and the warning "[from_link] our scheme carries an
// unusable route" (target "brindlecourt_lib::plugins::notifications::route").
// Parameters take the first non-empty value of their name.
std::optional<NotificationRoute> from_link(const bc::relaunch::url::ParsedUrl& url);

// Each target, in a context and outside contexts.
inline std::vector<NotificationRoute> json_samples(bc::json::Tag<NotificationRoute>) {
    std::vector<NotificationRoute> out;
    for (RouteTarget& target : json_samples(bc::json::Tag<RouteTarget>{})) {
        out.push_back({"context-1", target});
        out.push_back({std::nullopt, std::move(target)});
    }
    return out;
}

}  // namespace bc::plugins::notifications::route
