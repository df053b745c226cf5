#include "plugins/browser/scripts/telegram/probe.hpp"

#include <array>

#include "plugins/browser/scripts/telegram/bridge.hpp"
#include "util/log.hpp"

namespace bc::plugins::browser::scripts::telegram {
namespace {

constexpr std::array<std::string_view, 12> k_types = {"getMe",     "getAllChats", "getChats",      "openChat",
                                                      "getAvatar", "setTheme",    "setLang",       "online",
                                                      "offline",   "signOut",     "getConnection", "reconnect"};

// The members of an object as written (repeats refused) or, read from an
// array, by position after the tag.
class Fields {
public:
    Fields(const Json& j, const json::ReadOptions& options) : m_json(j), m_options(options) {}

    template <class T>
    Result<void> read(std::string_view key, std::size_t position, T& out) const {
        if (m_json.is_array()) {
            const auto& items = m_json.get_ref<const Json::array_t&>();
            if (position >= items.size()) return std::unexpected(json::missing_field(key));
            return json::read_into(items[position], out, m_options);
        }
        const Json* found = nullptr;
        for (const auto& [k, v] : m_json.get_ref<const Json::object_t&>()) {
            if (k != key) continue;
            if (found) return std::unexpected(json::duplicate_field(key));
            found = &v;
        }
        if (!found) return std::unexpected(json::missing_field(key));
        return json::read_into(*found, out, m_options);
    }

private:
    const Json& m_json;
    const json::ReadOptions& m_options;
};

Result<std::size_t> variant_index(const Json& tag, const std::string_view* names, std::size_t count) {
    if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == text) return i;
    }
    return std::unexpected(json::unknown_variant(text, names, count));
}

Result<TelegramProbeRequest> read_probe(const Json& j, const json::ReadOptions& options) {
    const Json* tag = nullptr;
    if (j.is_array()) {
        if (j.empty()) return std::unexpected(json::invalid_length(0, "internally tagged enum TelegramProbeRequest"));
        tag = &j[0];
    } else if (j.is_object()) {
        for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) {
            if (k != "type") continue;
            if (tag) return std::unexpected(json::duplicate_field("type"));
            tag = &v;
        }
        if (!tag) return std::unexpected(json::missing_field("type"));
    } else {
        return std::unexpected(json::invalid_type(j, "internally tagged enum TelegramProbeRequest"));
    }
    const auto index = BC_TRY(variant_index(*tag, k_types.data(), k_types.size()));
    const Fields fields(j, options);
    switch (index) {
        case 0: return probe::GetMe{};
        case 1: return probe::GetAllChats{};
        case 2: {
            probe::GetChats r;
            BC_TRY(fields.read("ids", 1, r.ids));
            return r;
        }
        case 3: {
            probe::OpenChat r;
            BC_TRY(fields.read("peerId", 1, r.peer_id));
            return r;
        }
        case 4: {
            probe::GetAvatar r;
            BC_TRY(fields.read("peerId", 1, r.peer_id));
            return r;
        }
        case 5: {
            probe::SetTheme r;
            BC_TRY(fields.read("theme", 1, r.theme));
            return r;
        }
        case 6: {
            probe::SetLang r;
            BC_TRY(fields.read("langCode", 1, r.lang_code));
            return r;
        }
        case 7: return probe::Online{};
        case 8: return probe::Offline{};
        case 9: return probe::SignOut{};
        case 10: return probe::GetConnection{};
        default: return probe::Reconnect{};
    }
}

// Keys ascending: "authId", "chatId", "title".
Json chat_json(AgentTelegramChatRef chat) {
    Json j = Json::object();
    j["authId"] = std::move(chat.auth_id);
    j["chatId"] = std::move(chat.chat_id);
    j["title"] = std::move(chat.title);
    return j;
}

Json chats_json(std::vector<AgentTelegramChatRef> chats) {
    Json list = Json::array();
    list.get_ref<Json::array_t&>().reserve(chats.size());
    for (auto& chat : chats) list.push_back(chat_json(std::move(chat)));
    return list;
}

Json cursor_json(std::optional<std::string> cursor) { return cursor ? Json(std::move(*cursor)) : Json(); }

ProbeRequestSpec spec(std::string_view name, Json args, bool ensure_bridge) {
    return ProbeRequestSpec{name, std::move(args), ensure_bridge};
}

Json one(std::string_view key, Json value) {
    Json j = Json::object();
    j[std::string(key)] = std::move(value);
    return j;
}

struct ProbeSpecOf {
    ProbeRequestSpec operator()(probe::GetMe) const { return spec("me", Json::object(), true); }
    ProbeRequestSpec operator()(probe::GetAllChats) const { return spec("allChats", Json::object(), true); }
    ProbeRequestSpec operator()(probe::GetChats r) const {
        return spec("chats", one("ids", Json(std::move(r.ids))), true);
    }
    ProbeRequestSpec operator()(probe::OpenChat r) const {
        return spec("openChat", one("peerId", std::move(r.peer_id)), false);
    }
    ProbeRequestSpec operator()(probe::GetAvatar r) const {
        return spec("avatar", one("peerId", std::move(r.peer_id)), true);
    }
    ProbeRequestSpec operator()(probe::SetTheme r) const {
        return spec("theme", one("theme", json::write(r.theme)), false);
    }
    ProbeRequestSpec operator()(probe::SetLang r) const {
        return spec("lang", one("langCode", std::move(r.lang_code)), false);
    }
    ProbeRequestSpec operator()(probe::Online) const { return spec("online", Json::object(), false); }
    ProbeRequestSpec operator()(probe::Offline) const { return spec("offline", Json::object(), false); }
    ProbeRequestSpec operator()(probe::SignOut) const { return spec("signOut", Json::object(), true); }
    ProbeRequestSpec operator()(probe::GetConnection) const { return spec("connection", Json::object(), true); }
    ProbeRequestSpec operator()(probe::Reconnect) const { return spec("reconnect", Json::object(), false); }

    ProbeRequestSpec operator()(agent_probe::ListChats r) const {
        Json args = Json::object();
        args["chats"] = chats_json(std::move(r.chats));
        args["requestId"] = std::move(r.request_id);
        return spec("agentListChats", std::move(args), true);
    }
    ProbeRequestSpec operator()(agent_probe::ListUnreadChats r) const {
        Json args = Json::object();
        args["chats"] = chats_json(std::move(r.chats));
        args["requestId"] = std::move(r.request_id);
        return spec("agentListUnreadChats", std::move(args), true);
    }
    ProbeRequestSpec operator()(agent_probe::ChatMessages r) const {
        Json args = Json::object();
        args["chat"] = chat_json(std::move(r.chat));
        args["cursor"] = cursor_json(std::move(r.cursor));
        args["requestId"] = std::move(r.request_id);
        args["since"] = r.since;
        return spec("agentChatMessages", std::move(args), true);
    }
    ProbeRequestSpec operator()(agent_probe::UnreadMessages r) const {
        Json args = Json::object();
        args["chats"] = chats_json(std::move(r.chats));
        args["cursor"] = cursor_json(std::move(r.cursor));
        args["requestId"] = std::move(r.request_id);
        return spec("agentUnreadMessages", std::move(args), true);
    }
};

}  // namespace

Result<TelegramProbeRequest> read_probe_request(const Json& j) { return read_probe(j, {}); }

ProbeRequestSpec to_spec(TelegramProbeRequest request) { return std::visit(ProbeSpecOf{}, std::move(request)); }
ProbeRequestSpec to_spec(AgentTelegramProbeRequest request) { return std::visit(ProbeSpecOf{}, std::move(request)); }

std::string_view message(ProbeCallError error) {
    return error == ProbeCallError::ParseInput ? "Failed to parse input script type" : "Failed to get browser entry";
}

int code(ProbeCallError error) { return error == ProbeCallError::ParseInput ? 400 : 500; }

std::expected<ProbeCall, ProbeCallError> to_call(const ProbeRequestSpec& spec) {
    Json payload = Json::object();
    payload["requestName"] = std::string(spec.request_name);
    payload["args"] = spec.args;
    payload["ensureBridge"] = spec.ensure_bridge;
    std::string text;
    try {
        // Strict: a title that is not UTF-8 must not reach the page altered.
        text = payload.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        log::warn(log_target, "telegram::ProbeCall: failed to serialize payload: {}", e.what());
        return std::unexpected(ProbeCallError::ParseInput);
    }
    return ProbeCall{"(() => globalThis.guardedRequest(" + text + "))();",
                     "telegram://request/" + std::string(spec.request_name)};
}

Result<ScriptInputs> read_script_inputs(const Json& j, const json::ReadOptions& options) {
    constexpr std::string_view expected = "adjacently tagged enum ScriptInputs";
    static constexpr std::array<std::string_view, 1> targets = {"telegram"};
    const Json* target = nullptr;
    const Json* request = nullptr;
    if (j.is_array()) {
        if (j.size() < 2) return std::unexpected(json::invalid_length(j.size(), expected));
        if (j.size() > 2) return std::unexpected(json::invalid_length(j.size(), "fewer elements in array"));
        target = &j[0];
        request = &j[1];
    } else if (j.is_object()) {
        for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) {
            const Json** slot = k == "target" ? &target : k == "request" ? &request : nullptr;
            if (!slot) continue;
            if (*slot) return std::unexpected(json::duplicate_field(k));
            *slot = &v;
        }
        if (!target) return std::unexpected(json::missing_field("target"));
    } else {
        return std::unexpected(json::invalid_type(j, expected));
    }
    BC_TRY(variant_index(*target, targets.data(), targets.size()));
    if (!request) return std::unexpected(json::missing_field("request"));
    auto probe = BC_TRY(read_probe(*request, options));
    return ScriptInputs{std::move(probe)};
}

}  // namespace bc::plugins::browser::scripts::telegram

namespace bc::plugins::browser::scripts {

Result<ScriptInputs> read_json(json::Tag<ScriptInputs>, const Json& j, const json::ReadOptions& options) {
    return telegram::read_script_inputs(j, options);
}

namespace {
struct TelegramProbeRequestType {};
}  // namespace

json::NamedDefinition describe_json(json::Tag<ScriptInputs>, json::TypeCollection& types) {
    using json::NamedDefinition;
    // The requests as read_probe reads them: the tag "type" beside the members.
    json::TypeDesc request =
        json::named<TelegramProbeRequestType>(types, "TelegramProbeRequest", [](json::TypeCollection& c) {
            NamedDefinition def;
            def.kind = NamedDefinition::Kind::Tagged;
            def.tag_key = "type";
            for (std::string_view name : telegram::k_types) def.variants.push_back({name, std::nullopt, {}});
            def.variants[2].fields.push_back(json::field_of<std::vector<std::string>>("ids", c));
            def.variants[3].fields.push_back(json::field_of<std::string>("peerId", c));
            def.variants[4].fields.push_back(json::field_of<std::string>("peerId", c));
            def.variants[5].fields.push_back(json::field_of<telegram::TelegramTheme>("theme", c));
            def.variants[6].fields.push_back(json::field_of<std::string>("langCode", c));
            return def;
        });
    NamedDefinition def;
    def.kind = NamedDefinition::Kind::Tagged;
    def.tag_key = "target";
    def.content_key = "request";
    def.variants.push_back({"telegram", std::move(request), {}});
    return def;
}

}  // namespace bc::plugins::browser::scripts
