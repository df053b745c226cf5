#include "types/json_result.hpp"

namespace bc::types::json_result {

bc::Json write_json(const Envelope& envelope) {
    bc::Json out = bc::Json::object();
    if (const auto* payload = envelope.data()) {
        out["status"] = "ok";
        out["data"] = *payload;
    } else {
        out["status"] = "err";
        out["data"] = error::write_json(*envelope.failure());
    }
    return out;
}

bc::Json write_json(Envelope&& envelope) {
    auto* payload = std::get_if<bc::Json>(&envelope.m_value);
    if (payload == nullptr) return write_json(std::as_const(envelope));
    bc::Json out = bc::Json::object();
    auto& members = out.get_ref<bc::Json::object_t&>();
    members.reserve(2);
    members.emplace_back("status", "ok");
    members.emplace_back("data", std::move(*payload));
    return out;
}

void to_json(bc::Json& out, const Envelope& envelope) { out = write_json(envelope); }

bc::json::NamedDefinition describe_envelope(bc::json::TypeDesc data, bc::json::TypeCollection& types, Failing failing) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Tagged;
    def.tag_key = "status";
    def.content_key = "data";
    def.variants.push_back({"ok", std::move(data), {}});
    if (failing == Failing::WithError) def.variants.push_back({"err", bc::json::describe<error::Error>(types), {}});
    return def;
}

}  // namespace bc::types::json_result
