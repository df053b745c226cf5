/*
 * Checks the exact bisync bodies, then runs whole sync cycles against an HTTP peer that plays the
 * daemon. The peer's answer method queues a job for each start request and decides the outcome
 * from the fixture's flags when the status is polled. Tests set flags, call cycle, then read back
 * the recorded calls, the files in the state folder and the captured log. The peer answers on its
 * own thread, so calls, jobs and statistics are shared under m_mutex and the flags are atomic.
 */
#include "plugins/rclone/file_sync/bisync.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "net/http/testing/peer.hpp"
#include "plugins/rclone/file_sync/cycle.hpp"
#include "plugins/rclone/file_sync/testing_support.hpp"
#include "plugins/rclone/testing_files.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::rclone::file_sync {
namespace {

namespace fsys = std::filesystem;
using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// Capabilities are worked out from a release number, so both sets of options can be tested
// whatever binary is installed.
const process::RcloneCapabilities full_record = process::capabilities_of_release(1, 75, 0);
const process::RcloneCapabilities release_160 = process::capabilities_of_release(1, 60, 1);

// Whole bodies are compared as text, so an added, missing or changed key fails the case and not
// just the keys a test happens to name.
TEST(BisyncPayloadTest, BodiesByModeAndRelease) {
    // The shared pieces are cut in alphabetical key order, because the JSON object prints its keys
    // sorted. dryRun falls between the two pieces, which is why cases with that key insert it
    // there.
    const std::string common_full =
        R"("_async":true,"_config":{"LowLevelRetries":10,"Retries":3,"RetriesInterval":"5s"},"checkAccess":true,)"
        R"("checkFilename":"RCLONE_TEST","checkSync":"true","compare":"size","conflictLoser":"num",)"
        R"("conflictResolve":"none","createEmptySrcDirs":true,)";
    const std::string paths =
        R"("filtersFile":"/s/filters.txt","force":false,"maxDelete":100,"maxLock":"2m",)"
        R"("path1":"/l/c","path2":"brindlecourt-library:brindlecourt/v1/contexts/c","recover":true,"resilient":true,)";
    // The older release drops maxLock, recover and resilient from this stretch of keys; common_160
    // likewise loses the compare and conflict options and the two retry settings.
    const std::string paths_160 = R"("filtersFile":"/s/filters.txt","force":false,"maxDelete":100,)"
                                  R"("path1":"/l/c","path2":"brindlecourt-library:brindlecourt/v1/contexts/c",)";
    const std::string common_160 =
        R"("_async":true,"_config":{"LowLevelRetries":10},"checkAccess":true,"checkFilename":"RCLONE_TEST","checkSync":"true",)";
    struct Case {
        const char* name;
        root::BisyncMode mode;
        process::RcloneCapabilities capabilities;
        std::string body;
    };
    // Covers the four modes with the full option set, then a normal run and a resync on the older
    // release. That last one prefers path2, yet its expected body has no resyncMode.
    const std::vector<Case> cases = {
        {"normal", root::Normal{}, full_record, "{" + common_full + paths + R"("workdir":"/s/w"})"},
        {"dry run path2", root::DryRunResync{true}, full_record,
         "{" + common_full + R"("dryRun":true,)" + paths + R"("resync":true,"resyncMode":"path2","workdir":"/s/w"})"},
        {"resync path1", root::Resync{false}, full_record,
         "{" + common_full + R"("dryRun":false,)" + paths + R"("resync":true,"resyncMode":"path1","workdir":"/s/w"})"},
        // backupDir keys sort before checkAccess.
        {"filter resync", root::FilterResync{"/s/backups/x", "brindlecourt-library:brindlecourt/v1/sync-backups/c/x"},
         full_record,
         R"({"_async":true,"_config":{"LowLevelRetries":10,"Retries":3,"RetriesInterval":"5s"},)"
         R"("backupDir1":"/s/backups/x","backupDir2":"brindlecourt-library:brindlecourt/v1/sync-backups/c/x",)"
         R"("checkAccess":true,"checkFilename":"RCLONE_TEST","checkSync":"true","compare":"size",)"
         R"("conflictLoser":"num","conflictResolve":"none","createEmptySrcDirs":true,)" +
             paths + R"("resync":true,"resyncMode":"path1","workdir":"/s/w"})"},
        {"normal on 1.60", root::Normal{}, release_160, "{" + common_160 + paths_160 + R"("workdir":"/s/w"})"},
        {"resync on 1.60", root::Resync{true}, release_160,
         "{" + common_160 + R"("dryRun":false,)" + paths_160 + R"("resync":true,"workdir":"/s/w"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const root::BisyncRequest request{"/l/c", "/s/w", "/s/filters.txt", c.mode,
                                          "brindlecourt-library:brindlecourt/v1/contexts/c"};
        auto body = root::bisync_payload(request, c.capabilities);
        ASSERT_TRUE(body) << body.error().to_string();
        // dump() without arguments prints compact text, so the expected strings hold no spaces
        // between tokens.
        EXPECT_EQ(body->dump(), c.body);
    }
    // The byte 0xff never occurs in valid UTF-8, so this local path must be refused.
    const root::BisyncRequest bad{"/l/\xff", "/s/w", "/s/f", root::Normal{}, "x"};
    EXPECT_EQ(root::bisync_payload(bad, full_record).error().to_string(), "rclone sync path is not valid UTF-8");
}

TEST(BisyncPayloadTest, FilterBackupsShareOneFreshId) {
    root::PreparedSyncRoot prepared;
    prepared.work_dir = "/s/state/bisync-work";
    auto first = BC_MUST(root::filter_resync_mode(prepared, "c"));
    auto second = BC_MUST(root::filter_resync_mode(prepared, "c"));
    // The id is read back from the local folder's name and then looked for in the remote path.
    const auto id = first.local.filename().string();
    EXPECT_EQ(first.local, fsys::path("/s/state/backups") / id);
    EXPECT_EQ(first.remote, "brindlecourt-library:brindlecourt/v1/sync-backups/c/" + id);
    ASSERT_EQ(id.size(), 36u);
    // Eight digits, a dash, four digits and a dash fill positions 0 to 13, so position 14 holds
    // the UUID's version digit.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(second.local, first.local);
    // A relative path of one component has no parent, which is the refused case.
    prepared.work_dir = "bisync-work";
    EXPECT_EQ(root::filter_resync_mode(prepared, "c").error().to_string(), "invalid rclone workdir");
}

const std::string scripted_user = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string scripted_context = "cccccccc-0000-4000-8000-00000000000c";

// A scripted daemon for what 1.60 will not do: every job finishes at once
// with the output its endpoint gets here.
class ScriptedCycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter gives each test in this process its own folder, and the process id separates
        // parallel runs.
        static int serial = 0;
        m_root = fsys::temp_directory_path() / fmt::format("bc-scycle-{}-{}", ::getpid(), ++serial);
        fsys::remove_all(m_root);
        m_log = rclone::testing::capture_log();
        m_peer = Peer::start([this](const PeerRequest& q, PeerResponse& r) { answer(q, r); });
        // The client is built only after the peer is listening, since its address needs the port
        // the peer was given.
        m_client = BC_MUST(client::RcloneClient::make(
            client::RcAddress{"127.0.0.1", static_cast<std::uint16_t>(m_peer->port())}, Secret(std::string(64, 'a'))));
        const auto root = m_root;
        // Local data goes under the temporary folder; state_dir calls on m_root in the tests then
        // look in the same place as the cycle.
        m_state.local_data_dir = [root]() -> Result<fsys::path> { return root; };
        auto snapshot = testing::sign_in(m_auth, scripted_user);
        ASSERT_TRUE(snapshot);
        m_snapshot = *snapshot;
        m_connection.library_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
        m_connection.library_name = "Team";
        m_identity =
            BC_MUST(root::SyncRootIdentity::context(scripted_user, m_connection.library_id, "Team", scripted_context));
        // A fresh pair per test, because a cancel that has been sent stays with its slot.
        m_cancel = make_cancel();
    }
    void TearDown() override {
        log::testing::replace_logger(nullptr, log::Level::Off);
        fsys::remove_all(m_root);
    }

    // Plays the daemon's side: status, statistics and stop calls are answered directly and not
    // recorded, while every other call is recorded and becomes a job whose id is returned.
    void answer(const PeerRequest& q, PeerResponse& r) {
        // Held for the whole request, so a test reading m_calls or m_jobs under the same lock sees
        // complete entries.
        std::lock_guard lock(m_mutex);
        if (q.target == "/job/status") {
            const auto id = nlohmann::json::parse(q.body).at("jobid").get<int>();
            // A job id is the index into m_jobs. Each entry holds the kind of outcome first and
            // the output text second.
            const auto& job = m_jobs[id];
            // A running job sends the cancel on its first poll and reports itself unfinished. Once
            // a stop request has set m_stopped, the same job falls through to the last branch and
            // reports a finished run.
            if (job.first == "running" && !m_stopped) {
                // The rehearsal is under way when the session ends.
                m_cancel.sender.send();
                r.send(200, {}, R"({"finished":false,"success":false})");
            } else if (job.first == "fail") {
                r.send(200, {}, R"({"finished":true,"success":false,"group":"job/1"})");
            } else {
                r.send(200, {}, R"({"finished":true,"success":true,"output":)" + job.second + "}");
            }
            return;
        }
        // Failed bisyncs are classed by these counters, so a test picks the class by replacing the
        // text.
        if (q.target == "/core/stats") return (void)r.send(200, {}, m_stats);
        if (q.target == "/job/stop") {
            m_stopped = true;
            return (void)r.send(200, {}, "{}");
        }
        // Reached only by calls that start a job, so polling cannot disturb the order or number of
        // recorded calls.
        m_calls.emplace_back(q.target, q.body);
        std::string output = "{}";
        std::string kind = "ok";
        // Tells the two uses of the endpoint apart by the path asked for: one ending in the
        // marker's name is found, and anything else is reported as absent.
        if (q.target == "/operations/stat") {
            // The markers exist; the remote root of a new root does not.
            const bool marker = nlohmann::json::parse(q.body).at("remote").get<std::string>().ends_with("RCLONE_TEST");
            output =
                marker ? R"({"item":{"Path":".brindlecourt-sync/RCLONE_TEST","IsDir":false}})" : R"({"item":null})";
        } else if (q.target == "/operations/list") {
            // The listing shows the marker and its folder and nothing else.
            output = R"({"list":[{"Path":".brindlecourt-sync","IsDir":true},)"
                     R"({"Path":".brindlecourt-sync/RCLONE_TEST","IsDir":false}]})";
        } else if (q.target == "/sync/bisync") {
            const auto body = nlohmann::json::parse(q.body);
            // Only a filter resync carries backupDir1, so the first flag leaves the normal run
            // before it successful.
            if ((body.contains("backupDir1") && m_fail_filter_resync) || m_fail_all_bisyncs) kind = "fail";
            if (body.value("dryRun", false) && m_cancel_in_dry_run) kind = "running";
            // A filter resync has no dryRun key and value() falls back to false, so it counts as a
            // real resync too. The files appear when the job is accepted, before its first status
            // poll.
            if (body.value("resync", false) && !body.value("dryRun", false)) engine_resync();
        }
        m_jobs.emplace_back(kind, output);
        // The new job was just appended, so its id is the last index: the first job gets 0.
        r.send(200, {}, fmt::format(R"({{"jobid":{}}})", m_jobs.size() - 1));
    }
    // What the engine leaves after a resync.
    void engine_resync() {
        const auto state = m_identity.state_dir(m_root);
        std::ofstream(state / "filters.txt.md5") << "x";
        std::ofstream(state / "bisync-work" / "a.path1.lst") << "";
        std::ofstream(state / "bisync-work" / "a.path2.lst") << "";
    }
    // A bootstrapped root whose filters are not the built-in ones.
    void bootstrapped_with_old_filters() {
        // The record matches m_identity, so the cycle accepts the root as its own, and the
        // one-line filter file differs from the built-in filters, which starts a filter change.
        const auto state = m_identity.state_dir(m_root);
        fsys::create_directories(state / "bisync-work");
        std::ofstream(state / "root.json") << root::encode_record(root::expected_record(m_identity));
        std::ofstream(state / "filters.txt") << "- *.old\n";
        engine_resync();
    }
    // Builds a new RootCycle over the same fixture state, so a second call acts as the next cycle
    // and finds what the first left on disk.
    Result<void> cycle(const process::RcloneCapabilities& capabilities) {
        RootCycle c{m_state,      m_auth,        m_snapshot,    m_connection,    *m_client,
                    capabilities, m_cancel.slot, scripted_user, scripted_context};
        return run_root_cycle(c);
    }
    // Returns the parsed bodies of the bisync calls in the order they arrived, skipping the other
    // endpoints.
    std::vector<nlohmann::json> bisyncs() {
        std::lock_guard lock(m_mutex);
        std::vector<nlohmann::json> out;
        for (const auto& [target, body] : m_calls) {
            if (target == "/sync/bisync") out.push_back(nlohmann::json::parse(body));
        }
        return out;
    }
    std::size_t logged(std::string_view text) const { return testing::logged(*m_log, text); }

    fsys::path m_root;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::string>> m_calls;
    std::vector<std::pair<std::string, std::string>> m_jobs;
    // Starts out with no errors, so a failed job counts as clean unless a test replaces this text
    // under m_mutex.
    std::string m_stats = R"({"errors":0,"retryError":false,"fatalError":false})";
    // Set by the test while the peer is idle, read by the peer's thread.
    std::atomic<bool> m_fail_filter_resync{false};
    std::atomic<bool> m_fail_all_bisyncs{false};
    std::atomic<bool> m_cancel_in_dry_run{false};
    // Unlike the flags above, this one is set by answer() when a stop request arrives, and tests
    // read it afterwards.
    std::atomic<bool> m_stopped{false};
    std::unique_ptr<Peer> m_peer;
    std::unique_ptr<client::RcloneClient> m_client;
    RcloneState m_state;
    auth::AuthState m_auth = auth::AuthState::with_clock([] { return testing::now_seconds; });
    auth::AuthAccessTokenSnapshot m_snapshot;
    connection::RcloneConnection m_connection;
    root::SyncRootIdentity m_identity;
    CancelPair m_cancel;
};

// A new root takes two bisyncs: a dry run, then the real resync with the same preference.
// root.json and the log line show that the bootstrap was completed.
TEST_F(ScriptedCycle, AFullRecordRehearsesTheBootstrapBeforeTheResync) {
    auto done = cycle(full_record);
    ASSERT_TRUE(done) << done.error().to_string();
    const auto runs = bisyncs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["dryRun"], true);
    EXPECT_EQ(runs[0]["resyncMode"], "path1");
    EXPECT_EQ(runs[1]["dryRun"], false);
    EXPECT_EQ(runs[1]["path2"], "brindlecourt-library:brindlecourt/v1/contexts/" + scripted_context);
    EXPECT_TRUE(fsys::exists(m_identity.state_dir(m_root) / "root.json"));
    EXPECT_EQ(logged("[rclone] root bootstrap completed: context:" + scripted_context), 1u);
    // The peer's thread appends to m_calls, so reading it directly needs the same lock that
    // bisyncs() takes.
    std::lock_guard lock(m_mutex);
    for (const auto& [target, body] : m_calls) {
        SCOPED_TRACE(target);
        // The recorded part of a call is its path and body, so this looks for the token text in
        // bodies and not in headers.
        EXPECT_EQ(body.find("sentinel-token"), std::string::npos);
    }
}

// The first status poll of the dry run sends the cancel. The cycle must then stop the job and end
// without an error, with no second bisync.
TEST_F(ScriptedCycle, ACancelDuringTheRehearsalEndsTheCycleWithoutTheResync) {
    m_cancel_in_dry_run = true;
    auto done = cycle(full_record);
    ASSERT_TRUE(done) << done.error().to_string();
    const auto runs = bisyncs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["dryRun"], true);
    // Shows that the daemon was told to stop the job and that the cycle did not merely give up
    // polling.
    EXPECT_TRUE(m_stopped);
    // Without root.json the root is not recorded as bootstrapped.
    EXPECT_FALSE(fsys::exists(m_identity.state_dir(m_root) / "root.json"));
}

// The cycle first does a normal run and only then resyncs with the new filters, keeping backups on
// both sides.
TEST_F(ScriptedCycle, ChangedFiltersRunAResyncWithBackupsAndCommit) {
    bootstrapped_with_old_filters();
    auto done = cycle(full_record);
    ASSERT_TRUE(done) << done.error().to_string();
    const auto state = m_identity.state_dir(m_root);
    const auto runs = bisyncs();
    ASSERT_EQ(runs.size(), 2u);
    // Neither key is present, which marks the first run as a normal one and not as a resync or
    // rehearsal.
    EXPECT_FALSE(runs[0].contains("resync"));
    EXPECT_FALSE(runs[0].contains("dryRun"));
    EXPECT_EQ(runs[0]["checkSync"], "true");
    EXPECT_EQ(runs[0]["maxDelete"], 100);
    ASSERT_TRUE(runs[1].contains("backupDir1"));
    const fsys::path local_backup = runs[1]["backupDir1"].get<std::string>();
    EXPECT_EQ(local_backup.parent_path(), state / "backups");
    // The remote path must end in the same id as the local folder, so it is built from that
    // folder's name.
    EXPECT_EQ(runs[1]["backupDir2"], "brindlecourt-library:brindlecourt/v1/sync-backups/" + scripted_context + "/" +
                                         local_backup.filename().string());
    EXPECT_EQ(runs[1]["resyncMode"], "path1");
    // Committed means that the new text is now in filters.txt and the pending file is gone.
    EXPECT_EQ(rclone::testing::read_file(state / "filters.txt"), root::context_filters());
    EXPECT_FALSE(fsys::exists(state / "filters.pending.txt"));
    const std::string remote_root = "brindlecourt/v1/contexts/" + scripted_context;
    EXPECT_EQ(logged("[rclone] applying changed filters: " + remote_root), 1u);
    EXPECT_EQ(logged("[rclone] filter transition completed: " + remote_root), 1u);
    // A cycle that ends in a filter transition logs that line in place of the ordinary completion
    // line.
    EXPECT_EQ(logged("[rclone] root sync cycle completed: " + remote_root), 0u);
}

// Two cycles over one state folder: the first fails in the filter resync and leaves the pending
// file, and the second picks it up and finishes the change.
TEST_F(ScriptedCycle, AFailedFilterResyncKeepsThePendingChangeForTheNextCycle) {
    bootstrapped_with_old_filters();
    m_fail_filter_resync = true;
    auto failed = cycle(full_record);
    ASSERT_FALSE(failed);
    // Clean in a filter transition is worth another try.
    EXPECT_EQ(failed.error().to_string(), client::retryable_job_marker);
    const auto state = m_identity.state_dir(m_root);
    // The new filters wait in their own file, which is how the next cycle learns that a change is
    // unfinished.
    EXPECT_EQ(rclone::testing::read_file(state / "filters.pending.txt"), root::context_filters());
    m_fail_filter_resync = false;
    auto resumed = cycle(full_record);
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    EXPECT_FALSE(fsys::exists(state / "filters.pending.txt"));
    // The resumed change goes straight to its resync.
    const auto runs = bisyncs();
    // Normal run and failed resync from the first cycle, then one resync from the second: three in
    // all, so the resumed cycle made no normal run.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_TRUE(runs[2].contains("backupDir1"));
}

// The same failed job ends as retryable or as needing attention, depending on the statistics, the
// root's phase and whether an error listing exists.
TEST_F(ScriptedCycle, FailedBisyncsAreClassedByTheirStatisticsAndThePhase) {
    struct Case {
        const char* name;
        std::string stats;
        root::Phase phase;
        bool error_listing;
        std::string_view error;
    };
    // The three statistics differ in the error count and the retry flag; fatalError stays false in
    // all of them.
    const std::string clean = R"({"errors":0,"retryError":false,"fatalError":false})";
    const std::string retry = R"({"errors":1,"retryError":true,"fatalError":false})";
    const std::string counted = R"({"errors":3,"retryError":false,"fatalError":false})";
    using root::Phase;
    // With clean statistics the filter change makes the failure retryable. With the retry flag, an
    // error listing turns it into attention outside a filter change. Errors counted without the
    // retry flag need attention in both phases tried.
    const std::vector<Case> cases = {
        {"clean, normal", clean, Phase::Ready, false, bisync_attention},
        {"clean, filter change", clean, Phase::FilterTransition, false, client::retryable_job_marker},
        {"retryable", retry, Phase::Ready, false, client::retryable_job_marker},
        {"retryable with an error listing", retry, Phase::New, true, bisync_attention},
        {"retryable with an error listing, filter change", retry, Phase::FilterTransition, true,
         client::retryable_job_marker},
        {"counted errors", counted, Phase::Ready, false, bisync_attention},
        {"counted errors, filter change", counted, Phase::FilterTransition, false, bisync_attention},
    };
    m_fail_all_bisyncs = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so an error listing from one case cannot change
        // the result of the next.
        fsys::remove_all(m_root);
        auto prepared = BC_MUST(root::prepare_sync_root(m_root, m_identity));
        // Overwrites the phase that the fresh root was given, so the filter transition can be
        // tried without building its files.
        prepared.phase = c.phase;
        // An empty file is enough, since the case turns on the listing's presence and name.
        if (c.error_listing) std::ofstream(prepared.work_dir / "a.path1.lst-err") << "";
        {
            std::lock_guard lock(m_mutex);
            m_stats = c.stats;
        }
        RootCycle rc{m_state,     m_auth,        m_snapshot,    m_connection,    *m_client,
                     full_record, m_cancel.slot, scripted_user, scripted_context};
        // Called directly and not through run_root_cycle, with the same Normal mode in each case,
        // so the phase in prepared is what varies and not the request.
        auto outcome = run_bisync(rc, root::Normal{}, "brindlecourt-library:r", prepared);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().to_string(), c.error);
    }
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync
