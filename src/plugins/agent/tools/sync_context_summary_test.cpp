// The context summary tool on the real database and the LLM peer: statuses,
// windows of changed rows, the file and every failure that must leave it.

#include "plugins/agent/tools/sync_context_summary.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugins/agent/runtime/testing_agent.hpp"
#include "plugins/agent/tools/testing_model_ui.hpp"
#include "plugins/browser/tab_core/tab.hpp"

namespace bc::plugins::agent::tools {
namespace {

namespace fs = std::filesystem;
using NJson = nlohmann::json;
using namespace std::chrono;

// Seeded as the active context by extra_seed, and the folder name that summary_file() expects.
constexpr const char* ctx = "c3000000-0000-4000-8000-000000000001";
constexpr const char* note_a = "e3000000-0000-4000-8000-00000000000a";
constexpr const char* note_b = "e3000000-0000-4000-8000-00000000000b";
constexpr const char* app_1 = "a3000000-0000-4000-8000-000000000001";
constexpr const char* app_2 = "a3000000-0000-4000-8000-000000000002";

// Gives an empty string when the file cannot be opened, so a match with non-empty text also proves
// the file is there.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the tool against the fixture's database and scripted LLM peer, while pages, time and
// environment come from members the tests set. A test typically inserts rows with sql(), sets
// page(), queues the model's answers with script(), calls run(), then looks at inputs() and the
// written file. The members handed to the tool are shared pointers, so the tool's callbacks keep
// them alive by themselves.
class SummaryToolTest : public agent::testing::AgentFixture {
protected:
    std::string extra_seed() const override {
        // The context borrows the id of the default profile through the SELECT, so without such a
        // profile no row would be inserted. The second statement makes it the active context,
        // which the tool looks for.
        return fmt::format(
            "INSERT INTO context (id, title, color, cef_profile_id) SELECT '{0}', 'Trip', '#112233', p.id "
            "FROM cef_profile p WHERE p.is_default;"
            "UPDATE app_state SET active_context_id = '{0}';",
            ctx);
    }
    void SetUp() override {
        AgentFixture::SetUp();
        // The base may have skipped or failed, and its ASSERTs do not stop this function.
        // Returning here leaves m_root empty, which TearDown checks before it removes anything.
        if (IsSkipped() || HasFatalFailure()) return;
        char folder[] = "/tmp/bc-summary-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_root = folder;
        (*m_vars)["XDG_DATA_HOME"] = (m_root / "share").string();
    }
    void TearDown() override {
        // The base goes down first, so the folder is removed only after the fixture's own
        // teardown.
        AgentFixture::TearDown();
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }

    // Has to match what the tool derives from seams.paths: XDG_DATA_HOME, the application
    // identifier, the context id, the file name.
    fs::path summary_file() const { return m_root / "share" / "com.brindlecourt.desktop.core" / ctx / "CONTEXT.md"; }

    // Makes a fresh tool for each call. What carries over between calls is the database, the file
    // and the runtime's summary_lock; because the lock is shared, two tools made here still wait
    // for each other.
    SyncContextSummaryTool tool() const {
        SummaryToolSeams seams;
        // With m_live_tabs set, seams.read keeps its default and the tool uses its own reader of
        // open tabs.
        if (!m_live_tabs) {
            seams.read = sync_context_summary::blocking_reader(
                [pages = m_pages,
                 mutex = m_pages_mutex](const std::string& id) -> std::expected<std::string, std::string> {
                    // The map is also written by page(), and the reader need not run on the test's
                    // thread.
                    std::lock_guard lock(*mutex);
                    const auto found = pages->find(id);
                    // This text comes back word for word as the app's reason in skippedApps.
                    if (found == pages->end()) return std::unexpected("Tab not found: " + id);
                    return found->second;
                });
        }
        // Once a test has stored a time, each call sees exactly that time as its cut-off.
        // Otherwise the system time is cut down to the microseconds an Instant holds.
        seams.now = [clock = m_clock] { return clock->get().value_or(floor<microseconds>(system_clock::now())); };
        seams.paths = [vars = m_vars] {
            browser::paths::Environment env;
            // The returned pointer points into the map's string, so it holds as long as that entry
            // is not changed. Names that are not in the map count as unset, whatever the real
            // environment says.
            env.getenv = [vars](const char* name) -> const char* {
                const auto it = vars->find(name);
                return it == vars->end() ? nullptr : it->second.c_str();
            };
            env.account_home = [] { return std::optional<std::string>(); };
            return browser::paths::PathsQuery{env, "com.brindlecourt.desktop.core", false, true};
        };
        return SyncContextSummaryTool(AgentToolContext(m_harness.app(), AgentBridge{}, db(), std::nullopt),
                                      {llm::ProviderClient::make(peer().base(), llm::SecretBuffer("test-key")).value(),
                                       "summary-model"},
                                      runtime().summary_lock, std::move(seams));
    }
    // The tool's answer as JSON, or its failure text.
    std::expected<NJson, std::string> run() const {
        // The tool answers with a JSON string whose content is itself JSON text, hence the second
        // parse below.
        auto result = tool().call(Json::object());
        if (!result) return std::unexpected(result.error().message);
        return NJson::parse(result->get<std::string>());
    }
    void page(const std::string& id, std::string html) {
        std::lock_guard lock(*m_pages_mutex);
        (*m_pages)[id] = std::move(html);
    }
    // Statements split at ";" (none of ours has one inside), one by one.
    void sql(const std::string& statements) const {
        std::size_t start = 0;
        while (start < statements.size()) {
            std::size_t end = statements.find(';', start);
            // A last statement without ";" runs to the end of the text; start then becomes size +
            // 1 and the loop ends.
            if (end == std::string::npos) end = statements.size();
            const std::string statement = statements.substr(start, end - start);
            // Moved on before the blank check, or the continue below would repeat the same piece
            // for ever.
            start = end + 1;
            if (statement.find_first_not_of(' ') == std::string::npos) continue;
            // A failed statement is reported as text in the returned rows, so the text is searched
            // for it. The ASSERT leaves only this helper; the test goes on, marked as failed.
            const std::string rows = m_harness.sql_rows(statement);
            ASSERT_EQ(rows.find("ERROR"), std::string::npos) << statement << ": " << rows;
        }
    }
    // Each step answers one model request, in order. An empty list means the test expects no
    // request at all.
    void script(std::vector<Json> steps) const { ASSERT_TRUE(peer().script(Json(std::move(steps)))); }
    // The model inputs since the last script.
    std::vector<NJson> inputs() const {
        std::vector<NJson> out;
        const Json requests = peer().requests().value();
        for (const auto& request : requests) {
            const auto& raw = request["body"];
            // The recorded body may be a JSON string holding the text or an already parsed value;
            // both are brought to one form.
            const NJson body = NJson::parse(raw.is_string() ? raw.get<std::string>() : raw.dump());
            // The tool's payload is JSON text inside the last input message, so it needs a parse
            // of its own. A request without that shape throws and fails the test.
            out.push_back(NJson::parse(body["input"].back()["content"][0]["text"].get<std::string>()));
        }
        return out;
    }
    // changedEntities is one string with one entity's JSON per line, not an array, so it is cut at
    // the line ends before each line is parsed.
    static std::vector<std::string> lines(const NJson& input) {
        std::vector<std::string> out;
        std::string text = input["changedEntities"].get<std::string>();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(text.substr(start, end - start));
        }
        // The piece after the last line end. Text without a line end gives one element, so the
        // "[]" of an empty window also counts as one line.
        out.push_back(text.substr(start));
        return out;
    }

    fs::path m_root;
    // The pages come from the engine's tabs instead of m_pages.
    bool m_live_tabs = false;
    // Stands in for the process's environment; the paths callback reads it on each use.
    std::shared_ptr<std::map<std::string, std::string>> m_vars = std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<std::map<std::string, std::string>> m_pages =
        std::make_shared<std::map<std::string, std::string>>();
    std::shared_ptr<std::mutex> m_pages_mutex = std::make_shared<std::mutex>();
    // A fixed time once set, else the system's.
    struct TestClock {
        // Two calls may ask for the time from different threads.
        std::mutex mutex;
        std::optional<util::rfc3339::Instant> at;
        void store(util::rfc3339::Instant t) {
            std::lock_guard lock(mutex);
            at = t;
        }
        std::optional<util::rfc3339::Instant> get() {
            std::lock_guard lock(mutex);
            return at;
        }
    };
    std::shared_ptr<TestClock> m_clock = std::make_shared<TestClock>();
};

// The content goes between single quotes as it is, so it must hold no quote, and no ";" either,
// because sql() splits there.
std::string add_note(const char* id, const char* content) {
    return fmt::format(
        "INSERT INTO canvas_note (id, context_id, position_x, position_y, content) "
        "VALUES ('{}', '{}', 0, 0, '{}');",
        id, ctx, content);
}
std::string add_app(const char* id, const char* name) {
    return fmt::format(
        "INSERT INTO canvas_app (id, context_id, name, url, position_x, position_y) "
        "VALUES ('{}', '{}', '{}', 'https://{}.example/', 0, 0);",
        id, ctx, name, name);
}

TEST_F(SummaryToolTest, AnEmptyContextIsCreatedOnceAndThenUnchanged) {
    EXPECT_EQ(tool().definition("").parameters.dump(),
              R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
    // An object, an array, and unknown or repeated keys are all accepted, as the tool takes no
    // parameters; a bare number is refused.
    for (const char* args : {"{}", "[]", R"({"x":1,"x":2})"}) {
        SCOPED_TRACE(args);
        EXPECT_TRUE(tool().read_arguments(json::parse(args).value()));
    }
    EXPECT_EQ(tool().read_arguments(Json(5)).error().to_string(),
              "invalid type: integer `5`, expected struct SyncContextSummaryArgs");

    // The model's answer comes wrapped in a code fence, which must not reach the file: the
    // overview is just "# Trip".
    script({Json{{"text", "```markdown\n# Trip\n```"}}});
    // The microseconds tell cutting from rounding: 5.678901 s becomes 05.678, where rounding would
    // give 05.679.
    m_clock->store(sys_days(2030y / January / 2) + 3h + 4min + 5s + 678901us);
    const auto made = tool().call(Json::object());
    ASSERT_TRUE(made) << made.error().message;
    // The raw text is compared here instead of going through run(), which pins the spelling and
    // order of the keys as well.
    EXPECT_EQ(
        made->get<std::string>(),
        R"({"lastSync":"2030-01-02T03:04:05.678Z","overview":"# Trip","path":")" + summary_file().string() +
            R"(","processed":{"apps":0,"batches":1,"deletions":0,"notes":0},"skippedApps":[],"status":"created"})");
    const auto sent = inputs();
    // Even a context without rows costs one request, with "[]" for the entities, and counts as one
    // batch.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), R"({"changedEntities":"[]","existingOverview":"","mode":"full_rebuild"})");
    EXPECT_EQ(slurp(summary_file()), "last_sync: 2030-01-02T03:04:05.678Z\n\n# Trip\n");
    struct stat before {};
    ASSERT_EQ(::stat(summary_file().c_str(), &before), 0);
    EXPECT_EQ(before.st_mode & 07777, 0600u);

    // No answers are queued, as a call that finds nothing changed should not ask the model.
    script({});
    m_clock->store(sys_days(2030y / January / 3));
    auto again = run();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["status"], "unchanged");
    // Had the marker moved to January 3, the file would have had to be written again.
    EXPECT_EQ((*again)["lastSync"], "2030-01-02T03:04:05.678Z") << "the marker's time, not the cut-off";
    EXPECT_EQ((*again)["overview"], "# Trip");
    EXPECT_EQ((*again)["processed"].dump(), R"({"apps":0,"batches":0,"deletions":0,"notes":0})");
    EXPECT_TRUE(inputs().empty());
    struct stat after {};
    ASSERT_EQ(::stat(summary_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // A write renames a new file into place, which would show as another inode; the same one means
    // that nothing was written.
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(SummaryToolTest, AnIncrementalCallSendsOnlyItsWindowWithTombstones) {
    sql(add_note(note_a, "Flights on Friday") + add_note(note_b, "Hotel: Ibis") + add_app(app_1, "maps") +
        add_app(app_2, "closed"));
    // Only app_1 gets a page, so app_2 ends up among the skipped apps and is left out of the
    // processed count.
    page(app_1, "<h1>Route</h1>");
    script({Json{{"text", "# Trip v1"}}});
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["status"], "created");
    EXPECT_EQ((*first)["processed"].dump(), R"({"apps":1,"batches":1,"deletions":0,"notes":2})");
    EXPECT_EQ((*first)["skippedApps"].dump(),
              fmt::format(R"([{{"id":"{}","reason":"Tab not found: {}"}}])", app_2, app_2));
    auto sent = inputs();
    ASSERT_EQ(sent.size(), 1u);
    const auto full = lines(sent[0]);
    // Four rows, but the skipped app sends no entity: one page and two notes remain.
    ASSERT_EQ(full.size(), 3u) << "the page first, then the notes in row order";
    EXPECT_TRUE(full[0].starts_with(R"({"deleted":false,"html":"<h1>Route</h1>","id":")")) << full[0];
    EXPECT_TRUE(full[1].starts_with(R"({"content":"Flights on Friday","deleted":false,"id":")")) << full[1];
    EXPECT_TRUE(full[2].starts_with(R"({"content":"Hotel: Ibis")")) << full[2];

    // One note and one app change after the first call's cut-off. The other note keeps its old
    // time, and so does the app that was skipped, so neither may appear in the next window.
    sql(
        fmt::format("UPDATE canvas_note SET content = 'Flights on Saturday' WHERE id = '{}';"
                    "UPDATE canvas_app SET deleted = true WHERE id = '{}';",
                    note_a, app_1));
    script({Json{{"text", "# Trip v2"}}});
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["status"], "updated");
    // The deleted app counts as a deletion, not as an app, although its page is still in m_pages.
    EXPECT_EQ((*second)["processed"].dump(), R"({"apps":0,"batches":1,"deletions":1,"notes":1})");
    sent = inputs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["mode"], "incremental_update");
    // An incremental request carries the overview from the file, so that the model can amend it.
    EXPECT_EQ(sent[0]["existingOverview"], "# Trip v1");
    const auto window = lines(sent[0]);
    ASSERT_EQ(window.size(), 2u);
    EXPECT_TRUE(window[0].starts_with(fmt::format(R"({{"deleted":true,"id":"{}","type":"app","updatedAt":")", app_1)))
        << window[0];
    EXPECT_EQ(NJson::parse(window[0])["deleted"], true);
    // A tombstone holds only the id, type and times of the row; the page is not sent for a deleted
    // app.
    EXPECT_FALSE(NJson::parse(window[0]).contains("html"));
    EXPECT_EQ(NJson::parse(window[1])["content"], "Flights on Saturday");
    // The clock is not fixed in this test, so only the part below the marker can be compared.
    EXPECT_TRUE(slurp(summary_file()).ends_with("\n\n# Trip v2\n"));
}

TEST_F(SummaryToolTest, ABadOrFutureMarkerRebuildsEverything) {
    sql(add_note(note_a, "Flights"));
    // No call has made the context's folder yet, and an ofstream does not create folders.
    fs::create_directories(summary_file().parent_path());
    struct Case {
        const char* name;
        std::string file;
    };
    // The first file has no valid marker; the second has one later than any cut-off this test can
    // get from the system time. Neither gives a usable start for a window.
    const std::vector<Case> cases{
        {"not a marker", "# My own notes\n"},
        {"a marker in the future", "last_sync: 2999-01-01T00:00:00.000Z\n\n# Old\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites what the case before it left, so the good file written by the first
        // rebuild does not reach the second.
        std::ofstream(summary_file(), std::ios::binary) << c.file;
        script({Json{{"text", "# Rebuilt"}}});
        auto result = run();
        ASSERT_TRUE(result) << result.error();
        // A file was there, so the status is "rebuilt" and not "created", though the request is
        // the same full one.
        EXPECT_EQ((*result)["status"], "rebuilt");
        EXPECT_EQ((*result)["processed"]["notes"], 1);
        const auto sent = inputs();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0]["mode"], "full_rebuild");
        // The old text is dropped and not handed to the model: "# Old" must not leak into the new
        // summary.
        EXPECT_EQ(sent[0]["existingOverview"], "");
    }
}

TEST_F(SummaryToolTest, ARowChangedAfterTheCutOffWaitsForTheNextCall) {
    const auto cut_off = sys_days(2030y / June / 1);
    m_clock->store(cut_off);
    sql(add_note(note_a, "Before") + add_note(note_b, "After"));
    // The table's triggers are off while the times are set by hand, so they cannot put other
    // values in updated_at. One note lies exactly on the cut-off, the other a millisecond after
    // it.
    sql(
        fmt::format("ALTER TABLE canvas_note DISABLE TRIGGER USER;"
                    "UPDATE canvas_note SET updated_at = '2030-06-01T00:00:00.000Z' WHERE id = '{}';"
                    "UPDATE canvas_note SET updated_at = '2030-06-01T00:00:00.001Z' WHERE id = '{}';"
                    "ALTER TABLE canvas_note ENABLE TRIGGER USER;",
                    note_a, note_b));
    script({Json{{"text", "# One"}}});
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["processed"]["notes"], 1) << "the cut-off is inclusive";
    EXPECT_EQ(lines(inputs()[0]).size(), 1u);

    // The second window starts after the marker 00:00:00.000 and ends at 00:00:01.000. The note at
    // 00:00:00.001 falls inside; the one on the marker itself was sent before and is not sent
    // again, so the lower bound is exclusive.
    m_clock->store(cut_off + 1s);
    script({Json{{"text", "# Two"}}});
    auto second = run();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["status"], "updated");
    EXPECT_EQ((*second)["processed"]["notes"], 1);
    EXPECT_EQ(NJson::parse(lines(inputs()[0])[0])["content"], "After");
}

TEST_F(SummaryToolTest, FailuresLeaveTheFileAndTheLock) {
    sql(add_note(note_a, "Flights"));
    script({Json{{"text", "# Kept"}}});
    ASSERT_TRUE(run());
    const std::string kept = slurp(summary_file());
    // Gives the calls below a change to summarise; with nothing changed they would not reach the
    // model. A failed call does not advance the marker, so the same change is still waiting for
    // the next case.
    sql(fmt::format("UPDATE canvas_note SET content = 'Changed' WHERE id = '{}';", note_a));

    struct Case {
        const char* name;
        std::vector<Json> steps;
        std::string expected;
    };
    // The second answer is a code fence with nothing in it, so nothing is left once the fence is
    // removed.
    const std::vector<Case> cases{
        {"a 500",
         {Json{{"status", 500}, {"body", R"({"error":{"message":"down"}})"}}},
         "Context summarization failed: provider answered 500: down"},
        {"an empty answer", {Json{{"text", "```\n```"}}}, "Context summarization returned an empty overview"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.steps);
        EXPECT_EQ(run().error(), c.expected);
        EXPECT_EQ(slurp(summary_file()), kept);
        // One free slot means that the failed call gave the lock back; otherwise the next call
        // would wait on it.
        EXPECT_EQ(runtime().summary_lock->available(), 1u) << "released on the way out";
    }

    // A failed call after a good model answer writes nothing either.
    page(app_1, std::string(50000, 'x'));
    // Together with the second page this makes the window need more than one request. The first is
    // answered well, the second with a 500, and the partial overview "# Half" must not reach the
    // file.
    sql(add_app(app_1, "big"));
    page(app_2, std::string(50000, 'y'));
    sql(add_app(app_2, "bigger"));
    script({Json{{"text", "# Half"}}, Json{{"status", 500}, {"body", R"({"error":{"message":"late"}})"}}});
    EXPECT_EQ(run().error(), "Context summarization failed: provider answered 500: late");
    EXPECT_EQ(slurp(summary_file()), kept);

    // Without an active context there is no folder to write to and nothing to summarise, so the
    // call fails with this text.
    sql("UPDATE app_state SET active_context_id = NULL");
    EXPECT_EQ(run().error(), "There is no active application context");
}

TEST_F(SummaryToolTest, AHugePageIsSkippedAndTheRestGoesOn) {
    sql(add_app(app_1, "huge") + add_app(app_2, "small"));
    // The limit is 4096 KiB, or 4194304 bytes; with 5000 more the page has 4199304, which is
    // 4100.9 KiB and is reported as 4100, rounded down.
    page(app_1, std::string(sync_context_summary::max_page_bytes + 5000, 'x'));
    page(app_2, "<p>small</p>");
    script({Json{{"text", "# Pages"}}});
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["processed"]["apps"], 1);
    // The raw string needs the delimiter x because the reason ends in a bracket followed by a
    // quote, which would close a plain one.
    EXPECT_EQ(
        (*result)["skippedApps"].dump(),
        fmt::format(R"x([{{"id":"{}","reason":"The page is too large to summarise (4100 KiB, limit 4096 KiB)"}}])x",
                    app_1));
    ASSERT_EQ(inputs().size(), 1u);
    // The page that is too large leaves no trace in the request; it is named only in skippedApps.
    EXPECT_EQ(lines(inputs()[0]).size(), 1u);
}

TEST_F(SummaryToolTest, TwoCallsAtOnceRunOneAfterTheOther) {
    // Only one answer is queued. Its delay keeps the first call inside the lock long enough for
    // the second to arrive and wait.
    script({Json{{"text", "# Once"}, {"delayMs", 200}}});
    auto one = std::async(std::launch::async, [this] { return run(); });
    auto two = std::async(std::launch::async, [this] { return run(); });
    const auto a = one.get();
    const auto b = two.get();
    ASSERT_TRUE(a && b);
    std::vector<std::string> statuses{(*a)["status"], (*b)["status"]};
    // Either thread may get the lock first, so the statuses are compared in sorted order.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"created", "unchanged"}));
    // Equal times show that the waiting call read the file after it got the lock. Had it read
    // before, it would have found none and asked the model as well.
    EXPECT_EQ((*a)["lastSync"], (*b)["lastSync"]) << "the second read the first one's marker";
    EXPECT_EQ(inputs().size(), 1u);
}

// The tool reading the apps' live tabs in the model engine, as it reads them
// in the application: each app's page is its open tab's HTML.
class SummaryLiveTabsTest : public SummaryToolTest {
protected:
    void SetUp() override {
        SummaryToolTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // From here on tool() leaves seams.read unset, so pages given through page() have no
        // effect in these tests.
        m_live_tabs = true;
        ASSERT_NO_FATAL_FAILURE(m_ui.start());
    }
    void TearDown() override {
        // The UI thread stops before the base fixture is torn down beneath it.
        m_ui.stop();
        SummaryToolTest::TearDown();
    }
    // Opens the live tab of app `id` on `url`, its source answered as `plan`
    // says, and waits for its browser.
    void open_tab(const char* id, const std::string& url, platform::cef::model::SourcePlan plan) {
        // Scripted before the tab exists, so the answer is ready by the time anything asks for the
        // page source.
        m_ui.engine().script_source(url, std::move(plan));
        browser::store::CreateTabArgs args;
        // The tab carries the id of the app's row, which is how the tool finds an app's page.
        args.id = id;
        args.url = url;
        args.owner.profile_id =
            NJson::parse(m_harness.sql_rows("SELECT id FROM cef_profile WHERE is_default"))[0]["id"];
        ASSERT_TRUE(browser::store::create_tab(browser::testing::test_tabs(), std::move(args)));
        bool built = false;
        // The browser is built on another thread after create_tab returns, so this polls for up to
        // 2000 times 10 ms, about 20 seconds. The result of with_tab is ignored: a tab not found
        // yet just means another round.
        for (int i = 0; i < 2000 && !built; ++i) {
            (void)browser::services::installed()->tabs->with_tab(id, [&](browser::tab::Tab& tab) {
                built = tab.browser != nullptr;
            });
            if (!built) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(built) << id;
    }
    // The one-shot prompt's client goes to the peer.
    AgentRuntimeOptions runtime_options() const override {
        AgentRuntimeOptions options;
        options.getenv = [](std::string_view name) -> std::optional<std::string> {
            // Only this key is known to the runtime; other names count as unset, so the settings
            // of the machine running the test do not matter.
            if (name == "OPENAI_API_KEY") return std::string("test-key");
            return std::nullopt;
        };
        // Sends the runtime's own requests to the scripted peer.
        options.default_endpoint = peer().base();
        return options;
    }
    testing::ModelUiThread m_ui;
};

TEST_F(SummaryLiveTabsTest, EachAppsPageIsItsOpenTabsHtmlAndAnAppWithoutAnAnswerIsSkipped) {
    // Three outcomes side by side: app_1 has a tab that answers, app_2 has no tab, and app_3 has a
    // tab that lets go of the request without an answer.
    constexpr const char* app_3 = "a3000000-0000-4000-8000-000000000003";
    sql(add_note(note_a, "Pack the tent") + add_app(app_1, "tides") + add_app(app_2, "closed") +
        add_app(app_3, "mute"));
    using Answer = platform::cef::model::SourcePlan::Answer;
    // The engine delivers the source as UTF-16; the entity checked below holds the same text as
    // UTF-8.
    const std::u16string page =
        u"<html><head><title>Tides</title></head><body><p>LIVEMARK high water at 6</p></body></html>";
    ASSERT_NO_FATAL_FAILURE(open_tab(app_1, "https://tides.example/", {Answer::deliver, page}));
    ASSERT_NO_FATAL_FAILURE(open_tab(app_3, "https://mute.example/", {Answer::release, std::nullopt}));
    script({Json{{"text", "# Trip with tides"}}});
    auto result = run();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)["status"], "created");
    // Two unreadable apps do not fail the call: the remaining page and the note still make a
    // summary.
    EXPECT_EQ((*result)["processed"].dump(), R"({"apps":1,"batches":1,"deletions":0,"notes":1})");
    // No tab, and a tab whose renderer released the read unanswered: skipped
    // in row order with the reader's texts.
    EXPECT_EQ((*result)["skippedApps"].dump(),
              fmt::format(R"([{{"id":"{}","reason":"The visible page is not an open browser tab"}},)"
                          R"({{"id":"{}","reason":"The browser tab stopped returning page content"}}])",
                          app_2, app_3));
    const auto sent = inputs();
    ASSERT_EQ(sent.size(), 1u);
    const auto entities = lines(sent[0]);
    ASSERT_EQ(entities.size(), 2u) << sent[0].dump();
    // The page comes before the note, as in the windows made without live tabs.
    const NJson app_entity = NJson::parse(entities[0]);
    EXPECT_EQ(app_entity["id"], app_1);
    EXPECT_EQ(app_entity["html"],
              "<html><head><title>Tides</title></head><body><p>LIVEMARK high water at 6</p></body></html>");
    EXPECT_EQ(NJson::parse(entities[1])["content"], "Pack the tent");
    EXPECT_TRUE(slurp(summary_file()).ends_with("\n\n# Trip with tides\n"));
}

// The whole road: a one-shot prompt whose model calls the tool, which reads
// the live tab, asks the summary model and writes CONTEXT.md in the context
// folder of the process's own data folder.
TEST_F(SummaryLiveTabsTest, AskedInAPromptTheSummaryOfTheLiveTabsIsWrittenToTheContextFolder) {
    // The data folder is found through the process's application and its
    // environment, as at run time; both are put back however the test ends.
    struct Restore {
        // A copy and not getenv's pointer, which may not survive the setenv below. Empty when the
        // variable was not set, and it is then unset again.
        std::optional<std::string> xdg;
        // A destructor, because a failed ASSERT returns from the test at once and would skip
        // clean-up code at its end. Later tests in the same process would then see this
        // application and folder.
        ~Restore() {
            platform::shell::testing::clear_global_app_handle();
            if (xdg) {
                ::setenv("XDG_DATA_HOME", xdg->c_str(), 1);
            } else {
                ::unsetenv("XDG_DATA_HOME");
            }
        }
    } restore{::getenv("XDG_DATA_HOME") ? std::optional<std::string>(::getenv("XDG_DATA_HOME")) : std::nullopt};
    ::setenv("XDG_DATA_HOME", (m_root / "share").c_str(), 1);
    // Any handle still set is dropped first, so that setting this test's own can succeed.
    platform::shell::testing::clear_global_app_handle();
    ASSERT_TRUE(platform::shell::set_global_app_handle(m_harness.app()));
    // tool() and its seams play no part here: the runtime makes the tool, so the page comes from
    // the open tab and the folder from the real environment.
    sql(add_app(app_1, "tides"));
    ASSERT_NO_FATAL_FAILURE(
        open_tab(app_1, "https://tides.example/",
                 {platform::cef::model::SourcePlan::Answer::deliver, u"<p>LIVEMARK neap tide</p>"}));
    // The steps are used in the order of the requests: the turn asks for the tool, the tool's own
    // summary request gets "# Tides", and the turn then ends with its closing text. Both kinds of
    // request go to the same peer.
    script({Json{{"calls", Json::array({{{"name", "sync_context_summary"}, {"arguments", "{}"}}})}},
            Json{{"text", "# Tides"}}, Json{{"text", "The summary is written."}}});
    const Json reply = call("agent_ask", {{"prompt", "create the context summary"}});
    EXPECT_EQ(reply, (Json{{"ok", "The summary is written."}}));
    const Json requests = peer().requests().value();
    // Exactly three: a fourth would mean an extra turn or batch. On a mismatch the last request's
    // input is printed to show where it went wrong.
    ASSERT_EQ(requests.size(), 3u) << NJson::parse(requests.back()["body"].get<std::string>())["input"].dump();
    // The summary model got the tab's HTML; the turn got the tool's result.
    const NJson summary_body = NJson::parse(requests[1]["body"].get<std::string>());
    // The middle request is the tool's. inputs() does not serve here, since it would also try to
    // parse the turn's plain prompt as JSON.
    const NJson summary_input = NJson::parse(summary_body["input"].back()["content"][0]["text"].get<std::string>());
    EXPECT_EQ(NJson::parse(lines(summary_input)[0])["html"], "<p>LIVEMARK neap tide</p>");
    const std::string last = requests[2]["body"].get<std::string>();
    // The tool's result is JSON text inside a string of the body, so its quotes appear escaped in
    // the raw bytes.
    EXPECT_NE(last.find(R"(\"status\":\"created\")"), std::string::npos) << last.substr(0, 2000);
    const std::string written = slurp(summary_file());
    // The time is the real one, so only the marker's prefix and the text below it are compared.
    EXPECT_TRUE(written.starts_with("last_sync: ")) << written;
    EXPECT_TRUE(written.ends_with("\n\n# Tides\n")) << written;
}

}  // namespace
}  // namespace bc::plugins::agent::tools
