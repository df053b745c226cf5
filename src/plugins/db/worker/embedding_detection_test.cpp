// The embedding bookkeeping as the write frame runs it: real rows, real
// mutations through the worker's queue (or a sync-style write through the
// frame), and the jobs and cancellations the frame hands over after COMMIT.

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/mutations/agent_resource_embedding.hpp"
#include "plugins/db/types/mutation/db_mutation_input.hpp"
#include "plugins/db/worker/handle.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "plugins/db/worker/testing_effects.hpp"
#include "util/json_record.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::worker {
namespace {

namespace tm = types::mutation;
namespace are = mutations::agent_resource_embedding;
using connection::EmbeddedDbConnection;
using migrations::testing::sql_outcome;
using migrations::testing::sql_rows;

// One server serves the whole suite; start_fresh asks it for a new database for each test, and
// again for each case of the table test.
connection::testing::TestServer* embedding_test_server = migrations::testing::add_schema_test_server("embedding");

// Names in texts and the ids that stand for them.
const std::pair<const char*, const char*> embedding_names[] = {
    {"{A}", "e0000000-0000-4000-8000-00000000000a"},   {"{B}", "e0000000-0000-4000-8000-00000000000b"},
    {"{C}", "e0000000-0000-4000-8000-00000000000c"},   {"{N1}", "e1000000-0000-4000-8000-000000000001"},
    {"{N2}", "e1000000-0000-4000-8000-000000000002"},  {"{P1}", "e2000000-0000-4000-8000-000000000001"},
    {"{P2}", "e2000000-0000-4000-8000-000000000002"},  {"{S1}", "e3000000-0000-4000-8000-000000000001"},
    {"{F1}", "e4000000-0000-4000-8000-000000000001"},  {"{CH}", "e5000000-0000-4000-8000-000000000001"},
    {"{CH2}", "e5000000-0000-4000-8000-000000000002"}, {"{ACA}", "e6000000-0000-4000-8000-00000000000a"},
    {"{ACB}", "e6000000-0000-4000-8000-00000000000b"}, {"{ACC}", "e6000000-0000-4000-8000-00000000000c"},
    {"{AC2}", "e6000000-0000-4000-8000-000000000002"}, {"{G}", "e7000000-0000-4000-8000-000000000001"},
};

// The closing brace is part of each name, so {A} does not match inside {ACA}, nor {CH} inside
// {CH2}. The search goes on behind the inserted id. Braces of JSON text are left alone because
// they do not form one of the names.
std::string embedding_ids(std::string text) {
    for (const auto& [name, id] : embedding_names) {
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name, at + std::string_view(id).size())) {
            text.replace(at, std::string_view(name).size(), id);
        }
    }
    return text;
}

// The way back, for comparing results with texts that use names. It works because the ids are
// distinct and of equal length, so none is part of another, and because PostgreSQL prints a uuid
// in lower case, as the table has it. An id outside the table stays as it is.
std::string embedding_names_of(std::string text) {
    for (const auto& [name, id] : embedding_names) {
        for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + std::string_view(name).size())) {
            text.replace(at, std::string_view(id).size(), name);
        }
    }
    return text;
}

// Has to pass through embedding_ids before it is run. App P1 has white space around its name and
// url (E'\t' is a tab) and P2 has an empty url, which the cases about trimming rely on. Chat CH is
// held by all three contexts, while CH2 starts out in none. The seed runs directly on the
// connection and not through the write frame, so it hands over no jobs.
constexpr const char* embedding_seed_sql = R"(
    INSERT INTO context (id, title, color, cef_profile_id)
    SELECT v.id::uuid, v.title, '#112233', (SELECT id FROM cef_profile WHERE is_default)
    FROM (VALUES ('{A}', 'A'), ('{B}', 'B'), ('{C}', 'C')) AS v (id, title);
    INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content) VALUES
      ('{N1}', '{A}', 0, 0, 1, '#010203', 'first'), ('{N2}', '{A}', 0, 0, 1, '#010203', 'second');
    INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y, app_type) VALUES
      ('{P1}', '{A}', ' Mail ', E'\thttps://mail.test ', 0, 0, 'webview'), ('{P2}', '{A}', 'Docs', '', 0, 0, 'file');
    INSERT INTO canvas_split (id, context_id, position_x, position_y, left_app_id, right_app_id) VALUES
      ('{S1}', '{A}', 0, 0, '{P1}', '{P2}');
    INSERT INTO canvas_file (id, context_id, file_source, file_path, name, is_directory, position_x, position_y)
      VALUES ('{F1}', '{A}', 'context', 'a.txt', 'a.txt', false, 0, 0);
    INSERT INTO messenger_chat (id, messenger, auth_id, chat_id, data) VALUES
      ('{CH}', 'Telegram', 'me', '1', '{"title": "Team"}'), ('{CH2}', 'Telegram', 'me', '2', '{"title": "Other"}');
    INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title)
    SELECT v.id::uuid, v.context::uuid, '{CH}', 'Telegram', 'me', '1', 'Team'
    FROM (VALUES ('{ACA}', '{A}'), ('{ACB}', '{B}'), ('{ACC}', '{C}')) AS v (id, context);
    DELETE FROM meta.pool_change_log;)";

// A cache row as the tests preset it: the hash of `text` under (type, context, key).
struct CacheRow {
    // The JSON spelling of the resource type, such as "canvas_note". All four members are plain
    // pointers, so a string passed through c_str() must outlive the row.
    const char* type;
    const char* context;
    const char* key;
    const char* text;
};

// One write and what the frame handed over after it: a mutation envelope as
// the front end sends it, or SQL written through the frame as a sync apply
// would; `error` is the reply's failure ("" for success). `stored_first` is
// cached before the write (a finished job); an empty write only caches.
struct Step {
    std::string write;
    // Compared as whole lists, so the order of the hand-over counts. The texts use names such as
    // {A} where the frame used ids.
    std::vector<std::string> jobs;
    std::vector<std::string> cancelled;
    std::string error = "";
    std::optional<CacheRow> stored_first = std::nullopt;
};

// Gives for example: canvas_note {A} {N2} "second, edited", once the ids have been turned back
// into names. The job of a chat carries no context, only the chat's own reference, so it has a
// shorter form.
std::string embedding_job_text(const are::PendingEmbeddingJob& job) {
    if (const auto* resource = std::get_if<are::job::Resource>(&job)) {
        return fmt::format("{} {} {} \"{}\"", json::enum_name(resource->resource_type), resource->context_id,
                           resource->resource_key, resource->text);
    }
    // Whatever is not a resource has to be a chat: std::get throws if the variant holds anything
    // else.
    const auto& chat = std::get<are::job::MessengerChat>(job);
    return fmt::format("chat {} \"{}\"", chat.chat_ref, chat.text);
}

// Same form as a job's text but without the quoted content, since an identity has none.
std::string embedding_identity_text(const are::EmbeddingJobIdentity& identity) {
    if (const auto* resource = std::get_if<are::identity::Resource>(&identity)) {
        return fmt::format("{} {} {}", json::enum_name(resource->resource_type), resource->context_id,
                           resource->resource_key);
    }
    return "chat " + std::get<are::identity::MessengerChat>(identity).chat_ref;
}

// The parentheses matter: with braces the two values would become a vector of two elements.
std::vector<double> embedding_vector(std::size_t size, double value) { return std::vector<double>(size, value); }

// Real database, real worker and real write frame, with only the two embedding effects replaced by
// recorders. No job is ever carried out, so a cache row exists only if a test stored it through an
// upsert, and a job in the expected lists leaves the cache as it was.
class EmbeddingDetectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before anything else, so that warnings from the whole test are kept for
        // inspection.
        m_logs = std::make_shared<log::testing::CaptureLogger>();
        log::testing::replace_logger(m_logs, log::Level::Info);
        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built.has_value()) << built.error().to_string();
        m_app.emplace(std::move(*built));
        start_fresh();
    }
    void TearDown() override {
        // The handler's effects write to m_mutex, m_jobs and m_cancelled. These are declared after
        // m_worker and would be destroyed before it, so the worker must be dropped here and not
        // left to the fixture's destructor. It also goes before the capture logger is taken away.
        m_worker.reset();
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    // A fresh seeded database with a worker whose write frame records the
    // hand-over; every other effect does nothing.
    void start_fresh() {
        // On a repeated call this drops the worker of the previous case before the connection
        // string and m_db are replaced.
        m_worker.reset();
        m_conninfo = embedding_test_server->fresh_database();
        auto conn = EmbeddedDbConnection::connect(m_conninfo);
        ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
        m_db.emplace(std::move(*conn));
        // Runs before the worker exists, so the worker's connection finds the seed in place from
        // the start.
        ASSERT_EQ(sql_outcome(db(), embedding_ids(embedding_seed_sql)), "OK");

        DbWorkerOptions options;
        // A copy of the string, because the next start_fresh overwrites the member.
        options.open = [conninfo = m_conninfo] { return EmbeddedDbConnection::connect(conninfo); };
        // The frame gets the worker's own connection, not m_db. Assertions read through m_db and
        // so see what the worker has committed.
        options.handlers.set<ExecuteMutation>([this](DbWorkerContext& context, ExecuteMutation& request) {
            return execute_mutation_frame(app(), context.connection, *request.input, effects());
        });
        auto handle = DbWorkerHandle::start(std::move(options));
        ASSERT_TRUE(handle.has_value()) << handle.error().to_string();
        m_worker.emplace(std::move(*handle));
    }

    WriteEffects effects() {
        // Starts from effects that do nothing and replaces just two, so a frame run here needs no
        // listener for the rest.
        WriteEffects e = testing::silent_write_effects();
        e.spawn_embedding_jobs = [this](platform::shell::AppHandle, std::vector<are::PendingEmbeddingJob> jobs) {
            // Mutations are run by the worker and SQL writes by the test itself, so both lists are
            // filled and read under the mutex.
            std::lock_guard lock(m_mutex);
            for (const auto& job : jobs) m_jobs.push_back(embedding_names_of(embedding_job_text(job)));
        };
        e.cancel_embedding_jobs = [this](platform::shell::AppHandle, std::vector<are::EmbeddingJobIdentity> ids) {
            std::lock_guard lock(m_mutex);
            for (const auto& id : ids) m_cancelled.push_back(embedding_names_of(embedding_identity_text(id)));
        };
        return e;
    }

    const platform::shell::AppHandle& app() const { return m_app->handle(); }
    EmbeddedDbConnection& db() { return *m_db; }

    // Through the worker's queue; "" or the reply's failure.
    std::string send(tm::DbMutationInput mutation) {
        auto sender = m_worker->sender();
        auto done = request_execute_mutation(sender, std::move(mutation));
        return done ? "" : done.error().to_string();
    }

    // Names are replaced first, then the first character decides the path: an opening brace means
    // a mutation envelope for the worker, anything else is SQL run through the frame on m_db. A
    // text must therefore not begin with white space before its brace.
    std::string write(const std::string& text) {
        const std::string sql = embedding_ids(text);
        if (sql.starts_with("{")) {
            auto parsed = json::parse(sql);
            // The PARSE and READ prefixes tell a malformed test envelope apart from a failure the
            // worker replied with.
            if (!parsed) return "PARSE: " + parsed.error().to_string();
            auto read = json::read<tm::ExecuteMutationInput>(*parsed);
            if (!read) return "READ: " + read.error().to_string();
            return send(tm::DbMutationInput(std::move(*read)));
        }
        // The frame without a mutation, as a sync apply runs it.
        WriteFrame frame;
        // Refers to the local sql, which outlives the frame. It is run as a batch, so one write
        // may hold several statements and still be one transaction with one hand-over.
        frame.write = [&sql](connection::DbExecutor& tx) { return tx.execute_batch(sql); };
        auto done = run_write_frame(app(), db(), frame, effects());
        return done ? "" : done.error().to_string();
    }

    // Stands in for a finished job: it stores the hash of the text, which is what later writes are
    // compared with. The vector is a constant filler. An unknown type name comes back as an error
    // text, which fails the caller's comparison with "".
    std::string upsert(const CacheRow& row) {
        auto type = json::read<tm::AgentResourceType>(Json(row.type));
        if (!type) return type.error().to_string();
        return send(tm::UpsertAgentResourceEmbedding{embedding_ids(row.context), embedding_ids(row.key), *type,
                                                     embedding_vector(are::embedding_dimension, 0.5),
                                                     are::content_hash(row.text)});
    }

    // Every cache row's type, context and key, in that order.
    std::string cache() {
        // The type is cast to text so that rows sort alphabetically and not in the order of the
        // enum. The ordering uses the real ids, since names are put in afterwards. Within a row
        // the JSON keys come out as c, k, t, whatever the order in the SELECT.
        return embedding_names_of(sql_rows(db(),
                                           "SELECT resource_type::text AS t, context_id AS c, resource_key AS k "
                                           "FROM agent_resource_embedding ORDER BY 1, 2, 3"));
    }

    // Empties both lists while returning them, so each call yields only what was handed over since
    // the one before. A test that skips a call would see older entries mixed with the new ones.
    std::pair<std::vector<std::string>, std::vector<std::string>> handed_over() {
        std::lock_guard lock(m_mutex);
        return {std::exchange(m_jobs, {}), std::exchange(m_cancelled, {})};
    }

    std::shared_ptr<log::testing::CaptureLogger> m_logs;
    std::optional<platform::shell::App> m_app;
    std::string m_conninfo;
    std::optional<EmbeddedDbConnection> m_db;
    std::optional<DbWorkerHandle> m_worker;
    // Guards m_jobs and m_cancelled.
    std::mutex m_mutex;
    std::vector<std::string> m_jobs;
    std::vector<std::string> m_cancelled;
};

TEST_F(EmbeddingDetectionTest, WritesYieldTheJobsAndRemovalsOfTheirResources) {
    // The rows in cached are stored before setup_sql runs, and both come before the first step.
    // cache_after is the cache at the very end of the case, not after each step.
    struct Case {
        const char* name;
        std::vector<CacheRow> cached;
        const char* setup_sql;
        std::vector<Step> steps;
        const char* cache_after;
    };
    const Case cases[] = {
        {"a rect update yields nothing, a rename a job",
         {},
         "",
         {{R"({"name": "canvasApp.updateRect", "args": {"id": "{P1}", "positionX": 5, "scale": 2}})", {}, {}},
          {R"({"name": "canvasNote.updateRect", "args": {"id": "{N1}", "positionY": 5}})", {}, {}},
          {R"({"name": "canvasApp.update", "args": {"id": "{P1}", "name": "Post"}})",
           {R"(canvas_app {A} {P1} "Post https://mail.test")"},
           {}}},
         "[]"},
        {"a group update moves two apps, a note, a split and a file without a job",
         {},
         "",
         {{R"({"name": "canvasGroup.update", "args": {"contextId": "{A}", "createGroups": [{"id": "{G}",
              "color": "#48C2FF"}], "deleteGroupIds": [], "members": [
              {"member": {"kind": "app", "id": "{P1}"}, "groupId": "{G}", "scale": 2},
              {"member": {"kind": "app", "id": "{P2}"}, "groupId": "{G}"},
              {"member": {"kind": "note", "id": "{N1}"}, "groupId": "{G}"},
              {"member": {"kind": "split", "id": "{S1}"}, "groupId": "{G}"},
              {"member": {"kind": "file", "id": "{F1}"}, "groupId": "{G}"}]}})",
           {},
           {}}},
         "[]"},
        {"white space around an app's name and url leaves the hash; an app without a url is its name",
         {},
         "",
         {{R"({"name": "canvasApp.update", "args": {"id": "{P1}", "url": " https://mail.test\n"}})",
           {R"(canvas_app {A} {P1} "Mail https://mail.test")"},
           {}},
          {R"({"name": "canvasApp.update", "args": {"id": "{P1}", "name": "\u3000Mail\t"}})",
           {},
           {},
           "",
           CacheRow{"canvas_app", "{A}", "{P1}", "Mail https://mail.test"}},
          {R"({"name": "canvasApp.update", "args": {"id": "{P1}", "name": "  Mail"}})", {}, {}},
          {R"({"name": "canvasApp.update", "args": {"id": "{P2}", "name": " Docs "}})",
           {R"(canvas_app {A} {P2} "Docs")"},
           {}}},
         R"([{"c":"{A}","k":"{P1}","t":"canvas_app"}])"},
        {"a note cleared to white space yields nothing and keeps its row",
         {{"canvas_note", "{A}", "{N1}", "first"}},
         "",
         {{R"({"name": "canvasNote.update", "args": {"id": "{N1}", "content": " \n\t "}})", {}, {}},
          {R"({"name": "canvasNote.update", "args": {"id": "{N1}", "content": " first "}})", {}, {}},
          {R"({"name": "canvasNote.update", "args": {"id": "{N2}", "content": "second, edited"}})",
           {R"(canvas_note {A} {N2} "second, edited")"},
           {}}},
         R"([{"c":"{A}","k":"{N1}","t":"canvas_note"}])"},
        {"a soft-deleted note's row goes in the same transaction; the same key elsewhere stays",
         {{"canvas_note", "{A}", "{N1}", "first"},
          {"canvas_note", "{B}", "{N1}", "first"},
          {"canvas_app", "{A}", "{N1}", "first"}},
         "",
         {{R"({"name": "canvasNote.remove", "args": {"id": "{N1}"}})", {}, {"canvas_note {A} {N1}"}}},
         R"([{"c":"{A}","k":"{N1}","t":"canvas_app"},{"c":"{B}","k":"{N1}","t":"canvas_note"}])"},
        {"a failing removal rolls the soft delete back",
         {{"canvas_note", "{A}", "{N1}", "first"}},
         "CREATE FUNCTION embedding_refuse() RETURNS trigger LANGUAGE plpgsql AS "
         "$$ BEGIN RAISE EXCEPTION 'cache row is pinned'; END $$; "
         "CREATE TRIGGER embedding_refuse BEFORE DELETE ON agent_resource_embedding "
         "FOR EACH ROW EXECUTE FUNCTION embedding_refuse()",
         {{R"({"name": "canvasNote.remove", "args": {"id": "{N1}"}})",
           {},
           {},
           "failed to execute embedded DB mutation SQL: cache row is pinned"},
          {"DO $$ BEGIN IF (SELECT deleted FROM canvas_note WHERE id = '{N1}') THEN "
           "RAISE EXCEPTION 'the note is deleted'; END IF; END $$",
           {},
           {}}},
         R"([{"c":"{A}","k":"{N1}","t":"canvas_note"}])"},
        {"a note moved to another context",
         {{"canvas_note", "{A}", "{N1}", "first"}},
         "",
         {{"UPDATE canvas_note SET context_id = '{B}' WHERE id = '{N1}'",
           {R"(canvas_note {B} {N1} "first")"},
           {"canvas_note {A} {N1}"}}},
         "[]"},
        {"a chat renamed while three contexts hold it, two already current",
         {{"messenger_chat", "{A}", "{ACA}", "New title"},
          {"messenger_chat", "{B}", "{ACB}", "New title"},
          {"messenger_chat", "{C}", "{ACC}", "Team"}},
         "",
         {{R"(UPDATE messenger_chat SET data = '{"title": " New title "}' WHERE id = '{CH}')",
           // The schema copies the title to the added chats, which are dirty too.
           {R"(messenger_chat {C} {ACC} "New title")", R"(chat {CH} "New title")"},
           {}},
          {"", {}, {}, "", CacheRow{"messenger_chat", "{C}", "{ACC}", "New title"}},
          {R"(UPDATE messenger_chat SET data = '{"title": "New title", "url": "u"}' WHERE id = '{CH}')", {}, {}},
          {R"(UPDATE messenger_chat SET data = '{"title": "Renamed"}' WHERE id = '{CH2}')", {}, {}},
          {"INSERT INTO messenger_added_chat (id, context_id, chat_ref, messenger, auth_id, chat_id, title) "
           "VALUES ('{AC2}', '{A}', '{CH2}', 'Telegram', 'me', '2', 'Renamed')",
           {R"(messenger_chat {A} {AC2} "Renamed")"},
           {}},
          {R"(UPDATE messenger_chat SET data = '{"title": "  "}' WHERE id = '{CH2}')", {}, {}}},
         R"([{"c":"{A}","k":"{ACA}","t":"messenger_chat"},{"c":"{B}","k":"{ACB}","t":"messenger_chat"},)"
         R"({"c":"{C}","k":"{ACC}","t":"messenger_chat"}])"},
        {"a deleted chat gives its identity; a removed added chat loses its row",
         {{"messenger_chat", "{A}", "{ACA}", "Team"}, {"messenger_chat", "{B}", "{ACB}", "Team"}},
         "",
         {{"UPDATE messenger_chat SET deleted = true WHERE id = '{CH}'", {}, {"chat {CH}"}},
          {"DELETE FROM messenger_chat WHERE id = '{CH2}'", {}, {"chat {CH2}"}},
          {"UPDATE messenger_added_chat SET deleted = true WHERE id = '{ACA}'", {}, {"messenger_chat {A} {ACA}"}}},
         R"([{"c":"{B}","k":"{ACB}","t":"messenger_chat"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own database, so triggers and cache rows from one cannot reach the
        // next.
        start_fresh();
        for (const auto& row : c.cached) ASSERT_EQ(upsert(row), "");
        // This SQL is not passed through embedding_ids, so it must not use the short names.
        if (*c.setup_sql != '\0') {
            ASSERT_EQ(sql_outcome(db(), c.setup_sql), "OK");
        }
        // Discards whatever the preparation may have handed over, so the first step starts with
        // empty lists.
        handed_over();
        for (const auto& step : c.steps) {
            SCOPED_TRACE(step.write);
            // Nothing is drained between this upsert and the write, so storing a row must itself
            // hand over neither a job nor a cancellation, or the lists of this step would not
            // match.
            if (step.stored_first) {
                ASSERT_EQ(upsert(*step.stored_first), "");
            }
            if (step.write.empty()) continue;
            // The full message is compared. For the refused removal the frame must report the
            // trigger's error and hand over nothing; the step after it raises an error if the note
            // is still marked deleted, so its empty error proves the rollback.
            EXPECT_EQ(write(step.write), step.error);
            auto [jobs, cancelled] = handed_over();
            EXPECT_EQ(jobs, step.jobs);
            EXPECT_EQ(cancelled, step.cancelled);
        }
        // In the case of the moved note this is empty: the row under {A} was removed, and the job
        // for {B} was only recorded.
        EXPECT_EQ(cache(), c.cache_after);
    }
}

// The reads of many written notes go to the server together: every note
// still gets its own job unless its text is blank or already cached, and a
// removal in the same write is still made.
TEST_F(EmbeddingDetectionTest, AWriteOfManyNotesYieldsEachJobOnce) {
    // Pads to twelve digits, so id(7) ends in 000000000007. The lpad in the SQL below builds the
    // same ids.
    const auto id = [](int i) { return fmt::format("e8000000-0000-4000-8000-{:012}", i); };
    const std::string cached = id(7);
    // Caches exactly the text that note 7 is about to get, in the same context, so that note must
    // yield no job.
    ASSERT_EQ(upsert({"canvas_note", "{B}", cached.c_str(), "note 7"}), "");
    // Gives the removal in the same write a cache row to delete.
    ASSERT_EQ(upsert({"canvas_note", "{A}", "{N1}", "first"}), "");
    (void)handed_over();
    // Both statements go through one frame. Every fiftieth note is blank, which makes six of the
    // 300, and note 7 is already cached, so 293 jobs remain.
    ASSERT_EQ(write("INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content) "
                    "SELECT ('e8000000-0000-4000-8000-' || lpad(i::text, 12, '0'))::uuid, '{B}', 0, 0, 1, '#010203', "
                    "CASE WHEN i % 50 = 0 THEN ' \t ' ELSE 'note ' || i END FROM generate_series(1, 300) AS i; "
                    "UPDATE canvas_note SET deleted = true WHERE id = '{N1}'"),
              "");
    std::vector<std::string> expected;
    for (int i = 1; i <= 300; ++i) {
        // The doubled braces are fmt's escape and come out as {B}, the name the recorder puts in
        // place of the context's id. The note ids are not in the table of names and stay in full.
        if (i % 50 != 0 && i != 7) expected.push_back(fmt::format("canvas_note {{B}} {} \"note {}\"", id(i), i));
    }
    auto [jobs, cancelled] = handed_over();
    // The order among these jobs is left open. Both lists are sorted as text, and since the
    // comparison is of whole lists, a job made twice would still fail.
    std::sort(jobs.begin(), jobs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(jobs, expected);
    EXPECT_EQ(cancelled, std::vector<std::string>{"canvas_note {A} {N1}"});
    // Only the row stored for note 7 is left: the one for {N1} was removed with its note.
    EXPECT_EQ(cache(), R"([{"c":"{B}","k":")" + cached + R"(","t":"canvas_note"}])");
}

TEST_F(EmbeddingDetectionTest, ADeletedRowWithoutItsContextIsLoggedAndRemovesNothing) {
    ASSERT_EQ(upsert({"canvas_note", "{A}", "{N1}", "first"}), "");
    // Calls the detection directly in a transaction on m_db, because the dirty entry is made up
    // and does not come from a write.
    auto tx = db().begin();
    ASSERT_TRUE(tx.has_value()) << tx.error().to_string();
    // A note marked as deleted whose context is unknown. A cache row is found by type, context and
    // key, so without the context there is nothing to address.
    const std::vector<live::DirtyIdentity> dirty = {{"canvas_note", embedding_ids("{N1}"), std::nullopt, true}};
    auto found = are::detect_embedding_jobs(*tx, dirty, {});
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_TRUE(found->start.empty());
    EXPECT_TRUE(found->cancel.empty());
    // Ends the transaction before cache() uses the same connection, and would make a wrongly made
    // removal permanent, so the check below would show it.
    ASSERT_TRUE(tx->commit().has_value());
    EXPECT_EQ(cache(), R"([{"c":"{A}","k":"{N1}","t":"canvas_note"}])");
    std::vector<std::string> warnings;
    // Other levels are ignored. The message gets its id turned back into a name to match the
    // expected text.
    for (const auto& record : m_logs->records()) {
        if (record.level == log::Level::Warn)
            warnings.push_back(record.target + " " + embedding_names_of(record.message));
    }
    // Comparing the whole list also means that the skipped row is reported once and that nothing
    // else warns.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "brindlecourt_lib::plugins::db::mutations::agent_resource_embedding "
                            "[agent_resource_embedding] dirty canvas_note row {N1} has no context_id, skipping "
                            "embedding removal"}));
}

TEST_F(EmbeddingDetectionTest, TheInternalMutationsStoreRemoveAndPruneCacheRows) {
    const std::string a = embedding_ids("{A}");
    const std::string b = embedding_ids("{B}");
    // Reads the vector through its text form: the brackets are trimmed, the rest is split at the
    // commas, and element 1536 is the last one because SQL arrays count from 1. There is no WHERE,
    // so the checks rely on the table holding a single row.
    const std::string vector_of =
        "SELECT vector_dims(embed_vector) AS n, "
        "(string_to_array(trim(both '[]' from embed_vector::text), ','))[1536]::float8 AS last, "
        "content_hash AS h, id FROM agent_resource_embedding";
    std::vector<double> first = embedding_vector(are::embedding_dimension, 0.25);
    // A last component that differs from the others shows that the vector arrives whole and in
    // order. The values 0.25, 0.5 and 0.75 are exact in binary, so they can be compared for
    // equality.
    first.back() = 0.75;
    ASSERT_EQ(send(tm::UpsertAgentResourceEmbedding{a, "k", tm::AgentResourceType::CanvasNote, first, "h1"}), "");
    const std::string stored = sql_rows(db(), vector_of);
    auto parsed = json::parse(stored);
    ASSERT_TRUE(parsed.has_value()) << stored;
    Json row = parsed->at(0);
    EXPECT_EQ(row.at("n"), 1536);
    EXPECT_EQ(row.at("last"), 0.75);
    EXPECT_EQ(row.at("h"), "h1");

    // Same context, type and key as before, with a new vector and hash, so the existing row has to
    // be updated.
    ASSERT_EQ(send(tm::UpsertAgentResourceEmbedding{a, "k", tm::AgentResourceType::CanvasNote,
                                                    embedding_vector(are::embedding_dimension, 0.5), "h2"}),
              "");
    auto reparsed = json::parse(sql_rows(db(), vector_of));
    ASSERT_TRUE(reparsed.has_value());
    Json again = std::move(*reparsed);
    ASSERT_EQ(again.size(), 1u) << "the second upsert replaces the first";
    EXPECT_EQ(again.at(0).at("last"), 0.5);
    EXPECT_EQ(again.at(0).at("h"), "h2");
    EXPECT_EQ(again.at(0).at("id"), row.at("id")) << "the row keeps its id";

    // One below and one above the right length. The refusal comes from the database and is passed
    // on in the reply.
    for (std::size_t size : {std::size_t{1535}, std::size_t{1537}}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(send(tm::UpsertAgentResourceEmbedding{b, "k", tm::AgentResourceType::CanvasNote,
                                                        embedding_vector(size, 0.5), "h3"}),
                  fmt::format("failed to execute embedded DB mutation SQL: expected 1536 dimensions, not {}", size));
    }
    // Both refused upserts named context B, where there was no row, so a wrongly accepted one
    // would have raised the count to 2.
    EXPECT_EQ(sql_rows(db(), "SELECT count(*) AS n FROM agent_resource_embedding"), R"([{"n":1}])");

    EXPECT_EQ(send(tm::RemoveAgentResourceEmbedding{a, tm::AgentResourceType::CanvasApp, "k"}), "")
        << "another type: nothing to delete, no error";
    EXPECT_EQ(cache(), R"([{"c":"{A}","k":"k","t":"canvas_note"}])");
    // With the matching type the same context and key do find the row.
    EXPECT_EQ(send(tm::RemoveAgentResourceEmbedding{a, tm::AgentResourceType::CanvasNote, "k"}), "");
    EXPECT_EQ(cache(), "[]");

    // Each of the last two rows shares the key b.txt with a file of context A but differs in
    // context or type, so a prune that ignored either would delete too much.
    const CacheRow rows[] = {{"file", "{A}", "a.txt", "x"},
                             {"file", "{A}", "b.txt", "x"},
                             {"file", "{A}", "c d.txt", "x"},
                             {"file", "{B}", "b.txt", "x"},
                             {"canvas_note", "{A}", "b.txt", "x"}};
    for (const auto& r : rows) ASSERT_EQ(upsert(r), "");
    // The list names the files to keep, and its order does not matter. Of the three files in A
    // only b.txt goes, while the file b.txt in B and the note row with that key stay.
    ASSERT_EQ(send(tm::PruneFileEmbeddings{a, {"c d.txt", "a.txt"}}), "");
    EXPECT_EQ(cache(), R"([{"c":"{A}","k":"b.txt","t":"canvas_note"},{"c":"{A}","k":"a.txt","t":"file"},)"
                       R"({"c":"{A}","k":"c d.txt","t":"file"},{"c":"{B}","k":"b.txt","t":"file"}])");
    // An empty list keeps nothing, so every file row of the context is removed; other types and
    // contexts are still untouched.
    ASSERT_EQ(send(tm::PruneFileEmbeddings{a, {}}), "");
    EXPECT_EQ(cache(), R"([{"c":"{A}","k":"b.txt","t":"canvas_note"},{"c":"{B}","k":"b.txt","t":"file"}])");
    // The context id reaches the database as text even when the list is empty, and PostgreSQL's
    // own complaint becomes the reply.
    EXPECT_EQ(send(tm::PruneFileEmbeddings{"not-a-uuid", {}}),
              "failed to execute embedded DB mutation SQL: invalid input syntax for type uuid: \"not-a-uuid\"");
}

}  // namespace
}  // namespace bc::plugins::db::worker
