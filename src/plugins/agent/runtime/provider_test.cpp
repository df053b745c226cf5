#include "plugins/agent/runtime/provider.hpp"

#include <map>

#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/db/mutations/agent.hpp"

namespace bc::plugins::agent {
namespace {

using testing::AgentFixture;

class ProviderAccessTest : public AgentFixture {};

TEST_F(ProviderAccessTest, EachStoredAgentGivesItsCredentialsOrItsError) {
    auto loaded = load_provider_credentials(db(), testing::agent_ok);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->endpoint, peer().base());
    EXPECT_EQ(loaded->model, "m-agent");
    EXPECT_EQ(loaded->api_key.view(), testing::stored_key);
    auto no_model = load_provider_credentials(db(), testing::agent_no_model);
    ASSERT_TRUE(no_model) << no_model.error().message;
    EXPECT_EQ(no_model->model, std::nullopt);

    const std::vector<std::pair<std::string, types::error::Error>> cases{
        {"not-a-uuid", {4615, "Failed to load agent config: invalid input syntax for type uuid: \"not-a-uuid\""}},
        {"", {4615, "Failed to load agent config: invalid input syntax for type uuid: \"\""}},
        {testing::agent_unknown, {4616, fmt::format("Agent {} not found", testing::agent_unknown)}},
        {"A0000000-0000-4000-8000-0000000000FF", {4616, "Agent A0000000-0000-4000-8000-0000000000FF not found"}},
        {testing::agent_no_key_ref, {4617, "Agent provider has no stored API key reference"}},
        {testing::agent_no_entry, {4618, "No API key stored for this agent"}},
        {testing::agent_not_utf8, {4618, "Stored API key is not valid UTF-8"}},
    };
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE(id);
        auto failed = load_provider_credentials(db(), id);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().code, expected.code);
        EXPECT_EQ(failed.error().message, expected.message);
    }
}

TEST_F(ProviderAccessTest, TheKeyGoesOnlyToAnAcceptableEndpoint) {
    const std::string refusal = fmt::format("Failed to build LLM client: {}", db::mutations::agent::endpoint_refusal);
    for (const char* endpoint : {"http://example.com/v1", " http://127.0.0.1:9/v1 ", "https://u:p@example.com/v1",
                                 "ftp://example.com", ""}) {
        SCOPED_TRACE(endpoint);
        auto built = build_provider_client(endpoint, llm::SecretBuffer("k"));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().code, 4619);
        EXPECT_EQ(built.error().message, refusal);
    }
    for (const char* endpoint : {"https://api.example.com/v1/", "http://127.0.0.1:9/v1", "http://192.168.1.5/v1"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_TRUE(build_provider_client(endpoint, llm::SecretBuffer("k")));
    }
    auto trailing = build_provider_client(peer().base() + "/", llm::SecretBuffer("k"));
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->base_url(), peer().base());
}

TEST(TopChatModelTest, OnlyWholeAllowedIdsPassAfterAsciiLowerCasing) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"gpt-5.5", true},           {"GPT-5.5", true},           {"Claude-Haiku-4-5-20251001", true},
        {"gemini-3.6-flash", true},  {"gpt-5.5-mini", false},     {"models/gemini-3.5-flash", false},
        {"gpt-5.5 ", false},         {"gpt-5", false},            {"", false},
        {"gpt-4o-mini", false},      {"GPT\u20115.5", false},
    };
    for (const auto& [id, allowed] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(is_top_chat_model(id), allowed);
    }
}

TEST_F(ProviderAccessTest, TheModelListKeepsTheAllowedIdsInTheProvidersOrder) {
    ASSERT_TRUE(peer().control({{"reset", true},
                                {"key", testing::stored_key},
                                {"models", Json::array({{{"id", "gpt-5.5-mini"}},
                                                        {{"id", "GPT-5.5"}},
                                                        {{"id", "claude-opus-5"}, {"display_name", "Claude Opus 5"}},
                                                        {{"id", "text-embedding-3-small"}},
                                                        {{"id", "GPT-5.5"}}})}}));
    const Json expected = Json::parse(R"({"ok":[{"id":"GPT-5.5","displayName":"GPT-5.5"},)"
                                      R"({"id":"claude-opus-5","displayName":"Claude Opus 5"},)"
                                      R"({"id":"GPT-5.5","displayName":"GPT-5.5"}]})");
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}), expected);
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_no_model}}), expected)
        << "the model is not needed";
    const Json recorded = peer().requests().value();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["path"], "/v1/models");
    EXPECT_EQ(recorded[0]["headers"]["authorization"], std::string("Bearer ") + testing::stored_key);

    ASSERT_TRUE(peer().control({{"models", Json::array({{{"id", "gpt-4o"}}})}}));
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}), Json::parse(R"({"ok":[]})"));

    const std::string refusal = fmt::format("Failed to build LLM client: {}", db::mutations::agent::endpoint_refusal);
    const std::vector<std::pair<std::string, Json>> failures{
        {testing::agent_plain_http, error(4619, refusal)},
        {testing::agent_spaces, error(4619, refusal)},
        {testing::agent_user_info, error(4619, refusal)},
        {testing::agent_unknown, error(4616, fmt::format("Agent {} not found", testing::agent_unknown))},
        {testing::agent_no_key_ref, error(4617, "Agent provider has no stored API key reference")},
    };
    for (const auto& [id, expected_error] : failures) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("agent_list_provider_models", {{"agentId", id}}), expected_error);
    }
    ASSERT_TRUE(peer().control({{"modelsBody", R"({"object":"list"})"}}));
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}),
              error(4620, "Failed to list provider models: the model list has no \"data\" array"));
    ASSERT_TRUE(peer().control({{"reset", true}, {"key", "another-key"}}));
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}),
              error(4620, "Failed to list provider models: provider answered 401: Incorrect API key provided"));
    EXPECT_EQ(peer().requests().value().size(), 1u) << "nothing reached a refused endpoint";
}

TEST_F(ProviderAccessTest, ALockedKeyringIsAKeychainError) {
    ASSERT_TRUE(s_keyring->restart("a-wrong-password"));
    auto failed = load_provider_credentials(db(), testing::agent_ok);
    ASSERT_TRUE(s_keyring->restart("agent-test-password"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 4618);
    EXPECT_EQ(failed.error().message, "Failed to read API key: Failed to read keychain secret: Secret Service item is locked");
}

class RuntimeCreateTest : public ::testing::Test {};

TEST_F(RuntimeCreateTest, TheEnvironmentGivesTheDefaultModelAndClient) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string model;
        bool client;
        std::optional<std::string> error;
        std::string base;
    };
    const std::string refusal(db::mutations::agent::endpoint_refusal);
    const std::vector<Case> cases{
        {"nothing set", {}, "gpt-4o-mini", false, std::nullopt, ""},
        {"empty model", {{"OPENAI_MODEL", ""}}, "", false, std::nullopt, ""},
        {"model and key", {{"OPENAI_MODEL", "gpt-5.5"}, {"OPENAI_API_KEY", "sk-1"}}, "gpt-5.5", true, std::nullopt,
         "https://api.openai.com/v1"},
        {"empty key", {{"OPENAI_API_KEY", ""}}, "gpt-4o-mini", true, std::nullopt, "https://api.openai.com/v1"},
        {"local base URL", {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://127.0.0.1:8080/v1/"}}, "gpt-4o-mini",
         true, std::nullopt, "http://127.0.0.1:8080/v1"},
        {"empty base URL", {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", ""}}, "gpt-4o-mini", true, std::nullopt,
         "https://api.openai.com/v1"},
        {"refused base URL", {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://example.com/v1"}}, "gpt-4o-mini",
         false, refusal, ""},
        {"base URL without key", {{"OPENAI_BASE_URL", "http://example.com/v1"}}, "gpt-4o-mini", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRuntimeOptions options;
        options.getenv = [env = c.environment](std::string_view name) -> std::optional<std::string> {
            const auto found = env.find(std::string(name));
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        const AgentRuntime made = AgentRuntime::create(options);
        EXPECT_EQ(made.default_model, c.model);
        ASSERT_EQ(made.default_client.has_value(), c.client);
        if (c.client) {
            EXPECT_EQ(made.default_client->base_url(), c.base);
        }
        EXPECT_EQ(made.default_client_error, c.error);
        EXPECT_EQ(made.in_flight->load(), 0u);
    }
}

}  // namespace
}  // namespace bc::plugins::agent
