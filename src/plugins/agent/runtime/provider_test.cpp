/*
 * Checks how a stored agent becomes a provider client, from single errors up to the model list
 * command, and how the default client is made from environment variables. The fixture tests use
 * stored agents, a keyring and a scripted peer that records the requests it gets, so they can
 * compare the key that was really sent. The cache tests need none of these: they replace the clock
 * and the scheduler through the cache's options and move time by hand. Error codes and texts are
 * compared in full, so a changed wording fails here.
 */
#include "plugins/agent/runtime/provider.hpp"

#include <map>

#include <gtest/gtest.h>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/db/mutations/agent.hpp"

namespace bc::plugins::agent {
namespace {

using testing::AgentFixture;

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class ProviderAccessTest : public AgentFixture {};

TEST_F(ProviderAccessTest, EachStoredAgentGivesItsCredentialsOrItsError) {
    auto loaded = load_provider_credentials(db(), testing::agent_ok);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->endpoint, peer().base());
    EXPECT_EQ(loaded->model, "m-agent");
    EXPECT_EQ(loaded->api_key.view(), testing::stored_key);
    auto no_model = load_provider_credentials(db(), testing::agent_no_model);
    ASSERT_TRUE(no_model) << no_model.error().message;
    // Loading succeeds without a model, since only a chat turn requires one.
    EXPECT_EQ(no_model->model, std::nullopt);

    // The first two ids fail inside the database, whose own text follows the prefix. The id with a
    // capital A is valid but unknown, and its message must repeat it as given, not in the lower
    // case that the database would print.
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
    // The second address is local and would pass without its surrounding spaces, so it shows that
    // the endpoint is not trimmed. The third uses https and is refused for its user info alone.
    for (const char* endpoint :
         {"http://example.com/v1", " http://127.0.0.1:9/v1 ", "https://u:p@example.com/v1", "ftp://example.com", ""}) {
        SCOPED_TRACE(endpoint);
        auto built = build_provider_client(endpoint, llm::SecretBuffer("k"));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error().code, 4619);
        EXPECT_EQ(built.error().message, refusal);
    }
    // Plain http passes for the loopback and the private address, while the public host needs
    // https. Building a client sends nothing, so no server has to listen at these addresses.
    for (const char* endpoint : {"https://api.example.com/v1/", "http://127.0.0.1:9/v1", "http://192.168.1.5/v1"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_TRUE(build_provider_client(endpoint, llm::SecretBuffer("k")));
    }
    // One trailing slash is dropped from the stored form, so both spellings of an endpoint give
    // the same base URL.
    auto trailing = build_provider_client(peer().base() + "/", llm::SecretBuffer("k"));
    ASSERT_TRUE(trailing);
    EXPECT_EQ(trailing->base_url(), peer().base());
}

// The Authorization header that reaches the provider through `client`.
std::string bearer_sent(const llm::ProviderClient& client, const llm::testing::LlmPeer& peer, std::string_view key) {
    // Failures come back as text instead of an assertion, so the caller's comparison fails and
    // shows the reason in place of the header.
    if (!peer.script(Json::array({{{"text", "ok"}}}), key)) return "the peer was not scripted";
    auto reply = client.respond(Json{{"input", Json::array()}});
    if (!reply) return reply.error().to_string();
    const Json requests = peer.requests().value_or(Json::array());
    // The last request is the one just sent; earlier ones may still be in the peer's record.
    return requests.empty() ? "no request" : requests.back()["headers"]["authorization"].get<std::string>();
}

TEST_F(ProviderAccessTest, ATurnsClientIsKeptUntilItsKeyIsStoredAgainOrRemoved) {
    // Counts the reads that reach the keyring. The later checks follow this number, because a kept
    // client and a rebuilt one would otherwise look the same from outside.
    const auto store = count_keyring_reads();
    ProviderClientCache cache;
    const llm::Limits limits;
    for (int turn = 0; turn < 3; ++turn) {
        SCOPED_TRACE(turn);
        auto provider = provider_for_turn(db(), testing::agent_ok, limits, cache);
        ASSERT_TRUE(provider) << provider.error().message;
        EXPECT_EQ(provider->model, "m-agent");
        EXPECT_EQ(bearer_sent(provider->client, peer(), testing::stored_key),
                  std::string("Bearer ") + testing::stored_key);
    }
    // The first of the three turns missed and read the key; the other two were served from the
    // cache.
    EXPECT_EQ(store->reads, 1);

    // Other limits are another client; the kept one stays.
    llm::Limits short_idle;
    // The limits are part of the cache key, so one changed field is a miss: a second read and a
    // second entry beside the first.
    short_idle.stall = std::chrono::seconds(1);
    ASSERT_TRUE(provider_for_turn(db(), testing::agent_ok, short_idle, cache));
    EXPECT_EQ(store->reads, 2);
    EXPECT_EQ(cache.size(), 2u);

    // Storing a secret changes the keychain's generation. The next lookup therefore drops both
    // entries, the one with the short stall included, and the turn adds one back, which is why the
    // size falls from 2 to 1 while the reads rise to 3.
    ASSERT_TRUE(keychain::store_secret(testing::key_ok, llm::SecretBuffer("sk-replaced")));
    auto replaced = provider_for_turn(db(), testing::agent_ok, limits, cache);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(store->reads, 3);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(bearer_sent(replaced->client, peer(), "sk-replaced"), "Bearer sk-replaced");

    // Deleting changes the generation too, so the kept client cannot hide that the key is gone.
    // The lookup empties the cache, and the failed read puts nothing back.
    ASSERT_TRUE(keychain::delete_secret(testing::key_ok));
    auto removed = provider_for_turn(db(), testing::agent_ok, limits, cache);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, 4618);
    EXPECT_EQ(removed.error().message, "No API key stored for this agent");
    EXPECT_EQ(cache.size(), 0u);
    // A missing key is not remembered: this turn asks the keyring again, which makes the fourth
    // and fifth reads out of these two failures.
    auto again = provider_for_turn(db(), testing::agent_ok, limits, cache);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "No API key stored for this agent");
    EXPECT_EQ(store->reads, 5);
}

TEST_F(ProviderAccessTest, AKeptClientGivesTheSameAnswersAsReadingAfresh) {
    ProviderClientCache cache;
    const std::string refusal = fmt::format("Failed to build LLM client: {}", db::mutations::agent::endpoint_refusal);
    // Follows the order of the steps in provider_for_turn: row, key, model, endpoint. The last two
    // agents have a key and a model, so they get as far as the endpoint check.
    const std::vector<std::pair<std::string, types::error::Error>> cases{
        {"not-a-uuid", {4615, "Failed to load agent config: invalid input syntax for type uuid: \"not-a-uuid\""}},
        {testing::agent_unknown, {4616, fmt::format("Agent {} not found", testing::agent_unknown)}},
        {testing::agent_no_key_ref, {4617, "Agent provider has no stored API key reference"}},
        {testing::agent_no_entry, {4618, "No API key stored for this agent"}},
        {testing::agent_not_utf8, {4618, "Stored API key is not valid UTF-8"}},
        {testing::agent_no_model, {4616, "Agent has no model configured"}},
        {testing::agent_plain_http, {4619, refusal}},
        {testing::agent_user_info, {4619, refusal}},
    };
    // Twice: the second round after agent_ok's client was kept.
    for (int round = 0; round < 2; ++round) {
        // In the second round this is a hit, so the failures are tried once more beside an entry
        // that was used again.
        ASSERT_TRUE(provider_for_turn(db(), testing::agent_ok, {}, cache));
        for (const auto& [id, expected] : cases) {
            SCOPED_TRACE(fmt::format("{} in round {}", id, round));
            auto failed = provider_for_turn(db(), id, {}, cache);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().code, expected.code);
            EXPECT_EQ(failed.error().message, expected.message);
        }
        // Only the good agent's client is in the cache: a failure neither adds an entry nor
        // removes the kept one.
        EXPECT_EQ(cache.size(), 1u);
    }
}

TEST(ProviderClientCacheTest, AnEntryLastsWhileItsGenerationAndAgeHold) {
    // Shared with the cache's clock function, so adding to it below moves the cache's time without
    // sleeping.
    auto now = std::make_shared<ProviderClientCache::Clock::time_point>();
    ProviderClientCache cache({.capacity = 2, .max_age = std::chrono::seconds(60), .now = [now] { return *now; }});
    const auto client = [](const char* key) {
        // Each call builds a separate client; value() throws if that fails, which ends the test.
        return llm::ProviderClient::make("http://127.0.0.1:9/v1", llm::SecretBuffer(key)).value();
    };
    const auto key_of = [](const char* ref) { return ProviderClientCache::Key{"http://127.0.0.1:9/v1", ref, {}}; };
    const auto kept = [&](const char* ref, std::uint64_t generation) {
        return cache.find(key_of(ref), generation).has_value();
    };

    cache.insert(key_of("a"), 7, client("ka"));
    EXPECT_TRUE(kept("a", 7));
    EXPECT_FALSE(kept("b", 7));
    // Same reference and limits with only the port changed, which must not find the client made
    // for the other endpoint.
    ProviderClientCache::Key other_endpoint = key_of("a");
    other_endpoint.endpoint = "http://127.0.0.1:10/v1";
    EXPECT_FALSE(cache.find(other_endpoint, 7));

    *now += std::chrono::seconds(59);
    // This hit at 59 s does not renew the entry. Its age counts from the insert, so one second
    // later it is 60 s old and gone.
    EXPECT_TRUE(kept("a", 7));
    *now += std::chrono::seconds(1);
    EXPECT_FALSE(kept("a", 7));
    EXPECT_EQ(cache.size(), 0u);

    // With room for two, the third insert pushes out a and leaves b and c.
    cache.insert(key_of("a"), 7, client("ka"));
    cache.insert(key_of("b"), 7, client("kb"));
    cache.insert(key_of("c"), 7, client("kc"));  // the oldest goes
    EXPECT_FALSE(kept("a", 7));
    EXPECT_TRUE(kept("b", 7));
    EXPECT_TRUE(kept("c", 7));
    cache.forget(key_of("b"));
    EXPECT_FALSE(kept("b", 7));
    // The lookup asks with generation 8 while c was kept under 7, so the sweep removes it even
    // though its age is fine.
    EXPECT_FALSE(kept("c", 8));  // a newer generation drops every entry
    EXPECT_EQ(cache.size(), 0u);
}

TEST(ProviderClientCacheTest, AnEntryTooOldIsDroppedByItsTimerWithoutALookup) {
    auto now = std::make_shared<ProviderClientCache::Clock::time_point>();
    // Collects the tasks instead of running them, so the test decides when each timer fires.
    std::vector<std::pair<std::chrono::seconds, std::function<void()>>> timers;
    ProviderClientCache cache(
        {.max_age = std::chrono::seconds(60),
         .now = [now] { return *now; },
         .schedule = [&timers](std::chrono::seconds delay,
                               std::function<void()> task) { timers.emplace_back(delay, std::move(task)); }});
    const ProviderClientCache::Key first{"http://127.0.0.1:9/v1", "a", {}};
    const ProviderClientCache::Key second{"http://127.0.0.1:9/v1", "b", {}};
    cache.insert(first, 1, llm::ProviderClient::make(first.endpoint, llm::SecretBuffer("ka")).value());
    *now += std::chrono::seconds(30);
    // Made at 30 s, so this entry reaches its limit at 90 s, while the first reaches it at 60 s.
    cache.insert(second, 1, llm::ProviderClient::make(second.endpoint, llm::SecretBuffer("kb")).value());
    // One timer for each insert, with the whole max_age as its delay.
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_EQ(timers[0].first, std::chrono::seconds(60));
    *now += std::chrono::seconds(30);
    timers[0].second();  // the first is 60 s old, the second 30 s
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.find(second, 1));
    *now += std::chrono::seconds(30);
    // At 90 s the second entry is 60 s old, and its own timer removes it without a lookup.
    timers[1].second();
    EXPECT_EQ(cache.size(), 0u);
}

TEST(TopChatModelTest, OnlyWholeAllowedIdsPassAfterAsciiLowerCasing) {
    // The refused ids are near misses: a suffix, a path in front, a trailing space, a shortened id
    // and the empty string. The last one has a non-breaking hyphen, U+2011, where the list has an
    // ASCII one, so it looks right but differs in its bytes.
    const std::vector<std::pair<std::string, bool>> cases{
        {"gpt-5.5", true},          {"GPT-5.5", true},       {"Claude-Haiku-4-5-20251001", true},
        {"gemini-3.6-flash", true}, {"gpt-5.5-mini", false}, {"models/gemini-3.5-flash", false},
        {"gpt-5.5 ", false},        {"gpt-5", false},        {"", false},
        {"gpt-4o-mini", false},     {"GPT\u20115.5", false},
    };
    for (const auto& [id, allowed] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(is_top_chat_model(id), allowed);
    }
}

TEST_F(ProviderAccessTest, TheModelListKeepsTheAllowedIdsInTheProvidersOrder) {
    // Five models, of which three should remain. The allowed id in capitals appears twice, and
    // only one model has a display name.
    ASSERT_TRUE(peer().control({{"reset", true},
                                {"key", testing::stored_key},
                                {"models", Json::array({{{"id", "gpt-5.5-mini"}},
                                                        {{"id", "GPT-5.5"}},
                                                        {{"id", "claude-opus-5"}, {"display_name", "Claude Opus 5"}},
                                                        {{"id", "text-embedding-3-small"}},
                                                        {{"id", "GPT-5.5"}}})}}));
    // The ids keep the provider's spelling, although they were compared in lower case, and the
    // repeated id is not merged. Where there is no display name, the id takes its place.
    const Json expected = Json::parse(R"({"ok":[{"id":"GPT-5.5","displayName":"GPT-5.5"},)"
                                      R"({"id":"claude-opus-5","displayName":"Claude Opus 5"},)"
                                      R"({"id":"GPT-5.5","displayName":"GPT-5.5"}]})");
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}), expected);
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_no_model}}), expected)
        << "the model is not needed";
    const Json recorded = peer().requests().value();
    // One request for each of the two calls: the listing does not reuse a client's earlier answer.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["path"], "/v1/models");
    EXPECT_EQ(recorded[0]["headers"]["authorization"], std::string("Bearer ") + testing::stored_key);

    // A list with no allowed model is a success with an empty array, not an error.
    ASSERT_TRUE(peer().control({{"models", Json::array({{{"id", "gpt-4o"}}})}}));
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}), Json::parse(R"({"ok":[]})"));

    const std::string refusal = fmt::format("Failed to build LLM client: {}", db::mutations::agent::endpoint_refusal);
    // These fail before a request is made. The agents with a refused endpoint do have a readable
    // key, since the endpoint is judged only after the key was loaded.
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
    // Valid JSON without the expected array must be an error, so that it is not taken for a
    // provider with no models.
    ASSERT_TRUE(peer().control({{"modelsBody", R"({"object":"list"})"}}));
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}),
              error(4620, "Failed to list provider models: the model list has no \"data\" array"));
    // The peer now expects another key and answers the stored one with 401. The reset also clears
    // its record, so the count below covers this call alone.
    ASSERT_TRUE(peer().control({{"reset", true}, {"key", "another-key"}}));
    EXPECT_EQ(call("agent_list_provider_models", {{"agentId", testing::agent_ok}}),
              error(4620, "Failed to list provider models: provider answered 401: Incorrect API key provided"));
    EXPECT_EQ(peer().requests().value().size(), 1u) << "nothing reached a refused endpoint";
}

TEST_F(ProviderAccessTest, ALockedKeyringIsAKeychainError) {
    ASSERT_TRUE(s_keyring->restart("a-wrong-password"));
    auto failed = load_provider_credentials(db(), testing::agent_ok);
    // Put back before the checks: a failed ASSERT leaves the test at once, and a keyring still
    // locked would then break the tests that use it afterwards.
    ASSERT_TRUE(s_keyring->restart("agent-test-password"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 4618);
    // Two prefixes stand in front of the cause, the first added by read_provider_key and the
    // second from the keychain.
    EXPECT_EQ(failed.error().message,
              "Failed to read API key: Failed to read keychain secret: Secret Service item is locked");
}

// A plain test class, as these cases need no database, keyring or peer.
class RuntimeCreateTest : public ::testing::Test {};

TEST_F(RuntimeCreateTest, TheEnvironmentGivesTheDefaultModelAndClient) {
    // An expected base is compared only where a client is expected; the other rows leave it empty.
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string model;
        bool client;
        std::optional<std::string> error;
        std::string base;
    };
    const std::string refusal(db::mutations::agent::endpoint_refusal);
    // Empty and unset differ from variable to variable. An empty model stays empty and an empty
    // key still makes a client, but an empty base URL falls back to the default one. Without a key
    // no client is tried, so even a base URL that would be refused gives no error.
    const std::vector<Case> cases{
        {"nothing set", {}, "gpt-4o-mini", false, std::nullopt, ""},
        {"empty model", {{"OPENAI_MODEL", ""}}, "", false, std::nullopt, ""},
        {"model and key",
         {{"OPENAI_MODEL", "gpt-5.5"}, {"OPENAI_API_KEY", "sk-1"}},
         "gpt-5.5",
         true,
         std::nullopt,
         "https://api.openai.com/v1"},
        {"empty key", {{"OPENAI_API_KEY", ""}}, "gpt-4o-mini", true, std::nullopt, "https://api.openai.com/v1"},
        {"local base URL",
         {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://127.0.0.1:8080/v1/"}},
         "gpt-4o-mini",
         true,
         std::nullopt,
         "http://127.0.0.1:8080/v1"},
        {"empty base URL",
         {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", ""}},
         "gpt-4o-mini",
         true,
         std::nullopt,
         "https://api.openai.com/v1"},
        {"refused base URL",
         {{"OPENAI_API_KEY", "k"}, {"OPENAI_BASE_URL", "http://example.com/v1"}},
         "gpt-4o-mini",
         false,
         refusal,
         ""},
        {"base URL without key",
         {{"OPENAI_BASE_URL", "http://example.com/v1"}},
         "gpt-4o-mini",
         false,
         std::nullopt,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRuntimeOptions options;
        // Stands in for the process's environment, so variables set on the machine cannot change
        // the result. It returns nullopt for an unset name and an empty string for one that is set
        // but empty, which the cases rely on.
        options.getenv = [env = c.environment](std::string_view name) -> std::optional<std::string> {
            const auto found = env.find(std::string(name));
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        const AgentRuntime made = AgentRuntime::create(options);
        EXPECT_EQ(made.default_model, c.model);
        // An ASSERT, because the next check reads through the optional client.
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
