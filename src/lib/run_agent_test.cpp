// The agent's part of a whole run of the application: what a crashed run
// left in the artifacts root is gone before the first command answers, and
// an exit while the model's query sleeps in the database neither waits for
// it nor loses what was committed.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "context/identity.hpp"
#include "lib/testing_run.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/agent/tools/db_query_readonly.hpp"
#include "plugins/db/state/db_state.hpp"
#include "util/json.hpp"

namespace {

using namespace bc::lib::testing;
using namespace std::chrono_literals;

// Shared by the step that inserts the row and the step that selects it in a later process, so both
// must keep using this one id.
constexpr const char* kept_context = "c7000000-0000-4000-8000-000000000001";

// The local data folder of a run in `root` (the runs set XDG_DATA_HOME).
fs::path agent_root_of(const fs::path& root) {
    return root / "xdg-data" / std::string(bc::context::app_identifier) / "agent";
}

// The sorted names directly in the folder, without descending. A folder that is missing or cannot
// be read gives an empty list instead of an exception, so an empty result alone does not tell an
// absent folder from an empty one.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Sends the command as the "main" page would and passes the outcome's wire text to `then`. Writing
// to the journal is left to the callback, which lets each step look at the disk or start threads
// at the moment of the answer.
void record_invoke(const bc::platform::shell::AppHandle& app, std::string command, bc::Json args,
                   std::function<void(std::string)> then) {
    app.invoke({"main", command, std::move(args)},
               [command, then = std::move(then)](bc::platform::shell::InvokeOutcome outcome) {
                   then(outcome.wire_text());
               });
}

// The first command a page sends at Ready: its answer is recorded with what
// the artifacts root holds at that moment.
int run_sweep_step(const fs::path& root) {
    ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    return run_here(root, {"brindlecourt"}, RuntimeFolder::Made, [root](const bc::platform::shell::AppHandle& app) {
        record_invoke(app, "get_app_locale", bc::Json::object(), [app, root](std::string) {
            const auto left = entries_of(agent_root_of(root));
            // Existence is recorded beside the count because a missing root and an empty one both
            // count 0 entries. The test compares this line word for word.
            bc::startup_journal::record(fmt::format("test: first answer, artifacts root {}, entries {}",
                                                    fs::exists(agent_root_of(root)) ? "present" : "absent",
                                                    left.size()));
            // The `true` asks for an exit without confirmation. Code 3 differs from both 0 and the
            // start-up failure's 1, so the parent can tell that the run ended through this
            // request.
            bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
        });
    });
}

// A committed context, then the model's query sleeping 4 s on the reader
// while the application is asked to exit.
int run_exit_during_read_step(const fs::path& root) {
    ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    // Shared because the threads outlive the callback that starts them and are joined only after
    // the run. Neither thread captures this vector; one that did could end up destroying, and so
    // joining, itself.
    auto threads = std::make_shared<std::vector<std::jthread>>();
    auto asked_at = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    const auto on_ready = [threads, asked_at, now_ms](const bc::platform::shell::AppHandle& app) {
        const bc::Json create{{"input",
                               {{"name", "context.create"},
                                {"args", {{"id", kept_context}, {"title", "Kept at exit"}, {"color", "#123456"}}}}}};
        // Both threads start inside the mutation's answer, so the row is written before the
        // sleeping query and the exit request can begin.
        record_invoke(app, "db_execute_mutation", create, [app, threads, asked_at, now_ms](std::string answer) {
            bc::startup_journal::record("test: mutation " + answer);
            const auto& db = app.state<bc::plugins::db::state::DbState>();
            const bc::plugins::agent::tools::DbQueryReadonlyTool tool(bc::plugins::agent::tools::AgentToolContext(
                app, app.state<bc::plugins::agent::AgentBridge>(), db, std::nullopt));
            // The call blocks until the query is answered or cut off, so it gets a thread of its
            // own.
            threads->emplace_back([tool] {
                auto arguments = tool.read_arguments(bc::Json{{"sql", "SELECT pg_sleep(4) AS slept"}});
                if (!arguments)
                    return bc::startup_journal::record("test: read arguments " + arguments.error().to_string());
                auto result = tool.call(*arguments);
                bc::startup_journal::record(result ? "test: read answered " +
                                                         bc::plugins::agent::tools::result_text(*result)
                                                   : "test: read failed " + result.error().message);
            });
            threads->emplace_back([app, db, asked_at, now_ms] {
                bool sleeping = false;
                // Up to 2000 rounds with 10 ms pauses, at least 20 s if the sleep is never seen.
                // The exit is requested even then, so the run still ends and the test fails on
                // "seen false" instead of hanging.
                for (int i = 0; i < 2000 && !sleeping; ++i) {
                    // Asked on the database thread while the sleep occupies the reader. The
                    // counting query is itself active but is not waiting in PgSleep, so it does
                    // not count itself.
                    auto rows = db.readonly_query_on_database_thread_for_testing(
                        "SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND wait_event = 'PgSleep'");
                    sleeping = rows && bc::json::dump(bc::Json(*rows)) == R"([{"n":1}])";
                    if (!sleeping) std::this_thread::sleep_for(10ms);
                }
                bc::startup_journal::record(fmt::format("test: sleeping read seen {}", sleeping));
                // Stamped before the request, so the measured time covers the whole exit.
                asked_at->store(now_ms());
                bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
            });
        });
    };
    const auto after_run = [threads, asked_at, now_ms] {
        // Taken before the join, so waiting for the threads is not counted: asked at 1000 and
        // ended at 1300 gives 300 ms.
        const auto ended = now_ms();
        // The join must also come before the last record: it puts the read's outcome ahead of the
        // "exit took" line, the order the test expects, and guarantees that `asked_at` has been
        // stored.
        threads->clear();  // joins: the read has its answer by now
        bc::startup_journal::record(fmt::format("test: exit took {} ms", ended - asked_at->load()));
    };
    return run_here(root, {"brindlecourt"}, RuntimeFolder::Made, on_ready, BrowserEngine::Model, after_run);
}

// The next run reads back what the interrupted one committed.
int run_read_back_step(const fs::path& root) {
    ::setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
    return run_here(root, {"brindlecourt"}, RuntimeFolder::Made, [](const bc::platform::shell::AppHandle& app) {
        auto rows = app.state<bc::plugins::db::state::DbState>().readonly_query_on_database_thread_for_testing(
            fmt::format("SELECT title FROM context WHERE id = '{}'", kept_context));
        bc::startup_journal::record("test: read back " +
                                    (rows ? bc::json::dump(bc::Json(*rows)) : rows.error().to_string()));
        bc::app_exit::exit::request_exit(app, true, 3, "frontend-command");
    });
}

// Runs during static initialisation, so the steps can be found by name before any test or child
// step starts.
const bool steps_added = [] {
    run_test_extra_steps().emplace("agent-sweep", run_sweep_step);
    run_test_extra_steps().emplace("agent-exit-during-read", run_exit_during_read_step);
    run_test_extra_steps().emplace("agent-read-back", run_read_back_step);
    return true;
}();

// Keeps journal order and drops the application's own start-up records, so tests can compare the
// steps' lines exactly.
std::vector<std::string> test_lines(const ChildRun& run) {
    std::vector<std::string> lines;
    for (const auto& line : run.journal) {
        if (line.starts_with("test:")) lines.push_back(line);
    }
    return lines;
}

TEST_F(RunTest, WhatACrashedRunLeftOfTheAgentsPagesIsGoneBeforeTheFirstCommandAnswers) {
    ASSERT_TRUE(steps_added);
    const fs::path agent = agent_root_of(m_root);
    const fs::path outside = m_root / "outside";
    fs::create_directories(agent / "0b6f3c1e-9d2a-4c1b-8e7f-5a4d3c2b1a00");
    fs::create_directories(agent / "convert-Ab12Cd" / "profile" / "user");
    fs::create_directories(outside);
    std::ofstream(agent / "0b6f3c1e-9d2a-4c1b-8e7f-5a4d3c2b1a00" / "page.html") << "<html></html>";
    std::ofstream(agent / "convert-Ab12Cd" / "in.docx") << "PK";
    std::ofstream(outside / "keep.txt") << "the user's";
    // A removal that followed this link would delete keep.txt, which lies outside the agent's
    // folder.
    fs::create_directory_symlink(outside, agent / "0b6f3c1e-9d2a-4c1b-8e7f-5a4d3c2b1a00" / "link");

    const ChildRun run = run_test_in_fresh_process(m_root, "agent-sweep");
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(test_lines(run), std::vector<std::string>{"test: first answer, artifacts root absent, entries 0"});
    // The sweep keeps its place in the start-up, after the termination handler.
    const auto at = [&](std::string_view line) { return std::find(run.journal.begin(), run.journal.end(), line); };
    EXPECT_LT(at("app_exit::signals::install_termination_handler"), at("plugins::agent::artifacts::sweep"));
    EXPECT_LT(at("plugins::agent::artifacts::sweep"), at("plugins::files::copy_job::journal::start_recovery"));
    // A line that was not found compares as the end, which would satisfy the "less than" check
    // before it. With this check the chain proves that all three lines are present and in order.
    EXPECT_NE(at("plugins::files::copy_job::journal::start_recovery"), run.journal.end());
    // The planted link was removed, not followed.
    EXPECT_EQ(entries_of(outside), std::vector<std::string>{"keep.txt"});
}

TEST_F(RunTest, AnExitWhileTheModelsQuerySleepsNeitherWaitsForItNorLosesWhatWasCommitted) {
    ASSERT_TRUE(steps_added);
    const ChildRun first = run_test_in_fresh_process(m_root, "agent-exit-during-read");
    EXPECT_EQ(first.exit_code, 3);
    const auto lines = test_lines(first);
    // Stops here on a wrong count, before the indexing below, and prints the whole journal.
    ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(first.journal, "\n"));
    EXPECT_EQ(lines[0], "test: mutation null");
    EXPECT_EQ(lines[1], "test: sleeping read seen true");
    // The sleep was cancelled at shutdown, not waited for.
    EXPECT_EQ(lines[2], "test: read failed embedded DB worker stopped before readonly query response: channel closed");
    // Only the prefix is checked, as the duration varies; the failed read above is what shows that
    // the sleep was cut short.
    EXPECT_TRUE(lines[3].starts_with("test: exit took ")) << lines[3];

    // The same root gives the second process the first one's data folder, so the row can only come
    // from what was committed to disk.
    const ChildRun second = run_test_in_fresh_process(m_root, "agent-read-back");
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_EQ(test_lines(second), std::vector<std::string>{R"(test: read back [{"title":"Kept at exit"}])"});
}

}  // namespace
