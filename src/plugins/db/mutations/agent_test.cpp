/*
 * Exercises the provider, agent, chat and chat message mutations by sending them as JSON requests
 * and comparing the result text and the stored rows. Small builder functions make the requests,
 * the fixture runs them, and row queries render the tables as JSON text for exact comparison.
 * Tests that start from seed() get old time stamps, so a changed stamp shows which rows a mutation
 * wrote. Lists of bad requests go through expect_refusals, which also compares the tables with
 * their state beforehand. The last test runs its mutations through run_with_pools instead, inside
 * a live batch, to see which pool changes they yield.
 */
#include "plugins/db/mutations/agent.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugins/db/live/live_events.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// Each kind of row has its own first group (d1 to d5), so an agent id can be sent where a provider
// id belongs without matching a row by accident. The letters are lower case, the form in which the
// database prints a UUID, so stored ids compare equal even when a test sent them in upper case.
// The endings 01, 02 and ff also fix the sequence that ORDER BY id gives in the expected strings.
constexpr const char* provider_1 = "d1000000-0000-4000-8000-000000000001";
constexpr const char* provider_2 = "d1000000-0000-4000-8000-000000000002";
constexpr const char* provider_new = "d1000000-0000-4000-8000-0000000000ff";
constexpr const char* agent_1 = "d2000000-0000-4000-8000-000000000001";
constexpr const char* agent_2 = "d2000000-0000-4000-8000-000000000002";
constexpr const char* agent_new = "d2000000-0000-4000-8000-0000000000ff";
constexpr const char* agent_chat_1 = "d3000000-0000-4000-8000-000000000001";
constexpr const char* agent_chat_2 = "d3000000-0000-4000-8000-000000000002";
constexpr const char* agent_chat_new = "d3000000-0000-4000-8000-0000000000ff";
constexpr const char* message_1 = "d4000000-0000-4000-8000-000000000001";
constexpr const char* message_2 = "d4000000-0000-4000-8000-000000000002";
constexpr const char* key_ref_1 = "d5000000-0000-4000-8000-000000000001";

// Puts the arguments under "args" beside the mutation's name, the shape that the request reader
// expects. Nothing is checked here, so tests can pass empty or malformed values and see them
// refused by the code under test.
Json envelope(std::string_view name, Json args) { return Json{{"name", name}, {"args", std::move(args)}}; }

// Separate from connect() so that a test can add the optional "apiKeyRef" and "model" keys before
// wrapping the arguments. Left out, both are stored as null.
Json connect_args(std::string_view id, std::string_view name, std::string_view endpoint, std::string_view agent) {
    return Json{{"id", id}, {"name", name}, {"endpoint", endpoint}, {"agentId", agent}};
}

Json connect(std::string_view id, std::string_view name, std::string_view endpoint, std::string_view agent) {
    return envelope("llmProvider.connect", connect_args(id, name, endpoint, agent));
}

Json update(std::string_view id, std::string_view name, std::string_view endpoint) {
    return envelope("llmProvider.update", Json{{"id", id}, {"name", name}, {"endpoint", endpoint}});
}

Json remove(std::string_view id) { return envelope("llmProvider.remove", Json{{"id", id}}); }

Json set_model(std::string_view id, std::string_view model) {
    return envelope("aiAgent.setModel", Json{{"id", id}, {"model", model}});
}

Json create_chat(std::string_view id, std::string_view context, std::string_view agent, std::string_view title) {
    return envelope("aiChat.create", Json{{"id", id}, {"contextId", context}, {"agentId", agent}, {"title", title}});
}

// Takes no context id: the mutation derives the message's context from the chat, which is what the
// message tests check.
Json add_message(std::string_view id, std::string_view chat, std::string_view role, std::string_view content) {
    return envelope("aiChatMessage.create", Json{{"id", id}, {"chatId", chat}, {"role", role}, {"content", content}});
}

class AgentTest : public CanvasFixture {
protected:
    // The qualified call is needed because this overload hides the base class's run(). An
    // unqualified call here would find this function again instead of the one that takes text.
    std::string run(const Json& request) { return CanvasFixture::run(json::dump(request)); }
    // Sends the text unchanged, for requests that a test spells out by hand to see how the reader
    // treats them.
    std::string run_text(std::string_view text) { return CanvasFixture::run(text); }

    // Provider 1 with agent 1 (model "m1", key ref 1) and provider 2 with
    // agent 2 (no model, no key ref); chat 1 with agent 1 in A, chat 2 with
    // agent 2 in B.
    void seed() {
        // The providers go in before the chats, because a chat's agent id must name an existing
        // agent row or the insert breaks a foreign key. Provider 1 carries the optional values and
        // provider 2 leaves them out, so the expected rows cover both the filled and the null
        // columns.
        Json first = connect_args(provider_1, "One", "https://one.test/v1", agent_1);
        first["apiKeyRef"] = key_ref_1;
        first["model"] = "m1";
        ASSERT_EQ(run(envelope("llmProvider.connect", first)), "OK");
        ASSERT_EQ(run(connect(provider_2, "Two", "http://127.0.0.1:11434", agent_2)), "OK");
        ASSERT_EQ(run(create_chat(agent_chat_1, ctx_a, agent_1, "first")), "OK");
        ASSERT_EQ(run(create_chat(agent_chat_2, ctx_b, agent_2, "")), "OK");
        // Old stamps, so that a test sees which rows a mutation touched.
        exec(
            "UPDATE llm_provider SET updated_at = '2001-01-01Z'; UPDATE ai_agent SET updated_at = '2001-01-01Z';"
            "UPDATE ai_chat SET updated_at = '2001-01-01Z'");
    }

    // The stamp itself varies from run to run, so the query reduces it to a flag: seed() sets
    // 2001, and a later write moves it past the 2002 limit and turns "touched" true. In the text
    // that rows() returns, the keys stand in alphabetical order, not in the order of the SELECT,
    // and expected strings must follow that.
    std::string providers() {
        return rows(
            "SELECT id, name, endpoint AS e, api_key_ref AS k, updated_at > '2002-01-01Z' AS touched "
            "FROM llm_provider ORDER BY id");
    }
    std::string agents() {
        return rows(
            "SELECT id, provider_id AS p, name, model AS m, system_prompt AS sp, temperature AS t, "
            "max_tool_turns AS turns, updated_at > '2002-01-01Z' AS touched FROM ai_agent ORDER BY id");
    }
    std::string chats() {
        return rows(
            "SELECT id, context_id AS c, agent_id AS a, title, updated_at > '2002-01-01Z' AS touched "
            "FROM ai_chat ORDER BY id");
    }
    // Reads the table directly, without regard to owner or deleted contexts, so a row that a user
    // could no longer reach still shows up here. The messages have no "touched" flag, unlike the
    // other three tables.
    std::string messages() {
        return rows(
            "SELECT id, chat_id AS chat, context_id AS c, role::text AS r, content FROM ai_chat_message "
            "ORDER BY id");
    }
    // One text for all four tables, so a single comparison catches a row added, removed or altered
    // in any of the selected columns. Empty tables give "[][][][]".
    std::string everything() { return providers() + agents() + chats() + messages(); }

    // One bad request with the full error text it must produce. The text is compared whole, so a
    // changed prefix or constraint name fails the case too.
    struct Refusal {
        const char* name;
        Json request;
        std::string error;
    };

    // Each request fails with its text and leaves every row as it was.
    void expect_refusals(const std::vector<Refusal>& refusals) {
        // Taken once, before the loop, so the cases share one starting state. A case that wrote
        // something would fail its own check and also the checks of the cases after it, so the
        // first failure in the output is the one to look at.
        const std::string before = everything();
        for (const auto& r : refusals) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(run(r.request), r.error);
            EXPECT_EQ(everything(), before);
        }
    }

    // The mutation as the worker runs it, inside a live batch: its outcome
    // and, when it committed, each pool change as "pool scope op id".
    std::string run_with_pools(const Json& request, std::vector<std::string>& changes) {
        // Reading happens before the transaction opens. The "READ: " prefix matches what the
        // fixture's own run reports for an unreadable request, so both ways of running give
        // comparable text.
        auto read = json::read<types::mutation::ExecuteMutationInput>(request);
        if (!read) return "READ: " + read.error().to_string();
        const types::mutation::DbMutationInput mutation(std::move(*read));
        // Filled inside the transaction but handed to the caller only after it has succeeded. A
        // transaction that fails at any point, even after the changes were gathered, therefore
        // reports none.
        std::vector<std::string> seen;
        auto result = conn().transaction([&](connection::EmbeddedDbTransaction& tx) -> Result<void> {
            // The order matters: the batch begins before the mutation so that it covers the
            // mutation's writes, and it is collected afterwards, in the same transaction, while
            // those writes can still be read there.
            auto batch = BC_TRY(live::MutationLiveBatch::begin_with_source(tx, live::LiveSource::Local));
            BC_TRY(execute_mutation(tx, mutation));
            auto events = BC_TRY(std::move(batch).collect(tx));
            // A mutation that yields no pool changes still counts as a success, with an empty
            // list.
            if (!events.changes) return {};
            for (const auto& set : events.changes->sets) {
                for (const auto& entry : set.changes) {
                    const Json image = json::write(entry);
                    // A set without a context id gets "-" in its place. Connecting provider 1 thus
                    // gives "pool.llmProvider - INSERT " and its id, while a chat in context A
                    // gives "pool.aiChat.byContext ", the id of A, " INSERT " and the chat's id. A
                    // missing operation or id shows as "?", which no expected line contains.
                    seen.push_back(fmt::format("{} {} {} {}", set.name, set.context_id.value_or("-"),
                                               image.value("__op__", "?"), image.value("id", "?")));
                    // What the front end is sent of a provider: the key
                    // reference, never a key.
                    if (set.name == "pool.llmProvider" && image.value("__op__", "") == "INSERT") {
                        // Compares the whole list of keys, not just the absence of one, so any
                        // column added to the provider's image fails here until someone decides
                        // that it may be sent. Values are not looked at. The check covers updates
                        // as well, since they also arrive as INSERT.
                        Json keys = Json::array();
                        for (const auto& [key, value] : image.items()) keys.push_back(key);
                        EXPECT_EQ(json::dump(keys),
                                  R"(["__op__","__source__","api_key_ref","created_at","endpoint","id","name",)"
                                  R"("updated_at"])");
                    }
                }
            }
            return {};
        });
        // On failure the caller's vector is left alone instead of being emptied. The pool test
        // relies on this: it fills the vector with a marker first and expects to find it unchanged
        // after a refusal.
        if (result) changes = std::move(seen);
        return result ? "OK" : result.error().to_string();
    }
};

// ---- providers and agents ---------------------------------------------------

TEST_F(AgentTest, ConnectStoresTheProviderAndItsAgentWithTheDefaults) {
    // A name of two blanks is accepted and stored as sent, because only the empty string is
    // refused. The same name goes to the agent, which has no name argument of its own.
    ASSERT_EQ(run(connect(provider_new, "  ", "https://api.test/v1", agent_new)), "OK");
    EXPECT_EQ(providers(), fmt::format(R"([{{"e":"https://api.test/v1","id":"{}","k":null,"name":"  ",)"
                                       R"("touched":true}}])",
                                       provider_new));
    // The request names neither model nor settings, so these are the values a new agent starts
    // with: no model, an empty system prompt, no temperature and 12 tool turns.
    EXPECT_EQ(agents(), fmt::format(R"([{{"id":"{}","m":null,"name":"  ","p":"{}","sp":"","t":null,"touched":true,)"
                                    R"("turns":12}}])",
                                    agent_new, provider_new));

    // A key reference and an empty model are stored as given; ids as the
    // database writes them.
    Json args = connect_args(upper_case(provider_2), "Two", "https://two.test", upper_case(agent_2));
    // The reference is sent in upper case and read back in lower case, since the database keeps a
    // UUID as a value and not as text. The empty model below, by contrast, stays an empty string
    // and does not become null.
    args["apiKeyRef"] = upper_case(key_ref_1);
    args["model"] = "";
    ASSERT_EQ(run(envelope("llmProvider.connect", args)), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT api_key_ref AS k, model AS m FROM llm_provider JOIN ai_agent "
                               "ON ai_agent.provider_id = llm_provider.id WHERE llm_provider.id = '{}'",
                               provider_2)),
              fmt::format(R"([{{"k":"{}","m":""}}])", key_ref_1));
}

// The cases at the top of the list are built so that several checks would fail at once, and the
// error shows which one comes first: id, name, endpoint and agent id must be non-empty, then the
// endpoint rule applies. What passes these checks is left to the database, whose own message
// follows the SQL failure prefix.
TEST_F(AgentTest, ConnectRefusesInOrderAndLeavesNeitherRow) {
    // A failed ASSERT inside seed() only leaves seed(). The wrapper makes the test stop as well,
    // so it does not go on with half of its rows.
    ASSERT_NO_FATAL_FAILURE(seed());
    const std::string sql_failure = "failed to execute embedded DB mutation SQL: ";
    const std::string name_255(255, 'n');
    // Takes the arguments by value, so each case changes one key in its own copy and "fresh" stays
    // valid for the next. The only thing wrong with such a request is then the key under test.
    auto with = [](Json args, const char* key, Json value) {
        args[key] = std::move(value);
        return envelope("llmProvider.connect", std::move(args));
    };
    // Valid as it stands, with a name and ids that no seeded row uses. In the case of the taken
    // agent id the provider's insert would succeed alone; the unchanged tables show that it is
    // undone together with the agent's.
    const Json fresh = connect_args(provider_new, "New", "https://new.test", agent_new);
    expect_refusals({
        {"empty id first", connect("", "", "", ""), "id must be a non-empty string"},
        {"then empty name", connect(provider_new, "", "", ""), "name must be a non-empty string"},
        {"then empty endpoint", connect(provider_new, "New", "", ""), "endpoint must be a non-empty string"},
        {"then empty agent id, before the endpoint rule", connect(provider_new, "New", "ftp://x.test", ""),
         "agentId must be a non-empty string"},
        {"then the endpoint rule", connect(provider_new, "New", "http://example.com", agent_new),
         std::string(agent::endpoint_refusal)},
        {"a taken provider name", connect(provider_new, "One", "https://new.test", agent_new),
         sql_failure + "duplicate key value violates unique constraint \"llm_provider_name_unique\""},
        {"a taken provider id", connect(provider_1, "New", "https://new.test", agent_new),
         sql_failure + "duplicate key value violates unique constraint \"llm_provider_pkey\""},
        {"a taken agent id: the provider goes too", connect(provider_new, "New", "https://new.test", agent_1),
         sql_failure + "duplicate key value violates unique constraint \"ai_agent_pkey\""},
        {"a name of 256 characters", connect(provider_new, name_255 + "x", "https://new.test", agent_new),
         sql_failure + "new row for relation \"llm_provider\" violates check constraint \"llm_provider_name_check\""},
        {"an endpoint of 2049 characters",
         connect(provider_new, "New", "https://new.test/" + std::string(2049 - 17, 'p'), agent_new),
         sql_failure +
             "new row for relation \"llm_provider\" violates check constraint \"llm_provider_endpoint_check\""},
        {"an empty key reference", with(fresh, "apiKeyRef", ""),
         sql_failure + "invalid input syntax for type uuid: \"\""},
        {"a model of 256 characters", with(fresh, "model", name_255 + "m"),
         sql_failure + "new row for relation \"ai_agent\" violates check constraint \"ai_agent_model_check\""},
        {"an id that is no UUID", connect("p1", "New", "https://new.test", agent_new),
         sql_failure + "invalid input syntax for type uuid: \"p1\""},
        {"an agent id that is no UUID", connect(provider_new, "New", "https://new.test", "a1"),
         sql_failure + "invalid input syntax for type uuid: \"a1\""},
    });
    // A name of 255 characters is within the limit.
    EXPECT_EQ(run(connect(provider_new, name_255, "https://new.test", agent_new)), "OK");
}

// Leaving either key out is allowed, but sending it as null is not: the reader fails before any
// mutation runs. This differs from the stored column, which is null when the key was left out.
TEST_F(AgentTest, TheReaderRefusesANullKeyReferenceOrModel) {
    // Leaves both the arguments and the outer object open, so that each case can append one more
    // key and close them. The doubled braces here become single ones in fmt::format, while the
    // "}}" in the tails below is plain text that really closes two objects.
    const std::string head = fmt::format(R"({{"name": "llmProvider.connect", "args": {{"id": "{}", "name": "N",
        "endpoint": "https://n.test", "agentId": "{}")",
                                         provider_new, agent_new);
    EXPECT_EQ(run_text(head + R"(, "apiKeyRef": null}})"), "READ: invalid type: null, expected a string");
    EXPECT_EQ(run_text(head + R"(, "model": null}})"), "READ: invalid type: null, expected a string");
    EXPECT_EQ(providers(), "[]");
}

// The rule in short: https may go to any host, plain http only to a local or private one, and user
// info in the address is refused with either scheme, even for localhost.
TEST_F(AgentTest, EndpointsMustKeepTheKeyOffTheOpenNetworkAndOutOfTheText) {
    struct Case {
        std::string endpoint;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/v1", true},
        {"https://api.example.com:8443/v1?x=1#f", true},
        {"HTTPS://API.EXAMPLE.COM/", true},
        {"https://203.0.113.7/", true},
        {"http://127.0.0.1:11434", true},
        {"http://127.8.9.10/", true},
        {"http://localhost:8080/v1", true},
        {"http://LocalHost/", true},
        {"http://[::1]/", true},
        {"http://10.0.0.5:8000/v1", true},
        {"http://172.16.0.1/", true},
        {"http://172.31.255.255/", true},
        {"http://192.168.1.20/", true},
        {"http://169.254.3.4/", true},
        {"http://[fd12:3456::1]:8080/", true},
        {"http://[fc00::1]/", true},
        {"http://[fe80::1]/", true},
        {"http://[febf::1]/", true},
        {"http://[::ffff:192.168.0.1]/", true},
        {"http://gpu-box.local:11434/", true},
        {"http://gpu-box.LOCAL./", true},
        // Refused: not absolute, no host, another scheme, user info, a
        // public host over http, white space.
        {"/v1/chat", false},
        {"api.example.com/v1", false},
        {"//api.example.com/v1", false},
        {"ftp:", false},
        {"ftp://files.example.com/", false},
        {"ws://localhost:8080/", false},
        {"https:", false},
        {"https:api.example.com", false},
        {"https:///v1", false},
        {"https://user:pw@host", false},
        {"https://user@host/", false},
        {"https://@host/", false},
        {"http://user:pw@localhost/", false},
        {"http://example.com", false},
        {"http://8.8.8.8/", false},
        {"http://172.15.0.1/", false},
        {"http://172.32.0.1/", false},
        {"http://192.169.0.1/", false},
        {"http://0.0.0.0/", false},
        {"http://[2001:db8::1]/", false},
        {"http://[fec0::1]/", false},
        {"http://[::ffff:8.8.8.8]/", false},
        {"http://localhost.example.com/", false},
        {"http://notlocalhost/", false},
        {"http://.local/", false},
        {"http://local/", false},
        {"http://example.local.com/", false},
        {" https://api.example.com", false},
        {"https://api.example.com ", false},
        {"https://api example.com/", false},
        {"https://api.example.com/v1 chat", false},
        {"http://localhost\t/", false},
    };
    ASSERT_NO_FATAL_FAILURE(seed());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Asks the rule directly first, then through both mutations that store an endpoint. A
        // failure thus shows whether the rule itself is off or one of the mutations applies it
        // differently.
        EXPECT_EQ(agent::endpoint_is_acceptable(c.endpoint), c.accepted);
        const std::string expected = c.accepted ? "OK" : std::string(agent::endpoint_refusal);
        // Removes what an accepted case before this one stored; otherwise the next connect would
        // fail on the taken id and name and not on its endpoint. After a refused case there is
        // nothing to delete, which is no error.
        exec(fmt::format("DELETE FROM ai_agent WHERE id = '{}'; DELETE FROM llm_provider WHERE id = '{}'", agent_new,
                         provider_new));
        EXPECT_EQ(run(connect(provider_new, "New", c.endpoint, agent_new)), expected);
        // Sends provider 2 its current name, so the unique name constraint cannot get in the way
        // and the endpoint alone decides the outcome.
        EXPECT_EQ(run(update(provider_2, "Two", c.endpoint)), expected);
        // Stored exactly as sent, or not at all.
        const Json stored = Json::array({Json{{"e", c.accepted ? c.endpoint : "http://127.0.0.1:11434"}}});
        EXPECT_EQ(rows(fmt::format("SELECT endpoint AS e FROM llm_provider WHERE id = '{}'", provider_2)),
                  json::dump(stored));
        EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM llm_provider WHERE id = '{}'", provider_new)),
                  c.accepted ? R"([{"n":1}])" : R"([{"n":0}])");
        // Puts the seeded endpoint back, because a refused case compares against exactly this
        // value and would otherwise find the endpoint of the last accepted one.
        exec(fmt::format("UPDATE llm_provider SET endpoint = 'http://127.0.0.1:11434' WHERE id = '{}'", provider_2));
    }
}

// An update carries id, name and endpoint but no key reference or model, so the test checks that
// both survive. The agent is found through its provider and follows the new name; provider 2 and
// its agent must stay untouched.
TEST_F(AgentTest, UpdateRenamesTheProviderAndItsAgentAndKeepsTheKeyReference) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_EQ(run(update(upper_case(provider_1), "Uno", "http://192.168.0.9:8000/v1")), "OK");
    EXPECT_EQ(providers(),
              fmt::format(R"([{{"e":"http://192.168.0.9:8000/v1","id":"{}","k":"{}","name":"Uno","touched":true}},)"
                          R"({{"e":"http://127.0.0.1:11434","id":"{}","k":null,"name":"Two","touched":false}}])",
                          provider_1, key_ref_1, provider_2));
    EXPECT_EQ(rows("SELECT id, name, model AS m, updated_at > '2002-01-01Z' AS touched FROM ai_agent ORDER BY id"),
              fmt::format(R"([{{"id":"{}","m":"m1","name":"Uno","touched":true}},)"
                          R"({{"id":"{}","m":null,"name":"Two","touched":false}}])",
                          agent_1, agent_2));

    // Repeating the current values still stamps both rows.
    exec("UPDATE llm_provider SET updated_at = '2001-01-01Z'; UPDATE ai_agent SET updated_at = '2001-01-01Z'");
    ASSERT_EQ(run(update(provider_2, "Two", "http://127.0.0.1:11434")), "OK");
    EXPECT_EQ(rows("SELECT name, updated_at > '2002-01-01Z' AS touched FROM llm_provider ORDER BY id"),
              R"([{"name":"Uno","touched":false},{"name":"Two","touched":true}])");
    // Provider 1 was written earlier in this test, but the stamps have been reset since, so its
    // false flags show that the second update reached provider 2 and its agent alone.
    EXPECT_EQ(rows("SELECT name, updated_at > '2002-01-01Z' AS touched FROM ai_agent ORDER BY id"),
              R"([{"name":"Uno","touched":false},{"name":"Two","touched":true}])");
}

// The checks run in the same order as for connect, without the agent id. Database errors carry a
// different prefix here, which names the table, so the two sets of texts cannot be shared. An id
// that is no UUID passes the check for emptiness and is turned down only by the database.
TEST_F(AgentTest, UpdateRefusesInOrderAndKeepsTheOldNamesAndEndpoint) {
    ASSERT_NO_FATAL_FAILURE(seed());
    expect_refusals({
        {"empty id first", update("", "", ""), "id must be a non-empty string"},
        {"then empty name", update(provider_1, "", ""), "name must be a non-empty string"},
        {"then empty endpoint", update(provider_1, "Uno", ""), "endpoint must be a non-empty string"},
        {"then the endpoint rule", update(provider_1, "Uno", "https://user:pw@one.test"),
         std::string(agent::endpoint_refusal)},
        {"an unknown provider", update(provider_new, "Uno", "https://one.test"),
         fmt::format("provider {} is missing or unavailable", provider_new)},
        {"an unknown provider named as sent", update(upper_case(provider_new), "Uno", "https://one.test"),
         fmt::format("provider {} is missing or unavailable", upper_case(provider_new))},
        {"another provider's name", update(provider_1, "Two", "https://one.test"),
         "failed to update llm_provider: duplicate key value violates unique constraint \"llm_provider_name_unique\""},
        {"a name of 256 characters", update(provider_1, std::string(256, 'n'), "https://one.test"),
         "failed to update llm_provider: new row for relation \"llm_provider\" violates check constraint "
         "\"llm_provider_name_check\""},
        {"an id that is no UUID", update("one", "Uno", "https://one.test"),
         "failed to update llm_provider: invalid input syntax for type uuid: \"one\""},
    });
}

TEST_F(AgentTest, RemoveTakesTheChatsTheirMessagesTheAgentAndTheProvider) {
    ASSERT_NO_FATAL_FAILURE(seed());
    // Gives agent 1 a second chat in another context, so the removal has to follow the agent and
    // cannot stop at a single context.
    ASSERT_EQ(run(create_chat(agent_chat_new, ctx_b, agent_1, "second")), "OK");
    ASSERT_EQ(run(add_message(message_1, agent_chat_1, "user", "hello")), "OK");
    ASSERT_EQ(run(add_message(message_2, agent_chat_new, "assistant", "hi")), "OK");
    // Belongs to provider 2's chat and shares context B with a chat that goes. It must survive,
    // which shows that the messages are chosen by chat and not by context.
    ASSERT_EQ(run(add_message("d4000000-0000-4000-8000-000000000003", agent_chat_2, "user", "other")), "OK");

    ASSERT_EQ(run(remove(upper_case(provider_1))), "OK");
    EXPECT_EQ(rows("SELECT id FROM llm_provider"), fmt::format(R"([{{"id":"{}"}}])", provider_2));
    EXPECT_EQ(rows("SELECT id FROM ai_agent"), fmt::format(R"([{{"id":"{}"}}])", agent_2));
    EXPECT_EQ(rows("SELECT id FROM ai_chat"), fmt::format(R"([{{"id":"{}"}}])", agent_chat_2));
    EXPECT_EQ(rows("SELECT id FROM ai_chat_message"), R"([{"id":"d4000000-0000-4000-8000-000000000003"}])");

    // A provider without chats goes as well; then nothing is left.
    exec(fmt::format("DELETE FROM ai_chat WHERE id = '{}'", agent_chat_2));
    ASSERT_EQ(run(remove(provider_2)), "OK");
    // One empty list for each of the four tables. Provider 2's message went together with its
    // chat, deleted just above, so no message outlives the chat it belonged to.
    EXPECT_EQ(everything(), "[][][][]");
}

TEST_F(AgentTest, RemoveRefusesAndDeletesNothing) {
    ASSERT_NO_FATAL_FAILURE(seed());
    // With a message added to the seeded rows, all four tables have something to lose, so a
    // removal that deletes from one of them before it refuses would be noticed.
    ASSERT_EQ(run(add_message(message_1, agent_chat_1, "user", "hello")), "OK");
    expect_refusals({
        {"empty id", remove(""), "id must be a non-empty string"},
        {"an unknown provider", remove(provider_new),
         fmt::format("provider {} is missing or unavailable", provider_new)},
        // An agent id is no provider id: its chats stay.
        {"an agent's id", remove(agent_1), fmt::format("provider {} is missing or unavailable", agent_1)},
        {"an id that is no UUID", remove("one"),
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"one\""},
    });
}

TEST_F(AgentTest, SetModelReplacesTheModelAndNeverClearsIt) {
    ASSERT_NO_FATAL_FAILURE(seed());
    // A single blank counts as a model, since only the empty string is refused. There is thus no
    // way back to null through this mutation.
    ASSERT_EQ(run(set_model(upper_case(agent_2), " ")), "OK");
    ASSERT_EQ(run(set_model(agent_1, "m1")), "OK");  // the same model still stamps the row
    EXPECT_EQ(rows("SELECT id, model AS m, updated_at > '2002-01-01Z' AS touched FROM ai_agent ORDER BY id"),
              fmt::format(R"([{{"id":"{}","m":"m1","touched":true}},{{"id":"{}","m":" ","touched":true}}])", agent_1,
                          agent_2));
    // Setting a model writes the agent's row alone; its provider keeps the old stamp, unlike an
    // update, which stamps both.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM llm_provider WHERE updated_at > '2002-01-01Z'"), R"([{"n":0}])");

    expect_refusals({
        {"empty id first", set_model("", ""), "id must be a non-empty string"},
        {"then empty model", set_model(agent_1, ""), "model must be a non-empty string"},
        {"an unknown agent", set_model(agent_new, "m"), fmt::format("agent {} is missing or unavailable", agent_new)},
        {"a provider's id", set_model(provider_1, "m"), fmt::format("agent {} is missing or unavailable", provider_1)},
        {"a model of 256 characters", set_model(agent_1, std::string(256, 'm')),
         "failed to update ai_agent model: new row for relation \"ai_agent\" violates check constraint "
         "\"ai_agent_model_check\""},
        {"an id that is no UUID", set_model("a1", "m"),
         "failed to update ai_agent model: invalid input syntax for type uuid: \"a1\""},
    });
}

// ---- agent chats --------------------------------------------------------------

TEST_F(AgentTest, ChatsGoIntoVisibleContextsOnly) {
    ASSERT_NO_FATAL_FAILURE(seed());
    // An archived context takes a chat; the title may be empty.
    ASSERT_EQ(run(create_chat(upper_case(agent_chat_new), upper_case(ctx_b), upper_case(agent_2), "")), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT context_id AS c, agent_id AS a, title FROM ai_chat WHERE id = '{}'",
                               agent_chat_new)),
              fmt::format(R"([{{"a":"{}","c":"{}","title":""}}])", agent_2, ctx_b));
    // Frees the id again, since the refusals below send the same one. With the row still there,
    // some of them would fail on the taken id and not for the reason they name.
    exec(fmt::format("DELETE FROM ai_chat WHERE id = '{}'", agent_chat_new));

    const std::string sql_failure = "failed to execute embedded DB mutation SQL: ";
    // The order differs from the other mutations: the context id is checked first, including a
    // lookup of the context, and only then the chat's id and the agent's id. That is why a
    // malformed context id fails in the existence query, while a malformed agent id gets as far as
    // the insert and carries its prefix. Deleted, foreign and unknown contexts all give the same
    // text, so the error does not tell them apart.
    expect_refusals({
        {"empty context id first", create_chat("", "", "", ""), "contextId must be a non-empty string"},
        {"the context before the other checks", create_chat("", ctx_del, "", ""),
         fmt::format("context {} is missing or unavailable", ctx_del)},
        {"another owner's context", create_chat(agent_chat_new, ctx_u1, agent_1, "t"),
         fmt::format("context {} is missing or unavailable", ctx_u1)},
        {"an unknown context", create_chat(agent_chat_new, note_new, agent_1, "t"),
         fmt::format("context {} is missing or unavailable", note_new)},
        {"a context id that is no UUID", create_chat(agent_chat_new, "ctx", agent_1, "t"),
         "failed to query embedded DB existence: invalid input syntax for type uuid: \"ctx\""},
        {"then empty id", create_chat("", ctx_a, "", ""), "id must be a non-empty string"},
        {"then empty agent id", create_chat(agent_chat_new, ctx_a, "", ""), "agentId must be a non-empty string"},
        {"an agent id without a row", create_chat(agent_chat_new, ctx_a, agent_new, "t"),
         sql_failure + "insert or update on table \"ai_chat\" violates foreign key constraint "
                       "\"ai_chat_agent_id_fkey\""},
        {"a taken chat id", create_chat(agent_chat_1, ctx_a, agent_1, "t"),
         sql_failure + "duplicate key value violates unique constraint \"ai_chat_pkey\""},
        {"a title of 256 characters", create_chat(agent_chat_new, ctx_a, agent_1, std::string(256, 't')),
         sql_failure + "new row for relation \"ai_chat\" violates check constraint \"ai_chat_title_check\""},
        {"an agent id that is no UUID", create_chat(agent_chat_new, ctx_a, "a1", "t"),
         sql_failure + "invalid input syntax for type uuid: \"a1\""},
    });

    // After sign-in only the user's own contexts take chats.
    set_owner(user_1);
    // Signing in turns access round: context A, which took chats until now, is refused, and user
    // 1's context, refused above, is accepted. Agent 1 was connected before the sign-in and can
    // still be used.
    EXPECT_EQ(run(create_chat(agent_chat_new, ctx_a, agent_1, "t")),
              fmt::format("context {} is missing or unavailable", ctx_a));
    EXPECT_EQ(run(create_chat(agent_chat_new, ctx_u1, agent_1, "t")), "OK");
}

TEST_F(AgentTest, AMessageAlwaysTakesItsChatsContext) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_EQ(run(add_message(message_1, upper_case(agent_chat_2), "assistant", " \t ")), "OK");
    ASSERT_EQ(run(add_message(message_2, agent_chat_1, "user", "hello")), "OK");
    // The raw string holds a backslash and a "t", which is how JSON writes the real tab that was
    // sent; the blanks around it are kept as well. The first message has context B and the second
    // context A, each taken from its chat, since the requests name no context.
    EXPECT_EQ(messages(), fmt::format(R"([{{"c":"{}","chat":"{}","content":" \t ","id":"{}","r":"assistant"}},)"
                                      R"({{"c":"{}","chat":"{}","content":"hello","id":"{}","r":"user"}}])",
                                      ctx_b, agent_chat_2, message_1, ctx_a, agent_chat_1, message_2));
    // Appending leaves the chat row as it was.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM ai_chat WHERE updated_at > '2002-01-01Z'"), R"([{"n":0}])");

    // In another user's context, once signed in as that user.
    exec(fmt::format("INSERT INTO ai_chat (id, context_id, agent_id) VALUES ('{}', '{}', '{}')", agent_chat_new, ctx_u1,
                     agent_1));
    // The chat exists, but its context belongs to user 1, so without the sign-in it is reported as
    // missing. The same request with the same message id succeeds below, which it could not do if
    // this attempt had left a row.
    EXPECT_EQ(run(add_message("d4000000-0000-4000-8000-000000000003", agent_chat_new, "user", "x")),
              fmt::format("chat {} is missing or unavailable", agent_chat_new));
    set_owner(user_1);
    ASSERT_EQ(run(add_message("d4000000-0000-4000-8000-000000000003", agent_chat_new, "user", "x")), "OK");
    // Looks across all messages written so far, whoever owns them, for one whose context differs
    // from that of its chat.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM ai_chat_message m JOIN ai_chat c ON c.id = m.chat_id "
                   "WHERE m.context_id <> c.context_id"),
              R"([{"n":0}])");
}

// A role outside the two known ones, or one with a capital letter, is stopped by the reader and so
// carries the "READ: " prefix. The empty fields are caught by the mutation's own checks. Ids that
// are no UUIDs, the chat's included, are reported with the insert's prefix, not with one of an
// existence query as in chat creation.
TEST_F(AgentTest, MessagesAreRefusedInOrderAndNothingIsWritten) {
    ASSERT_NO_FATAL_FAILURE(seed());
    ASSERT_EQ(run(add_message(message_1, agent_chat_1, "user", "hello")), "OK");
    // The chat stays, its context goes.
    exec(fmt::format("UPDATE context SET deleted = true WHERE id = '{}'", ctx_b));
    const std::string insert_failure = "failed to insert ai_chat_message: ";
    expect_refusals({
        {"empty chat id first", add_message("", "", "user", ""), "chatId must be a non-empty string"},
        {"then empty id", add_message("", agent_chat_1, "user", ""), "id must be a non-empty string"},
        {"then empty content", add_message(message_2, agent_chat_1, "user", ""), "content must be a non-empty string"},
        {"an unknown chat", add_message(message_2, agent_chat_new, "user", "x"),
         fmt::format("chat {} is missing or unavailable", agent_chat_new)},
        {"a chat whose context was deleted", add_message(message_2, upper_case(agent_chat_2), "user", "x"),
         fmt::format("chat {} is missing or unavailable", upper_case(agent_chat_2))},
        {"a taken message id", add_message(message_1, agent_chat_1, "user", "x"),
         insert_failure + "duplicate key value violates unique constraint \"ai_chat_message_pkey\""},
        {"a chat id that is no UUID", add_message(message_2, "c1", "user", "x"),
         insert_failure + "invalid input syntax for type uuid: \"c1\""},
        {"an id that is no UUID", add_message("m1", agent_chat_1, "user", "x"),
         insert_failure + "invalid input syntax for type uuid: \"m1\""},
        {"a role with a capital letter", add_message(message_2, agent_chat_1, "Assistant", "x"),
         "READ: unknown variant `Assistant`, expected `user` or `assistant`"},
        {"another role", add_message(message_2, agent_chat_1, "system", "x"),
         "READ: unknown variant `system`, expected `user` or `assistant`"},
    });
}

// ---- pools ----------------------------------------------------------------------

TEST_F(AgentTest, EveryWriteReachesThePoolsOfItsTablesAndARefusalNone) {
    struct Step {
        Json request;
        std::vector<std::string> changes;  // "{P1}" and the like stand for the ids
    };
    // Strings and not the constants themselves, because a string literal and a character pointer
    // cannot be joined with "+".
    const std::string p1 = provider_1, p2 = provider_2, a1 = agent_1, a2 = agent_2, c1 = agent_chat_1, m1 = message_1,
                      m2 = message_2;
    const std::string chats_in_a = std::string("pool.aiChat.byContext ") + ctx_a;
    const std::string messages_in_a = std::string("pool.aiChatMessage.byContext ") + ctx_a;
    Json keyed = connect_args(provider_1, "One", "https://one.test", agent_1);
    keyed["apiKeyRef"] = key_ref_1;
    const std::vector<Step> steps = {
        {envelope("llmProvider.connect", keyed), {"pool.llmProvider - INSERT " + p1, "pool.aiAgent - INSERT " + a1}},
        {connect(provider_2, "Two", "http://localhost:8080/v1", agent_2),
         {"pool.llmProvider - INSERT " + p2, "pool.aiAgent - INSERT " + a2}},
        {update(provider_1, "Uno", "https://uno.test"),
         {"pool.llmProvider - INSERT " + p1, "pool.aiAgent - INSERT " + a1}},
        {update(provider_1, "Uno", "https://uno.test"),
         {"pool.llmProvider - INSERT " + p1, "pool.aiAgent - INSERT " + a1}},
        {set_model(agent_1, "m"), {"pool.aiAgent - INSERT " + a1}},
        {set_model(agent_1, "m"), {"pool.aiAgent - INSERT " + a1}},
        {create_chat(agent_chat_1, ctx_a, agent_1, "t"), {chats_in_a + " INSERT " + c1}},
        {add_message(message_1, agent_chat_1, "user", "q"), {messages_in_a + " INSERT " + m1}},
        {add_message(message_2, agent_chat_1, "assistant", "a"), {messages_in_a + " INSERT " + m2}},
        {remove(provider_1),
         {"pool.llmProvider - DELETE " + p1, "pool.aiAgent - DELETE " + a1, chats_in_a + " DELETE " + c1,
          messages_in_a + " DELETE " + m1, messages_in_a + " DELETE " + m2}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(json::dump(step.request));
        std::vector<std::string> changes;
        ASSERT_EQ(run_with_pools(step.request, changes), "OK");
        // Both lists are sorted, so the order in which the pools report does not matter. A change
        // that is missing, extra or reported twice still fails the comparison.
        std::sort(changes.begin(), changes.end());
        auto expected = step.changes;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(changes, expected);
    }
    // Refused writes send nothing and leave no log rows behind.
    const std::vector<Json> refused = {
        connect(provider_new, "Two", "https://new.test", agent_new),
        connect(provider_new, "New", "http://example.com", agent_new),
        update(provider_new, "New", "https://new.test"),
        remove(provider_1),
        set_model(agent_1, "m"),
        create_chat(agent_chat_new, ctx_a, agent_1, "t"),
        add_message(message_1, agent_chat_1, "user", "q"),
    };
    // These requests depend on the state after the last step, when only provider 2 and its agent
    // are left. Removing provider 1, setting agent 1's model, adding a chat for it and adding a
    // message to its old chat fail because those rows are gone; "Two" fails because provider 2
    // still holds that name.
    for (const auto& request : refused) {
        SCOPED_TRACE(json::dump(request));
        // The marker distinguishes "nothing was handed over" from "an empty list was handed over",
        // which an empty vector could not do.
        std::vector<std::string> changes = {"untouched"};
        EXPECT_NE(run_with_pools(request, changes), "OK");
        EXPECT_EQ(changes, std::vector<std::string>{"untouched"});
    }
    // Counts after the successful steps as well as the refused ones, so it also shows that a
    // committed batch leaves no rows in the log.
    EXPECT_EQ(rows("SELECT count(*) AS n FROM meta.pool_change_log"), R"([{"n":0}])");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
