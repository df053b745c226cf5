#pragma once

// For tests: a sign-in through the provider peer as the browser makes it,
// up to the session change that the caller then finalises.

#include <future>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/auth/loopback_listener.hpp"
#include "plugins/auth/oauth.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/auth/test_log.hpp"
#include "plugins/auth/testing/provider_peer.hpp"

namespace bc::plugins::db::state::testing {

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

}  // namespace bc::plugins::db::state::testing
