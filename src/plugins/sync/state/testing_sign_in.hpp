#pragma once

// For tests: the provider peer with a browser that trusts it, and a sign-in
// through it as the browser makes it, up to the session change or through
// server sync's side effects.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/app_exit/exit.hpp"
#include "plugins/auth/loopback_listener.hpp"
#include "plugins/auth/oauth.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/auth/test_log.hpp"
#include "plugins/auth/testing/provider_peer.hpp"
#include "plugins/sync/state/sync_state.hpp"
#include "util/log_capture.hpp"

namespace bc::plugins::db::state::testing {

// Captures every log record from here on, clears the exit state, and starts
// the provider peer signing in `subject`, with a browser that trusts it.
// stop_provider_and_log undoes the logger and the exit state.
inline void start_provider_and_log(const std::string& subject, std::shared_ptr<log::testing::CaptureLogger>& log,
                                   std::unique_ptr<auth::testing::ProviderPeer>& provider,
                                   std::unique_ptr<net::http::Client>& browser) {
    log = std::make_shared<log::testing::CaptureLogger>();
    log::testing::replace_logger(log, log::Level::Debug);
    app_exit::exit::testing::reset();
    auto started = auth::testing::ProviderPeer::start();
    ASSERT_TRUE(started) << started.error().to_string();
    provider = std::move(*started);
    ASSERT_TRUE(provider->control({{"subject", subject}, {"email", "user@example.org"}}));
    browser = BC_MUST(
        net::http::Client::make({.extra_ca_pem = provider->ca_pem(), .total_timeout = std::chrono::seconds(10)}));
}

inline void stop_provider_and_log() {
    app_exit::exit::testing::reset();
    log::testing::replace_logger(nullptr, log::Level::Off);
}

inline void sign_in_through_provider(auth::AuthState& auth, net::http::Client& browser, const std::string& login_id,
                                     std::optional<auth::AuthSessionTransition>& signed_in) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto callback = promise->get_future();
    auto listener =
        BC_MUST(auth::LoopbackListener::start("<p>done</p>", [promise](std::string url) { promise->set_value(url); }));
    const std::string redirect = fmt::format("http://127.0.0.1:{}", listener->port());
    const auto generation = auth::testing::must_ok(auth.begin_login(login_id, listener->port()));
    auto config = auth::testing::must_ok(auth.config());
    auto client = auth::testing::must_ok(auth::oauth::build_client(config, redirect, false));
    auto pending = auth::testing::must_ok(auth::oauth::new_pending_login());
    const auto url = auth::oauth::authorization_url(client, pending, config.scopes);
    ASSERT_TRUE(auth.make_pending(login_id, generation, redirect, std::move(pending)));
    auto followed = auth::testing::follow_login(browser, url, redirect);
    ASSERT_TRUE(followed) << followed.error().to_string();
    auto write = auth.complete_login_callback(login_id, callback.get());
    ASSERT_TRUE(write && *write) << (write ? "stale" : write.error().to_string());
    signed_in.emplace(std::move(**write));
}

// A sign-in through the provider, then the session's side effects (the
// claim and the scheduler's start): the session ends authenticated.
inline void sign_in_and_finalize(const sync::state::SyncState& sync, auth::AuthState& auth, net::http::Client& browser,
                                 const std::string& login_id) {
    std::optional<auth::AuthSessionTransition> transition;
    sign_in_through_provider(auth, browser, login_id, transition);
    ASSERT_TRUE(transition);
    auto session = sync.finalize_auth_transition(auth, sync.session_side_effects(), std::move(*transition));
    ASSERT_TRUE(session) << session.error().to_string();
    ASSERT_EQ(session->status, auth::AuthSessionStatus::Authenticated);
}

}  // namespace bc::plugins::db::state::testing
