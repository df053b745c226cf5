#include "plugins/agent/tools/telegram/chat_messages.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "plugins/agent/llm/agent.hpp"
#include "util/failure.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::tools::telegram {

const std::string_view matcher_preamble =
    "Select every Telegram chat that the user's chat reference could plausibly mean. Account for inflection, "
    "nicknames, transliteration between scripts, language variants, and keyboard-layout mistakes. Prefer recall over "
    "precision when ambiguous because a human will make the final choice. Return JSON only in the exact form "
    "{\"candidateIds\":[\"id\"]}. Use only IDs from availableChats.";

namespace {

namespace probe = browser::scripts::telegram::agent_probe;
using NJson = nlohmann::json;

constexpr std::string_view tool_name = "telegram_get_chat_messages";

std::unexpected<AgentToolError> failed(std::string message) {
    return std::unexpected(AgentToolError{std::move(message)});
}

const NJson& parameters() {
    static const NJson schema{
        {"additionalProperties", false},
        {"properties",
         {{"chatIds",
           {{"description",
             "One or more plausible chat IDs returned by telegram_list_chats. Multiple IDs ask the user to choose."},
            {"items", {{"type", "string"}}},
            {"minItems", 1},
            {"type", "array"}}},
          {"query",
           {{"description", "The chat name or phrase originally used by the user, shown in the choice prompt."},
            {"type", "string"}}},
          {"days",
           {{"description", "Number of rolling 24-hour periods to read. Prefer this for relative user requests."},
            {"maximum", 3650},
            {"minimum", 1},
            {"type", "integer"}}},
          {"since",
           {{"description", "Inclusive ISO-8601 start date-time with a timezone offset. Defaults to 24 hours ago."},
            {"type", "string"}}},
          {"cursor",
           {{"description", "Opaque nextCursor from the preceding call for this chat."}, {"type", "string"}}}}},
        {"required", {"chatIds", "query"}},
        {"type", "object"}};
    return schema;
}

Result<std::vector<std::string>> text_list(const Json& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string()) return std::unexpected(json::invalid_type(element, "a string"));
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::string debug_option(const std::optional<std::string>& text) {
    return text ? fmt::format("Some({})", util::text::debug_quoted(*text)) : "None";
}

}  // namespace

ToolResult<std::vector<std::string>> semantic_chat_candidates(const ChatModel& model,
                                                              const std::vector<AgentTelegramChatRef>& chats,
                                                              std::string_view query) {
    NJson available = NJson::array();
    for (const auto& chat : chats) {
        available.push_back(NJson{{"authId", chat.auth_id}, {"chatId", chat.chat_id}, {"title", chat.title}});
    }
    const NJson message{{"availableChats", std::move(available)}, {"userChatReference", query}};
    const llm::Agent agent(model.client, {.model = model.model, .preamble = std::string(matcher_preamble)});
    auto reply = agent.chat({}, llm::UserMessage::text(llm::dump_compact(message)));
    if (!reply) return failed(fmt::format("Telegram semantic matching failed: {}", reply.error().to_string()));
    const std::size_t open = reply->find('{');
    if (open == std::string::npos) return failed("Telegram semantic matching returned no JSON object");
    const std::size_t close = reply->rfind('}');
    if (close == std::string::npos || close < open)
        return failed("Telegram semantic matching returned incomplete JSON");

    const auto invalid = [](const Failure& why) {
        return failed(fmt::format("Invalid Telegram semantic match result: {}", why.to_string()));
    };
    auto parsed = json::parse_keep_duplicates(std::string_view(*reply).substr(open, close - open + 1));
    if (!parsed) return invalid(parsed.error());
    if (!parsed->is_object()) return invalid(json::invalid_type(*parsed, "struct SemanticChatCandidates"));
    std::optional<std::vector<std::string>> ids;
    for (const auto& [key, value] : parsed->items()) {
        if (key != "candidateIds") continue;
        if (ids) return invalid(json::duplicate_field(key));
        auto list = text_list(value);
        if (!list) return invalid(list.error());
        ids = std::move(*list);
    }
    if (!ids) return invalid(json::missing_field("candidateIds"));
    std::unordered_set<std::string_view> added;
    for (const auto& chat : chats) added.insert(chat.chat_id);
    std::vector<std::string> kept;
    for (auto& id : *ids) {
        if (added.contains(id)) kept.push_back(std::move(id));
    }
    return kept;
}

ToolResult<std::int64_t> parse_since(std::optional<std::uint32_t> days, const std::optional<std::string>& since,
                                     util::rfc3339::Instant now) {
    using std::chrono::seconds;
    util::rfc3339::Instant start = now - seconds(86400);
    if (days) {
        if (*days < 1 || *days > 3650) return failed("days must be between 1 and 3650");
        start = now - seconds(static_cast<std::int64_t>(*days) * 86400);
    } else if (since) {
        auto read = util::rfc3339::parse(*since);
        if (!read) return failed("since must be an ISO-8601 date-time with a timezone offset");
        start = *read;
    }
    return std::chrono::floor<seconds>(start).time_since_epoch().count();
}

TelegramGetChatMessagesTool::TelegramGetChatMessagesTool(AgentToolContext context, ChatModel model, StartRequest start,
                                                         Clock now)
    : m_context(std::move(context)), m_model(std::move(model)), m_start(std::move(start)), m_now(std::move(now)) {
    if (!m_now) m_now = [] { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); };
}

std::string TelegramGetChatMessagesTool::name() const { return std::string(tool_name); }

llm::ToolDefinition TelegramGetChatMessagesTool::definition(std::string_view) const {
    return {std::string(tool_name),
            "Read messages over a time period from chat candidates selected from telegram_list_chats. Always call "
            "telegram_list_chats first for a chat named by the user. Make exactly one call to this tool: pass one "
            "chatId when there is one clear semantic match, or every plausible chatId together when several titles "
            "fit. Never make a separate call per candidate. Multiple candidates trigger a human-in-the-loop choice "
            "before reading. For relative periods such as '5 days' use days=5; use days=30 for a month. Returns up to "
            "200 newest-first messages without marking messages read. An empty messages array means there were no "
            "messages in the requested period.",
            parameters()};
}

Result<Json> TelegramGetChatMessagesTool::read_arguments(const Json& arguments) const {
    if (!arguments.is_object()) return std::unexpected(json::invalid_type(arguments, "struct GetChatMessagesArgs"));
    Json out = Json::object();
    for (const auto& [key, value] : arguments.items()) {
        if (key != "chatIds" && key != "query" && key != "days" && key != "since" && key != "cursor") continue;
        if (out.contains(key)) return std::unexpected(json::duplicate_field(key));
        if (key == "chatIds") {
            BC_TRY(text_list(value));
            out[key] = value;
        } else if (key == "days") {
            if (value.is_null()) {
                out[key] = nullptr;
                continue;
            }
            std::uint32_t days = 0;
            BC_TRY(json::detail::read_integer(value, days));
            out[key] = days;
        } else {
            if (value.is_null() && key != "query") {
                out[key] = nullptr;
                continue;
            }
            if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
            out[key] = value;
        }
    }
    for (const char* key : {"chatIds", "query"}) {
        if (!out.contains(key)) return std::unexpected(json::missing_field(key));
    }
    return out;
}

ToolResult<AgentTelegramChatRef> TelegramGetChatMessagesTool::resolve_chat(
    const std::vector<std::string>& candidates, const std::vector<AgentTelegramChatRef>& chats,
    const std::string& query) const {
    // The model may pass thousands of ids: one look-up each, never a scan.
    std::unordered_map<std::string_view, const AgentTelegramChatRef*> by_id;
    for (const auto& chat : chats) by_id.try_emplace(chat.chat_id, &chat);
    std::unordered_set<std::string_view> seen;
    std::vector<AgentTelegramChatRef> resolved;
    for (const auto& id : candidates) {
        if (!seen.insert(id).second) continue;
        const auto found = by_id.find(id);
        if (found == by_id.end()) {
            return failed(fmt::format("Telegram chat {} is not added to the active application context", id));
        }
        resolved.push_back(*found->second);
    }
    if (resolved.empty()) return failed("No Telegram chat candidates supplied");
    if (resolved.size() == 1) return resolved.front();
    std::vector<bridge::AgentTelegramChatChoice> choices;
    for (const auto& chat : resolved) choices.push_back({chat.chat_id, chat.title});
    auto chosen = m_context.bridge().request_telegram_chat_choice(m_context.app(), m_context.chat_id(), query,
                                                                  std::move(choices));
    if (!chosen) return failed(std::move(chosen.error().message));
    if (!chosen->chat_id) return failed("Telegram chat selection was cancelled");
    const auto match = std::find_if(resolved.begin(), resolved.end(),
                                    [&](const auto& chat) { return chat.chat_id == *chosen->chat_id; });
    if (match == resolved.end()) return failed("Selected Telegram chat is not a candidate");
    return *match;
}

ToolResult<Json> TelegramGetChatMessagesTool::call(const Json& arguments) const {
    std::vector<std::string> candidates;
    for (const auto& id : arguments["chatIds"]) candidates.push_back(id.get<std::string>());
    const std::string query = arguments["query"].get<std::string>();
    std::optional<std::uint32_t> days;
    if (const auto found = arguments.find("days"); found != arguments.end() && !found->is_null()) {
        days = found->get<std::uint32_t>();
    }
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
        const auto found = arguments.find(key);
        if (found == arguments.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const std::optional<std::string> since = text_of("since");
    const std::optional<std::string> cursor = text_of("cursor");

    std::vector<std::string> quoted;
    for (const auto& id : candidates) quoted.push_back(util::text::debug_quoted(id));
    log::info(log_target, "[agent::telegram_get_chat_messages] call chat_ids=[{}] days={} since={} cursor={}",
              fmt::join(quoted, ", "), days ? fmt::format("Some({})", *days) : "None", debug_option(since),
              cursor.has_value());

    auto chats = BC_TRY(m_context.telegram_added_chats());
    // A continuation page costs no model request and asks nobody.
    if (!cursor) {
        auto proposed = BC_TRY(semantic_chat_candidates(m_model, chats, query));
        std::unordered_set<std::string> given(candidates.begin(), candidates.end());
        for (auto& id : proposed) {
            if (given.insert(id).second) candidates.push_back(std::move(id));
        }
    }
    auto chat = BC_TRY(resolve_chat(candidates, chats, query));
    auto start = BC_TRY(parse_since(days, since, m_now()));
    return request_telegram(m_context, m_start, [&](const std::string& id) -> AgentTelegramProbeRequest {
        return probe::ChatMessages{id, chat, start, cursor};
    });
}

}  // namespace bc::plugins::agent::tools::telegram
