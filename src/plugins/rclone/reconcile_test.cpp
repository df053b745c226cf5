#include "plugins/rclone/reconcile.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "plugins/rclone/testing_files.hpp"

#include "net/http/testing/peer.hpp"
#include "plugins/rclone/configuration.hpp"
#include "plugins/rclone/lifecycle.hpp"
#include "util/base64.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::rclone {
namespace {

namespace fs = std::filesystem;
using net::http::testing::Peer;
using net::http::testing::PeerRequest;
using net::http::testing::PeerResponse;

constexpr std::int64_t now_seconds = 1'800'000'000;

std::string settings_reply() {
    return R"({"type":"seafile","url":"https://files.example.org/seafile/","user":"ann","libraryId":"67e55044-10b1-426f-9247-bb680e5fe0c8","libraryName":"Team"})";
}

template <class F>
bool eventually(F predicate) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return predicate();
}

// Killed and ready to be reaped: a zombie leader whose other threads are
// gone (until then the exit is not reported).
bool is_zombie(std::uint32_t pid) {
    const auto stat = rclone::testing::read_file(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') return false;
    std::error_code ec;
    std::size_t threads = 0;
    for (fs::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end; it.increment(ec)) {
        ++threads;
    }
    return threads <= 1;
}

class RcloneSession : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() / ("bc-rclone-session-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root / "library");
        m_log = rclone::testing::capture_log();
        m_authority = net::http::testing::make_test_authority();
        m_peer = Peer::start(
            [this](const PeerRequest& request, PeerResponse& response) {
                int status = 200;
                {
                    std::lock_guard lock(m_mutex);
                    m_bearers.push_back(request.header("authorization").value_or(""));
                    if (!m_statuses.empty()) {
                        status = m_statuses.front();
                        if (m_statuses.size() > 1) m_statuses.erase(m_statuses.begin());
                    }
                }
                response.send(status, {{"content-type", "application/json"}}, settings_reply());
            },
            &m_authority);

        m_state.file_sync_enabled = true;
        const auto root = m_root;
        m_state.process_options = [root]() -> Result<process::ProcessOptions> {
            return process::ProcessOptions{BC_RCLONE_TEST_BINARY, root / "rclone", BC_RCLONE_TEST_VERSION};
        };
        const auto origin = m_peer->origin();
        m_state.fetch_settings = {[origin]() -> Result<std::string> { return origin; }, m_authority.ca_pem};
        // The library is a local folder behind an alias; the token rides in a
        // description so the test can read which token was registered.
        const auto library = (m_root / "library").string();
        m_state.remote_definition = [library](const connection::RcloneConnection&, const std::string& token) {
            return RemoteDefinition{"alias", {{"description", token}, {"remote", library}}, false};
        };
        m_state.backoff_wait = [this](std::chrono::seconds delay, CancelSlot& cancel) {
            std::lock_guard lock(m_mutex);
            m_waits.push_back(delay);
            return m_waits.size() >= m_stop_after_waits || cancel.cancellation_requested();
        };
        sign_in("aaaaaaaa-0000-4000-8000-000000000001", "sentinel-token-one");
    }

    void TearDown() override {
        (void)stop_rclone(m_state);
        EXPECT_TRUE(eventually([this] { return m_state.shared->configuration_tasks.load() == 0; }));
        log::testing::replace_logger(nullptr, log::Level::Off);
        fs::remove_all(m_root);
    }

    void sign_in(const std::string& user, const std::string& token) {
        m_auth.with_inner([&](auth::AuthInner& inner) {
            auth::TokenData tokens;
            tokens.access_token = token;
            tokens.expires_at = now_seconds + 3600;
            tokens.user_id = user;
            return auth::replace_tokens_inner(
                inner, tokens, auth::AuthSession{user, "ann@example.org", auth::AuthSessionStatus::Authenticated});
        });
    }

    // The user's current token as a configuration task holds it.
    std::optional<auth::AuthAccessTokenSnapshot> token_of(const std::string& user) const {
        auto found = m_auth.access_token_snapshot_for_user(user);
        return found ? *found : std::nullopt;
    }

    auth::AuthSession session(std::optional<std::string> user,
                              auth::AuthSessionStatus status = auth::AuthSessionStatus::Authenticated) {
        return auth::AuthSession{std::move(user), std::nullopt, status};
    }

    process::RcloneProcess* daemon() {
        SlotGuard slot(m_state.shared->process);
        return slot->get();
    }

    std::size_t count_logged(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& r : m_log->records()) {
            if (r.message.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    std::size_t session_folders() const { return rclone::testing::session_folders(m_root / "rclone"); }

    // The library's registration, read back from the daemon's memory.
    std::string registered_description() {
        auto* p = daemon();
        if (p == nullptr) return "";
        auto http = BC_MUST(net::http::Client::make());
        auto url = BC_MUST(net::http::Url::parse(fmt::format("http://127.0.0.1:{}/config/get", p->rc_addr().port)));
        net::http::Request request{.method = "POST", .url = std::move(url)};
        request.no_proxy = true;
        request.body = R"({"name":"brindlecourt-library"})";
        request.headers = {{"content-type", "application/json"},
                           {"Authorization",
                            "Basic " + util::base64::encode("brindlecourt:" + std::string(p->password().view()))}};
        request.max_body_bytes = 65536;
        auto reply = http->fetch(std::move(request));
        if (!reply) return "";
        return nlohmann::json::parse(reply->body).value("description", "");
    }

    fs::path m_root;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
    net::http::testing::TestAuthority m_authority;
    std::unique_ptr<Peer> m_peer;
    std::mutex m_mutex;
    std::vector<int> m_statuses;
    std::vector<std::string> m_bearers;
    std::vector<std::chrono::seconds> m_waits;
    std::size_t m_stop_after_waits = 100;
    RcloneState m_state;
    auth::AuthState m_auth = auth::AuthState::with_clock([] { return now_seconds; });
};

TEST_F(RcloneSession, WithTheSwitchOffNothingStartsAndNothingIsLogged) {
    m_state.file_sync_enabled = false;
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    reconcile_rclone_session(m_state, m_auth, session(std::nullopt, auth::AuthSessionStatus::Unauthenticated));
    EXPECT_EQ(daemon(), nullptr);
    EXPECT_EQ(session_folders(), 0u);
    EXPECT_TRUE(m_log->records().empty());
    EXPECT_TRUE(m_bearers.empty());
}

TEST_F(RcloneSession, SignInStartsTheDaemonRegistersTheLibraryAndSignOutLeavesNothing) {
    reconcile_rclone_session(m_state, m_auth, session("  aaaaaaaa-0000-4000-8000-000000000001 "));
    ASSERT_NE(daemon(), nullptr) << (m_log->take().empty() ? "" : m_log->take().back());
    EXPECT_EQ(daemon()->owner_user_id(), "aaaaaaaa-0000-4000-8000-000000000001");
    ASSERT_TRUE(eventually([this] { return count_logged("[rclone] remote ready") == 1; }));
    EXPECT_EQ(registered_description(), "sentinel-token-one");
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_bearers, std::vector<std::string>{"Bearer sentinel-token-one"});
    }
    const auto pid = daemon()->pid();
    const auto folder = daemon()->runtime_dir();

    reconcile_rclone_session(m_state, m_auth, session(std::nullopt, auth::AuthSessionStatus::Unauthenticated));
    EXPECT_EQ(daemon(), nullptr);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_TRUE(eventually([this] { return m_state.shared->configuration_tasks.load() == 0; }));
    EXPECT_EQ(count_logged("[rclone] process stopped"), 1u);
}

TEST_F(RcloneSession, ATokenRefreshEndsTheSessionAndTheNextTaskRegistersTheNewToken) {
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_TRUE(eventually([this] { return count_logged("[rclone] remote ready") == 1; }));
    const auto pid = daemon()->pid();
    sign_in("aaaaaaaa-0000-4000-8000-000000000001", "sentinel-token-two");
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_TRUE(eventually([this] { return count_logged("[rclone] remote ready") == 2; }));
    EXPECT_EQ(daemon()->pid(), pid);
    EXPECT_EQ(registered_description(), "sentinel-token-two");
    EXPECT_EQ(count_logged("[rclone] starting process"), 1u);
}

TEST_F(RcloneSession, AnOfflineSessionOrAnotherUserStopsTheDaemon) {
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_NE(daemon(), nullptr);
    const auto first = daemon()->pid();
    sign_in("aaaaaaaa-0000-4000-8000-000000000002", "sentinel-token-two");
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000002"));
    ASSERT_NE(daemon(), nullptr);
    EXPECT_NE(daemon()->pid(), first);
    EXPECT_EQ(daemon()->owner_user_id(), "aaaaaaaa-0000-4000-8000-000000000002");
    reconcile_rclone_session(m_state, m_auth,
                             session("aaaaaaaa-0000-4000-8000-000000000002", auth::AuthSessionStatus::AuthOffline));
    EXPECT_EQ(daemon(), nullptr);
    EXPECT_EQ(session_folders(), 0u);
}

TEST_F(RcloneSession, AKilledDaemonIsNoticedAndReplacedByTheNextReconcile) {
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_NE(daemon(), nullptr);
    const auto pid = daemon()->pid();
    // A configuration still probing would reap the killed daemon itself (a
    // slow machine's case), and the next reconcile would have nothing to notice.
    ASSERT_TRUE(eventually([this] { return count_logged("[rclone] remote ready") == 1; }));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return is_zombie(pid); }));
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    EXPECT_EQ(count_logged("[rclone] process exited unexpectedly: signal: 9 (SIGKILL)"), 1u);
    ASSERT_NE(daemon(), nullptr);
    EXPECT_NE(daemon()->pid(), pid);
    EXPECT_EQ(session_folders(), 1u);
}

TEST_F(RcloneSession, ADaemonKilledDuringTheProbeIsRestartedAndTheNextProbeMakesTheRemoteReady) {
    // The first registration names an sftp server that takes the connection
    // and never says a word, so the probe hangs in its handshake; later ones
    // name the local library.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = std::to_string(ntohs(address.sin_port));
    auto registrations = std::make_shared<std::atomic<int>>(0);
    const auto library = (m_root / "library").string();
    m_state.remote_definition = [library, port, registrations](const connection::RcloneConnection&,
                                                               const std::string&) {
        if (registrations->fetch_add(1) == 0) {
            return RemoteDefinition{"sftp",
                                    {{"host", "127.0.0.1"}, {"port", port}, {"user", "u"}, {"pass", "p"}},
                                    true};
        }
        return RemoteDefinition{"alias", {{"remote", library}}, false};
    };

    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_NE(daemon(), nullptr);
    const auto pid = daemon()->pid();
    pollfd waiting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 30'000), 1);
    const int held = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);

    ASSERT_TRUE(eventually([this] { return count_logged("[rclone] remote ready") == 1; }));
    EXPECT_EQ(count_logged("[rclone] remote probe requires process retirement: "), 1u);
    EXPECT_EQ(count_logged("[rclone] process restarted: pid="), 1u);
    EXPECT_EQ(registrations->load(), 2);
    ASSERT_NE(daemon(), nullptr);
    EXPECT_NE(daemon()->pid(), pid);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
    EXPECT_EQ(session_folders(), 1u);
    {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_waits, std::vector<std::chrono::seconds>{});
    }
    ::close(held);
    ::close(silent);
}

TEST_F(RcloneSession, RetryableBackendAnswersBackOffOneThreeTenAndThenGoQuiet) {
    m_statuses = {503};
    m_stop_after_waits = 6;
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_TRUE(eventually([this] { return m_state.shared->configuration_tasks.load() == 0; }));
    using std::chrono::seconds;
    EXPECT_EQ(m_waits,
              (std::vector<seconds>{seconds(1), seconds(3), seconds(10), seconds(10), seconds(10), seconds(10)}));
    std::vector<std::string> lines;
    for (const auto& r : m_log->records()) {
        if (r.message.find("remote configuration attempt") != std::string::npos ||
            r.message.find("remains unavailable") != std::string::npos) {
            lines.push_back(r.message);
        }
    }
    const std::string why = "rclone connection config returned retryable HTTP 503 Service Unavailable";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[rclone] remote configuration attempt 1 failed: " + why + "; retrying",
                         "[rclone] remote configuration attempt 2 failed: " + why + "; retrying",
                         "[rclone] remote configuration attempt 3 failed: " + why + "; retrying",
                         "[rclone] remote remains unavailable; retrying every 10 seconds",
                     }));
}

TEST_F(RcloneSession, RefusedSettingsEndTheTaskWithoutRetry) {
    for (int status : {401, 404, 302}) {
        SCOPED_TRACE(status);
        {
            std::lock_guard lock(m_mutex);
            m_statuses = {status};
            m_bearers.clear();
        }
        reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
        ASSERT_TRUE(eventually([this] { return m_state.shared->configuration_tasks.load() == 0; }));
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(m_bearers.size(), 1u);
        EXPECT_TRUE(m_waits.empty());
    }
    EXPECT_NE(daemon(), nullptr);
}

TEST_F(RcloneSession, TheExitStopsTheDaemonAndLaterReconcilesStartNothing) {
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_NE(daemon(), nullptr);
    ASSERT_TRUE(stop_rclone(m_state));
    EXPECT_EQ(daemon(), nullptr);
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    EXPECT_EQ(daemon(), nullptr);
    EXPECT_EQ(session_folders(), 0u);
    EXPECT_EQ(count_logged("[rclone] starting process"), 1u);
}

TEST_F(RcloneSession, TheExitDuringAStartStopsTheNewDaemonAndNeverStoresIt) {
    // The start goes on only once the exit has begun.
    auto options = m_state.process_options;
    auto shared = m_state.shared;
    m_state.process_options = [options, shared]() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!shared->exiting.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return options();
    };
    std::thread signing_in(
        [&] { reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001")); });
    ASSERT_TRUE(eventually([this] { return count_logged("[rclone] starting process") == 1; }));
    ASSERT_TRUE(stop_rclone(m_state));
    signing_in.join();
    EXPECT_EQ(daemon(), nullptr);
    EXPECT_EQ(count_logged("[rclone] process ready"), 0u);
    EXPECT_EQ(count_logged("[rclone] process stopped"), 1u);
    EXPECT_EQ(session_folders(), 0u);
}

TEST_F(RcloneSession, RacingReconcilesLeaveAtMostOneDaemonAndNoneAfterSignOut) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            reconcile_rclone_session(m_state, m_auth,
                                     i % 2 == 0 ? session("aaaaaaaa-0000-4000-8000-000000000001")
                                                : session(std::nullopt, auth::AuthSessionStatus::Unauthenticated));
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(session_folders(), 1u);
    reconcile_rclone_session(m_state, m_auth, session(std::nullopt, auth::AuthSessionStatus::Unauthenticated));
    EXPECT_EQ(daemon(), nullptr);
    EXPECT_EQ(session_folders(), 0u);
}

TEST_F(RcloneSession, ASignOutDuringATasksRestartLeavesNoDaemonAndNoFolder) {
    // The task's restart finds the slot empty; while its daemon starts, a
    // sign-out reconcile runs (it fires the task's cancel) and finds nothing
    // to stop. The token stays current: only the cancel says the task is over.
    const std::string user = "aaaaaaaa-0000-4000-8000-000000000001";
    const auto snapshot = token_of(user);
    ASSERT_TRUE(snapshot);
    auto [task, cancel] = make_cancel();
    {
        SlotGuard slot(m_state.shared->configuration_cancel);
        *slot = std::move(task);
    }
    auto options = m_state.process_options;
    m_state.process_options = [&, options]() {
        reconcile_rclone_session(m_state, m_auth, session(std::nullopt, auth::AuthSessionStatus::Unauthenticated));
        return options();
    };
    EXPECT_EQ(BC_MUST(restart_process_if_current(m_state, m_auth, *snapshot, user, cancel)), false);
    EXPECT_EQ(daemon(), nullptr);
    EXPECT_EQ(session_folders(), 0u);
    EXPECT_EQ(count_logged("[rclone] process restarted"), 0u);
    EXPECT_EQ(count_logged("[rclone] process stopped"), 1u);
}

TEST_F(RcloneSession, NoSentinelReachesALogLineAFileOrTheCommandLine) {
    reconcile_rclone_session(m_state, m_auth, session("aaaaaaaa-0000-4000-8000-000000000001"));
    ASSERT_TRUE(eventually([this] { return count_logged("[rclone] remote ready") == 1; }));
    const std::string password(daemon()->password().view());
    const auto cmdline = rclone::testing::read_file(fmt::format("/proc/{}/cmdline", daemon()->pid()));
    EXPECT_EQ(cmdline.find(password), std::string::npos);
    EXPECT_EQ(cmdline.find("sentinel-token"), std::string::npos);
    const auto environ = rclone::testing::read_file(fmt::format("/proc/{}/environ", daemon()->pid()));
    EXPECT_EQ(environ.find("sentinel-token"), std::string::npos);
    for (const auto& r : m_log->records()) {
        SCOPED_TRACE(r.message);
        EXPECT_EQ(r.message.find("sentinel-token"), std::string::npos);
        EXPECT_EQ(r.message.find(password), std::string::npos);
    }
    for (const auto& e : fs::recursive_directory_iterator(m_root / "rclone")) {
        if (!e.is_regular_file()) continue;
        const auto text = rclone::testing::read_file(e.path());
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(text.find("sentinel-token"), std::string::npos);
        EXPECT_EQ(text.find(password), std::string::npos);
    }
}

TEST_F(RcloneSession, ARestartKeepsALiveDaemonLeavesAnotherUsersAndReplacesADeadOne) {
    const std::string user = "aaaaaaaa-0000-4000-8000-000000000001";
    const auto snapshot = token_of(user);
    ASSERT_TRUE(snapshot);
    auto [task, cancel] = make_cancel();
    {
        SlotGuard slot(m_state.shared->process);
        start_into(user, m_state, *slot);
    }
    ASSERT_NE(daemon(), nullptr);
    const auto first = daemon()->pid();
    (void)m_log->take();
    EXPECT_EQ(BC_MUST(restart_process_if_current(m_state, m_auth, *snapshot, user, cancel)), true);
    EXPECT_EQ(daemon()->pid(), first);
    EXPECT_TRUE(m_log->take().empty());

    // Another user's daemon is left alone.
    EXPECT_EQ(BC_MUST(restart_process_if_current(m_state, m_auth, *snapshot, "aaaaaaaa-0000-4000-8000-000000000002",
                                                 cancel)),
              false);
    EXPECT_EQ(daemon()->pid(), first);

    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return is_zombie(first); }));
    EXPECT_EQ(BC_MUST(restart_process_if_current(m_state, m_auth, *snapshot, user, cancel)), true);
    ASSERT_NE(daemon(), nullptr);
    EXPECT_NE(daemon()->pid(), first);
    EXPECT_EQ(count_logged("[rclone] process restarted: pid="), 1u);
    EXPECT_EQ(session_folders(), 1u);

    // A snapshot of an older token is no longer current: nothing starts.
    sign_in(user, "sentinel-token-two");
    EXPECT_EQ(BC_MUST(restart_process_if_current(m_state, m_auth, *snapshot, user, cancel)), false);
    // A snapshot of the old daemon retires nothing now.
    RemoteProcessSnapshot stale{Secret(std::string(64, '0')), daemon()->rc_addr(), daemon()->pid()};
    retire_remote_process(m_state, user, stale, Failure("probe lost"));
    EXPECT_NE(daemon(), nullptr);
    EXPECT_EQ(count_logged("requires process retirement"), 0u);
}

TEST(RcloneRetirement, IdsAreCheckedAndARunningCycleIsWaitedFor) {
    RcloneState state;
    for (const char* bad : {"not-a-uuid", "../../etc", ""}) {
        SCOPED_TRACE(bad);
        auto retired = retire_context_file_sync(state, bad);
        ASSERT_FALSE(retired);
        EXPECT_EQ(retired.error().to_string(), "rclone context retirement ID is invalid");
    }
    for (const char* good :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
          "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(retire_context_file_sync(state, good));
    }

    auto& coordinator = state.shared->file_sync;
    const std::string running = "11111111-1111-4111-8111-111111111111";
    auto permit = coordinator.queue(running);
    ASSERT_TRUE(permit);
    ASSERT_TRUE(coordinator.start(running));
    std::thread cycle([&] {
        // The cycle sees its cancel, then reports its end.
        EXPECT_TRUE(permit->cancel.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
        coordinator.finish(running, std::string("rclone RC operation requires attention"));
    });
    auto retired = retire_context_file_sync(state, running);
    cycle.join();
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error().to_string(), "rclone RC operation requires attention");
    EXPECT_FALSE(coordinator.queue(running));

    // Queued but not started: cleared at once, and the later start is refused.
    const std::string queued = "22222222-2222-4222-8222-222222222222";
    auto second = coordinator.queue(queued);
    ASSERT_TRUE(second);
    EXPECT_TRUE(retire_context_file_sync(state, queued));
    EXPECT_FALSE(coordinator.start(queued));
    EXPECT_TRUE(second->cancel.cancellation_requested());
}

TEST(RcloneRetirement, RetirementsRacingQueueStartAndFinishAllAnswer) {
    file_sync::scheduler::FileSyncCoordinator coordinator;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(fmt::format("{:08x}-0000-4000-8000-000000000000", i));
    std::atomic<bool> done{false};
    std::thread loop([&] {
        for (int round = 0; !done; ++round) {
            const auto& id = ids[static_cast<std::size_t>(round) % ids.size()];
            auto permit = coordinator.queue(id);
            if (!permit) continue;
            if (coordinator.start(id)) (void)permit->cancel.cancellation_requested();
            coordinator.finish(id, std::nullopt);
        }
    });
    std::vector<std::thread> retirers;
    std::atomic<int> answered{0};
    for (const auto& id : ids) {
        retirers.emplace_back([&, id] {
            auto retired = coordinator.retire(id);
            EXPECT_TRUE(retired) << retired.error().to_string();
            ++answered;
        });
    }
    for (auto& t : retirers) t.join();
    done = true;
    loop.join();
    EXPECT_EQ(answered.load(), 8);
    for (const auto& id : ids) EXPECT_FALSE(coordinator.queue(id));
}

}  // namespace
}  // namespace bc::plugins::rclone
