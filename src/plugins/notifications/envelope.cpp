#include "plugins/notifications/envelope.hpp"

#include "util/json_record.hpp"

namespace bc::plugins::notifications::envelope {
namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view json_name(NotificationKind kind) {
    switch (kind) {
        case NotificationKind::Messenger: return "messenger";
        case NotificationKind::Cef: return "cef";
        case NotificationKind::Os: return "os";
        case NotificationKind::AgentReply: return "agentReply";
        case NotificationKind::AgentRequest: return "agentRequest";
        case NotificationKind::AppUpdate: return "appUpdate";
        case NotificationKind::PasswordsImport: return "passwordsImport";
    }
    return "os";
}

std::string_view json_name(Origin origin) { return origin == Origin::App ? "app" : "system"; }

std::string_view json_name(Dedup dedup) { return dedup == Dedup::Once ? "once" : "replace"; }

std::string_view json_name(Deferral deferral) { return deferral == Deferral::Discard ? "discard" : "untilContext"; }

std::string_view json_name(SystemDelivery delivery) {
    switch (delivery) {
        case SystemDelivery::Forwarded: return "forwarded";
        case SystemDelivery::Withheld: return "withheld";
        case SystemDelivery::AlreadyShown: return "alreadyShown";
        case SystemDelivery::NotAddressed: return "notAddressed";
    }
    return "withheld";
}

std::string_view debug_name(SystemDelivery delivery) {
    switch (delivery) {
        case SystemDelivery::Forwarded: return "Forwarded";
        case SystemDelivery::Withheld: return "Withheld";
        case SystemDelivery::AlreadyShown: return "AlreadyShown";
        case SystemDelivery::NotAddressed: return "NotAddressed";
    }
    return "Withheld";
}

Json write_json(const Audience& audience) {
    Json out = Json::object();
    switch (audience.type) {
        case Audience::Type::Context:
            out["type"] = "context";
            out["contextId"] = audience.context_id;
            break;
        case Audience::Type::Unaddressed: out["type"] = "unaddressed"; break;
        case Audience::Type::Everyone: out["type"] = "everyone"; break;
    }
    return out;
}

Json write_json(const NotificationEnvelope& envelope) {
    Json content = Json::object();
    content["source"] = Json{{"key", envelope.content.source.key}, {"name", envelope.content.source.name}};
    content["title"] = or_null(envelope.content.title);
    content["body"] = or_null(envelope.content.body);
    content["icon"] = or_null(envelope.content.icon);

    Json out = Json::object();
    out["id"] = envelope.id;
    out["kind"] = json_name(envelope.kind);
    out["audience"] = write_json(envelope.audience);
    out["receivedAt"] = or_null(envelope.received_at);
    out["content"] = std::move(content);
    out["payload"] = envelope.payload ? *envelope.payload : Json(nullptr);
    out["route"] = envelope.route ? json::write(*envelope.route) : Json(nullptr);
    out["origin"] = json_name(envelope.origin);
    out["dedup"] = json_name(envelope.dedup);
    out["deferral"] = json_name(envelope.deferral);
    return out;
}

}  // namespace bc::plugins::notifications::envelope
