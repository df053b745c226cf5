/*
 * Carries out the mutations on LLM providers, agents, chats and chat messages. Each handler checks
 * its arguments, then runs fixed SQL with bound parameters through the caller's DbExecutor; where
 * a row must exist, RETURNING tells whether it did, and its absence becomes a "missing or
 * unavailable" error. Provider endpoints pass one shared rule before they are stored. No handler
 * begins or commits a transaction, so when a later statement fails, undoing the earlier ones is up
 * to the caller.
 */
#include "plugins/db/mutations/agent.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <boost/url/parse.hpp>

#include "plugins/db/mutations/args.hpp"
#include "plugins/db/mutations/common.hpp"

namespace bc::plugins::db::mutations::agent {

namespace {

namespace urls = boost::urls;

// The key itself is not stored here: $4 is cast to uuid, so only a reference, or NULL, fits.
constexpr std::string_view provider_insert_sql =
    "INSERT INTO llm_provider (id, name, endpoint, api_key_ref) VALUES ($1::uuid, $2, $3, $4::uuid)";
constexpr std::string_view agent_insert_sql =
    "INSERT INTO ai_agent (id, provider_id, name, model) VALUES ($1::uuid, $2::uuid, $3, $4)";
// Leaves api_key_ref alone, so an update cannot change or clear the key reference.
constexpr std::string_view provider_update_sql =
    "UPDATE llm_provider SET name = $2, endpoint = $3, updated_at = now() WHERE id = $1::uuid RETURNING id";
// Selects by provider and not by agent id, so each agent of the provider takes the new name.
constexpr std::string_view agent_rename_sql =
    "UPDATE ai_agent SET name = $2, updated_at = now() WHERE provider_id = $1::uuid";
// Finds the chats through ai_agent, so it has to run while the provider's agents still exist.
constexpr std::string_view provider_chats_delete_sql =
    "DELETE FROM ai_chat WHERE agent_id IN (SELECT id FROM ai_agent WHERE provider_id = $1::uuid)";
constexpr std::string_view provider_agents_delete_sql = "DELETE FROM ai_agent WHERE provider_id = $1::uuid";
constexpr std::string_view provider_delete_sql = "DELETE FROM llm_provider WHERE id = $1::uuid RETURNING id";
constexpr std::string_view agent_model_sql =
    "UPDATE ai_agent SET model = $2, updated_at = now() WHERE id = $1::uuid RETURNING id";
constexpr std::string_view chat_insert_sql =
    "INSERT INTO ai_chat (id, context_id, agent_id, title) VALUES ($1::uuid, $2::uuid, $3::uuid, $4)";

// One statement settles the chat's existence and visibility and copies its
// context, so a message can never carry another context than its chat.
constexpr std::string_view message_insert_sql = R"(INSERT INTO ai_chat_message (id, chat_id, context_id, role, content)
         SELECT $1::uuid, ai_chat.id, ai_chat.context_id, $3::ai_chat_message_role, $4
         FROM ai_chat
         WHERE ai_chat.id = $2::uuid
           AND EXISTS (
             SELECT 1
             FROM context
             WHERE context.id = ai_chat.context_id
               AND context.deleted = false
               AND context.user_id IS NOT DISTINCT FROM (
                 SELECT last_authenticated_user_id FROM app_state WHERE id = 1
               )
           )
         RETURNING id)";

// The failure's outermost text, its causes dropped: the handlers that read
// RETURNING rows name the step themselves.
std::string own_text(const Failure& failure) {
    // The first context is the outermost one; a failure without contexts has only its own message
    // to offer.
    return failure.contexts().empty() ? failure.message() : failure.contexts().front();
}

// Runs a statement with a RETURNING clause: whether it found its row. A
// failure becomes "{step}: {}" with the engine's message alone.
Result<bool> found_row(DbExecutor& executor, std::string_view sql, const connection::Params& params,
                       std::string_view step) {
    auto returned = executor.query_rows(sql, params);
    if (!returned) return fail("{}: {}", step, own_text(returned.error()));
    // No row is not a failure at this level. The callers turn false into an error that names the
    // missing id.
    return !returned->empty();
}

// An omitted value is passed as JSON null, so the statement still gets an argument for each of its
// parameters.
Json optional_text(const types::mutation::Omittable<std::string>& value) {
    return value.has_value() ? Json(value.value()) : Json(nullptr);
}

// Anything but Assistant becomes "user", so a role added to the enum would be stored as "user"
// until it is handled here.
std::string_view role_text(types::mutation::AiChatMessageRole role) {
    return role == types::mutation::AiChatMessageRole::Assistant ? "assistant" : "user";
}

// Accepts 127/8, 10/8, 172.16/12, 192.168/16 and 169.254/16. The mask keeps the upper four bits of
// the second byte: 172.31 gives 31 & 240 = 16 and matches, 172.32 gives 32 and does not.
bool is_private_ipv4(const std::array<unsigned char, 4>& b) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
}

bool is_private_ipv6(const urls::ipv6_address& address) {
    if (address.is_loopback()) return true;
    const auto b = address.to_bytes();
    if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7, unique local
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10, link-local
    if (address.is_v4_mapped()) return is_private_ipv4({b[12], b[13], b[14], b[15]});
    return false;
}

// Folds only ASCII letters of `text`, independent of the locale, so `suffix` must be given in
// lower case.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    // Leaves exactly as many characters as the suffix has, so one index serves both.
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != static_cast<unsigned char>(suffix[i])) return false;
    }
    return true;
}

// Judges the text alone and resolves nothing: a name that merely points to a private address is
// not private here.
bool is_private_name(std::string name) {
    // A fully qualified name may end in a dot.
    if (!name.empty() && name.back() == '.') name.pop_back();
    // The length makes the suffix test a comparison of the whole name, so "notlocalhost" and
    // "api.localhost" do not match.
    if (name.size() == 9 && ends_with_ignoring_case(name, "localhost")) return true;
    // More than six characters means that something stands before ".local"; the bare suffix is
    // refused.
    return name.size() > 6 && ends_with_ignoring_case(name, ".local");
}

bool has_private_host(const urls::url_view& url) {
    switch (url.host_type()) {
        case urls::host_type::ipv4: return is_private_ipv4(url.host_ipv4_address().to_bytes());
        case urls::host_type::ipv6: return is_private_ipv6(url.host_ipv6_address());
        case urls::host_type::name: return is_private_name(url.host_name());
        // Covers hosts that are neither an IPv4 or IPv6 address nor a name; they do not count as
        // private.
        default: return false;
    }
}

Result<void> require_acceptable_endpoint(std::string_view endpoint) {
    if (!endpoint_is_acceptable(endpoint)) return fail(std::string(endpoint_refusal));
    return {};
}

}  // namespace

bool endpoint_is_acceptable(std::string_view endpoint) {
    const auto parsed = urls::parse_uri(endpoint);
    if (!parsed) return false;
    const urls::url_view& url = *parsed;
    if (!url.has_authority() || url.has_userinfo() || url.encoded_host().empty()) return false;
    switch (url.scheme_id()) {
        case urls::scheme::https: return true;
        case urls::scheme::http: return has_private_host(url);
        default: return false;
    }
}

// All checks come before the first insert, so a refused argument writes nothing. The provider goes
// in before the agent, whose row carries the provider's id; the agent also takes the provider's
// name.
Result<void> connect_llm_provider(DbExecutor& executor, const types::mutation::LlmProviderConnectArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("name", args.name));
    BC_TRY(args::require_non_empty("endpoint", args.endpoint));
    BC_TRY(args::require_non_empty("agentId", args.agent_id));
    BC_TRY(require_acceptable_endpoint(args.endpoint));
    BC_TRY(common::execute_sql(executor, provider_insert_sql,
                               {Json(args.id), Json(args.name), Json(args.endpoint), optional_text(args.api_key_ref)}));
    return common::execute_sql(executor, agent_insert_sql,
                               {Json(args.agent_id), Json(args.id), Json(args.name), optional_text(args.model)});
}

Result<void> update_llm_provider(DbExecutor& executor, const types::mutation::LlmProviderUpdateArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("name", args.name));
    BC_TRY(args::require_non_empty("endpoint", args.endpoint));
    BC_TRY(require_acceptable_endpoint(args.endpoint));
    const bool found =
        BC_TRY(found_row(executor, provider_update_sql, {Json(args.id), Json(args.name), Json(args.endpoint)},
                         "failed to update llm_provider"));
    // Stops before the agents are renamed when no provider has this id.
    if (!found) return fail("provider {} is missing or unavailable", args.id);
    return common::execute_sql(executor, agent_rename_sql, {Json(args.id), Json(args.name)});
}

// Deletes from the leaves upward: chats, agents, then the provider. Only the last statement
// reports whether the provider existed, so an unknown id is noticed after the first two have run.
Result<void> remove_llm_provider(DbExecutor& executor, const types::mutation::IdMutationArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(common::execute_sql(executor, provider_chats_delete_sql, {Json(args.id)}));
    BC_TRY(common::execute_sql(executor, provider_agents_delete_sql, {Json(args.id)}));
    const bool found =
        BC_TRY(found_row(executor, provider_delete_sql, {Json(args.id)}, "failed to delete llm_provider"));
    if (!found) return fail("provider {} is missing or unavailable", args.id);
    return {};
}

Result<void> set_ai_agent_model(DbExecutor& executor, const types::mutation::AiAgentSetModelArgs& args) {
    BC_TRY(args::require_non_empty("id", args.id));
    // A model can be left out when connecting, but once set through here it cannot be emptied
    // again.
    BC_TRY(args::require_non_empty("model", args.model));
    const bool found = BC_TRY(
        found_row(executor, agent_model_sql, {Json(args.id), Json(args.model)}, "failed to update ai_agent model"));
    if (!found) return fail("agent {} is missing or unavailable", args.id);
    return {};
}

Result<void> create_ai_chat(DbExecutor& executor, const types::mutation::AiChatCreateArgs& args) {
    BC_TRY(args::require_non_empty("contextId", args.context_id));
    // Comes before the checks of id and agentId, so for an unavailable context that error is
    // reported even if the other arguments are empty too.
    const bool visible = BC_TRY(common::is_context_visible_for_current_owner(executor, args.context_id));
    if (!visible) return fail("context {} is missing or unavailable", args.context_id);
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("agentId", args.agent_id));
    return common::execute_sql(executor, chat_insert_sql,
                               {Json(args.id), Json(args.context_id), Json(args.agent_id), Json(args.title)});
}

Result<void> create_ai_chat_message(DbExecutor& executor, const types::mutation::AiChatMessageCreateArgs& args) {
    BC_TRY(args::require_non_empty("chatId", args.chat_id));
    BC_TRY(args::require_non_empty("id", args.id));
    BC_TRY(args::require_non_empty("content", args.content));
    // No separate visibility query is needed: the INSERT selects from ai_chat and yields no row if
    // the chat is unknown, its context deleted, or its owner another user. With nobody signed in
    // both owner values are NULL, which IS NOT DISTINCT FROM treats as equal, so anonymous chats
    // still work.
    const bool found =
        BC_TRY(found_row(executor, message_insert_sql,
                         {Json(args.id), Json(args.chat_id), Json(role_text(args.role)), Json(args.content)},
                         "failed to insert ai_chat_message"));
    // Gives one text for all these reasons, so the caller does not learn whether the chat exists
    // for someone else.
    if (!found) return fail("chat {} is missing or unavailable", args.chat_id);
    return {};
}

}  // namespace bc::plugins::db::mutations::agent
