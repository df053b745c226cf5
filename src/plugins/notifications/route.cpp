/*
 * Turns notification launch links into routes, and routes into tagged JSON. from_link checks
 * scheme and host, has route_target_from build a target from the parameters, then applies the
 * context rule, so that an unusable notification link ends in one warning at one place. Writing
 * and describing take the tag from the same visitor, but the link parser compares its own
 * literals, so a new target has to be added to each of them.
 */
#include "plugins/notifications/route.hpp"

#include "util/log.hpp"

namespace bc::plugins::notifications::route {
namespace {

constexpr std::string_view route_log_target = "brindlecourt_lib::plugins::notifications::route";

// std::visit needs an overload for each alternative, so a target added to RouteTarget::Value
// without a name here does not compile. The link parser and describe_json give no such error when
// they are forgotten.
struct RouteTypeName {
    std::string_view operator()(const Chat&) const { return "chat"; }
    std::string_view operator()(const Site&) const { return "site"; }
    std::string_view operator()(const AgentChat&) const { return "agentChat"; }
    std::string_view operator()(const AppUpdate&) const { return "appUpdate"; }
    std::string_view operator()(const PasswordsList&) const { return "passwordsList"; }
};

// The target of the link's parameters, or nothing when they make none.
std::optional<RouteTarget::Value> route_target_from(const bc::relaunch::url::ParsedUrl& url) {
    const std::optional<std::string> type = url.param("target");
    if (!type) return std::nullopt;
    // Names are compared exactly: "Chat" matches no branch and ends at the last return.
    if (*type == "chat") {
        auto chat = url.param("chat");
        if (!chat) return std::nullopt;
        return Chat{std::move(*chat)};
    }
    if (*type == "site") {
        auto tab = url.param("tab");
        if (!tab) return std::nullopt;
        const auto raw = url.param("url");
        if (!raw) return std::nullopt;
        auto address = bc::relaunch::url::web_address(*raw);
        if (!address) return std::nullopt;
        return Site{std::move(*tab), std::move(*address)};
    }
    if (*type == "agentChat") {
        auto chat = url.param("chat");
        if (!chat) return std::nullopt;
        return AgentChat{std::move(*chat)};
    }
    if (*type == "appUpdate") return AppUpdate{};
    if (*type == "passwordsList") return PasswordsList{};
    return std::nullopt;
}

}  // namespace

std::string_view RouteTarget::type_name() const { return std::visit(RouteTypeName{}, m_value); }

bc::json::NamedDefinition describe_json(bc::json::Tag<RouteTarget>, bc::json::TypeCollection& types) {
    bc::json::NamedDefinition def;
    def.kind = bc::json::NamedDefinition::Kind::Tagged;
    def.tag_key = "type";
    // The empty values exist only to be asked for their type_name, which keeps the described tags
    // equal to the written ones.
    def.variants.push_back({RouteTarget(Chat{}).type_name(), std::nullopt, bc::json::inline_fields<Chat>(types)});
    def.variants.push_back({RouteTarget(Site{}).type_name(), std::nullopt, bc::json::inline_fields<Site>(types)});
    def.variants.push_back(
        {RouteTarget(AgentChat{}).type_name(), std::nullopt, bc::json::inline_fields<AgentChat>(types)});
    def.variants.push_back({RouteTarget(AppUpdate{}).type_name(), std::nullopt, {}});
    def.variants.push_back({RouteTarget(PasswordsList{}).type_name(), std::nullopt, {}});
    return def;
}

bc::Json write_json(const RouteTarget& target) {
    bc::Json out = bc::Json::object();
    out["type"] = std::string(target.type_name());
    const bc::Json fields = std::visit([](const auto& v) { return bc::json::write(v); }, target.value());
    // Puts the fields beside the tag: Chat{"k"} becomes {"type":"chat","chatKey":"k"}. A variant
    // field called "type" would overwrite the tag, so none may have that name.
    for (const auto& [key, value] : fields.items()) out[key] = value;
    return out;
}

std::optional<NotificationRoute> from_link(const bc::relaunch::url::ParsedUrl& url) {
    if (url.scheme() != "brindlecourt" || !url.host_is("notification")) return std::nullopt;

    std::optional<RouteTarget::Value> target = route_target_from(url);
    std::optional<std::string> context = url.param("context");
    // These three targets are unusable without a context. The other two do without, but keep one
    // that the link names: passwordsList with context=c9 gives the contextId "c9".
    const bool context_required =
        target && (std::holds_alternative<Chat>(*target) || std::holds_alternative<Site>(*target) ||
                   std::holds_alternative<AgentChat>(*target));
    if (!target || (context_required && !context)) {
        bc::log::write(bc::log::Level::Warn, route_log_target, "[from_link] our scheme carries an unusable route");
        return std::nullopt;
    }
    return NotificationRoute{std::move(context), RouteTarget(std::move(*target))};
}

}  // namespace bc::plugins::notifications::route
