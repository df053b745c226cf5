#pragma once

// For the agent's tests: the application with the dispatcher and a test
// database holding providers and agents, the real keyring (gnome-keyring on
// a private bus) and the LLM provider peer.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/os/keychain/secret_store.hpp"
#include "platform/os/keychain/testing/keyring.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/keychain/keychain.hpp"

namespace bc::plugins::agent::testing {

inline db::connection::testing::TestServer* agent_server = db::migrations::testing::add_schema_test_server("agent-runtime");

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
        {1, peer_base, key_ok, "'m-agent'"},      {2, peer_base, nullptr, "'m'"},
        {3, peer_base, key_missing, "'m'"},       {4, "http://example.com/v1", key_ok, "'m'"},
        {5, peer_base, key_ok, "NULL"},           {6, " " + peer_base + " ", key_ok, "'m'"},
        {7, peer_base, key_not_utf8, "'m'"},      {8, "https://user:pw@example.com/v1", key_ok, "'m'"},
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

class AgentFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        namespace keyring = platform::os::keychain::testing;
        if (!keyring::TestKeyring::available() || !llm::testing::LlmPeer::available()) return;
        auto started = keyring::TestKeyring::start("agent-test-password");
        ASSERT_TRUE(started) << started.error().to_string();
        s_keyring = std::move(*started).release();
    }
    static void TearDownTestSuite() {
        keychain::set_secret_store(nullptr);
        delete s_keyring;
        s_keyring = nullptr;
    }

    void SetUp() override {
        if (s_keyring == nullptr) GTEST_SKIP() << "gnome-keyring, dbus-daemon or node is not installed (scripts/setup)";
        keychain::set_secret_store(
            platform::os::keychain::make_secret_service_store({s_keyring->bus_address(), std::chrono::seconds(10)}));
        ASSERT_TRUE(keychain::store_secret(key_ok, llm::SecretBuffer(stored_key)).has_value());
        ASSERT_TRUE(keychain::store_secret(key_not_utf8, llm::SecretBuffer("\xff\xfe key")).has_value());
        (void)keychain::delete_secret(key_missing);
        auto peer = llm::testing::LlmPeer::start();
        ASSERT_TRUE(peer) << peer.error().to_string();
        m_peer = std::move(*peer);
        db::commands::testing::HarnessOptions options;
        options.root_name = "agent-runtime-root";
        options.seed_sql = agent_seed(m_peer->base()) + extra_seed();
        options.on_event = [events = m_events](const platform::shell::Webview&, std::string_view event,
                                               const Json& payload) {
            if (!event.starts_with("agent-")) return;
            std::lock_guard lock(events->mutex);
            events->list.push_back(Json{{"event", event}, {"payload", payload}});
        };
        ASSERT_NO_FATAL_FAILURE(m_harness.start(agent_server->fresh_database(), std::move(options)));
        m_harness.app().manage(AgentRuntime::create(runtime_options()));
        m_harness.app().manage(AgentBridge{});
        m_harness.app().manage(AgentAttachmentRegistry{});
    }
    void TearDown() override {
        m_harness.stop();
        m_peer.reset();
    }

    virtual std::string extra_seed() const { return {}; }
    virtual AgentRuntimeOptions runtime_options() const {
        AgentRuntimeOptions options;
        options.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        return options;
    }

    const db::state::DbState& db() const { return m_harness.db(); }
    const AgentRuntime& runtime() const { return m_harness.app().state<AgentRuntime>(); }
    llm::testing::LlmPeer& peer() const { return *m_peer; }

    // The command's reply: {"ok": value} or {"err": error}.
    Json call(std::string command, Json payload) {
        const auto outcome = m_harness.call(std::move(command), std::move(payload));
        using Kind = platform::shell::InvokeOutcome::Kind;
        if (outcome.kind == Kind::Resolved) return Json{{"ok", outcome.value}};
        if (outcome.kind == Kind::Rejected) return Json{{"err", outcome.value}};
        return Json{{"dropped", true}};
    }
    static Json error(int code, std::string message) {
        return Json{{"err", {{"code", code}, {"message", std::move(message)}}}};
    }

    std::vector<Json> events() const {
        std::lock_guard lock(m_events->mutex);
        return m_events->list;
    }

    inline static platform::os::keychain::testing::TestKeyring* s_keyring = nullptr;
    struct Events {
        std::mutex mutex;
        std::vector<Json> list;
    };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    std::unique_ptr<llm::testing::LlmPeer> m_peer;
    db::commands::testing::CommandsHarness m_harness;
};

}  // namespace bc::plugins::agent::testing
