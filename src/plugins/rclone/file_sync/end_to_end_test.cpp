/*
 * Takes file sync from sign-in to sign-out with a real rclone binary, and judges the outcome by
 * the files on both sides and by the lines in the log. A typical test puts files in place, calls
 * reconcile() and then waits for the log line of a finished bootstrap or sync before it reads
 * results, because that work runs in the background. Later cycles are let through by advancing the
 * test clock, which keeps the expected counts of log lines predictable. The tests share the
 * fixture's state, log and clock, and the order of edit, clock step and wait matters in each.
 */
#include <future>

#include <gtest/gtest.h>

#include "net/http/testing/peer.hpp"
#include "plugins/rclone/reconcile.hpp"
#include "plugins/rclone/file_sync/testing_session.hpp"
#include "plugins/rclone/file_sync/testing_storage.hpp"

namespace bc::plugins::rclone::file_sync {
namespace {

using namespace testing;
using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

// The whole road from a sign-in: the reconcile starts the daemon, the
// configuration task fetches the library settings from the backend peer,
// registers the library and runs the application's session. The library's
// storage is rclone's sftp server on loopback over the fixture's folder.
class FileSyncEndToEnd : public SessionFixture {
protected:
    // The daemon must not be running before reconcile(), since its start is part of what is
    // tested.
    FileSyncEndToEnd() { m_start_daemon = false; }
    void SetUp() override {
        SessionFixture::SetUp();
        m_authority = net::http::testing::make_test_authority();
        // The authority has to exist first: the peer is started with it, and its CA certificate
        // goes into fetch_settings below so that the fetch can verify the peer.
        m_peer = Peer::start(
            [](const PeerRequest&, PeerResponse& response) {
                // Each request gets this same answer, whatever it asks for. The settings say
                // seafile, but remote_definition below puts an sftp remote in its place, so the
                // files go to the loopback storage.
                response.send(200, {{"content-type", "application/json"}},
                              R"({"type":"seafile","url":"https://files.example.org/seafile/","user":"ann",)"
                              R"("libraryId":"67e55044-10b1-426f-9247-bb680e5fe0c8","libraryName":"Team"})");
            },
            &m_authority);
        m_storage = SftpStorage::start(BC_RCLONE_TEST_BINARY, m_root / "library", m_root / "storage");
        ASSERT_TRUE(m_storage);
        // The parameters are copied into the lambda and both arguments are ignored, so any
        // connection ends up at the same local storage.
        m_state.remote_definition = [parameters = m_storage->remote_parameters()](const connection::RcloneConnection&,
                                                                                  const std::string&) {
            return RemoteDefinition{"sftp", parameters, false};
        };
        const auto origin = m_peer->origin();
        m_state.fetch_settings = {[origin]() -> Result<std::string> { return origin; }, m_authority.ca_pem};
        m_state.sync_session = session_runner(m_app->handle(), m_settings);
    }
    void TearDown() override {
        (void)stop_rclone(m_state);
        // Configuration tasks run in the background. The base fixture goes down only after their
        // count is back at zero, so that none outlives the state it works on.
        EXPECT_TRUE(session_eventually([this] { return m_state.shared->configuration_tasks.load() == 0; }));
        SessionFixture::TearDown();
    }

    // A sign-out is the same call with Unauthenticated, for the same user.
    void reconcile(auth::AuthSessionStatus status = auth::AuthSessionStatus::Authenticated) {
        reconcile_rclone_session(m_state, m_auth, auth::AuthSession{session_user, std::nullopt, status});
    }
    // Reads the pid under the slot's guard; 0 stands for an empty slot, so a test can compare pids
    // to see whether the daemon was started, kept or stopped.
    std::uint32_t daemon() {
        SlotGuard slot(m_state.shared->process);
        return *slot ? (*slot)->pid() : 0;
    }
    std::size_t rclone_lines() const {
        std::size_t n = 0;
        for (const auto& r : m_log->records()) n += r.message.find("[rclone]") != std::string::npos;
        return n;
    }
    // The test tokens carry the word "sentinel", so finding it in a log message means that a token
    // was written out.
    void expect_no_secret() const {
        for (const auto& r : m_log->records()) EXPECT_EQ(r.message.find("sentinel"), std::string::npos) << r.message;
    }

    net::http::testing::TestAuthority m_authority;
    std::unique_ptr<Peer> m_peer;
    std::optional<SftpStorage> m_storage;
};

TEST_F(FileSyncEndToEnd, ASignedInUsersContextsFollowTheLibraryUntilSignOut) {
    put(local(active_context, "a.txt"), "active");
    put(local(other_context, "b.txt"), "other");
    reconcile();
    // The active context is bootstrapped first, as the position check below confirms, so waiting
    // for the other one covers both.
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    EXPECT_NE(daemon(), 0u);
    EXPECT_LT(position(bootstrapped(active_context)), position(bootstrapped(other_context)));
    EXPECT_EQ(rclone::testing::read_file(remote(active_context, "a.txt")), "active");
    EXPECT_EQ(rclone::testing::read_file(remote(other_context, "b.txt")), "other");

    // One new file on each side, in different contexts, shows that a normal cycle carries changes
    // both ways.
    put(remote(active_context, "down.txt"), "from the library");
    put(local(other_context, "up.txt"), "from here");
    m_clock->advance(61s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(other_context)) == 1; }));
    EXPECT_EQ(rclone::testing::read_file(local(active_context, "down.txt")), "from the library");
    EXPECT_EQ(rclone::testing::read_file(remote(other_context, "up.txt")), "from here");

    // A retired context answers and is not synced again; the other goes on.
    ASSERT_TRUE(retire_context_file_sync(m_state, other_context));
    m_clock->advance(121s);
    // The count is 2 because the 61s step above already gave the active context its first sync.
    // Two further rounds give a retired context time to show up wrongly in the log.
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) == 2; }));
    m_clock->advance(121s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) == 3; }));
    EXPECT_EQ(logged(synced(other_context)), 1u);
    EXPECT_EQ(warnings(), std::vector<std::string>{});

    // Taken before the sign-out, because daemon() returns 0 afterwards.
    const auto pid = daemon();
    reconcile(auth::AuthSessionStatus::Unauthenticated);
    EXPECT_EQ(daemon(), 0u);
    EXPECT_TRUE(session_eventually([&] { return m_state.shared->configuration_tasks.load() == 0; }));
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // so this also requires the ended daemon to have been reaped.
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_EQ(rclone::testing::session_folders(m_root / "rclone"), 0u);
    expect_no_secret();
}

TEST_F(FileSyncEndToEnd, ATokenRefreshBetweenCyclesLetsTheNextNormalRunGoOn) {
    put(local(active_context, "a.txt"), "v1");
    reconcile();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    const auto pid = daemon();

    // A fresh token: a new configuration task and session on the same daemon.
    // The edit comes first: the new session's first cycles begin as soon as
    // its remote is ready, and must carry it.
    past_the_listings_second();
    // "v1" and "v2" are both two bytes long, so a comparison by size alone would miss this edit.
    put(local(active_context, "a.txt"), "v2");
    // The new token must be in m_auth before reconcile() hands m_auth on.
    ASSERT_TRUE(sign_in(m_auth, session_user, "sentinel-token-two"));
    reconcile();
    // At least one, not exactly one: the new session starts cycles of its own, before the clock is
    // moved.
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) >= 1; }));
    m_clock->advance(61s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(other_context)) >= 1; }));
    EXPECT_EQ(daemon(), pid);
    // One line for each of the two sign-ins, while the unchanged pid shows that they shared a
    // daemon.
    EXPECT_EQ(logged("[rclone] remote ready"), 2u);
    EXPECT_EQ(rclone::testing::read_file(remote(active_context, "a.txt")), "v2");
    // This message would mean that the new session could not go on from the listings the first one
    // left.
    for (const auto& r : m_log->records()) {
        EXPECT_EQ(r.message.find("cannot find prior Path1 or Path2 listings"), std::string::npos) << r.message;
    }
    EXPECT_EQ(warnings(), std::vector<std::string>{});
    expect_no_secret();
}

TEST_F(FileSyncEndToEnd, ThreeFilesCrossEditsCrossAndARetirementDuringABootstrapAnswersAfterIt) {
    for (const auto* name : {"one.txt", "two/two.txt", "three.md"}) put(local(active_context, name), name);
    // 400 files of 4096 bytes, about 1.6 MB, keep this bootstrap busy long enough for the
    // retirement to arrive during it.
    for (int i = 0; i < 400; ++i) put(local(other_context, fmt::format("f/{}.txt", i)), std::string(4096, 'x'));
    reconcile();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(active_context)) == 1; }));
    for (const auto* name : {"one.txt", "two/two.txt", "three.md"}) {
        EXPECT_EQ(rclone::testing::read_file(remote(active_context, name)), name);
    }

    // The other root's bootstrap is under way (its first marker is written):
    // the retirement answers once that cycle has ended, and the root is
    // never run again.
    ASSERT_TRUE(
        session_eventually([&] { return fsys::exists(local(other_context, ".brindlecourt-sync/RCLONE_TEST")); }));
    // The call blocks until the cycle ends, so it gets its own thread and the wait is bounded at
    // 60s. Without launch::async it could be deferred, and wait_for() would then never report
    // ready.
    auto retired = std::async(std::launch::async, [&] { return retire_context_file_sync(m_state, other_context); });
    ASSERT_EQ(retired.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(retired.get());
    // Whether the interrupted bootstrap still logged its line is left open; what counts is that
    // the number does not grow afterwards.
    const auto other_runs = logged(bootstrapped(other_context));

    past_the_listings_second();
    put(local(active_context, "one.txt"), "edited here");
    put(remote(active_context, "three.md"), "edited in the library");
    m_clock->advance(61s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) == 1; }));
    EXPECT_EQ(rclone::testing::read_file(remote(active_context, "one.txt")), "edited here");
    EXPECT_EQ(rclone::testing::read_file(local(active_context, "three.md")), "edited in the library");
    m_clock->advance(121s);
    ASSERT_TRUE(session_eventually([&] { return logged(synced(active_context)) == 2; }));
    EXPECT_EQ(logged(bootstrapped(other_context)), other_runs);
    EXPECT_EQ(logged(synced(other_context)), 0u);
    // Retiring a context must leave its local files in place.
    for (int i = 0; i < 400; ++i) EXPECT_TRUE(fsys::exists(local(other_context, fmt::format("f/{}.txt", i)))) << i;
    expect_no_secret();
}

TEST_F(FileSyncEndToEnd, ANewContextWhoseNamesDifferOnlyByCaseAsksForAttentionAndKeepsBothFiles) {
    reconcile();
    ASSERT_TRUE(session_eventually([&] { return logged(bootstrapped(other_context)) == 1; }));
    const std::string fresh = "cccccccc-0000-4000-8000-0000000000b3";
    // Both files exist before the context is inserted, so its very first bootstrap meets the
    // collision.
    put(local(fresh, "Report.txt"), "mine");
    put(remote(fresh, "report.txt"), "theirs");
    sql(
        fmt::format("INSERT INTO context (id, title, color, cef_profile_id, user_id) SELECT '{}', 'N', '#112233', id, "
                    "user_id FROM cef_profile WHERE is_default AND user_id = '{}'",
                    fresh, session_user));
    // The row alone does not reach the running session; this event tells it that the contexts
    // changed.
    ASSERT_TRUE(m_app->handle().emit("db-pool-changes-event", {{"sets", Json::array({{{"name", "pool.context"}}})}}));
    const auto attention = "[rclone] root requires attention: context:" + fresh +
                           ": rclone bootstrap requires user attention due to path collision";
    // A background root waits for the active root's turn.
    ASSERT_TRUE(session_eventually([&] { return m_reads.load() == 2; }));
    // The clock moves only after the second read, so that the session knows the new context when
    // its turn comes.
    m_clock->advance(31s);
    ASSERT_TRUE(session_eventually([&] { return logged(attention) == 1; }));
    EXPECT_EQ(warnings(), std::vector<std::string>{attention});
    EXPECT_EQ(rclone::testing::read_file(local(fresh, "Report.txt")), "mine");
    EXPECT_EQ(rclone::testing::read_file(remote(fresh, "report.txt")), "theirs");
    // Neither side received the other's spelling. These two checks need a case-sensitive file
    // system, as otherwise each name would match the file already there.
    EXPECT_FALSE(fsys::exists(local(fresh, "report.txt")));
    EXPECT_FALSE(fsys::exists(remote(fresh, "Report.txt")));
    EXPECT_EQ(logged(bootstrapped(fresh)), 0u);
}

TEST_F(FileSyncEndToEnd, WithTheSwitchOffASignInStartsNothingAndLogsNoLine) {
    m_state.file_sync_enabled = false;
    put(local(active_context, "a.txt"), "stays here");
    reconcile();
    // No wait is needed here: with the switch off, reconcile() must leave neither a daemon nor a
    // pending task when it returns.
    EXPECT_EQ(daemon(), 0u);
    EXPECT_EQ(m_state.shared->configuration_tasks.load(), 0);
    reconcile(auth::AuthSessionStatus::Unauthenticated);
    EXPECT_EQ(rclone_lines(), 0u);
    EXPECT_FALSE(fsys::exists(m_root / "rclone"));
    EXPECT_FALSE(fsys::exists(remote(active_context)));
}

}  // namespace
}  // namespace bc::plugins::rclone::file_sync
