#pragma once

// The one record every producer hands to the notification centre, and the
// small records around it. Plain values, cloned freely. Written as JSON for
// the front end (events, list_notifications); never read back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/notifications/route.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"

namespace bc::plugins::notifications::envelope {

// Identifier and deduplication key, compared byte for byte.
using NotificationId = std::string;

enum class NotificationKind : std::uint8_t { Messenger, Cef, Os, AgentReply, AgentRequest, AppUpdate, PasswordsImport };

struct Audience {
    enum class Type : std::uint8_t { Context, Unaddressed, Everyone };
    Type type = Type::Unaddressed;
    // Only for Type::Context.
    std::string context_id;

    static Audience context(std::string id) { return {Type::Context, std::move(id)}; }
    static Audience unaddressed() { return {Type::Unaddressed, {}}; }
    static Audience everyone() { return {Type::Everyone, {}}; }
    friend bool operator==(const Audience&, const Audience&) = default;
};

struct NotificationSource {
    std::string key;
    std::string name;
    friend bool operator==(const NotificationSource&, const NotificationSource&) = default;
};

struct NotificationContent {
    NotificationSource source;
    std::optional<std::string> title;
    std::optional<std::string> body;
    // A data: URL reaches the toast; a file path only the application's surfaces.
    std::optional<std::string> icon;
    friend bool operator==(const NotificationContent&, const NotificationContent&) = default;
};

enum class Origin : std::uint8_t { App, System };
enum class Dedup : std::uint8_t { Once, Replace };
enum class Deferral : std::uint8_t { Discard, UntilContext };
enum class SystemDelivery : std::uint8_t { Forwarded, Withheld, AlreadyShown, NotAddressed };

constexpr auto json_enum(json::Tag<SystemDelivery>) {
    return json::enumeration<SystemDelivery>("SystemDelivery", {{SystemDelivery::Forwarded, "forwarded"},
                                                                {SystemDelivery::Withheld, "withheld"},
                                                                {SystemDelivery::AlreadyShown, "alreadyShown"},
                                                                {SystemDelivery::NotAddressed, "notAddressed"}});
}

struct NotificationEnvelope {
    NotificationId id;
    NotificationKind kind = NotificationKind::Os;
    Audience audience;
    std::optional<std::int64_t> received_at;
    NotificationContent content;
    // Carried unread; null and absent are written alike.
    std::optional<Json> payload;
    std::optional<route::NotificationRoute> route;
    Origin origin = Origin::App;
    Dedup dedup = Dedup::Once;
    Deferral deferral = Deferral::Discard;
    friend bool operator==(const NotificationEnvelope&, const NotificationEnvelope&) = default;
};

// A removed journal entry, as the toast withdrawal needs it. Never written.
struct NotificationRef {
    NotificationId id;
    Audience audience;
    friend bool operator==(const NotificationRef&, const NotificationRef&) = default;
};

// The JSON names ("agentReply", "untilContext", ...).
std::string_view json_name(NotificationKind kind);
std::string_view json_name(Origin origin);
std::string_view json_name(Dedup dedup);
std::string_view json_name(Deferral deferral);
// "Forwarded", "Withheld", "AlreadyShown", "NotAddressed", for log lines.
std::string_view debug_name(SystemDelivery delivery);

// {"type": "context", "contextId": ...} or {"type": "unaddressed"|"everyone"}.
Json write_json(const Audience& audience);
// The ten keys in order, absent values as null.
Json write_json(const NotificationEnvelope& envelope);

// Their declared forms, as written above.
constexpr std::string_view json_type_name(json::Tag<Audience>) { return "Audience"; }
constexpr std::string_view json_type_name(json::Tag<NotificationEnvelope>) { return "NotificationEnvelope"; }
json::NamedDefinition describe_json(json::Tag<Audience>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<NotificationEnvelope>, json::TypeCollection& types);
// Each audience; an envelope of each kind, with its optional members set and
// unset, and each origin, deduplication and deferral.
std::vector<Audience> json_samples(json::Tag<Audience>);
std::vector<NotificationEnvelope> json_samples(json::Tag<NotificationEnvelope>);

}  // namespace bc::plugins::notifications::envelope
