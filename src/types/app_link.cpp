#include "types/app_link.hpp"

namespace bc::types::app_link {

bc::json::NamedDefinition describe_json(bc::json::Tag<LinkContext>, bc::json::TypeCollection& types) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Tagged;
    def.tag_key = "type";
    def.variants.push_back({"auto", std::nullopt, {}});
    def.variants.push_back({"id", std::nullopt, {bc::json::field_of<std::string>("contextId", types)}});
    return def;
}

bc::Json write_json(const LinkContext& context) {
    bc::Json out = bc::Json::object();
    if (const auto* id = context.as_id()) {
        out["type"] = "id";
        out["contextId"] = id->context_id;
    } else {
        out["type"] = "auto";
    }
    return out;
}

std::optional<LinkContext> link_context_from_parameter(std::optional<std::string_view> parameter) {
    if (!parameter) return std::nullopt;
    if (*parameter == "auto") return LinkContext(LinkContext::Auto{});
    return LinkContext(LinkContext::Id{std::string(*parameter)});
}

}  // namespace bc::types::app_link
