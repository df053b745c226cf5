// The subscription commands as the front end uses them: invoked through the
// shell and the dispatcher, answered by DbState and the database thread with
// the production write path, the pool events captured by a front-end sink.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "lib/app_exit/exit.hpp"
#include "plugins/db/commands/testing_commands.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/mutations/testing_canvas.hpp"
#include "plugins/db/queries/live/pools.hpp"
#include "plugins/db/queries/live/testing_pools.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "util/json.hpp"

namespace bc::plugins::db::queries::live {
namespace {

namespace canvas = mutations::testing;
using connection::EmbeddedDbConnection;
using platform::shell::InvokeOutcome;
using PoolsKind = InvokeOutcome::Kind;

// Events and replies in the order the front end would see them.
struct PoolsJournal {
    // Held by the event and reply callbacks while they append and by the take functions while they
    // drain, so a test can empty the journal while calls are still being served.
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<Json> changes;  // the payloads of "db-pool-changes-event"

    // Hands over the lines gathered so far and starts again from empty. A moved-from vector has no
    // guaranteed content, so the clear is what makes the next drain begin at zero. The payloads in
    // changes stay where they are: the two lists are drained independently.
    std::vector<std::string> take_lines() {
        std::lock_guard lock(mutex);
        auto out = std::move(lines);
        lines.clear();
        return out;
    }
    // Besides collecting, this serves as a cut point: tests call it and ignore the result once
    // their mirrors are read, so that the next call returns just what was sent after those reads.
    std::vector<Json> take_changes() {
        std::lock_guard lock(mutex);
        auto out = std::move(changes);
        changes.clear();
        return out;
    }
};

class PoolsCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::testing::HarnessOptions options;
        options.root_name = "pools-commands-root";
        options.seed_sql = canvas::canvas_seed_sql();
        // The callbacks capture the shared pointer by value and not the fixture, so the journal
        // stays alive for as long as the harness may still call them.
        options.on_event = [journal = m_journal](const platform::shell::Webview&, std::string_view event,
                                                 const Json& payload) {
            std::lock_guard lock(journal->mutex);
            // The name of any event is recorded for the tests of order, while the payload is kept
            // just for pool changes. Both pushes happen under one lock, so no reader finds the
            // line without its payload.
            journal->lines.push_back("event " + std::string(event));
            if (event == "db-pool-changes-event") journal->changes.push_back(payload);
        };
        // The reply is journalled after anything the call emitted.
        options.on_reply = [journal = m_journal](const std::string& command) {
            std::lock_guard lock(journal->mutex);
            journal->lines.push_back("reply " + command);
        };
        options.worker = testing::pools_write_worker;
        // A fatal assertion inside start would return from start alone. The wrapper makes SetUp
        // stop as well, and gtest then skips the test body instead of running it against a harness
        // that never came up.
        ASSERT_NO_FATAL_FAILURE(m_e2e.start(canvas::canvas_test_server->fresh_database(), std::move(options)));
    }

    void TearDown() override { m_e2e.stop(); }

    const platform::shell::AppHandle& app() const { return m_e2e.app(); }
    const state::DbState& db() const { return m_e2e.db(); }

    // Starts a call as the front end does.
    std::future<InvokeOutcome> start_call(std::string command, Json payload) {
        return m_e2e.start_call(std::move(command), std::move(payload));
    }
    static InvokeOutcome await(std::future<InvokeOutcome>& future) {
        return commands::testing::CommandsHarness::await(future);
    }
    InvokeOutcome call(std::string command, Json payload) { return m_e2e.call(std::move(command), std::move(payload)); }

    // Without a context the key contextId is left out of the input altogether, which is how the
    // global pools are read. A null or empty contextId is a different input, and the refusal test
    // builds those payloads itself.
    InvokeOutcome subscribe(const std::string& name, std::optional<std::string> context_id) {
        Json input{{"name", name}};
        if (context_id) input["contextId"] = *context_id;
        return call("db_subscribe_pool_changes", Json{{"input", std::move(input)}});
    }

    // A subscription's rows by id, without the marker.
    std::map<std::string, Json> subscribed_rows(const std::string& name, const std::string& context_id) {
        auto outcome = subscribe(name, context_id);
        EXPECT_EQ(outcome.kind, PoolsKind::Resolved) << json::dump(outcome.value);
        std::map<std::string, Json> rows;
        // The loop copies each row because the marker is erased from it below. The rows end up
        // keyed by id, so the order in which the engine returned them has no part in the later
        // comparisons.
        for (Json row : outcome.value["initialChanges"]) {
            EXPECT_EQ(row["__op__"], "INSERT");
            // Checked before the conversion to a string, which would throw on another type and end
            // the test. Here the odd row is reported and the remaining rows are still read.
            if (!row["id"].is_string()) {
                ADD_FAILURE() << "a row without id: " << row;
                continue;
            }
            // The marker goes because pools_apply strips it from event entries too. What remains
            // on both sides is the plain public columns, so the two maps can be compared with ==.
            row.erase("__op__");
            // The id is copied out first, since the next line moves the row away.
            std::string id = row["id"].get<std::string>();
            rows[id] = std::move(row);
        }
        return rows;
    }

    // Runs one mutation envelope and reduces the result to a text: "OK", the parser's error when
    // the envelope is not JSON, or the rejection dumped as JSON. A rejection that is a string
    // therefore keeps its quotes, so an expected refusal reads "name must be a non-empty string"
    // with the quotation marks included.
    std::string mutate(const std::string& envelope) {
        auto parsed = json::parse(canvas_ids(envelope));
        if (!parsed) return parsed.error().to_string();
        auto outcome = call("db_execute_mutation", Json{{"input", *parsed}});
        return outcome.kind == PoolsKind::Resolved ? "OK" : json::dump(outcome.value);
    }

    // Replaces the short placeholders of the envelopes with ids. The closing brace is part of the
    // key, so {A} is not found inside {AG} and {N1} is not found inside {NNEW}. Placeholders that
    // are not in the table pass through unchanged.
    static std::string canvas_ids(std::string text) {
        const std::pair<const char*, const char*> ids[] = {
            {"{A}", canvas::ctx_a},
            {"{B}", canvas::ctx_b},
            {"{N1}", canvas::note_1},
            {"{N2}", canvas::note_2},
            {"{NDEL}", canvas::note_del},
            {"{NNEW}", canvas::note_new},
            {"{P1}", canvas::app_1},
            {"{P2}", canvas::app_2},
            {"{PDEL}", canvas::app_del},
            {"{U2}", canvas::ctx_u2},
            {"{NU2}", canvas::note_u2},
            {"{F1}", canvas::file_1},
            {"{S1}", canvas::split_1},
            {"{G}", canvas::group_g},
            {"{P3}", "50000000-0000-4000-8000-0000000000e3"},
            {"{F2}", "60000000-0000-4000-8000-0000000000e2"},
            {"{GX}", "90000000-0000-4000-8000-0000000000e1"},
            {"{GY}", "90000000-0000-4000-8000-0000000000e2"},
            {"{P4}", "50000000-0000-4000-8000-0000000000e4"},
            {"{SX}", "70000000-0000-4000-8000-0000000000e1"},
            {"{SY}", "70000000-0000-4000-8000-0000000000e2"},
        };
        for (const auto& [key, id] : ids) {
            // The search restarts at the beginning after every replacement and ends when the key
            // is gone, so one envelope may name the same id several times. A replacement text must
            // not contain its own key, or this loop would not end.
            for (std::size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, std::string(key).size(), id);
        }
        return text;
    }

    // Declared before the harness, hence destroyed after it. The callbacks hold copies of this
    // pointer in any case.
    std::shared_ptr<PoolsJournal> m_journal = std::make_shared<PoolsJournal>();
    commands::testing::CommandsHarness m_e2e;
};

// The front end's side: the sets of one pool and context applied to its rows.
void pools_apply(std::map<std::string, Json>& rows, const std::vector<Json>& payloads, const std::string& pool,
                 const std::string& context_id) {
    // Payloads and their sets are applied strictly in the order given. When a row was written
    // twice, the later entry has to win, as with a note that is created and then updated in the
    // same batch.
    for (const Json& payload : payloads) {
        for (const Json& set : payload["sets"]) {
            // A set belongs to one pool and one context, and both must match. A note restored from
            // context A into context B must leave the mirror of A through a set that names A; the
            // set for B is passed over here.
            if (set["name"] != pool || set["contextId"] != context_id) continue;
            // Each entry is copied because its markers are erased below, while the payloads are
            // shared: the canvas test applies the same events to five pools in turn.
            for (Json entry : set["changes"]) {
                EXPECT_EQ(entry["__source__"], "local") << entry;
                // Both fields are read as strings right after this, which would throw on another
                // type. A malformed entry is reported and skipped so that the rest of the set is
                // still applied.
                if (!entry["__op__"].is_string() || !entry["id"].is_string()) {
                    ADD_FAILURE() << "not a change entry: " << entry;
                    continue;
                }
                const std::string op = entry["__op__"].get<std::string>();
                const std::string id = entry["id"].get<std::string>();
                // The two markers exist in events only as routing information and have no
                // counterpart in the mirrored row. They must go before the entry is stored or its
                // size is checked.
                entry.erase("__op__");
                entry.erase("__source__");
                if (op == "INSERT") {
                    // An INSERT carries the complete row and replaces whatever the mirror had
                    // under that id. Updates arrive in this form as well, so nothing is merged
                    // column by column, and a column absent from the entry would show up as a
                    // difference from the fresh read.
                    rows[id] = std::move(entry);
                } else {
                    EXPECT_EQ(op, "DELETE");
                    // With the markers gone, a deletion must consist of the id alone, hence a size
                    // of 1. Any further column would mean that data of the removed row travelled
                    // along.
                    EXPECT_EQ(entry.size(), 1u) << entry;
                    rows.erase(id);
                }
            }
        }
    }
}

// The cases share one database and run in order, so each starts from what the previous one left.
// The first case moves {N1} into context B, for instance, so the starting read of the second case
// already contains that note.
TEST_F(PoolsCommandsTest, AMirrorFollowingTheEventsEqualsAFreshRead) {
    struct Case {
        const char* pool;
        const char* context;
        std::vector<const char*> mutations;
    };
    const std::vector<Case> cases = {
        {"pool.canvasNote.byContext",
         canvas::ctx_a,
         {
             R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}", "positionX": 1.5,
                 "positionY": -2, "content": "new"}})",
             R"({"name": "canvasNote.update", "args": {"id": "{N1}", "content": "changed", "color": "#123"}})",
             R"({"name": "canvasNote.updateRect", "args": {"id": "{N2}", "positionX": 7, "scale": 0.5}})",
             // A deleted note comes back, another leaves for context B.
             R"({"name": "canvasNote.restore", "args": {"id": "{NDEL}", "contextId": "{A}", "positionX": 3,
                 "positionY": 4}})",
             R"({"name": "canvasNote.restore", "args": {"id": "{N1}", "contextId": "{B}", "positionX": 0,
                 "positionY": 0}})",
             R"({"name": "canvasNote.update", "args": {"id": "{NNEW}", "content": "again"}})",
         }},
        {"pool.canvasNote.byContext",
         canvas::ctx_b,
         {
             R"({"name": "canvasNote.restore", "args": {"id": "{N2}", "contextId": "{B}", "positionX": 9,
                 "positionY": 9, "content": "moved"}})",
             R"({"name": "canvasNote.updateRect", "args": {"id": "{N2}", "positionY": -9}})",
         }},
        {"pool.canvasApp.byContext",
         canvas::ctx_a,
         {
             R"({"name": "canvasApp.updateRect", "args": {"id": "{P1}", "positionX": -5, "scale": 2}})",
             R"({"name": "canvasApp.updateRect", "args": {"id": "{P2}", "positionY": 0.25}})",
             R"({"name": "canvasApp.updateRect", "args": {"id": "{P1}", "positionY": 100}})",
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pool) + " in " + c.context);
        auto mirror = subscribed_rows(c.pool, c.context);
        // Kept to prove that the events did something. If no set matched the pool and context, the
        // mirror would stay as it was read, and the check against this copy would fail.
        const auto first = mirror;
        // Whatever was sent before this point is already part of the mirror just read. Dropping it
        // means that the mirror is moved forward by the mutations of this case alone.
        m_journal->take_changes();
        for (const char* mutation : c.mutations) {
            SCOPED_TRACE(mutation);
            ASSERT_EQ(mutate(mutation), "OK");
        }
        // The events are complete at this point because a mutation's event is emitted before its
        // reply, and mutate waits for the reply. No sleep or polling is needed.
        const auto events = m_journal->take_changes();
        // A lower bound over all payloads, whatever pool they concern. The first case has six
        // mutations, so at least six payloads must have arrived; more than one for a single write
        // is accepted.
        EXPECT_GE(events.size(), c.mutations.size()) << "every write here changes the pool";
        pools_apply(mirror, events, c.pool, c.context);
        EXPECT_NE(mirror, first);
        EXPECT_EQ(mirror, subscribed_rows(c.pool, c.context));
    }
}

// The five canvas pools of one context, as the front end keeps them.
const char* const pools_canvas[] = {"pool.canvasApp.byContext", "pool.canvasNote.byContext",
                                    "pool.canvasFile.byContext", "pool.canvasSplit.byContext",
                                    "pool.canvasGroup.byContext"};

// The writers run back to back and their events are applied in one go at the end, so this also
// checks that a long batch replays correctly. For example, {F2} is created, grouped and removed
// within the batch and must leave no trace in the file mirror.
TEST_F(PoolsCommandsTest, AWholeCanvasMirrorFollowsEveryCanvasWriterAndTheFallout) {
    std::map<std::string, std::map<std::string, Json>> mirror;
    for (const char* pool : pools_canvas) mirror[pool] = subscribed_rows(pool, canvas::ctx_a);
    // A copy of all five mirrors before the first write. The list of writers has to leave every
    // pool different from it: {S1} is removed, {G} is dissolved, {N1} is removed, {F1} is changed
    // and {P3} is added. Keep such a lasting change per pool when editing the list.
    const auto first = mirror;
    m_journal->take_changes();
    const char* const writers[] = {
        R"({"name": "canvasApp.create", "args": {"id": "{P3}", "contextId": "{A}", "name": "Three",
            "positionX": 0.5, "positionY": 0.5, "url": "https://three.test"}})",
        R"({"name": "canvasFile.create", "args": {"id": "{F2}", "contextId": "{A}", "fileSource": "context",
            "filePath": "docs/b.txt", "name": "b.txt", "isDirectory": false, "positionX": 0.2, "positionY": 0.2,
            "scale": 1}})",
        R"({"name": "canvasFile.updateReference", "args": {"id": "{F1}", "fileSource": "os", "filePath": "/c.txt",
            "name": "c.txt"}})",
        R"({"name": "canvasFile.updatePosition", "args": {"id": "{F1}", "positionX": 0.7, "positionY": 0.1}})",
        R"({"name": "canvasApp.update", "args": {"id": "{P3}", "name": "Three again", "fileSource": null,
            "filePath": null, "icon": null}})",
        // A group of two apps; hiding one leaves the other alone, so the
        // fallout dissolves it.
        R"({"name": "canvasGroup.update", "args": {"contextId": "{A}", "createGroups": [{"id": "{GX}",
            "color": "#48C2FF"}], "deleteGroupIds": [], "members": [
            {"member": {"kind": "app", "id": "{P1}"}, "expectedGroupId": null, "groupId": "{GX}"},
            {"member": {"kind": "app", "id": "{P3}"}, "expectedGroupId": null, "groupId": "{GX}"}]}})",
        R"({"name": "canvasApp.update", "args": {"id": "{P1}", "visibleOnCanvas": false, "fileSource": null,
            "filePath": null, "icon": null}})",
        R"({"name": "canvasGroup.dissolve", "args": {"groupId": "{G}"}})",
        R"({"name": "canvasGroup.update", "args": {"contextId": "{A}", "createGroups": [{"id": "{GY}",
            "color": "#FFA348"}], "deleteGroupIds": [], "members": [
            {"member": {"kind": "note", "id": "{N1}"}, "expectedGroupId": null, "groupId": "{GY}"},
            {"member": {"kind": "file", "id": "{F2}"}, "expectedGroupId": null, "groupId": "{GY}"}]}})",
        // Each removal kind; the note's leaves the file alone in its group.
        R"({"name": "canvasNote.remove", "args": {"id": "{N1}"}})",
        R"({"name": "canvasSplit.remove", "args": {"id": "{S1}"}})",
        R"({"name": "canvasApp.remove", "args": {"id": "{P2}"}})",
        R"({"name": "canvasFile.remove", "args": {"id": "{F2}"}})",
        R"({"name": "canvasApp.restore", "args": {"id": "{P2}", "contextId": "{A}", "name": "P2 back",
            "positionX": 0, "positionY": 0, "url": "https://b.test"}})",
    };
    for (const char* writer : writers) {
        SCOPED_TRACE(writer);
        ASSERT_EQ(mutate(writer), "OK");
    }
    const auto events = m_journal->take_changes();
    for (const char* pool : pools_canvas) {
        SCOPED_TRACE(pool);
        pools_apply(mirror[pool], events, pool, canvas::ctx_a);
        // Uses at because the copy is const; a pool missing there throws instead of silently
        // comparing against an empty map.
        EXPECT_NE(mirror[pool], first.at(pool));
        EXPECT_EQ(mirror[pool], subscribed_rows(pool, canvas::ctx_a));
    }
    // Three groups are gone in three ways. {G} is dissolved by name, {GX} falls when hiding {P1}
    // leaves {P3} alone in it, and {GY} falls when removing {N1} leaves {F2} alone.
    EXPECT_EQ(mirror["pool.canvasGroup.byContext"].size(), 0u) << "every group was dissolved on the way";
}

// Follows three pools together because one split write can touch all of them. Removing an app also
// takes its split, and a change of a split can dissolve the group it was in, so checking the split
// pool alone would miss part of the effect.
TEST_F(PoolsCommandsTest, TheSplitWritersKeepTheSplitAppAndGroupMirrors) {
    const char* const pools[] = {"pool.canvasSplit.byContext", "pool.canvasApp.byContext",
                                 "pool.canvasGroup.byContext"};
    std::map<std::string, std::map<std::string, Json>> mirror;
    for (const char* pool : pools) mirror[pool] = subscribed_rows(pool, canvas::ctx_a);
    const auto first = mirror;
    // The starting reads are done, so earlier events are dropped here. From now on the journal
    // gathers the whole batch, which is replayed after the last writer.
    m_journal->take_changes();
    const char* const writers[] = {
        R"({"name": "canvasApp.create", "args": {"id": "{P3}", "contextId": "{A}", "name": "Three",
            "positionX": 0.5, "positionY": 0.5, "url": "https://three.test"}})",
        R"({"name": "canvasSplit.create", "args": {"id": "{SX}", "contextId": "{A}", "positionX": 0.5,
            "positionY": 0.5, "leftAppId": "{P1}", "rightAppId": "{P3}"}})",
        R"({"name": "canvasSplit.updateRect", "args": {"id": "{SX}", "positionX": 0.6, "scale": 2}})",
        // A pair of the new split and an app; restoring the live split
        // leaves the app alone, so the fallout dissolves the group.
        R"({"name": "canvasGroup.update", "args": {"contextId": "{A}", "createGroups": [{"id": "{GX}",
            "color": "#48C2FF"}], "deleteGroupIds": [], "members": [
            {"member": {"kind": "split", "id": "{SX}"}, "expectedGroupId": null, "groupId": "{GX}"},
            {"member": {"kind": "app", "id": "{P2}"}, "expectedGroupId": null, "groupId": "{GX}"}]}})",
        R"({"name": "canvasSplit.restore", "args": {"id": "{SX}", "contextId": "{A}", "positionX": 0.1,
            "positionY": 0.2, "leftAppId": "{P3}", "rightAppId": "{P1}"}})",
        R"({"name": "canvasSplit.remove", "args": {"id": "{S1}"}})",
        R"({"name": "canvasSplit.restore", "args": {"id": "{S1}", "contextId": "{A}", "positionX": 0,
            "positionY": 0, "scale": 0.5, "leftAppId": "{P2}", "rightAppId": "{P1}"}})",
        // Removing an app takes its split; both come back.
        R"({"name": "canvasApp.remove", "args": {"id": "{P3}"}})",
        R"({"name": "canvasApp.restore", "args": {"id": "{P3}", "contextId": "{A}", "name": "Three back",
            "positionX": 0.5, "positionY": 0.5, "url": "https://three.test"}})",
        R"({"name": "canvasSplit.restore", "args": {"id": "{SX}", "contextId": "{A}", "positionX": 0.3,
            "positionY": 0.3, "leftAppId": "{P1}", "rightAppId": "{P3}"}})",
        R"({"name": "canvasGroup.dissolve", "args": {"groupId": "{G}"}})",
    };
    for (const char* writer : writers) {
        SCOPED_TRACE(writer);
        std::string envelope = writer;
        // The 4 is the length of the placeholder {SX}. The id written here is the one canvas_ids
        // has for that key, and the two must stay equal if either is changed.
        for (std::size_t at; (at = envelope.find("{SX}")) != std::string::npos;)
            envelope.replace(at, 4, "70000000-0000-4000-8000-0000000000e1");
        ASSERT_EQ(mutate(envelope), "OK");
    }
    const auto events = m_journal->take_changes();
    for (const char* pool : pools) {
        SCOPED_TRACE(pool);
        pools_apply(mirror[pool], events, pool, canvas::ctx_a);
        EXPECT_NE(mirror[pool], first.at(pool));
        EXPECT_EQ(mirror[pool], subscribed_rows(pool, canvas::ctx_a));
    }
    // The two are the seeded {S1} and the new {SX}. Both go away during the batch, {S1} by its own
    // removal and {SX} along with its app {P3}, and both are restored later. A missed INSERT would
    // leave fewer than two here.
    EXPECT_EQ(mirror["pool.canvasSplit.byContext"].size(), 2u);
    // {GX} falls when restoring {SX} leaves {P2} alone in it, and the seeded {G} is dissolved by
    // the last writer.
    EXPECT_EQ(mirror["pool.canvasGroup.byContext"].size(), 0u) << "both groups were dissolved on the way";
}

// Covers operations that write splits, groups and the runtime of a context in one command. The
// runtime pool is followed along with the canvas pools, so an operation that reported just some of
// the tables it changed would leave one of the mirrors behind.
TEST_F(PoolsCommandsTest, TheSplitScreenOperationsKeepTheSplitGroupAndRuntimeMirrors) {
    const char* const pools[] = {"pool.canvasSplit.byContext", "pool.canvasApp.byContext", "pool.canvasGroup.byContext",
                                 "pool.contextRuntime.byContext"};
    std::map<std::string, std::map<std::string, Json>> mirror;
    for (const char* pool : pools) mirror[pool] = subscribed_rows(pool, canvas::ctx_a);
    const auto first = mirror;
    m_journal->take_changes();
    const char* const writers[] = {
        R"({"name": "canvasApp.create", "args": {"id": "{P3}", "contextId": "{A}", "name": "Three",
            "positionX": 0.5, "positionY": 0.5, "url": "https://three.test"}})",
        R"({"name": "canvasApp.create", "args": {"id": "{P4}", "contextId": "{A}", "name": "Four",
            "positionX": 0.9, "positionY": 0.9, "url": "https://four.test"}})",
        R"({"name": "canvasGroup.update", "args": {"contextId": "{A}", "createGroups": [{"id": "{GX}",
            "color": "#48C2FF"}], "deleteGroupIds": [], "members": [
            {"member": {"kind": "app", "id": "{P2}"}, "expectedGroupId": null, "groupId": "{GX}"},
            {"member": {"kind": "app", "id": "{P3}"}, "expectedGroupId": null, "groupId": "{GX}"}]}})",
        // The split takes GX from P2; both apps leave it.
        R"({"name": "splitscreen.createAndActivateSplit", "args": {"contextId": "{A}", "splitId": "{SX}",
            "sourceAppId": "{P2}", "leftAppId": "{P2}", "rightAppId": "{P3}",
            "placement": {"x": 0.5, "y": 0.5, "scale": 1}}})",
        R"({"name": "splitscreen.replaceActiveMember", "args": {"contextId": "{A}", "splitId": "{SX}",
            "expectedLeftAppId": "{P2}", "expectedRightAppId": "{P3}", "outgoingAppId": "{P3}",
            "incomingAppId": "{P4}"}})",
        // P4 is free: it goes with the split; P2 is shown alone.
        R"({"name": "splitscreen.closeMember", "args": {"contextId": "{A}", "splitId": "{SX}",
            "closingAppId": "{P4}", "remainingAppId": "{P2}"}})",
        R"({"name": "splitscreen.createAndActivateSplit", "args": {"contextId": "{A}", "splitId": "{SY}",
            "sourceAppId": "{P3}", "leftAppId": "{P1}", "rightAppId": "{P3}",
            "placement": {"x": 0.1, "y": 0.1, "scale": 0.5}}})",
        R"({"name": "splitscreen.destroyRelation", "args": {"contextId": "{A}", "splitId": "{SY}"}})",
    };
    // Splits and groups end as they began, so the mirrors are compared
    // after every step.
    std::map<std::string, bool> changed;
    for (const char* writer : writers) {
        SCOPED_TRACE(writer);
        ASSERT_EQ(mutate(writer), "OK");
        // Draining inside the loop ties each batch of events to the one writer that caused it, so
        // a failure names the step. It also leaves the journal empty for the refusal at the end.
        const auto events = m_journal->take_changes();
        for (const char* pool : pools) {
            SCOPED_TRACE(pool);
            pools_apply(mirror[pool], events, pool, canvas::ctx_a);
            EXPECT_EQ(mirror[pool], subscribed_rows(pool, canvas::ctx_a));
            // Remembers whether the mirror ever differed from its first state. Splits, for
            // example, go from {S1} to {S1} and {SX} and back, so the final state alone would not
            // show that any event was applied. A pool that is not in the map yet starts as false.
            changed[pool] = changed[pool] || mirror[pool] != first.at(pool);
        }
    }
    for (const char* pool : pools) EXPECT_TRUE(changed[pool]) << pool;
    // {SX} is created, has {P3} exchanged for {P4} and disappears when {P4} is closed. {SY} is
    // created from {P1} and {P3} and destroyed again. What remains is {S1}.
    EXPECT_EQ(mirror["pool.canvasSplit.byContext"].size(), 1u) << "only the seeded split is left";
    // A refused operation sends nothing.
    EXPECT_NE(mutate(R"({"name": "splitscreen.replaceActiveMember", "args": ["{A}", "{S1}", "{P1}", "{P2}",
                         "{P2}", "{P3}"]})"),
              "OK");
    // The loop drained the events of the last accepted writer, so anything found here could come
    // only from the refused operation.
    EXPECT_TRUE(m_journal->take_changes().empty());
}

// Sign-in adopts the anonymous workspace; the front end's views of contexts
// and profiles hear of every adopted row.
TEST_F(PoolsCommandsTest, TheSignInClaimReachesTheContextAndProfilePools) {
    m_journal->take_changes();
    // The counter is atomic and shared by value with the hook: the hook may run on another thread
    // and stays installed after this function returns, when a local variable would already be
    // gone.
    auto synced = std::make_shared<std::atomic<int>>(0);
    db().set_hooks(
        {.synced_rows_changed = [synced] { ++*synced; }, .before_shutdown = {}, .after_mutation_command = {}});
    ASSERT_TRUE(db().claim_local_data_for_user("AAAAAAAA-0000-4000-8000-0000000000C9"));
    // The hook must fire once for the whole claim, not once for each adopted row or table.
    EXPECT_EQ(synced->load(), 1) << "synced rows changed";
    std::set<std::string> seen;
    for (const Json& payload : m_journal->take_changes()) {
        for (const Json& set : payload["sets"]) {
            // Only the two pools under test are collected. Other pools may report changes from the
            // same claim, and those neither help nor disturb the result.
            if (set["name"] != "pool.context" && set["name"] != "pool.cefProfile") continue;
            for (const Json& entry : set["changes"]) {
                // Each entry is flattened to "pool operation id", for example "pool.context
                // INSERT" followed by the id. The set removes repeats, so a row that is reported
                // more than once does no harm. The question mark stands in for an entry without an
                // id.
                seen.insert(set["name"].get<std::string>() + " " + entry["__op__"].get<std::string>() + " " +
                            entry.value("id", std::string("?")));
            }
        }
    }
    const auto anonymous_default =
        db().readonly_query("SELECT id::text AS id FROM cef_profile WHERE name = 'Default'", {});
    // The id of the default profile is not one of the test's constants, so it is looked up.
    // Exactly one row must carry the name; with several, the expectation below would depend on
    // which came first.
    ASSERT_TRUE(anonymous_default && anonymous_default->size() == 1);
    const std::string profile = (*anonymous_default)[0]["id"].get<std::string>();
    // Adoption changes existing rows, yet the expected operation is INSERT because an updated row
    // travels as a complete entry. The check is for inclusion, so further entries are allowed, and
    // a failure prints all that were seen.
    for (const std::string& expected :
         {"pool.context INSERT " + std::string(canvas::ctx_a), "pool.context INSERT " + std::string(canvas::ctx_b),
          "pool.cefProfile INSERT " + profile}) {
        EXPECT_TRUE(seen.contains(expected)) << expected << " among " << fmt::format("{}", fmt::join(seen, ", "));
    }
}

// The view of one context: its split-screen runtime, its stage and the apps
// whose activation the runtime writers stamp.
const char* const pools_view[] = {"pool.contextRuntime.byContext", "pool.stage.byContext", "pool.canvasApp.byContext"};

// Runtime and stage hold one row for the context, stored under the id of the context itself, while
// the app pool holds many. The last writer removes an app, yet the runtime row has to follow too,
// so the test covers a change made by the schema and not by the command's own statement.
TEST_F(PoolsCommandsTest, TheViewMirrorFollowsTheRuntimeAndStageWritersAndTheSchema) {
    std::map<std::string, std::map<std::string, Json>> mirror;
    for (const char* pool : pools_view) mirror[pool] = subscribed_rows(pool, canvas::ctx_a);
    const auto first = mirror;
    m_journal->take_changes();
    const char* const writers[] = {
        R"({"name": "stage.upsert", "args": {"id": "{A}", "relativeX": 0.5, "relativeY": 0.25, "scale": 1}})",
        R"({"name": "stage.upsert", "args": ["{A}", -1, 2.5, 0.75]})",
        R"({"name": "contextRuntime.setNotificationsMuted", "args": {"contextId": "{A}", "muted": true}})",
        R"({"name": "contextRuntime.activateSplit", "args": {"contextId": "{A}", "splitId": "{S1}",
            "leftAppId": "{P1}", "rightAppId": "{P2}"}})",
        R"({"name": "contextRuntime.activateSolo", "args": {"contextId": "{A}", "appId": "{P1}", "side": "left"}})",
        R"({"name": "contextRuntime.clearActive", "args": {"contextId": "{A}"}})",
        R"({"name": "contextRuntime.activateSolo", "args": {"contextId": "{A}", "appId": "{P2}",
            "side": "fullscreen"}})",
        R"({"name": "contextRuntime.setNotificationsMuted", "args": {"contextId": "{A}", "muted": false}})",
        // The schema takes the shown app off the view when it goes.
        R"({"name": "canvasApp.remove", "args": {"id": "{P2}"}})",
    };
    // All writers run before anything is replayed, so the single stage row and the single runtime
    // row are overwritten several times in one batch and end correctly only if the order of the
    // events is kept.
    for (const char* writer : writers) {
        SCOPED_TRACE(writer);
        ASSERT_EQ(mutate(writer), "OK");
    }
    const auto events = m_journal->take_changes();
    for (const char* pool : pools_view) {
        SCOPED_TRACE(pool);
        pools_apply(mirror[pool], events, pool, canvas::ctx_a);
        EXPECT_NE(mirror[pool], first.at(pool));
        EXPECT_EQ(mirror[pool], subscribed_rows(pool, canvas::ctx_a));
    }
    const Json& runtime = mirror["pool.contextRuntime.byContext"][canvas::ctx_a];
    // {P2} was the last app shown alone, and removing it has to reset this column. The value is
    // therefore proof that the schema's own update was captured and sent.
    EXPECT_EQ(runtime["active_solo_app_id"], nullptr) << runtime;
    // Set to true by an early writer and back to false by a later one, so an event applied out of
    // order would show here.
    EXPECT_EQ(runtime["notifications_muted"], false) << runtime;
    const Json& stage = mirror["pool.stage.byContext"][canvas::ctx_a];
    // The second stage write replaces all values of the first, so 0.5, 0.25 and 1 become -1, 2.5
    // and 0.75. Comparing the dumped text instead of the values also fixes how numbers are
    // written: the integer argument -1 has to come back as -1.0, which a comparison of numbers
    // would not tell apart.
    EXPECT_EQ(json::dump(stage),
              fmt::format(R"({{"id":"{}","relative_x":-1.0,"relative_y":2.5,"scale":0.75}})", canvas::ctx_a));
}

// The group of {P1} and {P2} is made first because hiding one of its two members is exactly what
// triggers the dissolution. Without the pair the refused update would have nothing to undo.
TEST_F(PoolsCommandsTest, AFalloutCallerThatFailsLeavesEveryGroupAndSendsNoEvent) {
    ASSERT_EQ(mutate(R"({"name": "canvasGroup.update", "args": {"contextId": "{A}", "createGroups": [{"id": "{GX}",
                        "color": "#48C2FF"}], "deleteGroupIds": [], "members": [
                        {"member": {"kind": "app", "id": "{P1}"}, "expectedGroupId": null, "groupId": "{GX}"},
                        {"member": {"kind": "app", "id": "{P2}"}, "expectedGroupId": null, "groupId": "{GX}"}]}})"),
              "OK");
    // Read after the pair was created, so the group and the membership of both apps belong to the
    // state that must survive the refusal.
    std::map<std::string, std::map<std::string, Json>> before;
    for (const char* pool : pools_canvas) before[pool] = subscribed_rows(pool, canvas::ctx_a);
    m_journal->take_changes();
    // The fallout runs (and would dissolve the pair) before the empty name is
    // refused; the refusal takes it all back.
    EXPECT_EQ(mutate(R"({"name": "canvasApp.update", "args": {"id": "{P1}", "visibleOnCanvas": false, "name": "",
                        "fileSource": null, "filePath": null, "icon": null}})"),
              R"("name must be a non-empty string")");
    // Events follow a commit. Work that was done and then rolled back must stay invisible to the
    // front end, or its mirrors would lose a group that the database still has.
    EXPECT_TRUE(m_journal->take_changes().empty());
    for (const char* pool : pools_canvas) {
        SCOPED_TRACE(pool);
        // The mirrors are compared with fresh reads here and not with events, since no event
        // exists. All five pools are read because the fallout may touch members of several kinds.
        EXPECT_EQ(subscribed_rows(pool, canvas::ctx_a), before[pool]);
    }
}

// Providers and agents live in unscoped pools, chats and messages in pools
// by context; removing a provider takes rows out of all four.
TEST_F(PoolsCommandsTest, TheAgentMirrorsFollowProvidersAgentsChatsAndMessages) {
    // The null serves twice. In read it means that no contextId is sent, and in the loop below it
    // is compared with the contextId of a set, which is null for an unscoped pool.
    const std::pair<const char*, Json> pools[] = {{"pool.llmProvider", nullptr},
                                                  {"pool.aiAgent", nullptr},
                                                  {"pool.aiChat.byContext", canvas::ctx_a},
                                                  {"pool.aiChatMessage.byContext", canvas::ctx_a}};
    // A variant of subscribed_rows for pools that may have no context: a null scope becomes an
    // absent contextId.
    auto read = [&](const char* pool, const Json& scope) {
        auto outcome = subscribe(pool, scope.is_string() ? std::optional(scope.get<std::string>()) : std::nullopt);
        EXPECT_EQ(outcome.kind, PoolsKind::Resolved) << json::dump(outcome.value);
        std::map<std::string, Json> rows;
        for (Json row : outcome.value["initialChanges"]) {
            row.erase("__op__");
            const std::string id = row.value("id", "");
            rows[id] = std::move(row);
        }
        return rows;
    };
    std::map<std::string, std::map<std::string, Json>> mirror;
    for (const auto& [pool, scope] : pools) mirror[pool] = read(pool, scope);
    m_journal->take_changes();
    const std::string ids[] = {"d1000000-0000-4000-8000-000000000001", "d2000000-0000-4000-8000-000000000001",
                               "d3000000-0000-4000-8000-000000000001", "d4000000-0000-4000-8000-000000000001",
                               "d4000000-0000-4000-8000-000000000002"};
    const std::string writers[] = {
        R"({"name": "llmProvider.connect", "args": {"id": "{PR}", "name": "One", "endpoint": "http://[::1]:11434/",
            "agentId": "{AG}", "apiKeyRef": "d5000000-0000-4000-8000-000000000001"}})",
        R"({"name": "aiAgent.setModel", "args": {"id": "{AG}", "model": "m1"}})",
        R"({"name": "aiChat.create", "args": {"id": "{CH}", "contextId": "{A}", "agentId": "{AG}", "title": "t"}})",
        R"({"name": "aiChatMessage.create", "args": {"id": "{M1}", "chatId": "{CH}", "role": "user", "content": "q"}})",
        R"({"name": "aiChatMessage.create", "args": ["{M2}", "{CH}", "assistant", "a"]})",
        R"({"name": "llmProvider.update", "args": {"id": "{PR}", "name": "Uno", "endpoint": "https://uno.test"}})",
        R"({"name": "llmProvider.remove", "args": {"id": "{PR}"}})",
    };
    std::map<std::string, bool> changed;
    // Taken by value because the placeholders are replaced in place. The five names here are
    // resolved first; {A} is left for mutate, which knows the canvas ids.
    for (std::string writer : writers) {
        const std::pair<const char*, const std::string&> names[] = {
            {"{PR}", ids[0]}, {"{AG}", ids[1]}, {"{CH}", ids[2]}, {"{M1}", ids[3]}, {"{M2}", ids[4]}};
        for (const auto& [name, id] : names) {
            // All five placeholders are four characters long, which is why the fixed length fits.
            // A longer name added to the list would need its own length.
            for (std::size_t at; (at = writer.find(name)) != std::string::npos;) writer.replace(at, 4, id);
        }
        SCOPED_TRACE(writer);
        ASSERT_EQ(mutate(writer), "OK");
        const auto events = m_journal->take_changes();
        for (const auto& [pool, scope] : pools) {
            SCOPED_TRACE(pool);
            auto& rows = mirror[pool];
            // Copied before each step, since the mirrors finish empty and a look at the end state
            // would not show that rows had ever arrived.
            const auto before = rows;
            for (const Json& payload : events) {
                for (const Json& set : payload["sets"]) {
                    // For the two unscoped pools this compares null with null, so a set that
                    // wrongly carried a context would be passed over and the mirror would fall
                    // behind the fresh read.
                    if (set["name"] != pool || set["contextId"] != scope) continue;
                    for (Json entry : set["changes"]) {
                        const std::string op = entry.value("__op__", "");
                        const std::string id = entry.value("id", "");
                        entry.erase("__op__");
                        entry.erase("__source__");
                        if (op == "INSERT")
                            rows[id] = std::move(entry);
                        else
                            rows.erase(id);
                    }
                }
            }
            // Compared after every writer, so the mirror has to be right at each stage and not
            // merely after the final removal, when an empty map would be easy to reach.
            EXPECT_EQ(rows, read(pool, scope));
            changed[pool] = changed[pool] || rows != before;
        }
    }
    for (const auto& [pool, scope] : pools) {
        EXPECT_TRUE(changed[pool]) << pool;
        // One removal clears the provider, its agent, the agent's chat and both messages. The
        // deletions must reach all four pools, although the command names the provider alone.
        EXPECT_TRUE(mirror[pool].empty()) << pool;
    }
    // A refused write sends nothing: a public host over plain http.
    ASSERT_EQ(mutate(fmt::format(R"({{"name": "llmProvider.connect", "args": {{"id": "{}", "name": "Two",
                                    "endpoint": "http://example.com/v1", "agentId": "{}"}}}})",
                                 ids[0], ids[1])),
              R"("endpoint must be an absolute https URL without user info (http only for a loopback or )"
              R"x(private-network host)")x");
    // Plain http was accepted in the first writer because that endpoint is a loopback address.
    // Here the host is public, and the refusal must leave the journal as empty as the loop left
    // it.
    EXPECT_TRUE(m_journal->take_changes().empty());
}

TEST_F(PoolsCommandsTest, RefusalsAreRepliedAsTextAndRememberedUntilASuccess) {
    struct Case {
        const char* command;
        Json input;
        std::string reply;
    };
    // The engine's part of the message quotes the offending text, so the case with contextId 12
    // ends in "12" within quotation marks. That text passes the check for an empty value and fails
    // only at the cast to uuid.
    const std::string uuid_error = "failed to query embedded DB live snapshot: invalid input syntax for type uuid: ";
    // The cases separate neighbouring refusals. A name must match byte for byte, so "bycontext" is
    // as unknown as a snapshot pool asked for as a change pool. An empty contextId is reported as
    // missing by a by-context pool, but as not allowed to be empty by an owner-scoped one.
    const std::vector<Case> cases = {
        {"db_subscribe_pool_changes", Json{{"name", "pool.appState"}},
         "unknown DB pool changes subscription: pool.appState"},
        {"db_subscribe_pool_changes", Json{{"name", "pool.canvasApp.bycontext"}, {"contextId", canvas::ctx_a}},
         "unknown DB pool changes subscription: pool.canvasApp.bycontext"},
        {"db_subscribe_pool_changes", Json{{"name", "pool.canvasApp.byContext"}},
         "contextId is required for scoped DB subscription"},
        {"db_subscribe_pool_changes", Json{{"name", "pool.canvasApp.byContext"}, {"contextId", nullptr}},
         "contextId is required for scoped DB subscription"},
        {"db_subscribe_pool_changes", Json{{"name", "pool.canvasApp.byContext"}, {"contextId", ""}},
         "contextId is required for scoped DB subscription"},
        {"db_subscribe_pool_changes", Json{{"name", "pool.userTutorialState"}, {"contextId", ""}},
         "contextId must not be empty for owner-scoped DB subscription"},
        {"db_subscribe_pool_changes", Json{{"name", "pool.stage.byContext"}, {"contextId", "12"}},
         uuid_error + "\"12\""},
        {"db_subscribe_pool_snapshot", Json{{"name", "pool.context"}},
         "unknown DB pool snapshot subscription: pool.context"},
        {"db_subscribe_pool_snapshot", Json::array({"pool.appstate"}),
         "unknown DB pool snapshot subscription: pool.appstate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        const auto outcome = call(c.command, Json{{"input", c.input}});
        EXPECT_EQ(outcome.kind, PoolsKind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.reply));
        // Each refusal replaces the one before it, so the remembered error has to equal the reply
        // of this very case. The status command must report the same text to the front end.
        EXPECT_EQ(db().last_error(), c.reply);
        EXPECT_EQ(call("get_db_embedded_status", Json::object()).value["startupError"], Json(c.reply));
    }
    const auto read = subscribe("pool.canvasApp.byContext", canvas::ctx_a);
    EXPECT_EQ(read.kind, PoolsKind::Resolved);
    EXPECT_EQ(read.value["initialChanges"].size(), 2u) << read.value;
    // A single successful read wipes the remembered error. Otherwise the front end would go on
    // showing a failure that is over.
    EXPECT_EQ(db().last_error(), std::nullopt);
}

TEST_F(PoolsCommandsTest, InputsTheReaderRefusesNeverReachTheDatabase) {
    struct Case {
        const char* command;
        Json payload;
        std::string reply;
    };
    const std::string changes = "invalid args `input` for command `db_subscribe_pool_changes`: ";
    const std::string snapshot = "invalid args `input` for command `db_subscribe_pool_snapshot`: ";
    // The array form fills name, contextId, shape and near in that order. One element is too few,
    // because contextId has to be given even when it is null; two to four are possible, and a
    // fifth is refused. The oversized shape has 1 << 20 = 1048576 bytes, and the message quotes
    // the first 128 of them and states the full size, which keeps the reply short.
    const std::vector<Case> cases = {
        {"db_subscribe_pool_changes", Json::object(),
         changes + "command db_subscribe_pool_changes missing required key input"},
        {"db_subscribe_pool_changes", Json{{"input", Json{{"contextId", canvas::ctx_a}}}},
         changes + "missing field `name`"},
        {"db_subscribe_pool_changes", Json{{"input", Json{{"name", 5}}}},
         changes + "invalid type: integer `5`, expected a string"},
        {"db_subscribe_pool_changes", Json{{"input", Json{{"name", "pool.aiAgent"}, {"contextId", true}}}},
         changes + "invalid type: boolean `true`, expected a string"},
        {"db_subscribe_pool_changes", Json{{"input", Json::array({"pool.aiAgent"})}},
         changes + "invalid length 1, expected struct SubscribePoolChangesInput with 4 elements"},
        {"db_subscribe_pool_changes", Json{{"input", Json{{"name", "pool.aiAgent"}, {"shape", "grid"}}}},
         changes + "unknown variant `grid`, expected `rows` or `columns`"},
        {"db_subscribe_pool_changes", Json{{"input", Json{{"name", "pool.aiAgent"}, {"shape", "Columns"}}}},
         changes + "unknown variant `Columns`, expected `rows` or `columns`"},
        {"db_subscribe_pool_changes", Json{{"input", Json{{"name", "pool.aiAgent"}, {"shape", 1}}}},
         changes + "invalid type: integer `1`, expected string or map"},
        {"db_subscribe_pool_changes",
         Json{{"input", Json{{"name", "pool.aiAgent"}, {"shape", std::string(1 << 20, 'c')}}}},
         changes + "unknown variant `" + std::string(128, 'c') +
             "\u2026 (1048576 bytes)`, expected `rows` or `columns`"},
        {"db_subscribe_pool_changes", Json{{"input", Json::array({"pool.aiAgent", nullptr, "rows", 1})}},
         changes + "invalid type: integer `1`, expected struct PoolNear"},
        {"db_subscribe_pool_changes", Json{{"input", Json::array({"pool.aiAgent", nullptr, "rows", nullptr, 1})}},
         changes + "invalid length 5, expected fewer elements in array"},
        {"db_subscribe_pool_changes", Json{{"input", "pool.aiAgent"}},
         changes + "invalid type: string \"pool.aiAgent\", expected struct SubscribePoolChangesInput"},
        {"db_subscribe_pool_snapshot", Json{{"input", Json::object()}}, snapshot + "missing field `name`"},
        {"db_subscribe_pool_snapshot", Json{{"input", Json::array({"pool.appState", nullptr})}},
         snapshot + "invalid length 2, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto outcome = call(c.command, c.payload);
        EXPECT_EQ(outcome.kind, PoolsKind::Rejected);
        EXPECT_EQ(outcome.value, Json(c.reply));
    }
    // The calls above must not have started the database thread, nor left an error behind. This
    // has to be checked before the valid call below, which does start the thread.
    EXPECT_FALSE(db().worker_running());
    EXPECT_EQ(db().last_error(), std::nullopt);

    // The array form of two is the record; a third element is its shape.
    const auto agents = call("db_subscribe_pool_changes", Json{{"input", Json::array({"pool.aiAgent", nullptr})}});
    EXPECT_EQ(agents.kind, PoolsKind::Resolved);
    // The rows shape is compared as a whole, so the keys columns and rows must be absent and not
    // merely empty.
    EXPECT_EQ(agents.value, Json::parse(R"({"initialChanges":[]})"));
    const auto in_columns =
        call("db_subscribe_pool_changes", Json{{"input", Json::array({"pool.aiAgent", nullptr, "columns"})}});
    EXPECT_EQ(in_columns.kind, PoolsKind::Resolved);
    // Even a pool without rows names its columns, so the front end learns the layout from an empty
    // reply. The comparison is on the text, which also fixes the order of the names, and
    // initialChanges stays present as an empty array.
    EXPECT_EQ(json::dump(in_columns.value),
              R"({"initialChanges":[],"columns":["created_at","id","max_tool_turns","model","name","provider_id",)"
              R"("system_prompt","temperature","updated_at"],"rows":[]})");
    // A null shape and an explicit "rows" must both give the same reply as leaving the shape out.
    for (const Json& shape : {Json(nullptr), Json("rows")}) {
        const auto plain =
            call("db_subscribe_pool_changes", Json{{"input", Json{{"name", "pool.aiAgent"}, {"shape", shape}}}});
        EXPECT_EQ(plain.value, Json::parse(R"({"initialChanges":[]})")) << shape;
    }
    // A remembered failure stays while the reader refuses.
    ASSERT_EQ(subscribe("pool.nope", std::nullopt).kind, PoolsKind::Rejected);
    ASSERT_EQ(call("db_subscribe_pool_changes", Json{{"input", Json::object()}}).kind, PoolsKind::Rejected);
    // The refusal by the reader comes second and would overwrite the message if it were recorded.
    // Seeing the earlier text shows that input errors stay apart from database errors.
    EXPECT_EQ(db().last_error(), "unknown DB pool changes subscription: pool.nope");
}

// The application state is one row that exists even when nobody has signed in, so the first answer
// is a row of two nulls and not an empty list. No marker is added, unlike in the change pools.
TEST_F(PoolsCommandsTest, TheSnapshotCommandReadsTheApplicationState) {
    const auto anonymous = call("db_subscribe_pool_snapshot", Json{{"input", Json{{"name", "pool.appState"}}}});
    ASSERT_EQ(anonymous.kind, PoolsKind::Resolved) << anonymous.value;
    EXPECT_EQ(json::dump(anonymous.value),
              R"({"initialRows":[{"active_context_id":null,"last_authenticated_user_id":null}]})");

    // The row is changed over a separate connection, bypassing the command path. The second read
    // must therefore fetch it from the table again, since nothing told the application of the
    // change.
    auto conn = EmbeddedDbConnection::connect(m_e2e.conninfo());
    ASSERT_TRUE(conn.has_value());
    ASSERT_EQ(migrations::testing::sql_outcome(
                  *conn, fmt::format("UPDATE app_state SET active_context_id = '{}' WHERE id = 1", canvas::ctx_a)),
              "OK");
    // The same input in its array form. For the snapshot one element is the complete record,
    // whereas the change subscription needs at least two.
    const auto active = call("db_subscribe_pool_snapshot", Json{{"input", Json::array({"pool.appState"})}});
    ASSERT_EQ(active.kind, PoolsKind::Resolved) << active.value;
    EXPECT_EQ(json::dump(active.value), fmt::format(R"({{"initialRows":[{{"active_context_id":"{}",)"
                                                    R"("last_authenticated_user_id":null}}]}})",
                                                    canvas::ctx_a));
}

TEST_F(PoolsCommandsTest, DuringTheLastExitPhaseNothingIsQueued) {
    // The phase is set before the first call, so the worker has never been started when the
    // refusals arrive. That is what makes the check on worker_running below meaningful.
    app_exit::exit::testing::set_phase(app_exit::exit::ExitPhase::Ready, app_exit::exit::ExitKind::Normal);
    const auto changes = subscribe("pool.canvasApp.byContext", canvas::ctx_a);
    const auto snapshot = call("db_subscribe_pool_snapshot", Json{{"input", Json{{"name", "pool.appState"}}}});
    for (const auto* outcome : {&changes, &snapshot}) {
        EXPECT_EQ(outcome->kind, PoolsKind::Rejected);
        EXPECT_EQ(outcome->value, Json("Application is shutting down"));
    }
    EXPECT_FALSE(db().worker_running());
    EXPECT_EQ(db().last_error(), std::nullopt) << "refused before the queue: not remembered";
}

TEST_F(PoolsCommandsTest, AReadAndAWriteSentTogetherKeepTheThreadsOrder) {
    const std::string create = canvas_ids(
        R"({"name": "canvasNote.create", "args": {"id": "{NNEW}", "contextId": "{A}", "positionX": 0, "positionY": 0}})");
    // The first read brings the database up before the race, so both calls below meet a running
    // worker.
    ASSERT_EQ(subscribe("pool.canvasNote.byContext", canvas::ctx_a).kind, PoolsKind::Resolved);  // opens the database
    // This also removes the reply line of the read just made. The lookup further down returns the
    // first match, so a leftover line with the same text would be taken for the reply of the
    // racing read.
    m_journal->take_lines();

    // Both calls are started before either is awaited, so the database thread may serve them in
    // either order. The test accepts both outcomes and checks that the journal agrees with the one
    // that occurred.
    auto write = start_call("db_execute_mutation", Json{{"input", Json::parse(create)}});
    auto read = start_call("db_subscribe_pool_changes",
                           Json{{"input", Json{{"name", "pool.canvasNote.byContext"}, {"contextId", canvas::ctx_a}}}});
    const auto written = await(write);
    const auto answered = await(read);
    ASSERT_EQ(written.kind, PoolsKind::Resolved) << written.value;
    ASSERT_EQ(answered.kind, PoolsKind::Resolved) << answered.value;
    bool saw_note = false;
    for (const Json& row : answered.value["initialChanges"]) saw_note |= row["id"] == canvas::note_new;

    // Whichever the database thread served first: a read that sees the note
    // was answered after the note's event, a read that does not, before it.
    auto lines = m_journal->take_lines();
    // Gives the index of the first line with this text, or the number of lines when there is none.
    // Smaller means earlier in what the front end saw.
    auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    // Checked first because a missing event would get the largest index and could satisfy the
    // "later than" comparison below by accident. The cast gives both sides the same signed type.
    ASSERT_NE(at("event db-pool-changes-event"), static_cast<std::ptrdiff_t>(lines.size()));
    // Holds in either order: the event of a write comes before its own reply, so a caller that has
    // the reply can rely on the mirror being up to date.
    EXPECT_LT(at("event db-pool-changes-event"), at("reply db_execute_mutation"));
    if (saw_note) {
        // The read contained the note, so its event must already be out. If it came later, the
        // front end would apply a change that its starting rows already include.
        EXPECT_LT(at("event db-pool-changes-event"), at("reply db_subscribe_pool_changes"));
    } else {
        // The read missed the note, so the event has to follow the reply. Had it come earlier, a
        // front end that starts following after the read would never learn of the note.
        EXPECT_GT(at("event db-pool-changes-event"), at("reply db_subscribe_pool_changes"));
    }

    // A read sent after the write's reply always sees it.
    const auto after = subscribed_rows("pool.canvasNote.byContext", canvas::ctx_a);
    EXPECT_TRUE(after.contains(canvas::note_new));
}

}  // namespace
}  // namespace bc::plugins::db::queries::live
