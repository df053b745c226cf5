/*
 * Sends the messenger mutations as JSON text through the fixture's run and compares both the
 * returned text ("OK" or the exact failure) and the rows read back by SQL. Every test starts from
 * the same seed of cached chats, added chats and avatars, written with short names in braces that
 * stand for fixed ids. Refusal tables take one snapshot of those three tables and expect each case
 * to leave it unchanged, so their cases share one seed. The two tables of removals change rows and
 * therefore seed again before each case. Expected texts depend on row order, so the queries that
 * can return several rows sort by id or ref.
 */
#include "plugins/db/mutations/messenger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "plugins/db/mutations/testing_canvas.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::mutations {
namespace {

using namespace testing;

// Cache rows: C1, C2 (External/acc1), C3 (Telegram/acc1), C4 (External/acc2).
constexpr const char* chat_1 = "d1000000-0000-4000-8000-000000000001";
constexpr const char* chat_2 = "d1000000-0000-4000-8000-000000000002";
constexpr const char* chat_3 = "d1000000-0000-4000-8000-000000000003";
constexpr const char* chat_4 = "d1000000-0000-4000-8000-000000000004";
// The two "f1" and "f2" chat ids are not in the seed. They serve as ids for new chats and as
// references to chats the cache does not hold, and they sort after the seeded ids in every ORDER
// BY id.
constexpr const char* chat_new = "d1000000-0000-4000-8000-0000000000f1";
constexpr const char* chat_new_2 = "d1000000-0000-4000-8000-0000000000f2";
// Added chats: AC1 holds C1 in A; AC2 (deleted) holds C2 in U2; AC3 (deleted)
// holds C2 in A; AC4 holds C1 in B.
constexpr const char* added_1 = "d2000000-0000-4000-8000-000000000001";
constexpr const char* added_2 = "d2000000-0000-4000-8000-000000000002";
constexpr const char* added_3 = "d2000000-0000-4000-8000-000000000003";
constexpr const char* added_4 = "d2000000-0000-4000-8000-000000000004";
// Like the new chat ids, these are absent from the seed, so a row found under one of them was
// written by the test itself.
constexpr const char* added_new = "d2000000-0000-4000-8000-0000000000f1";
constexpr const char* added_new_2 = "d2000000-0000-4000-8000-0000000000f2";
// Avatars of C1 and C2.
constexpr const char* avatar_of_1 = "d3000000-0000-4000-8000-000000000001";
constexpr const char* avatar_of_2 = "d3000000-0000-4000-8000-000000000002";

// The same instant as the seed's '2001-01-01Z'. It lies far enough back that a row written during
// the test is told apart by its updated_at alone, as in the check against 2002-01-01.
constexpr const char* messenger_old_time = "2001-01-01T00:00:00Z";

// Puts the real ids in place of the braced names, in SQL and in JSON arguments alike. The closing
// brace is part of each name, so "{CN}" cannot match the start of "{CN2}", and the braces of JSON
// objects or of an empty SQL array '{}' are left as they are. A new constant can be used in these
// texts once it has an entry in this table.
std::string messenger_names(std::string text) {
    const std::pair<const char*, const char*> names[] = {
        {"{C1}", chat_1},        {"{C2}", chat_2},        {"{C3}", chat_3},     {"{C4}", chat_4},
        {"{CN}", chat_new},      {"{CN2}", chat_new_2},   {"{AC1}", added_1},   {"{AC2}", added_2},
        {"{AC3}", added_3},      {"{AC4}", added_4},      {"{ACN}", added_new}, {"{ACN2}", added_new_2},
        {"{IMG1}", avatar_of_1}, {"{IMG2}", avatar_of_2}, {"{A}", ctx_a},       {"{B}", ctx_b},
        {"{U2}", ctx_u2},        {"{DEL}", ctx_del},
    };
    return replace_names(std::move(text), names);
}

// The UPDATE after the inserts puts the added chats in the state of rows already synced: not new,
// no modified columns, sent. A later write then shows in those columns. AC2 and AC3 carry the
// title 'Old two' while the cached C2 says 'Two', which lets a test see whether reviving a row
// copies the title afresh.
std::string messenger_seed_sql() {
    return messenger_names(R"(
        INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, updated_at) VALUES
          ('{C1}', 'External', 'acc1', 'chat-1', '{"title": "One", "url": "https://one.test/a.png"}', '2001-01-01Z'),
          ('{C2}', 'External', 'acc1', 'chat-2', '{"title": "Two"}', '2001-01-01Z'),
          ('{C3}', 'Telegram', 'acc1', 'chat-3', '{"title": "Three"}', '2001-01-01Z'),
          ('{C4}', 'External', 'acc2', 'chat-4', '{"title": "Four"}', '2001-01-01Z');
        INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title, url, deleted,
                                          updated_at) VALUES
          ('{AC1}', '{A}', '{C1}', 'External', 'acc1', 'chat-1', 'One', 'https://one.test/a.png', false, '2001-01-01Z'),
          ('{AC2}', '{U2}', '{C2}', 'External', 'acc1', 'chat-2', 'Old two', NULL, true, '2001-01-01Z'),
          ('{AC3}', '{A}', '{C2}', 'External', 'acc1', 'chat-2', 'Old two', NULL, true, '2001-01-01Z'),
          ('{AC4}', '{B}', '{C1}', 'External', 'acc1', 'chat-1', 'One', 'https://one.test/a.png', false, '2001-01-01Z');
        UPDATE messenger_added_chat SET "new" = false, modified_columns = '{}', sent_to_server = true;
        INSERT INTO image_cache (id, kind, ref, url) VALUES
          ('{IMG1}', 'messenger-avatar', '{C1}', 'https://one.test/a.png'),
          ('{IMG2}', 'messenger-avatar', '{C2}', 'https://two.test/b.png');)");
}

// One element of a chat list in the form the mutations read. The descriptor is passed on as a JSON
// value and not as text, so its integers stay integers.
Json chat_json(std::string_view id, std::string_view messenger, std::string_view auth_id, std::string_view chat_id,
               Json data) {
    return Json{
        {"id", id}, {"messenger", messenger}, {"authId", auth_id}, {"chatId", chat_id}, {"data", std::move(data)}};
}

// The envelope that run takes: for example name "messenger.removeChat" and an object with an id
// become {"args":{...},"name":"messenger.removeChat"}.
std::string mutation(std::string_view name, Json args) {
    return Json{{"name", name}, {"args", std::move(args)}}.dump();
}

// A mutation refused with its text.
struct Refusal {
    // Label for the trace of a failing case; it has no effect on the outcome.
    const char* name;
    const char* mutation;
    // May hold braced names, which go replaces when the case runs.
    std::string args;
    // The whole text that run returns. Braced names are not replaced here, so ids must be
    // formatted in when the table is built.
    std::string error;
};

class MessengerTest : public CanvasFixture {
protected:
    // The base fixture comes first because the seed needs its database. The capturing logger goes
    // in after the seed, so the captured records begin with the test's own work, and at Trace
    // level so that no message is filtered out before it is captured.
    void SetUp() override {
        CanvasFixture::SetUp();
        exec(messenger_seed_sql());
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Trace);
    }
    // Takes the capturing logger out again, so that nothing logged after this test lands in its
    // records.
    void TearDown() override { log::testing::replace_logger(nullptr, log::Level::Off); }

    // The seed again, after a case has changed it (rows really deleted).
    void reseed() {
        // The seed uses fixed ids, so a row that was merely marked deleted would collide with it;
        // the bypass setting makes these deletes remove the rows. The third argument of set_config
        // limits the setting to the current transaction, which is why the deletes share one BEGIN
        // and COMMIT. Without that it would stay on for the inserts of the seed and for the
        // mutation under test.
        exec(
            "BEGIN; SELECT set_config('electric.bypass_triggers', 'true', true); DELETE FROM messenger_added_chat; "
            "DELETE FROM image_cache; DELETE FROM messenger_chat; COMMIT");
        exec(messenger_seed_sql());
    }

    // Runs one mutation with arguments given as text. Names are replaced before parsing, since the
    // result must be valid JSON with plain id strings. The parsed value is written out again by
    // mutation, so 64-bit integers have to survive both steps for the descriptor test to hold.
    std::string go(std::string_view name, const std::string& args_text) {
        auto args = json::parse(messenger_names(args_text));
        // A mistake in a test's own JSON comes back as text with its own prefix, so it shows as a
        // mismatch against the expected outcome and is not taken for a refusal by the mutation.
        if (!args) return "PARSE: " + args.error().to_string();
        return run(mutation(name, std::move(*args)));
    }

    // Each refused with its text, the cache, the added chats and the avatars
    // exactly as before.
    void expect_refusals(const std::vector<Refusal>& cases) {
        // Taken once for the whole table. Cases are not seeded again, so a case that wrote
        // something would fail its own comparison and those of the cases after it; look at the
        // first failure.
        const std::string before = state();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(go(c.mutation, c.args), c.error);
            EXPECT_EQ(state(), before);
        }
    }

    // Everything the messenger mutations write or keep.
    std::string cache() {
        // Rows marked deleted are listed too, and updated_at is included, so a write that stores
        // the same descriptor again still changes this text if it moves the time.
        return rows(
            "SELECT id, messenger AS m, auth_id AS a, chat_id AS c, data, deleted AS d, updated_at AS u "
            "FROM messenger_chat ORDER BY id");
    }
    // Besides the content this lists the sync columns (new, modified_columns, sent_to_server), so
    // a mutation that merely marks a row for sending counts as a change.
    std::string added() {
        return rows(
            "SELECT id, context_id AS ctx, chat_ref AS r, chat_id AS c, title, url, deleted AS d, "
            "\"new\" AS n, modified_columns AS mc, sent_to_server AS s, updated_at AS u "
            "FROM messenger_added_chat ORDER BY id");
    }
    std::string avatars() { return rows("SELECT ref FROM image_cache ORDER BY ref"); }
    // The three JSON arrays are joined without a separator: the text is meant for comparing with
    // an earlier one, not for parsing.
    std::string state() { return cache() + added() + avatars(); }

    // The warnings as "target message" in the order they were logged. Other levels are dropped, so
    // debug or trace output can change without breaking a test.
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& r : m_logs->records()) {
            if (r.level == log::Level::Warn) out.push_back(r.target + " " + r.message);
        }
        return out;
    }

    // Shared with the installed logger, so the test can read the records while the mutations still
    // log into it.
    std::shared_ptr<log::testing::CaptureLogger> m_logs;
};

// ---- the chat cache ---------------------------------------------------------

TEST_F(MessengerTest, CacheRefusalsComeFirstAndWriteNothing) {
    // Elements with several faults fix the order of the checks: the first has an empty id, an
    // empty chat id and null data, and must name the id. In the list with two conflicts C2 comes
    // first and C1 last, yet C1 is named because ids are handled in ascending order. A new id for
    // chat-1 passes the guard on ids, as no row has that id, and fails on the unique triple that
    // C1 holds.
    const std::vector<Refusal> cases = {
        {"empty id before chat id", "messenger.saveChat",
         R"({"id": "", "messenger": "External", "authId": "", "chatId": "", "data": null})",
         "id must be a non-empty string"},
        {"empty chat id before data", "messenger.saveChat",
         R"({"id": "{CN}", "messenger": "External", "authId": "", "chatId": "", "data": null})",
         "chatId must be a non-empty string"},
        {"null data", "messenger.saveChat",
         R"({"id": "{CN}", "messenger": "External", "authId": "", "chatId": "x", "data": null})", "data must be JSON"},
        {"a messenger in another case", "messenger.saveChat",
         R"({"id": "{CN}", "messenger": "telegram", "authId": "", "chatId": "x", "data": 1})",
         "READ: unknown variant `telegram`, expected `External` or `Telegram`"},
        {"a bad element after good ones", "messenger.saveChats",
         R"({"chats": [{"id": "{CN}", "messenger": "External", "authId": "acc1", "chatId": "n", "data": {}},
                       {"id": "{CN2}", "messenger": "External", "authId": "acc1", "chatId": "", "data": {}}]})",
         "chatId must be a non-empty string"},
        {"an id that holds another chat", "messenger.saveChat",
         R"({"id": "{C1}", "messenger": "External", "authId": "acc1", "chatId": "chat-2", "data": {"title": "X"}})",
         fmt::format("messengerChat {} belongs to another chat", chat_1)},
        {"an id of another account's chat", "messenger.saveChat",
         R"({"id": "{C4}", "messenger": "External", "authId": "acc1", "chatId": "chat-4", "data": {"title": "X"}})",
         fmt::format("messengerChat {} belongs to another chat", chat_4)},
        {"an id of another messenger's chat", "messenger.saveChat",
         R"({"id": "{C3}", "messenger": "External", "authId": "acc1", "chatId": "chat-3", "data": {"title": "X"}})",
         fmt::format("messengerChat {} belongs to another chat", chat_3)},
        {"the lowest conflicting id is named, whatever the list order", "messenger.saveChats",
         R"({"chats": [{"id": "{C2}", "messenger": "External", "authId": "acc1", "chatId": "chat-1", "data": {}},
                       {"id": "{CN}", "messenger": "External", "authId": "acc1", "chatId": "n", "data": {}},
                       {"id": "{C1}", "messenger": "External", "authId": "acc1", "chatId": "chat-2", "data": {}}]})",
         fmt::format("messengerChat {} belongs to another chat", chat_1)},
        {"a new id for a stored chat", "messenger.saveChat",
         R"({"id": "{CN}", "messenger": "External", "authId": "acc1", "chatId": "chat-1", "data": {}})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"messenger_chat_messenger_auth_id_chat_id_key\""},
        {"an id that is no UUID", "messenger.saveChat",
         R"({"id": "chat", "messenger": "External", "authId": "acc1", "chatId": "n", "data": {}})",
         "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"chat\""},
        {"an empty id in a removal list", "messenger.removeChats", R"({"ids": ["{C1}", ""]})",
         "ids must be a non-empty string"},
        {"an empty id to remove", "messenger.removeChat", R"({"id": ""})", "id must be a non-empty string"},
        {"replace without account", "messenger.replaceChatsCache",
         R"({"messenger": "External", "authId": "", "chats": []})", "authId must be a non-empty string"},
        {"replace with a chat of another account after a good one", "messenger.replaceChatsCache",
         R"({"messenger": "External", "authId": "acc1", "chats": [
              {"id": "{C1}", "messenger": "External", "authId": "acc1", "chatId": "chat-1", "data": {"title": "N"}},
              {"id": "{C4}", "messenger": "External", "authId": "acc2", "chatId": "chat-4", "data": {}}]})",
         fmt::format("messengerChat {} does not belong to External/acc1", chat_4)},
        {"replace with a chat of another messenger", "messenger.replaceChatsCache",
         R"({"messenger": "Telegram", "authId": "acc1", "chats": [
              {"id": "{C1}", "messenger": "External", "authId": "acc1", "chatId": "chat-1", "data": {}}]})",
         fmt::format("messengerChat {} does not belong to Telegram/acc1", chat_1)},
        {"replace whose element holds an id of another account's chat", "messenger.replaceChatsCache",
         R"({"messenger": "External", "authId": "acc1", "chats": [
              {"id": "{C4}", "messenger": "External", "authId": "acc1", "chatId": "chat-4", "data": {}}]})",
         fmt::format("messengerChat {} belongs to another chat", chat_4)},
    };
    expect_refusals(cases);
}

TEST_F(MessengerTest, SaveStoresTheDescriptorAsSentAndTheSchemaCopiesItsTitle) {
    // Messenger ids are often 64-bit: beyond 2^53 a double would change them.
    ASSERT_EQ(go("messenger.saveChat", R"({"id": "{C1}", "messenger": "External", "authId": "acc1",
                 "chatId": "chat-1", "data": {"title": "Renamed", "n": 9007199254740993, "one": 1,
                 "big": -9223372036854775808, "f": 0.5}})"),
              "OK");
    // Read with ->> so the numbers arrive as text and are not rounded on the way back. The value
    // of "n" is 2^53 + 1, which a double would turn into 9007199254740992, and "big" is the lowest
    // signed 64-bit integer.
    EXPECT_EQ(rows(fmt::format("SELECT data->>'n' AS n, data->>'one' AS one, data->>'big' AS big, data->>'f' AS f, "
                               "url IS NULL AS no_url FROM messenger_chat, LATERAL (SELECT data->>'url' AS url) u "
                               "WHERE id = '{}'",
                               chat_1)),
              R"([{"big":"-9223372036854775808","f":"0.5","n":"9007199254740993","no_url":true,"one":"1"}])");
    // Both live holders follow, and the url left the descriptor.
    EXPECT_EQ(rows(fmt::format("SELECT id, title, url FROM messenger_added_chat WHERE chat_ref = '{}' ORDER BY id",
                               chat_1)),
              fmt::format(R"([{{"id":"{}","title":"Renamed","url":null}},{{"id":"{}","title":"Renamed","url":null}}])",
                          added_1, added_4));

    // Any JSON but null is stored; added chats of a plain value get no title.
    const std::vector<std::pair<std::string, std::string>> shapes = {{R"("just text")", R"("just text")"},
                                                                     {"42", "42"},
                                                                     {"[1, {\"title\": \"x\"}]",
                                                                      R"([1, {"title": "x"}])"},
                                                                     {"false", "false"}};
    // Each shape is saved over the one before it in the same row C1, so every turn also tests
    // replacing one kind of JSON value by another.
    for (const auto& [sent, stored] : shapes) {
        SCOPED_TRACE(sent);
        ASSERT_EQ(go("messenger.saveChat", R"({"id": "{C1}", "messenger": "External", "authId": "acc1",
                     "chatId": "chat-1", "data": )" +
                                               sent + "}"),
                  "OK");
        // jsonb prints with its own spacing, so the stored text is what PostgreSQL writes, with a
        // space after each comma and colon. Building the expected row through Json escapes the
        // quotes inside a stored string.
        EXPECT_EQ(rows(fmt::format("SELECT data::text AS d FROM messenger_chat WHERE id = '{}'", chat_1)),
                  Json::array({Json{{"d", stored}}}).dump());
        // DISTINCT folds AC1 and AC4 into one row only if they agree, so this single expected row
        // covers both holders. The title inside the array element is not picked up: a title counts
        // only at the top level of an object. The missing title is stored as an empty string, the
        // missing url as null.
        EXPECT_EQ(rows(fmt::format("SELECT DISTINCT title, url FROM messenger_added_chat WHERE chat_ref = '{}'",
                                   chat_1)),
                  R"([{"title":"","url":null}])");
    }
}

TEST_F(MessengerTest, SaveListsWriteTheLastElementOfEachIdOnce) {
    // Empty lists are a success in both directions, not a refusal.
    EXPECT_EQ(go("messenger.saveChats", R"({"chats": []})"), "OK");
    EXPECT_EQ(go("messenger.removeChats", R"({"ids": []})"), "OK");
    // The ids are sent in descending order with CN twice, so the result shows the repeated id
    // reduced to its last element ("last", not "first"). The empty account is accepted here, while
    // replaceChatsCache refuses it.
    ASSERT_EQ(go("messenger.saveChats", R"({"chats": [
                 {"id": "{CN2}", "messenger": "Telegram", "authId": "", "chatId": "n2", "data": {"title": "B"}},
                 {"id": "{CN}", "messenger": "Telegram", "authId": "", "chatId": "n1", "data": {"title": "first"}},
                 {"id": "{CN}", "messenger": "Telegram", "authId": "", "chatId": "n1", "data": {"title": "last"}}]})"),
              "OK");
    // No seeded chat has an empty account, so this condition picks out just the rows the list
    // wrote.
    EXPECT_EQ(
        rows("SELECT id, auth_id AS a, data FROM messenger_chat WHERE auth_id = '' ORDER BY id"),
        fmt::format(R"([{{"a":"","data":{{"title":"last"}},"id":"{}"}},{{"a":"","data":{{"title":"B"}},"id":"{}"}}])",
                    chat_new, chat_new_2));

    // A repeated id decides by its last element: here the bad one.
    EXPECT_EQ(go("messenger.saveChats", R"({"chats": [
                 {"id": "{C2}", "messenger": "External", "authId": "acc1", "chatId": "chat-2", "data": {}},
                 {"id": "{C2}", "messenger": "External", "authId": "acc1", "chatId": "chat-1", "data": {}}]})"),
              fmt::format("messengerChat {} belongs to another chat", chat_2));

    // Removal by list, duplicates and unknown ids included.
    ASSERT_EQ(go("messenger.removeChats",
                 R"({"ids": ["{CN}", "{CN}", "{CN2}", "{C4}", "d1000000-0000-4000-8000-0000000000aa"]})"),
              "OK");
    // There is no filter on deleted here: removal takes the cache rows away and does not mark
    // them. C4 went with the two new chats, and the repeated and the unknown id did no harm.
    EXPECT_EQ(rows("SELECT id FROM messenger_chat ORDER BY id"),
              fmt::format(R"([{{"id":"{}"}},{{"id":"{}"}},{{"id":"{}"}}])", chat_1, chat_2, chat_3));
    // The single form treats an unknown id as the list does: removing nothing is a success.
    EXPECT_EQ(go("messenger.removeChat", R"({"id": "d1000000-0000-4000-8000-0000000000aa"})"), "OK");
}

TEST_F(MessengerTest, ReplaceRefreshesOneAccountAndLeavesUnchangedRowsAlone) {
    // A soft-deleted row of the list comes back; one of the account is not listed.
    exec(fmt::format("UPDATE messenger_chat SET deleted = true, updated_at = '{}' WHERE id = '{}'", messenger_old_time,
                     chat_2));
    // Each of these rows shares one half of the key External/acc1: C3 has the account under
    // another messenger, C4 the messenger under another account. A delete that compared only one
    // of the two columns would take one of them. The time is read as well, so a needless rewrite
    // is also caught.
    const std::string others =
        rows(fmt::format("SELECT id, data, updated_at FROM messenger_chat WHERE id IN ('{}', '{}') ORDER BY id", chat_3,
                         chat_4));
    // C1 is left out and must go. C2 is sent with the very descriptor it has stored, so its
    // deleted mark is the one reason for the upsert to touch it. CN is inserted.
    ASSERT_EQ(go("messenger.replaceChatsCache", R"({"messenger": "External", "authId": "acc1", "chats": [
                 {"id": "{C2}", "messenger": "External", "authId": "acc1", "chatId": "chat-2", "data": {"title": "Two"}},
                 {"id": "{CN}", "messenger": "External", "authId": "acc1", "chatId": "new", "data": {"title": "New"}}]})"),
              "OK");
    // C2 was set back to 2001 just before, so a time after 2002 proves that this refresh wrote it;
    // clearing the mark without moving the time would fail here.
    EXPECT_EQ(rows("SELECT id, deleted, updated_at > '2002-01-01Z' AS moved FROM messenger_chat "
                   "WHERE messenger = 'External' AND auth_id = 'acc1' ORDER BY id"),
              fmt::format(R"([{{"deleted":false,"id":"{}","moved":true}},{{"deleted":false,"id":"{}","moved":true}}])",
                          chat_2, chat_new));
    // C1 left the cache; its added chats stay and keep its avatar.
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM messenger_added_chat WHERE chat_ref = '{}'", chat_1)),
              R"([{"n":2}])");
    // C2's seeded avatar is no longer there at this point, although C2 itself is back in the
    // cache; the remaining one belongs to C1, which its two added chats hold.
    EXPECT_EQ(avatars(), Json::array({Json{{"ref", chat_1}}}).dump());
    EXPECT_EQ(rows(fmt::format("SELECT id, data, updated_at FROM messenger_chat WHERE id IN ('{}', '{}') ORDER BY id",
                               chat_3, chat_4)),
              others);

    // An empty list clears the account, and nothing else.
    ASSERT_EQ(go("messenger.replaceChatsCache", R"({"messenger": "External", "authId": "acc1", "chats": []})"), "OK");
    // C2 and the chat added by the first refresh are gone. C3 and C4 again show that both
    // messenger and account limit the delete.
    EXPECT_EQ(rows("SELECT id FROM messenger_chat ORDER BY id"),
              fmt::format(R"([{{"id":"{}"}},{{"id":"{}"}}])", chat_3, chat_4));
}

TEST_F(MessengerTest, RefreshingAnUnchangedListOfFiftyChatsWritesNoRow) {
    Json chats = Json::array();
    std::string values;
    // Each chat goes both into the list to send and into the SQL that stores it, from the same
    // values, so the list is unchanged by construction.
    for (int i = 0; i < 50; ++i) {
        // The number is padded to the twelve digits of the last UUID group: 7 gives
        // "000000000007", the chat that the added chat below refers to.
        const std::string id = fmt::format("d4000000-0000-4000-8000-{:012}", i);
        // These integers lie above 2^53, where a double no longer holds every one. If the
        // comparison with the stored descriptor rounded them, an unchanged chat would look changed
        // and be written.
        Json data{{"title", fmt::format("Chat {}", i)}, {"n", 9007199254740993LL + i}, {"unread", i % 3}};
        // The descriptor is copied into the list, not moved, because the SQL text below still
        // needs it.
        chats.push_back(chat_json(id, "Telegram", "acc9", fmt::format("c{}", i), data));
        // The descriptor is placed in a quoted SQL literal without escaping, which works because
        // no generated title contains a single quote. The separator is left out for the first row
        // only.
        values += fmt::format("{}('{}', 'Telegram', 'acc9', 'c{}', '{}', '{}')", i ? ", " : "", id, i, data.dump(),
                              messenger_old_time);
    }
    exec("INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data, updated_at) VALUES " + values);
    // One chat of the list is held by a context under a stale title: an
    // unchanged refresh must not retitle it either.
    exec(
        fmt::format("INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title, "
                    "updated_at) VALUES ('{}', '{}', 'd4000000-0000-4000-8000-000000000007', 'Telegram', 'acc9', 'c7', "
                    "'Stale', '{}'); UPDATE messenger_added_chat SET \"new\" = false, modified_columns = '{{}}'",
                    added_new, ctx_a, messenger_old_time));
    // Covers the added chat too, whose title 'Stale' differs from the cached 'Chat 7'. A write to
    // that cache row could copy the title over, and this text would then differ.
    const std::string before = state();
    // xmin is the transaction that wrote a row version. An UPDATE that sets every column to the
    // value it has still makes a new version, which the column values alone cannot show.
    const std::string xmin = rows("SELECT id, xmin::text AS x FROM messenger_chat ORDER BY id");
    Json args{{"messenger", "Telegram"}, {"authId", "acc9"}, {"chats", chats}};
    // Goes to run directly: the arguments are already a JSON value with real ids, so there are no
    // names to replace.
    ASSERT_EQ(run(mutation("messenger.replaceChatsCache", args)), "OK");
    EXPECT_EQ(state(), before);
    // Not even a new row version.
    EXPECT_EQ(rows("SELECT id, xmin::text AS x FROM messenger_chat ORDER BY id"), xmin);
}

// ---- chats held by contexts -------------------------------------------------

TEST_F(MessengerTest, AddingRefusesWhatItCannotPlaceAndWritesNothing) {
    // The checks of the id look at rows the user cannot see: AC2 is a deleted row of another
    // owner's context and still blocks its id. The unique pair of context and chat also counts
    // deleted rows, so C2 cannot enter A under a new id while the deleted AC3 holds it; sending
    // AC3's own id revives it instead. The upper-case case matches the row as a UUID but repeats
    // the id in the message as it was sent.
    const std::vector<Refusal> cases = {
        {"empty id first", "messenger.addChatToContext", R"({"id": "", "contextId": "", "chatRef": ""})",
         "id must be a non-empty string"},
        {"then context", "messenger.addChatToContext", R"({"id": "{ACN}", "contextId": "", "chatRef": ""})",
         "contextId must be a non-empty string"},
        {"then chat", "messenger.addChatToContext", R"({"id": "{ACN}", "contextId": "{A}", "chatRef": ""})",
         "chatRef must be a non-empty string"},
        {"a context of another owner", "messenger.addChatToContext",
         R"({"id": "{ACN}", "contextId": "{U2}", "chatRef": "{C2}"})",
         fmt::format("context {} is missing or unavailable", ctx_u2)},
        {"a deleted context", "messenger.addChatToContext",
         R"({"id": "{ACN}", "contextId": "{DEL}", "chatRef": "{C2}"})",
         fmt::format("context {} is missing or unavailable", ctx_del)},
        {"an unknown context", "messenger.addChatToContext",
         R"({"id": "{ACN}", "contextId": "c0000000-0000-4000-8000-0000000000ff", "chatRef": "{C2}"})",
         "context c0000000-0000-4000-8000-0000000000ff is missing or unavailable"},
        {"a chat not in the cache", "messenger.addChatToContext",
         R"({"id": "{ACN}", "contextId": "{A}", "chatRef": "{CN}"})",
         fmt::format("messengerChat \"{}\" is missing", chat_new)},
        {"the id of another owner's deleted row", "messenger.addChatToContext",
         R"({"id": "{AC2}", "contextId": "{A}", "chatRef": "{C2}"})",
         fmt::format("messengerAddedChat {} belongs to another context", added_2)},
        {"the id of a row of another context", "messenger.addChatToContext",
         R"({"id": "{AC4}", "contextId": "{A}", "chatRef": "{C3}"})",
         fmt::format("messengerAddedChat {} belongs to another context", added_4)},
        {"the id of a row of this context holding another chat", "messenger.addChatToContext",
         R"({"id": "{AC1}", "contextId": "{A}", "chatRef": "{C3}"})",
         fmt::format("messengerAddedChat {} holds another chat", added_1)},
        {"the same id in upper case", "messenger.addChatToContext",
         "{\"id\": \"" + upper_case(added_1) + R"(", "contextId": "{A}", "chatRef": "{C3}"})",
         fmt::format("messengerAddedChat {} holds another chat", upper_case(added_1))},
        {"a chat the context holds under a deleted row", "messenger.addChatToContext",
         R"({"id": "{ACN}", "contextId": "{A}", "chatRef": "{C2}"})",
         "failed to execute embedded DB mutation SQL: duplicate key value violates unique constraint "
         "\"messenger_added_chat_context_id_chat_ref_key\""},
        {"a list stops at an invisible context after a good entry", "messenger.addChatsToContext",
         R"({"chats": [{"id": "{ACN}", "contextId": "{B}", "chatRef": "{C3}"},
                       {"id": "{ACN2}", "contextId": "{U2}", "chatRef": "{C3}"}]})",
         fmt::format("context {} is missing or unavailable", ctx_u2)},
        {"a list refuses a bad element before any query", "messenger.addChatsToContext",
         R"({"chats": [{"id": "{ACN}", "contextId": "not a uuid", "chatRef": "{C3}"},
                       {"id": "{ACN2}", "contextId": "{A}", "chatRef": ""}]})",
         "chatRef must be a non-empty string"},
        {"a list with a foreign id", "messenger.addChatsToContext",
         R"({"chats": [{"id": "{ACN}", "contextId": "{B}", "chatRef": "{C3}"},
                       {"id": "{AC2}", "contextId": "{A}", "chatRef": "{C2}"}]})",
         fmt::format("messengerAddedChat {} belongs to another context", added_2)},
    };
    // For lists this proves all or nothing: the good first entry for B must leave no row when the
    // second one fails. The list with "not a uuid" shows that all elements are checked before the
    // first query, since that context would otherwise fail in the database before the empty
    // chatRef was reached.
    expect_refusals(cases);
}

TEST_F(MessengerTest, AddingCopiesTheCachedChatAndRevivesItsOwnDeletedRow) {
    // C3 is cached but held by no context yet, so this is a plain insert; the next call takes the
    // other path, with an id that already has a row.
    ASSERT_EQ(go("messenger.addChatToContext", R"({"id": "{ACN}", "contextId": "{B}", "chatRef": "{C3}"})"), "OK");
    // Revival in the same context and chat: live, new again, title afresh.
    ASSERT_EQ(go("messenger.addChatToContext",
                 "{\"id\": \"{AC3}\", \"contextId\": \"" + upper_case(ctx_a) + R"(", "chatRef": "{C2}"})"),
              "OK");
    // For AC3 the title 'Old two' became 'Two' from the cache, and the context sent in upper case
    // is stored in lower case. Both rows are marked new and unsent, so a revived row is synced
    // like an inserted one. AC3 comes first because its id sorts lower.
    EXPECT_EQ(rows(fmt::format("SELECT id, context_id AS ctx, chat_ref AS r, messenger AS m, auth_id AS a, "
                               "chat_id AS c, title, url, deleted AS d, \"new\" AS n, sent_to_server AS s "
                               "FROM messenger_added_chat WHERE id IN ('{}', '{}') ORDER BY id",
                               added_3, added_new)),
              fmt::format(R"([{{"a":"acc1","c":"chat-2","ctx":"{}","d":false,"id":"{}","m":"External","n":true,)"
                          R"("r":"{}","s":false,"title":"Two","url":null}},)"
                          R"({{"a":"acc1","c":"chat-3","ctx":"{}","d":false,"id":"{}","m":"Telegram","n":true,)"
                          R"("r":"{}","s":false,"title":"Three","url":null}}])",
                          ctx_a, added_3, chat_2, ctx_b, added_new, chat_3));
    // Adding the same again changes nothing.
    const std::string now = added();
    ASSERT_EQ(go("messenger.addChatToContext", R"({"id": "{ACN}", "contextId": "{B}", "chatRef": "{C3}"})"), "OK");
    // The text includes updated_at and the sync columns, so repeating a request leaves the row as
    // it is and does not queue it for sending again.
    EXPECT_EQ(added(), now);
}

TEST_F(MessengerTest, AddingAListSkipsMissingChatsAndTakesTheLastOfEachId) {
    ASSERT_EQ(go("messenger.addChatsToContext", R"({"chats": []})"), "OK");
    // ACN2 points at a chat that is not cached and is skipped without failing the list. ACN
    // appears twice, and its last element (B with C3) replaces the first (A with C4) before
    // anything is written.
    ASSERT_EQ(go("messenger.addChatsToContext", R"({"chats": [
                 {"id": "{ACN2}", "contextId": "{A}", "chatRef": "{CN}"},
                 {"id": "{ACN}", "contextId": "{A}", "chatRef": "{C4}"},
                 {"id": "{ACN}", "contextId": "{B}", "chatRef": "{C3}"}]})"),
              "OK");
    // Asks for both ids but expects one row: the skipped entry leaves no trace in the table.
    EXPECT_EQ(rows(fmt::format("SELECT id, context_id AS ctx, chat_ref AS r FROM messenger_added_chat "
                               "WHERE id IN ('{}', '{}')",
                               added_new, added_new_2)),
              fmt::format(R"([{{"ctx":"{}","id":"{}","r":"{}"}}])", ctx_b, added_new, chat_3));
    // Compares the whole list of warnings, so the skipped chat is logged exactly once and the
    // empty list before it logged nothing at this level.
    EXPECT_EQ(warnings(), std::vector<std::string>{std::string(messenger::log_target) +
                                                   " messenger::add_chats_to_context: messengerChat \"" + chat_new +
                                                   "\" is missing, skipped"});
}

TEST_F(MessengerTest, RemovingFromContextsActsOnVisibleAddedChatsOnly) {
    struct Case {
        const char* name;
        const char* mutation;
        std::string args;
        // "OK" or the full failure text; for a failure the list of removed rows is empty, as
        // nothing may be removed.
        std::string outcome;
        std::vector<const char*> removed;  // live before, gone or deleted after
    };
    // Visibility is decided before the context: AC3 is deleted and lies in A, so removing it with
    // context B is a success without effect, while the live AC1 with B is refused. In the list
    // limited to A, AC4 lies in B and is refused, and AC1 stays although it is in the right
    // context.
    const std::vector<Case> cases = {
        {"empty id", "messenger.removeChatFromContext", R"({"id": ""})", "id must be a non-empty string", {}},
        {"an added chat of an archived context",
         "messenger.removeChatFromContext",
         R"({"id": "{AC4}"})",
         "OK",
         {added_4}},
        {"with its own context",
         "messenger.removeChatFromContext",
         R"({"id": "{AC1}", "contextId": "{A}"})",
         "OK",
         {added_1}},
        {"with a null context",
         "messenger.removeChatFromContext",
         R"({"id": "{AC1}", "contextId": null})",
         "OK",
         {added_1}},
        {"with another context",
         "messenger.removeChatFromContext",
         R"({"id": "{AC1}", "contextId": "{B}"})",
         fmt::format("messengerAddedChat {} belongs to another context", added_1),
         {}},
        {"with its context in upper case",
         "messenger.removeChatFromContext",
         "{\"id\": \"{AC1}\", \"contextId\": \"" + upper_case(ctx_a) + "\"}",
         fmt::format("messengerAddedChat {} belongs to another context", added_1),
         {}},
        {"a deleted one: nothing to do",
         "messenger.removeChatFromContext",
         R"({"id": "{AC3}", "contextId": "{B}"})",
         "OK",
         {}},
        {"an unknown one", "messenger.removeChatFromContext", R"({"id": "{ACN}"})", "OK", {}},
        {"an id that is no UUID",
         "messenger.removeChatFromContext",
         R"({"id": "x"})",
         "failed to query embedded DB string value: invalid input syntax for type uuid: \"x\"",
         {}},
        {"an empty list", "messenger.removeChatsFromContext", R"({"ids": [], "contextId": "{B}"})", "OK", {}},
        {"an empty element",
         "messenger.removeChatsFromContext",
         R"({"ids": ["{AC1}", ""]})",
         "ids must be a non-empty string",
         {}},
        {"a mix of visible and invisible ids",
         "messenger.removeChatsFromContext",
         R"({"ids": ["{AC2}", "{AC4}", "{ACN}", "{AC3}", "{AC1}", "{AC1}"]})",
         "OK",
         {added_1, added_4}},
        {"all in the given context",
         "messenger.removeChatsFromContext",
         R"({"ids": ["{AC1}", "{AC3}"], "contextId": "{A}"})",
         "OK",
         {added_1}},
        {"one visible one elsewhere",
         "messenger.removeChatsFromContext",
         R"({"ids": ["{AC4}", "{AC1}"], "contextId": "{A}"})",
         fmt::format("messengerAddedChat {} belongs to another context", added_4),
         {}},
        {"none visible",
         "messenger.removeChatsFromContext",
         R"({"ids": ["{AC2}", "{ACN}"], "contextId": "{A}"})",
         "OK",
         {}},
        {"an invisible owner's chat", "messenger.removeChatsFromContext", R"({"ids": ["{AC1}"]})", "OK", {added_1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases remove the same AC1 or AC4, so each needs the rows back, live and with
        // clean sync columns.
        reseed();
        EXPECT_EQ(go(c.mutation, c.args), c.outcome);
        // Builds the expected JSON from the two added chats that the seed has live, without those
        // the case removes. They are taken in ascending order to match ORDER BY id. With AC1
        // removed the result is a list holding AC4 alone; with both removed it is "[]".
        std::string expected = "[";
        for (const char* id : {added_1, added_4}) {
            // The string_view makes this a comparison of the id text; two const char pointers
            // would be compared by address.
            if (std::find(c.removed.begin(), c.removed.end(), std::string_view(id)) != c.removed.end()) continue;
            // The text starts as "[" with length 1, so a comma is added only once an element is
            // present.
            expected += std::string(expected.size() > 1 ? "," : "") + "{\"id\":\"" + id + "\"}";
        }
        expected += "]";
        // Looks at live rows only, so the check holds whether a removal marks the row or takes it
        // away.
        EXPECT_EQ(rows("SELECT id FROM messenger_added_chat WHERE NOT deleted ORDER BY id"), expected);
        // The soft-deleted rows of the seed are untouched.
        EXPECT_EQ(rows(fmt::format("SELECT id, title, modified_columns AS m FROM messenger_added_chat "
                                   "WHERE id IN ('{}', '{}') ORDER BY id",
                                   added_2, added_3)),
                  fmt::format(R"([{{"id":"{}","m":[],"title":"Old two"}},{{"id":"{}","m":[],"title":"Old two"}}])",
                              added_2, added_3));
    }
}

TEST_F(MessengerTest, RemovingAnExternalChatDropsTheCacheRowWithItsLastHolder) {
    struct Case {
        const char* name;
        std::string args;
        std::string outcome;
        std::string added_live;   // ids of live added chats after
        std::string cache_ids;    // cache rows after
        std::string avatar_refs;  // avatars after
    };
    // The state right after the seed. A case that must change nothing expects all three of these
    // texts.
    const std::string all_added = fmt::format(R"([{{"id":"{}"}},{{"id":"{}"}}])", added_1, added_4);
    const std::string all_cache =
        fmt::format(R"([{{"id":"{}"}},{{"id":"{}"}},{{"id":"{}"}},{{"id":"{}"}}])", chat_1, chat_2, chat_3, chat_4);
    const std::string all_avatars = fmt::format(R"([{{"ref":"{}"}},{{"ref":"{}"}}])", chat_1, chat_2);
    // AC2 does hold C2, but it is deleted, so the call ends without effect and the cached C2 stays
    // even though no live added chat holds it: the cache row is dropped only after a removal that
    // took place. The chat reference matches in upper case, unlike the context of
    // removeChatFromContext, which is compared as text.
    const std::vector<Case> cases = {
        {"empty chat id first", R"({"chatId": "", "addedChatId": ""})", "chatId must be a non-empty string", all_added,
         all_cache, all_avatars},
        {"then empty added chat", R"({"chatId": "{C1}", "addedChatId": ""})", "addedChatId must be a non-empty string",
         all_added, all_cache, all_avatars},
        {"another holder keeps the cache row", R"({"chatId": "{C1}", "addedChatId": "{AC1}"})", "OK",
         fmt::format(R"([{{"id":"{}"}}])", added_4), all_cache, all_avatars},
        {"a wrong pairing removes nothing", R"({"chatId": "{C2}", "addedChatId": "{AC1}"})",
         fmt::format("messengerAddedChat {} does not hold messengerChat {}", added_1, chat_2), all_added, all_cache,
         all_avatars},
        {"the pairing is compared as UUIDs", "{\"chatId\": \"" + upper_case(chat_1) + R"(", "addedChatId": "{AC4}"})",
         "OK", fmt::format(R"([{{"id":"{}"}}])", added_1), all_cache, all_avatars},
        {"an added chat that is not visible changes nothing", R"({"chatId": "{C2}", "addedChatId": "{AC2}"})", "OK",
         all_added, all_cache, all_avatars},
        {"an unknown added chat changes nothing", R"({"chatId": "{C3}", "addedChatId": "{ACN}"})", "OK", all_added,
         all_cache, all_avatars},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reseed();
        EXPECT_EQ(go("messenger.removeExternalChat", c.args), c.outcome);
        EXPECT_EQ(rows("SELECT id FROM messenger_added_chat WHERE NOT deleted ORDER BY id"), c.added_live);
        EXPECT_EQ(rows("SELECT id FROM messenger_chat ORDER BY id"), c.cache_ids);
        EXPECT_EQ(avatars(), c.avatar_refs);
    }

    // The last holder goes: so do the cache row and its avatar.
    reseed();
    // Leaves AC1 as the one live holder of C1, so the next removal has to take the cache row with
    // it.
    ASSERT_EQ(go("messenger.removeChatFromContext", R"({"id": "{AC4}"})"), "OK");
    EXPECT_EQ(avatars(), all_avatars) << "the live added chat and the cache row still hold C1";
    ASSERT_EQ(go("messenger.removeExternalChat", R"({"chatId": "{C1}", "addedChatId": "{AC1}"})"), "OK");
    EXPECT_EQ(rows("SELECT id FROM messenger_added_chat WHERE NOT deleted"), "[]");
    // C1 alone is gone. C2 stays with its avatar, because the cleanup concerns the chat named in
    // the call and not every chat without a holder.
    EXPECT_EQ(rows("SELECT id FROM messenger_chat ORDER BY id"),
              fmt::format(R"([{{"id":"{}"}},{{"id":"{}"}},{{"id":"{}"}}])", chat_2, chat_3, chat_4));
    EXPECT_EQ(avatars(), fmt::format(R"([{{"ref":"{}"}}])", chat_2));
}

TEST_F(MessengerTest, AnAvatarLivesWhileACacheRowOrALiveAddedChatHoldsTheChat) {
    // The cache row goes first: the live added chats keep the avatar.
    ASSERT_EQ(go("messenger.removeChat", R"({"id": "{C1}"})"), "OK");
    // Each count below follows one step: the cache row, AC4 and AC1 let go of C1 in turn, and the
    // avatar goes with the last of them. The test before this one lets go of the cache row last,
    // so together they cover both orders.
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM image_cache WHERE ref = '{}'", chat_1)), R"([{"n":1}])");
    ASSERT_EQ(go("messenger.removeChatsFromContext", R"({"ids": ["{AC4}"]})"), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM image_cache WHERE ref = '{}'", chat_1)), R"([{"n":1}])");
    ASSERT_EQ(go("messenger.removeChatFromContext", R"({"id": "{AC1}"})"), "OK");
    EXPECT_EQ(rows(fmt::format("SELECT count(*) AS n FROM image_cache WHERE ref = '{}'", chat_1)), R"([{"n":0}])");
    // C2 has only deleted holders: its cache row is the last one.
    ASSERT_EQ(go("messenger.removeChats", R"({"ids": ["{C2}"]})"), "OK");
    // C1's avatar went above, so an empty table means that the deleted AC2 and AC3 did not keep
    // C2's.
    EXPECT_EQ(avatars(), "[]");
}

}  // namespace
}  // namespace bc::plugins::db::mutations
