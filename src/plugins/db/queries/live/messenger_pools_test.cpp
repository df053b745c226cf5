// The messenger writers as the front end sees them: db_execute_mutation
// through the dispatcher, DbState and the production write path, with the
// pool events captured by a front-end sink.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/queries/live/testing_pools.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::queries::live {
namespace {

namespace canvas = mutations::testing;
using platform::shell::InvokeOutcome;

// Runs one messenger mutation against a seeded database and checks which pool changes reach the
// front end. The fixture starts a harness on a fresh database, and its event callback stores each
// pool payload in a shared, locked list. The test subscribes to two pools, empties that list,
// sends the chat list through the mutation command, then compares the drained changes and the
// stored rows with what it expects. Subscribing and draining must come before the mutation, or the
// comparison would have nothing to see or would count earlier events.
constexpr int messenger_pools_chat_count = 50;
constexpr const char* messenger_pools_added = "d2000000-0000-4000-8000-0000000000a1";
// Far in the past, so a write that stamps the current time shows up as a different updated_at.
constexpr const char* messenger_pools_old = "2001-01-01Z";

// The index is zero-padded to twelve digits, so 7 ends in 000000000007 and ordering by id follows
// the index.
std::string messenger_pools_chat_id(int i) { return fmt::format("d4000000-0000-4000-8000-{:012}", i); }

Json messenger_pools_descriptor(int i) {
    // n starts at 2^53 + 1, which a double cannot hold: for i = 0 a trip through double would give
    // 9007199254740992 and make unchanged data look changed.
    return Json{{"title", fmt::format("Chat {}", i)}, {"n", 9007199254740993LL + i}, {"muted", i % 2 == 0}};
}

// Fifty chats of one account, the eighth held by context A.
std::string messenger_pools_seed() {
    std::string values;
    for (int i = 0; i < messenger_pools_chat_count; ++i) {
        values += fmt::format("{}('{}', 'Telegram', 'acc', 'c{}', '{}', '{}')", i ? ", " : "",
                              messenger_pools_chat_id(i), i, messenger_pools_descriptor(i).dump(), messenger_pools_old);
    }
    // The closing UPDATE leaves the added chat with no modified columns and already sent, so a
    // later change to those fields comes from the mutation. The doubled braces are fmt's escape
    // for a literal {}.
    return fmt::format(
        "INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, updated_at) VALUES {};"
        "INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title, updated_at) "
        "VALUES ('{}', '{}', '{}', 'Telegram', 'acc', 'c7', 'Chat 7', '{}');"
        "UPDATE messenger_added_chat SET \"new\" = false, modified_columns = '{{}}', sent_to_server = true;",
        values, messenger_pools_added, canvas::ctx_a, messenger_pools_chat_id(7), messenger_pools_old);
}

class MessengerPoolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::testing::HarnessOptions options;
        options.root_name = "messenger-pools-root";
        options.seed_sql = canvas::canvas_seed_sql() + ";" + messenger_pools_seed();
        // The callback copies the shared pointer instead of capturing the fixture, so the list
        // lives as long as the callback does.
        options.on_event = [events = m_events](const platform::shell::Webview&, std::string_view event,
                                               const Json& payload) {
            if (event != "db-pool-changes-event") return;
            std::lock_guard lock(events->mutex);
            events->payloads.push_back(payload);
        };
        options.worker = testing::pools_write_worker;
        ASSERT_NO_FATAL_FAILURE(m_e2e.start(canvas::canvas_test_server->fresh_database(), std::move(options)));
    }
    // GoogleTest calls this even after a fatal failure in SetUp, so stop() can follow a start that
    // did not complete.
    void TearDown() override { m_e2e.stop(); }

    InvokeOutcome call(std::string command, Json payload) { return m_e2e.call(std::move(command), std::move(payload)); }

    // A null context_id leaves contextId out, which suits a global pool; a by-context pool refuses
    // the subscription without it. The ASSERT returns from this helper alone, so callers wrap it
    // in ASSERT_NO_FATAL_FAILURE.
    void subscribe(const std::string& name, const char* context_id) {
        Json input{{"name", name}};
        if (context_id) input["contextId"] = context_id;
        auto outcome = call("db_subscribe_pool_changes", Json{{"input", std::move(input)}});
        ASSERT_EQ(outcome.kind, InvokeOutcome::Kind::Resolved) << json::dump(outcome.value);
    }

    // Gives "OK" or the dumped error, so a failed comparison prints the reason.
    std::string mutate(Json envelope) {
        auto outcome = call("db_execute_mutation", Json{{"input", std::move(envelope)}});
        return outcome.kind == InvokeOutcome::Kind::Resolved ? "OK" : json::dump(outcome.value);
    }

    // "pool id op" of every change sent since the last call.
    std::multiset<std::string> take_changes() {
        std::lock_guard lock(m_events->mutex);
        // A multiset ignores the order of arrival but still counts a change that was sent twice.
        std::multiset<std::string> out;
        for (const Json& payload : m_events->payloads) {
            for (const Json& set : payload["sets"]) {
                for (const Json& change : set["changes"]) {
                    out.insert(set["name"].get<std::string>() + " " + change["id"].get<std::string>() + " " +
                               change["__op__"].get<std::string>());
                }
            }
        }
        m_events->payloads.clear();
        return out;
    }

    std::string stored() {
        // xmin changes whenever PostgreSQL writes a new row version, so even an update that stores
        // identical values alters this text.
        return m_e2e.sql_rows("SELECT id, data, updated_at, xmin::text AS x FROM messenger_chat ORDER BY id") +
               m_e2e.sql_rows(
                   "SELECT id, title, updated_at, modified_columns AS m, xmin::text AS x "
                   "FROM messenger_added_chat ORDER BY id");
    }

    static Json replace_all(int changed) {
        Json chats = Json::array();
        // Runs from 49 down to 0, so the list arrives in the reverse of the seeded order. A
        // changed of -1 matches no index and leaves every chat as seeded.
        for (int i = messenger_pools_chat_count - 1; i >= 0; --i) {
            Json data = messenger_pools_descriptor(i);
            if (i == changed) data["title"] = "Renamed";
            chats.push_back(Json{{"id", messenger_pools_chat_id(i)},
                                 {"messenger", "Telegram"},
                                 {"authId", "acc"},
                                 {"chatId", fmt::format("c{}", i)},
                                 {"data", std::move(data)}});
        }
        return Json{{"name", "messenger.replaceChatsCache"},
                    {"args", Json{{"messenger", "Telegram"}, {"authId", "acc"}, {"chats", std::move(chats)}}}};
    }

    struct Events {
        std::mutex mutex;
        std::vector<Json> payloads;
    };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    commands::testing::CommandsHarness m_e2e;
};

TEST_F(MessengerPoolsTest, RefreshingAnUnchangedChatListSendsNoPoolEvent) {
    ASSERT_NO_FATAL_FAILURE(subscribe("pool.messengerChat", nullptr));
    ASSERT_NO_FATAL_FAILURE(subscribe("pool.messengerAddedChat.byContext", canvas::ctx_a));
    // Drops whatever was captured while subscribing.
    take_changes();
    const std::string before = stored();

    ASSERT_EQ(mutate(replace_all(-1)), "OK");
    EXPECT_EQ(take_changes(), std::multiset<std::string>{});
    EXPECT_EQ(stored(), before) << "no row version, no updated_at, no retitled added chat";

    // The same path does report a change: one chat renamed reaches both pools.
    ASSERT_EQ(mutate(replace_all(7)), "OK");
    // The match is exact: the other 49 chats must be absent, and an event arriving late from the
    // unchanged refresh would appear here as an extra entry. Both changes carry INSERT although
    // their rows existed before.
    EXPECT_EQ(take_changes(),
              (std::multiset<std::string>{"pool.messengerChat " + messenger_pools_chat_id(7) + " INSERT",
                                          std::string("pool.messengerAddedChat.byContext ") + messenger_pools_added +
                                              " INSERT"}));
    EXPECT_EQ(m_e2e.sql_rows(
                  fmt::format("SELECT title FROM messenger_added_chat WHERE id = '{}'", messenger_pools_added)),
              R"([{"title":"Renamed"}])");
}

}  // namespace
}  // namespace bc::plugins::db::queries::live
