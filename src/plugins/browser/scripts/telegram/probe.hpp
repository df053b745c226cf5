#pragma once

// The closed list of requests into the messenger page: each becomes one
// call of the page's globalThis.guardedRequest, never free-form script.
// The front end's requests come through execute_browser_script
// (ScriptInputs), the agent's read requests from its messenger tools. Pure
// values and conversions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::scripts::telegram {

enum class TelegramTheme : std::uint8_t { Day, Night, System };

constexpr auto json_enum(json::Tag<TelegramTheme>) {
    return json::enumeration<TelegramTheme>("TelegramTheme", {{TelegramTheme::Day, "day"},
                                                              {TelegramTheme::Night, "night"},
                                                              {TelegramTheme::System, "system"}});
}

namespace probe {
struct GetMe {};
struct GetAllChats {};
struct GetChats {
    std::vector<std::string> ids;
};
struct OpenChat {
    std::string peer_id;
};
struct GetAvatar {
    std::string peer_id;
};
struct SetTheme {
    TelegramTheme theme = TelegramTheme::System;
};
struct SetLang {
    std::string lang_code;
};
struct Online {};
struct Offline {};
struct SignOut {};
struct GetConnection {};
struct Reconnect {};
}  // namespace probe

// Internally tagged by "type"; members in this order.
using TelegramProbeRequest =
    std::variant<probe::GetMe, probe::GetAllChats, probe::GetChats, probe::OpenChat, probe::GetAvatar, probe::SetTheme,
                 probe::SetLang, probe::Online, probe::Offline, probe::SignOut, probe::GetConnection, probe::Reconnect>;

Result<TelegramProbeRequest> read_probe_request(const Json& j);

// One messenger chat the agent may read; written only.
struct AgentTelegramChatRef {
    std::string chat_id;
    std::string auth_id;
    std::string title;
};

namespace agent_probe {
struct ListChats {
    std::string request_id;
    std::vector<AgentTelegramChatRef> chats;
};
struct ListUnreadChats {
    std::string request_id;
    std::vector<AgentTelegramChatRef> chats;
};
struct ChatMessages {
    std::string request_id;
    AgentTelegramChatRef chat;
    std::int64_t since = 0;  // Unix seconds
    std::optional<std::string> cursor;
};
struct UnreadMessages {
    std::string request_id;
    std::vector<AgentTelegramChatRef> chats;
    std::optional<std::string> cursor;
};
}  // namespace agent_probe

// Built in memory by the agent's tools; no JSON form of its own.
using AgentTelegramProbeRequest = std::variant<agent_probe::ListChats, agent_probe::ListUnreadChats,
                                               agent_probe::ChatMessages, agent_probe::UnreadMessages>;

// The neutral form of one request. `args` members are in ascending key
// order at every level.
struct ProbeRequestSpec {
    std::string_view request_name;
    Json args = Json::object();
    bool ensure_bridge = true;
};

ProbeRequestSpec to_spec(TelegramProbeRequest request);
ProbeRequestSpec to_spec(AgentTelegramProbeRequest request);

// The text handed to the engine.
struct ProbeCall {
    std::string code;        // "(() => globalThis.guardedRequest(<payload>))();"
    std::string script_url;  // "telegram://request/<name>"
};

enum class ProbeCallError : std::uint8_t {
    ParseInput,       // "Failed to parse input script type", 400
    GetBrowserEntry,  // "Failed to get browser entry", 500
};
std::string_view message(ProbeCallError error);
int code(ProbeCallError error);

// Fails only when the payload cannot be written as JSON (a text that is not
// UTF-8), logging "telegram::ProbeCall: failed to serialize payload: {}".
std::expected<ProbeCall, ProbeCallError> to_call(const ProbeRequestSpec& spec);

}  // namespace bc::plugins::browser::scripts::telegram

namespace bc::plugins::browser::scripts {
struct ScriptInputs;
}
namespace bc::plugins::browser::scripts::telegram {
Result<ScriptInputs> read_script_inputs(const Json& j, const json::ReadOptions& options);
}

namespace bc::plugins::browser::scripts {

// The typed requests of the front end to tab pages, the only way from the
// application into a page. Adjacently tagged: {"target", "request"}, or the
// array [target, request].
struct ScriptInputs {
    telegram::TelegramProbeRequest request;  // target "telegram", the only one
};

Result<ScriptInputs> read_json(json::Tag<ScriptInputs>, const Json& j, const json::ReadOptions& options);
// {"target": "telegram", "request": {"type": ..., the request's members}}.
constexpr std::string_view json_type_name(json::Tag<ScriptInputs>) { return "ScriptInputs"; }
json::NamedDefinition describe_json(json::Tag<ScriptInputs>, json::TypeCollection& types);

}  // namespace bc::plugins::browser::scripts
