#pragma once

// The agent's scene without a test framework, for the tests' fixture and the
// benchmarks: the stored providers and agents, a chat in an active context,
// the keys in the keychain and the managed states of a turn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/shell/app_handle.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/keychain/keychain.hpp"

namespace bc::plugins::agent::testing {

// The stored agents of the fixture and what each stands for.
inline constexpr const char* agent_ok = "a0000000-0000-4000-8000-000000000001";
inline constexpr const char* agent_no_key_ref = "a0000000-0000-4000-8000-000000000002";
inline constexpr const char* agent_no_entry = "a0000000-0000-4000-8000-000000000003";
inline constexpr const char* agent_plain_http = "a0000000-0000-4000-8000-000000000004";
inline constexpr const char* agent_no_model = "a0000000-0000-4000-8000-000000000005";
inline constexpr const char* agent_spaces = "a0000000-0000-4000-8000-000000000006";
inline constexpr const char* agent_not_utf8 = "a0000000-0000-4000-8000-000000000007";
inline constexpr const char* agent_user_info = "a0000000-0000-4000-8000-000000000008";
inline constexpr const char* agent_unknown = "a0000000-0000-4000-8000-0000000000ff";
inline constexpr const char* key_ok = "b0000000-0000-4000-8000-000000000001";
inline constexpr const char* key_missing = "b0000000-0000-4000-8000-000000000003";
inline constexpr const char* key_not_utf8 = "b0000000-0000-4000-8000-000000000007";
// The stored key: a marker that must appear in no request but its header.
inline constexpr const char* stored_key = "sk-marker-6f1e2d";

inline std::string agent_seed(const std::string& peer_base) {
    struct Row {
        int n;
        std::string endpoint;
        const char* key;
        const char* model;
    };
    const std::vector<Row> rows{
        {1, peer_base, key_ok, "'m-agent'"}, {2, peer_base, nullptr, "'m'"},
        {3, peer_base, key_missing, "'m'"},  {4, "http://example.com/v1", key_ok, "'m'"},
        {5, peer_base, key_ok, "NULL"},      {6, " " + peer_base + " ", key_ok, "'m'"},
        {7, peer_base, key_not_utf8, "'m'"}, {8, "https://user:pw@example.com/v1", key_ok, "'m'"},
    };
    std::string sql;
    for (const auto& row : rows) {
        sql += fmt::format(
            "INSERT INTO llm_provider (id, name, endpoint, api_key_ref) VALUES "
            "('c0000000-0000-4000-8000-00000000000{0}', 'provider {0}', '{1}', {2});"
            "INSERT INTO ai_agent (id, provider_id, name, model) VALUES "
            "('a0000000-0000-4000-8000-00000000000{0}', 'c0000000-0000-4000-8000-00000000000{0}', 'agent {0}', {3});",
            row.n, row.endpoint, row.key ? fmt::format("'{}'", row.key) : "NULL", row.model);
    }
    return sql;
}

// The chat of the turns, in the active context of nobody's workspace.
inline constexpr const char* turn_context = "c2000000-0000-4000-8000-000000000001";
inline constexpr const char* turn_chat = "d0000000-0000-4000-8000-000000000001";
inline std::string turn_chat_seed() {
    return fmt::format(
        "INSERT INTO context (id, title, color, cef_profile_id) SELECT '{0}', 'Work', '#112233', p.id "
        "FROM cef_profile p WHERE p.is_default;"
        "UPDATE app_state SET active_context_id = '{0}';"
        "INSERT INTO ai_chat (id, context_id, agent_id, title) VALUES ('{1}', '{0}', '{2}', 'Questions');",
        turn_context, turn_chat, agent_ok);
}

// The keys the stored agents name, in the keychain's current store: the
// good one, one that is not UTF-8, and none for key_missing.
inline keychain::KeychainResult<void> store_agent_secrets() {
    if (auto stored = keychain::store_secret(key_ok, keychain::SecretBuffer(stored_key)); !stored) return stored;
    if (auto stored = keychain::store_secret(key_not_utf8, keychain::SecretBuffer("\xff\xfe key")); !stored)
        return stored;
    (void)keychain::delete_secret(key_missing);
    return {};
}

// The states a turn reads, managed as start-up does.
inline void manage_agent_states(const platform::shell::AppHandle& app, AgentRuntimeOptions options) {
    app.manage(AgentRuntime::create(std::move(options)));
    app.manage(AgentBridge{});
    app.manage(AgentAttachmentRegistry{});
}

}  // namespace bc::plugins::agent::testing
