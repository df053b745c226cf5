#include "types/app_link.hpp"

namespace bc::types::app_link {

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
