/*
 * Tests the in-memory sign-in state: when an access-token snapshot is given out, how the
 * generation moves, when the configuration is made, and how the one login slot fills and empties.
 * Clocked starts its state's clock at 1,000,000, and sign_in puts tokens and a session straight
 * into the state, so a case is set by expiry, status and token owner. The steps within a test
 * build on one another, because they share one state and its generation. The last test checks that
 * the transition lock can be released by another thread.
 */
#include "plugins/auth/state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

namespace bc::plugins::auth {
namespace {

const std::string user = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";

// ADD_FAILURE records the error and lets the function go on to its return; GoogleTest's ASSERT_
// macros return without a value, so they do not fit a function that returns one.
template <class T>
T ok(AuthResult<T> result) {
    if (!result) ADD_FAILURE() << result.error().to_string();
    return std::move(result).value();
}

struct Clocked {
    // Must stay above state: members are initialised in declaration order, and the clock lambda
    // copies this pointer. The copy keeps the counter alive for as long as the clock itself
    // exists.
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
    AuthState state = AuthState::with_clock([now = now] { return now->load(); });

    void sign_in(std::int64_t expires_at, AuthSessionStatus status = AuthSessionStatus::Authenticated,
                 std::optional<std::string> sub = user) {
        // The session user is the same in every call; only the token's owner varies through sub,
        // which is how a test sets up an owner that is blank or spelled differently.
        state.with_inner([&](AuthInner& inner) {
            replace_tokens_inner(inner, TokenData{.access_token = "at", .expires_at = expires_at, .id_token_sub = sub},
                                 AuthSession{user, std::nullopt, status});
            return 0;
        });
    }
};

// Folds the three outcomes into one comparable line: "Transient: ..." for an error with a class,
// the bare text for an error without one, "none" when no usable token exists, or "snapshot at 2"
// for token "at" at generation 2.
std::string snapshot_text(const AuthState& state, std::string_view for_user) {
    auto s = state.access_token_snapshot_for_user(for_user);
    if (!s) {
        return (s.error().error_class ? std::string(class_name(*s.error().error_class)) + ": " : "") +
               s.error().to_string();
    }
    return *s ? fmt::format("snapshot {} {}", (*s)->access_token, (*s)->generation) : "none";
}

TEST(AuthState, SnapshotRules) {
    Clocked c;
    EXPECT_EQ(snapshot_text(c.state, user), "Transient: Auth identity is not available for sync");
    // With the clock at 1,000,000, an expiry of 1,000,030 less the 30 s margin equals now, which
    // already counts as expired. One second more is enough for a snapshot.
    c.sign_in(1'000'030);  // exactly 30 s ahead
    EXPECT_EQ(snapshot_text(c.state, user), "none");
    c.sign_in(1'000'031);
    EXPECT_EQ(snapshot_text(c.state, user), "snapshot at 2");
    // Taking the margin from the smallest integer would overflow; the result has to stay "expired"
    // and not wrap round to a far future time.
    c.sign_in(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(snapshot_text(c.state, user), "none");
    // The token is good for another 100 s, so the refusal comes from the session status alone and
    // reads the same as having no session.
    c.sign_in(1'000'100, AuthSessionStatus::AuthOffline);
    EXPECT_EQ(snapshot_text(c.state, user), "Transient: Auth identity is not available for sync");
    c.sign_in(1'000'100);
    EXPECT_EQ(snapshot_text(c.state, "1b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44"), "Auth user does not match DB user");
    c.sign_in(1'000'100, AuthSessionStatus::Authenticated, "  ");
    EXPECT_EQ(snapshot_text(c.state, user), "InvalidSession: Auth token owner is missing");
    // The upper-case form of the owner is made canonical, so it matches.
    c.sign_in(1'000'100, AuthSessionStatus::Authenticated, "0B0E4C52-6A57-4B7E-9D0A-1D3F8C1E2A44");
    auto snapshot = ok(c.state.access_token_snapshot_for_user(user));
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(c.state.is_access_token_snapshot_current(*snapshot, user));
    EXPECT_FALSE(c.state.is_access_token_snapshot_current(*snapshot, "other"));
    // Token text and expiry are the same as before, so the generation is what tells the old
    // snapshot from the new sign-in.
    c.sign_in(1'000'100);  // same user, new generation
    EXPECT_FALSE(c.state.is_access_token_snapshot_current(*snapshot, user));
}

TEST(AuthState, GenerationAndTokens) {
    Clocked c;
    auto missing = c.state.current_tokens();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Auth tokens are missing");
    EXPECT_FALSE(missing.error().error_class);
    c.sign_in(5);
    auto [generation, tokens] = ok(c.state.current_tokens());
    EXPECT_EQ(generation, 1u);
    EXPECT_EQ(tokens.access_token, "at");
    auto config = c.state.config();
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().to_string(), "Auth is not configured");
}

TEST(AuthState, ConfigureKeepsTheFirstAndRetriesAfterAFailure) {
    Clocked c;
    int calls = 0;
    auto failing = [&]() -> AuthResult<oauth::AuthConfig> {
        ++calls;
        return classified(AuthErrorClass::Fatal, "OAuth issuer must use https://");
    };
    auto refused = c.state.configure(failing);
    // A failed maker leaves the state unconfigured, so the next configure runs its maker. The
    // count ends at 2: one failing call, one successful call, and none for the third configure.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "OAuth issuer must use https://");
    auto making = [&]() -> AuthResult<oauth::AuthConfig> {
        ++calls;
        return oauth::make_config("https://127.0.0.1:1", "brindlecourt-desktop");
    };
    ASSERT_TRUE(c.state.configure(making));
    ASSERT_TRUE(c.state.configure(making));  // not read again
    EXPECT_EQ(calls, 2);
    auto config = c.state.config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->scopes,
              (std::vector<std::string>{"openid", "profile", "email", "resource.read", "resource.write"}));
}

TEST(AuthState, TheLoginSlot) {
    Clocked c;
    // The value returned is the generation at which the login starts, 0 before any sign-in.
    // make_pending takes it back later to notice a session change in between.
    ASSERT_EQ(ok(c.state.begin_login("l1", 4000)), 0u);
    auto second = c.state.begin_login("l2", 4001);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "OAuth login is already in progress");
    EXPECT_EQ(c.state.cancel_login("unknown"), std::nullopt);
    // The slot was taken at generation 0, so a clear for generation 7 does not match even though
    // the id does.
    c.state.clear_preparing_login("l1", 7);  // older generation: kept
    EXPECT_EQ(c.state.cancel_active_login(), (CancelledLogin{"l1", 4000}));

    ASSERT_TRUE(c.state.begin_login("l3", 4002));
    c.sign_in(5);  // the generation moved: the start cannot go on
    auto stale = c.state.make_pending("l3", 0, "http://127.0.0.1:4002", {"s", "v", "n"});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().to_string(), "Auth session changed during login startup");
    EXPECT_EQ(c.state.cancel_active_login(), std::nullopt);  // emptied by the failed start
    // The same call now meets an empty slot and reports a cancellation; once l5 holds the slot it
    // reports a replacement, and l5 must stay untouched.
    auto cancelled = c.state.make_pending("l3", 0, "http://127.0.0.1:4002", {"s", "v", "n"});
    EXPECT_EQ(cancelled.error().to_string(), "OAuth login was cancelled during startup");
    ASSERT_TRUE(c.state.begin_login("l5", 4004));
    auto replaced = c.state.make_pending("l3", 1, "http://127.0.0.1:4002", {"s", "v", "n"});
    EXPECT_EQ(replaced.error().to_string(), "OAuth login was replaced during startup");
    EXPECT_EQ(c.state.cancel_active_login(), (CancelledLogin{"l5", 4004}));

    ASSERT_TRUE(c.state.begin_login("l4", 4003));
    ASSERT_TRUE(c.state.make_pending("l4", 1, "http://127.0.0.1:4003", {"s", "v", "n"}));
    // Sets the completing stage by hand, without a callback from a provider. This stage carries no
    // port, hence the nullopt in the cancelled login below.
    c.state.with_inner([](AuthInner& inner) {
        inner.login = LoginCompleting{"l4", 1};
        return 0;
    });
    EXPECT_EQ(c.state.expire_login("l4"), std::nullopt);  // not while completing
    EXPECT_EQ(c.state.cancel_login("l4"), (CancelledLogin{"l4", std::nullopt}));
}

TEST(TransitionLock, OnePermitReleasedOnAnotherThread) {
    TransitionLock lock;
    auto guard = lock.acquire();
    EXPECT_FALSE(lock.try_acquire().holds());
    std::promise<void> second_got_it;
    std::thread waiter([&] {
        auto g = lock.acquire();
        second_got_it.set_value();
    });
    // The guard moves into the second thread, so the permit is given back by a thread that did not
    // take it, which a std::mutex does not allow. The outcome is the same whether or not the
    // waiter is already blocked.
    std::thread releaser([g = std::move(guard)]() mutable { g.release(); });
    releaser.join();
    second_got_it.get_future().wait();
    // The waiter's guard ends with its lambda, so the permit is sure to be free only after this
    // join.
    waiter.join();
    EXPECT_TRUE(lock.try_acquire().holds());
}

}  // namespace
}  // namespace bc::plugins::auth
