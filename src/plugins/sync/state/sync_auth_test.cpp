// The sync ticks' side of sign-in against the real provider peer and a real
// database: the token a tick gets, refreshed first when it expires soon; the
// session change each failure calls for; the currency check before an apply.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>

#include "bindings/events.hpp"
#include "lib/app_exit/exit.hpp"
#include "plugins/auth/testing/provider_peer.hpp"
#include "plugins/db/connection/connection.hpp"
#include "plugins/db/migrations/testing_schema.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "plugins/db/state/testing_options.hpp"
#include "plugins/sync/state/testing_sign_in.hpp"
#include "plugins/db/worker/mutation_frame.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "plugins/auth/loopback_listener.hpp"
#include "plugins/auth/test_log.hpp"
#include "util/log_capture.hpp"
#include "platform/shell/app.hpp"

namespace bc::plugins::db::state {
namespace {

using sync::state::SyncAuthSnapshot;
using sync::state::SyncState;
using sync::state::SyncStateOptions;
using sync::state::normalize_sync_run_input;

namespace fs = std::filesystem;
using auth::AuthSession;
using auth::AuthSessionStatus;
using auth::testing::ProviderPeer;
using sync::DbSyncTickOutput;
using sync::DbSyncTickStatus;

// Registered during static initialisation, before any test runs; SetUp then takes a fresh database
// from it for each test.
connection::testing::TestServer* sync_auth_server = migrations::testing::add_schema_test_server("db-sync-auth-test");

// The first id is the user whom the provider signs in and who owns the database. The second is a
// stranger to both.
const std::string sync_auth_user = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";
const std::string sync_auth_other = "7d4c7a10-3c55-4c0e-8f0e-5b7f3a9e1c21";

// Whole seconds since the epoch, the unit in which the auth clock is compared with a token's
// expires_at.
std::int64_t sync_auth_wall_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The delay is written out as 1000 instead of using the constant, so a changed auth failure delay
// shows up as a failing test.
DbSyncTickOutput sync_auth_out(DbSyncTickStatus status, std::string message) { return {status, 1000, message}; }

// Flattens both kinds of outcome into one line, so that a mismatch prints readably. A token gives
// "ready <user>", an ended tick "<status> <delay> <message>", for example "terminal_failure 1000
// Auth tokens are missing". An absent delay reads "none" and an absent message "-".
std::string sync_auth_describe(const SyncAuthSnapshot& outcome) {
    if (const auto* ready = std::get_if<auth::AuthAccessTokenSnapshot>(&outcome)) return "ready " + ready->user_id;
    const auto& out = std::get<DbSyncTickOutput>(outcome);
    return fmt::format("{} {} {}", sync::tick_status_name(out.status),
                       out.next_delay_ms ? std::to_string(*out.next_delay_ms) : "none", out.message.value_or("-"));
}

// Builds the whole chain for each test: provider peer, app, database state, sync state and auth
// state. Tests steer it through m_now, which is the auth clock, and through m_peer, which can
// hold, refuse or forge the provider's answers.
class SyncAuthTest : public ::testing::Test {
public:
    void SetUp() override {
        if (!ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
        testing::start_provider_and_log(sync_auth_user, m_log, m_peer, m_browser);
        // A fatal assertion inside the helper leaves the helper but not SetUp, so it has to be
        // checked here.
        if (HasFatalFailure()) return;

        platform::shell::Builder builder;
        auto built = builder.build({});
        ASSERT_TRUE(built) << built.error().to_string();
        m_app.emplace(std::move(*built));
        // As at start-up: a context switch tells the notifications by their registered events.
        auto events = bindings::build_event_registry();
        ASSERT_TRUE(events);
        for (const auto& entry : events->entries()) {
            ASSERT_TRUE(m_app->handle().event_registry().insert(entry.type_name, entry.event_name));
        }
        m_root = connection::testing::temp_server_folder("db-sync-auth-root");
        ASSERT_FALSE(m_root.empty());
        m_conninfo = sync_auth_server->fresh_database();

        DbStateOptions o = testing::write_state_options(m_root, m_conninfo);
        SyncStateOptions so;
        // Names under .invalid are reserved and do not resolve, so this URL cannot lead to a real
        // server.
        so.backend_api_url = [] { return Result<std::string>("https://backend.invalid"); };
        // The sign-in starts the scheduler; its ticks stay idle for hours so
        // that they never halt it under these tests.
        so.sync_tick = [](sync::SyncLane, sync::DbSyncRunInput, std::uint64_t) -> Result<sync::DbSyncTickOutput> {
            // 36000000 ms are ten hours, far longer than a test runs.
            return sync::DbSyncTickOutput{sync::DbSyncTickStatus::Idle, 36000000, {}};
        };
        // The sync state is created on top of the database state, so this order is fixed and
        // TearDown undoes it in reverse.
        m_db.emplace(DbState::create(m_app->handle(), std::move(o)));
        m_sync.emplace(SyncState::create(m_app->handle(), *m_db, std::move(so)));
        // Records the name of each announced status. The list has its own mutex because session
        // changes may also be announced from the threads that a test starts.
        m_sync->set_session_side_effects([this] {
            auth::SessionSideEffects effects;
            effects.emit_session_changed = [this](const AuthSession& s) {
                std::lock_guard lock(m_events_mutex);
                m_events.push_back(std::string(auth::status_name(s.status)));
            };
            return effects;
        });

        // Auth takes its time from m_now, so a test can bring a token close to expiry without
        // waiting.
        m_auth.emplace(auth::AuthState::with_clock([this] { return m_now.load(); }));
        // Secrets go to a fake store and files below the test's own folder, so the user's keychain
        // is not touched.
        m_auth->set_token_store(auth::TokenStore(m_secrets, m_root / "auth-store"));
        ASSERT_TRUE(m_auth->configure([&] {
            return auth::oauth::make_config(m_peer->issuer(), "brindlecourt-desktop",
                                            {.extra_ca_pem = m_peer->ca_pem()});
        }));
    }
    // Runs after a skipped or failed SetUp as well, hence the checks for members that were not
    // reached. The sync state goes before the database state it was created with, and the folder
    // is removed last.
    void TearDown() override {
        if (m_db) m_db->shutdown();
        m_sync.reset();
        m_db.reset();
        testing::stop_provider_and_log();
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }

    // A sign-in through the provider, its side effects with the claim for
    // the signed-in user: the database then belongs to that user.
    void sign_in() {
        // Finalizing is part of signing in here: it claims the database for the user and starts
        // the scheduler, which the tests rely on.
        testing::sign_in_and_finalize(*m_sync, *m_auth, *m_browser, "login-1");
        if (HasFatalFailure()) return;
        ASSERT_EQ(BC_MUST(m_db->current_user_id()), std::optional<std::string>(sync_auth_user));
    }

    // Moves the clock to 20 s before the access token expires.
    void expire_soon() { m_now = m_auth->current_tokens()->second.expires_at - 20; }

    // Sync warnings in the order they were logged, so back() is the latest; warnings from other
    // parts are filtered out by the prefix.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : m_log->records()) {
            if (r.level == log::Level::Warn && r.message.starts_with("[db-sync]")) out.push_back(r.message);
        }
        return out;
    }
    // Returns a copy made under the lock, so the caller can look at it while further events
    // arrive.
    std::vector<std::string> events() {
        std::lock_guard lock(m_events_mutex);
        return m_events;
    }

    std::shared_ptr<log::testing::CaptureLogger> m_log;
    std::unique_ptr<ProviderPeer> m_peer;
    std::unique_ptr<net::http::Client> m_browser;
    std::optional<platform::shell::App> m_app;
    fs::path m_root;
    std::string m_conninfo;
    std::optional<DbState> m_db;
    std::optional<SyncState> m_sync;
    // Atomic because the auth code reads it on the threads of std::async too.
    std::atomic<std::int64_t> m_now = sync_auth_wall_now();
    std::shared_ptr<platform::os::keychain::FakeSecretStore> m_secrets =
        std::make_shared<platform::os::keychain::FakeSecretStore>();
    std::optional<auth::AuthState> m_auth;
    std::mutex m_events_mutex;
    std::vector<std::string> m_events;
};

TEST_F(SyncAuthTest, AFreshTokenIsUsedAsItIsAndOneThatExpiresSoonIsRefreshedFirst) {
    sign_in();
    // The sign-in has already used the token endpoint, so requests are counted from here and not
    // from zero.
    const auto grants = m_peer->count("/token");
    auto fresh = m_sync->sync_auth_snapshot(*m_auth, sync_auth_user);
    ASSERT_EQ(sync_auth_describe(fresh), "ready " + sync_auth_user);
    EXPECT_EQ(std::get<auth::AuthAccessTokenSnapshot>(fresh).access_token,
              m_auth->current_tokens()->second.access_token);
    // An unchanged count proves that a fresh token is handed out without asking the provider.
    EXPECT_EQ(m_peer->count("/token"), grants);

    expire_soon();
    const std::string old_token = m_auth->current_tokens()->second.access_token;
    // Two lanes meet the expiring token at once: one refresh serves both.
    ASSERT_TRUE(m_peer->control({{"hold", {{"/token", true}}}}));
    // With the endpoint held, this lane stays inside its refresh until the release below.
    auto read = std::async(std::launch::async, [&] { return m_sync->sync_auth_snapshot(*m_auth, sync_auth_user); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The second lane must not start before the first one's request has reached the provider, or
    // the order would be left to chance. The limit of 20 s turns a request that never comes into a
    // failed expectation instead of an endless loop.
    while (m_peer->count("/token") < grants + 1 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whether this lane waits for the running refresh or arrives just after it, the expected
    // result is the same: the new token and no further request.
    auto write = std::async(std::launch::async, [&] { return m_sync->sync_auth_snapshot(*m_auth, sync_auth_user); });
    ASSERT_TRUE(m_peer->control({{"release", "/token"}}));
    const auto first = read.get();
    const auto second = write.get();
    ASSERT_EQ(sync_auth_describe(first), "ready " + sync_auth_user);
    ASSERT_EQ(sync_auth_describe(second), "ready " + sync_auth_user);
    // Separate refreshes by the two lanes would show as grants + 2.
    EXPECT_EQ(m_peer->count("/token"), grants + 1);
    const std::string new_token = m_auth->current_tokens()->second.access_token;
    EXPECT_NE(new_token, old_token);
    // Both lanes must hold the stored new token, not merely some token for the right user.
    EXPECT_EQ(std::get<auth::AuthAccessTokenSnapshot>(first).access_token, new_token);
    EXPECT_EQ(std::get<auth::AuthAccessTokenSnapshot>(second).access_token, new_token);
    EXPECT_EQ(m_auth->session().status, AuthSessionStatus::Authenticated);
}

TEST_F(SyncAuthTest, EachFailureEndsTheTickWithItsOutputAndTheSessionChangeItCallsFor) {
    // One way for the token request to fail. Arrange prepares it after the sign-in, db_user is the
    // user the tick asks for, and an empty outcome means that the message comes from the provider
    // and is checked in a looser way.
    struct Case {
        const char* name;
        std::function<void(SyncAuthTest&)> arrange;
        std::string db_user;
        std::string outcome;
        AuthSessionStatus session_after;
    };
    // In the first case the tokens are good but the database user differs. That failure is neither
    // transient nor an invalid session, so the tick ends terminal and the session stays signed in.
    const std::vector<Case> cases = {
        {"the tokens belong to another user than the database's", [](SyncAuthTest&) {}, sync_auth_other,
         "terminal_failure 1000 Auth user does not match DB user", AuthSessionStatus::Authenticated},
        {"the provider is down while the token expires",
         [](SyncAuthTest& t) {
             // A 503 from the token endpoint is a transient failure: the session goes offline and
             // the tick aborts instead of ending terminal.
             t.expire_soon();
             ASSERT_TRUE(t.m_peer->control({{"status", {{"/token", 503}}}}));
         },
         sync_auth_user, "", AuthSessionStatus::AuthOffline},
        {"the provider refuses the refresh token (invalid_grant)",
         [](SyncAuthTest& t) {
             // The refresh itself succeeds here but comes back with a signed-out session. The tick
             // therefore ends at the check after the refresh, with that check's message, and not
             // in handle_sync_auth_error.
             t.expire_soon();
             ASSERT_TRUE(t.m_peer->control({{"forge",
                                             {{"raw",
                                               {{"status", 400},
                                                {"contentType", "application/json"},
                                                {"body", R"({"error":"invalid_grant"})"}}}}}}));
         },
         sync_auth_user, "aborted 1000 Sync auth refresh did not restore the current user",
         AuthSessionStatus::Unauthenticated},
        {"the refresh answers for another user",
         [](SyncAuthTest& t) {
             // The answer is well formed but names a different subject. The session must end
             // signed out and must not switch to that user.
             t.expire_soon();
             ASSERT_TRUE(t.m_peer->control({{"forge", {{"claims", {{"sub", sync_auth_other}}}}}}));
         },
         sync_auth_user, "aborted 1000 Sync auth refresh did not restore the current user",
         AuthSessionStatus::Unauthenticated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signs in anew for each case, because the previous round ended with a logout.
        sign_in();
        c.arrange(*this);
        const auto outcome = m_sync->sync_auth_snapshot(*m_auth, c.db_user);
        if (c.outcome.empty()) {
            // The provider's text is its own; the class decides the rest.
            const auto* out = std::get_if<DbSyncTickOutput>(&outcome);
            ASSERT_TRUE(out) << sync_auth_describe(outcome);
            // The status and delay are fixed even though the text is not: a transient failure
            // aborts and asks for the usual delay.
            EXPECT_EQ(out->status, DbSyncTickStatus::Aborted);
            EXPECT_EQ(out->next_delay_ms, std::optional<std::uint64_t>(1000));
            ASSERT_FALSE(warnings().empty());
            // The logged warning and the tick's message must carry the same text, which ties the
            // two together without knowing the wording.
            EXPECT_EQ(warnings().back(), "[db-sync] sync auth unavailable: " + out->message.value_or(""));
        } else {
            EXPECT_EQ(sync_auth_describe(outcome), c.outcome);
        }
        EXPECT_EQ(m_auth->session().status, c.session_after);
        // The scheduler follows the session: only an authenticated one keeps it.
        if (c.session_after != AuthSessionStatus::Authenticated) {
            // The scheduler's state may be read only under its mutex, since its own threads change
            // it.
            std::lock_guard lock(m_sync->scheduler().mutex());
            EXPECT_FALSE(m_sync->scheduler().state().running);
        }
        // Undoes what arrange did at the provider; a 503 or forged answer left in place would
        // break the next sign-in.
        ASSERT_TRUE(m_peer->control({{"status", Json::object()}, {"forge", nullptr}}));
        // Brings back the real time after expire_soon, so that the next sign-in starts with a
        // token that is not about to expire.
        m_now = sync_auth_wall_now();
        auto [transition, pending] = m_auth->logout();
        // The logout returns a transition that must be finalized like any other before the next
        // round signs in.
        ASSERT_TRUE(m_sync->finalize_auth_transition(*m_auth, m_sync->session_side_effects(), std::move(transition)));
    }
}

// Covers the guard by generation: a failure may change the session it arose in, but not a later
// one.
TEST_F(SyncAuthTest, WithoutASessionTheTickEndsAndAStaleFailureChangesNothing) {
    // Signed out: no identity, and no stored tokens to go offline with.
    EXPECT_EQ(sync_auth_describe(m_sync->sync_auth_snapshot(*m_auth, sync_auth_user)),
              "terminal_failure 1000 Auth tokens are missing");

    sign_in();
    // One below the current generation, as if the failure had been met before the latest session
    // change.
    const std::uint64_t stale = m_auth->with_inner([](const auth::AuthInner& inner) { return inner.generation; }) - 1;
    const auto invalid = auth::AuthError{auth::AuthErrorClass::InvalidSession, Failure("Auth tokens are missing")};
    // The stale invalid session is not cleared, so the output gives the change as the reason and
    // not the failure's own text.
    EXPECT_EQ(m_sync->handle_sync_auth_error(*m_auth, stale, invalid),
              sync_auth_out(DbSyncTickStatus::Aborted, "Sync auth changed"));
    const auto transient = auth::AuthError{auth::AuthErrorClass::Transient, Failure("provider unreachable")};
    // A stale transient failure keeps its own text. It does not take the session offline; the sync
    // side follows the session in force instead.
    EXPECT_EQ(m_sync->handle_sync_auth_error(*m_auth, stale, transient),
              sync_auth_out(DbSyncTickStatus::Aborted, "provider unreachable"));
    EXPECT_EQ(m_auth->session().status, AuthSessionStatus::Authenticated) << "a stale failure deactivates nothing";
    EXPECT_TRUE(m_auth->current_tokens());

    // A current invalid session signs out, then the tick ends terminal.
    const std::uint64_t current = stale + 1;
    // Neither stale call changed the session, so stale + 1 is still the current generation and the
    // same failure now takes effect.
    EXPECT_EQ(m_sync->handle_sync_auth_error(*m_auth, current, invalid),
              sync_auth_out(DbSyncTickStatus::TerminalFailure, "Auth tokens are missing"));
    // Signing out leaves a default session with no user in it, and the change is announced.
    EXPECT_EQ(m_auth->session(), AuthSession{});
    EXPECT_EQ(events().back(), "unauthenticated");
    // A failure without a class leaves the session as it is and does not look at the generation,
    // so it does not matter that the sign-out above may have outdated it.
    const auto unclassified = auth::AuthError{std::nullopt, Failure("odd")};
    EXPECT_EQ(m_sync->handle_sync_auth_error(*m_auth, current, unclassified),
              sync_auth_out(DbSyncTickStatus::TerminalFailure, "odd"));
    EXPECT_EQ(warnings().back(), "[db-sync] sync auth failed: odd");
}

// Starts from a state in which the check passes, then changes one condition at a time, so each
// refusal can be traced to its cause.
TEST_F(SyncAuthTest, ATickMayApplyOnlyWhileTokenDatabaseUserAndSchedulerAreTheSame) {
    sign_in();
    auto ready = m_sync->sync_auth_snapshot(*m_auth, sync_auth_user);
    ASSERT_EQ(sync_auth_describe(ready), "ready " + sync_auth_user);
    const auto snapshot = std::get<auth::AuthAccessTokenSnapshot>(ready);
    // Read anew for each call and under the lock, so that a stop or start of the scheduler is
    // taken into account.
    const auto generation = [&] {
        std::lock_guard lock(m_sync->scheduler().mutex());
        return m_sync->scheduler().state().generation;
    };
    ASSERT_TRUE(BC_MUST(m_sync->is_sync_auth_current(*m_auth, snapshot, sync_auth_user, generation())))
        << "the sign-in started the scheduler";
    // Token, user and scheduler are all in order here; the generation alone is off by one, and
    // that is enough to refuse.
    EXPECT_FALSE(BC_MUST(m_sync->is_sync_auth_current(*m_auth, snapshot, sync_auth_user, generation() + 1)));
    EXPECT_FALSE(BC_MUST(m_sync->is_sync_auth_current(*m_auth, snapshot, sync_auth_other, generation())));
    m_sync->stop_sync_scheduler();
    // The generation passed is the one in force after the stop, so the refusal comes from the
    // stopped scheduler and not from a mismatch.
    EXPECT_FALSE(BC_MUST(m_sync->is_sync_auth_current(*m_auth, snapshot, sync_auth_user, generation())));
    m_sync->start_sync_scheduler();
    // The same snapshot passes again after the restart, which shows that stopping the scheduler
    // did not invalidate the token.
    EXPECT_TRUE(BC_MUST(m_sync->is_sync_auth_current(*m_auth, snapshot, sync_auth_user, generation())));
    // A refresh replaces the tokens: the old snapshot is no longer current.
    expire_soon();
    ASSERT_EQ(sync_auth_describe(m_sync->sync_auth_snapshot(*m_auth, sync_auth_user)), "ready " + sync_auth_user);
    // User, scheduler and generation still fit; the replaced token is what makes the result
    // unusable.
    EXPECT_FALSE(BC_MUST(m_sync->is_sync_auth_current(*m_auth, snapshot, sync_auth_user, generation())));
}

// Needs neither provider nor database, so it is a plain test that also runs where the peer is not
// installed.
TEST(SyncRunInput, TheUrlIsTrimmedAndFallsBackToTheConfiguredOne) {
    // Has blanks and a trailing slash on purpose: if the configured URL were trimmed like a given
    // one, the comparison would fail.
    const auto configured = [] { return Result<std::string>(" https://configured.example/api/ "); };
    struct Case {
        std::string given;
        std::string url;
    };
    // The last two cases fall back to the configured URL: one is empty from the start, the other
    // becomes empty once blanks and slashes are cut.
    const std::vector<Case> cases = {
        {"https://api.example", "https://api.example"},      {"  https://api.example/v1//  ", "https://api.example/v1"},
        {"\thttps://api.example/\n", "https://api.example"}, {"", " https://configured.example/api/ "},
        {"  ///  ", " https://configured.example/api/ "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // The override of 5 is there to show that normalizing the URL leaves the other settings
        // alone.
        sync::DbSyncRunInput input{.overrides = {.backoff_ms = 5}, .api_url = c.given};
        auto normal = normalize_sync_run_input(input, configured);
        ASSERT_TRUE(normal) << normal.error().to_string();
        EXPECT_EQ(normal->api_url, c.url);
        EXPECT_EQ(normal->overrides, input.overrides);
    }
    // With no URL given, the failure of the configured source must reach the caller with its text
    // unchanged.
    auto failed =
        normalize_sync_run_input({}, [] { return Result<std::string>(fail("BRINDLECOURT_API_URL is invalid")); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "BRINDLECOURT_API_URL is invalid");
}

}  // namespace
}  // namespace bc::plugins::db::state
