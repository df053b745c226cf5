/*
 * Writes envelopes and audiences as JSON, and describes that same JSON as named types with sample
 * values. The writers and the describe_json functions are separate code that must agree on keys,
 * their order and which values may be null. The samples tie them together: json_samples builds
 * envelopes, and the enumeration and content types take their own samples from members of those
 * envelopes once written. A new field or enumerator therefore has to be added to the writer, the
 * description and the samples alike.
 */
#include "plugins/notifications/envelope.hpp"

#include "util/json_record.hpp"

namespace bc::plugins::notifications::envelope {
namespace {

// Turns an empty optional into an explicit null, so the key stays in the output instead of
// vanishing.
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
    // Only a value outside the enumerators gets here. The switch has no default, which lets a
    // compiler with that warning enabled point out a kind without a name.
    return "os";
}

// Names one enumerator and gives the other name to everything else, as the next two functions do;
// a third enumerator would need its own branch.
std::string_view json_name(Origin origin) { return origin == Origin::App ? "app" : "system"; }

std::string_view json_name(Dedup dedup) { return dedup == Dedup::Once ? "once" : "replace"; }

std::string_view json_name(Deferral deferral) { return deferral == Deferral::Discard ? "discard" : "untilContext"; }

std::string_view debug_name(SystemDelivery delivery) {
    switch (delivery) {
        case SystemDelivery::Forwarded: return "Forwarded";
        case SystemDelivery::Withheld: return "Withheld";
        case SystemDelivery::AlreadyShown: return "AlreadyShown";
        case SystemDelivery::NotAddressed: return "NotAddressed";
    }
    return "Withheld";
}

namespace {

// Empty types used only as the template argument of json::named. The enumerations are written as
// plain strings and the content parts inline, so these tags stand for their named forms.
struct NotificationKindType {};
struct OriginType {};
struct DedupType {};
struct DeferralType {};
struct NotificationContentType {};
struct NotificationSourceType {};

// A named enumeration of the names json_name gives `values`, in order.
template <class Tag, class E, std::size_t N>
json::TypeDesc envelope_names(json::TypeCollection& types, std::string_view name, const E (&values)[N],
                              json::SampleMaker samples) {
    return json::named<Tag>(
        types, name,
        [&](json::TypeCollection&) {
            // Holding views is enough here, because json_name returns string literals that live as
            // long as the program.
            std::vector<std::string_view> names;
            for (const E value : values) names.push_back(json_name(value));
            return json::enumeration_of(names);
        },
        samples);
}

// The member `key` of what the envelope's writer writes for its samples.
template <const char* Key>
std::vector<Json> envelope_members(const json::TypeCollection&, const json::NamedType&) {
    return json::members_of(json::samples_of<NotificationEnvelope>(), Key);
}
// Named arrays because a string literal cannot be a template argument for envelope_members. Their
// text must match the keys set in write_json, or the samples would be looked up under the wrong
// name.
constexpr char kind_key[] = "kind";
constexpr char content_key[] = "content";
constexpr char origin_key[] = "origin";
constexpr char dedup_key[] = "dedup";
constexpr char deferral_key[] = "deferral";

}  // namespace

json::NamedDefinition describe_json(json::Tag<Audience>, json::TypeCollection& types) {
    json::NamedDefinition def;
    def.kind = json::NamedDefinition::Kind::Tagged;
    // The variants mirror write_json for an audience: "type" selects the variant, and only
    // "context" carries a further key, as in {"type":"context","contextId":"context-1"}.
    def.tag_key = "type";
    def.variants.push_back({"context", std::nullopt, {json::field_of<std::string>("contextId", types)}});
    def.variants.push_back({"unaddressed", std::nullopt, {}});
    def.variants.push_back({"everyone", std::nullopt, {}});
    return def;
}

json::NamedDefinition describe_json(json::Tag<NotificationEnvelope>, json::TypeCollection& types) {
    using K = NotificationKind;
    using Text = std::optional<std::string>;
    std::vector<json::NamedDefinition::Field> fields;
    fields.push_back(json::field_of<std::string>("id", types));
    // Listed by hand, so nothing in the language forces this array to be complete: a kind left out
    // would still be written by write_json but be missing from the described names.
    static constexpr K kinds[] = {K::Messenger,      K::Cef, K::Os, K::AgentReply, K::AgentRequest, K::AppUpdate,
                                  K::PasswordsImport};
    fields.push_back(
        {"kind", envelope_names<NotificationKindType>(types, "NotificationKind", kinds, &envelope_members<kind_key>)});
    fields.push_back(json::field_of<Audience>("audience", types));
    fields.push_back(json::field_of<std::optional<std::int64_t>>("receivedAt", types));
    json::TypeDesc content = json::named<NotificationContentType>(
        types, "NotificationContent",
        [](json::TypeCollection& c) {
            // Described inside the content because the source appears only there.
            json::TypeDesc source = json::named<NotificationSourceType>(
                c, "NotificationSource",
                [](json::TypeCollection& s) {
                    return json::record_of(
                        {json::field_of<std::string>("key", s), json::field_of<std::string>("name", s)});
                },
                [](const json::TypeCollection& t, const json::NamedType& n) {
                    // Goes down two levels: first the content of each written sample envelope,
                    // then the source in it. The last sample, for instance, yields
                    // {"key":"os","name":"System"}.
                    return json::members_of(envelope_members<content_key>(t, n), "source");
                });
            return json::record_of({{"source", std::move(source)},
                                    json::field_of<Text>("title", c),
                                    json::field_of<Text>("body", c),
                                    json::field_of<Text>("icon", c)});
        },
        &envelope_members<content_key>);
    fields.push_back({"content", std::move(content)});
    // Described as any JSON value or null, since the payload's shape is up to its producer.
    fields.push_back({"payload", json::TypeDesc::nullable(json::json_value_reference(types))});
    fields.push_back(json::field_of<std::optional<route::NotificationRoute>>("route", types));
    static constexpr Origin origins[] = {Origin::App, Origin::System};
    fields.push_back(
        {"origin", envelope_names<OriginType>(types, "NotificationOrigin", origins, &envelope_members<origin_key>)});
    static constexpr Dedup dedups[] = {Dedup::Once, Dedup::Replace};
    fields.push_back(
        {"dedup", envelope_names<DedupType>(types, "NotificationDedup", dedups, &envelope_members<dedup_key>)});
    static constexpr Deferral deferrals[] = {Deferral::Discard, Deferral::UntilContext};
    fields.push_back({"deferral", envelope_names<DeferralType>(types, "NotificationDeferral", deferrals,
                                                               &envelope_members<deferral_key>)});
    // The fields were pushed in the order in which write_json sets its keys; keep the two in step.
    return json::record_of(std::move(fields));
}

std::vector<Audience> json_samples(json::Tag<Audience>) {
    return {Audience::context("context-1"), Audience::unaddressed(), Audience::everyone()};
}

std::vector<NotificationEnvelope> json_samples(json::Tag<NotificationEnvelope>) {
    using K = NotificationKind;
    std::vector<NotificationEnvelope> out;
    // Seven envelopes with every optional member set, differing only in kind. They use the
    // non-default origin, deduplication and deferral.
    for (K kind : {K::Messenger, K::Cef, K::Os, K::AgentReply, K::AgentRequest, K::AppUpdate, K::PasswordsImport}) {
        NotificationEnvelope full;
        full.id = "n-1";
        full.kind = kind;
        full.audience = Audience::context("context-1");
        full.received_at = 1700000000123;
        full.content = {{"telegram", "Telegram"}, "Title", "Body", "data:image/png;base64,AAAA"};
        full.payload = Json{{"chatKey", "c-1"}};
        // Takes the first route sample, so the route's json_samples must never return an empty
        // list.
        full.route = json_samples(json::Tag<route::NotificationRoute>{}).front();
        full.origin = Origin::System;
        full.dedup = Dedup::Replace;
        full.deferral = Deferral::UntilContext;
        out.push_back(std::move(full));
    }
    // The eighth sample leaves the optional members unset and keeps the defaults (unaddressed,
    // App, Once, Discard), which supplies the nulls and the enumerators the full ones lack.
    NotificationEnvelope bare;
    bare.id = "n-2";
    bare.content.source = {"os", "System"};
    out.push_back(std::move(bare));
    return out;
}

Json write_json(const Audience& audience) {
    Json out = Json::object();
    switch (audience.type) {
        case Audience::Type::Context:
            out["type"] = "context";
            // Written for this type alone; a context_id left in another type of audience is
            // ignored.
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
    // The order of these assignments is the order of the keys in the output, which the envelope
    // test compares as text.
    out["id"] = envelope.id;
    out["kind"] = json_name(envelope.kind);
    out["audience"] = write_json(envelope.audience);
    out["receivedAt"] = or_null(envelope.received_at);
    // content is moved from here, so its members have to be filled in before this point.
    out["content"] = std::move(content);
    // A payload that holds JSON null is copied as null, which gives the same text as an empty
    // optional.
    out["payload"] = envelope.payload ? *envelope.payload : Json(nullptr);
    out["route"] = envelope.route ? json::write(*envelope.route) : Json(nullptr);
    out["origin"] = json_name(envelope.origin);
    out["dedup"] = json_name(envelope.dedup);
    out["deferral"] = json_name(envelope.deferral);
    return out;
}

}  // namespace bc::plugins::notifications::envelope
