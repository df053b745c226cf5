// The backend peer's bearer tokens introspected at the provider peer, where
// the backend is a confidential client with a secret made for the run.

#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugins/auth/testing/provider_peer.hpp"
#include "plugins/sync/testing/backend_peer.hpp"
#include "plugins/sync/transport.hpp"

namespace bc::plugins::db::sync::testing {
namespace {

using auth::testing::ProviderPeer;

// Upper case at the provider, as some providers give it; the backend's user
// is the lower-case form.
constexpr std::string_view ip_subject = "0B0E4C52-6A57-4B7E-9D0A-1D3F8C1E2A44";
constexpr std::string_view ip_user = "0b0e4c52-6a57-4b7e-9d0a-1d3f8c1e2a44";
const std::string ip_profile = "10000000-0000-4000-8000-0000000000a1";

Json ip_batch(int n) {
    const std::string id = fmt::format("20000000-0000-4000-8000-0000000000{:02d}", n);
    return Json{{"client_batch_id", fmt::format("90000000-0000-4000-8000-0000000000{:02d}", n)},
                {"mutations",
                 {{{"client_mutation_id", fmt::format("30000000-0000-4000-8000-0000000000{:02d}", n)},
                   {"table", "context"},
                   {"op", "insert"},
                   {"pk", {{"id", id}}},
                   {"values", {{"id", id}, {"cef_profile_id", ip_profile}, {"title", "Work"}}}}}}};
}

TEST(SyncBackendIntrospection, ActiveTokensActForTheirSubjectAndEveryOtherIsRefused) {
    if (!ProviderPeer::available()) GTEST_SKIP() << "the provider peer is not installed (scripts/setup)";
    BackendPeer* backend = BackendPeer::shared();
    if (backend == nullptr) GTEST_SKIP() << "node is not installed";
    auto provider = ProviderPeer::start();
    ASSERT_TRUE(provider) << provider.error().to_string();
    ASSERT_TRUE(backend->apply(Json::array(
        {{{"op", "insert"}, {"table", "cef_profile"}, {"row", {{"id", ip_profile}, {"user_id", ip_user}}}}})));
    ASSERT_TRUE(backend->use_introspection((*provider)->introspection_url(),
                                           std::string(ProviderPeer::backend_client_id),
                                           (*provider)->backend_client_secret(), (*provider)->ca_pem()));
    auto client = build_sync_http_client({.extra_ca_pem = backend->ca_pem()}, std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().to_string();
    auto post = [&](const std::string& token, int n) {
        auto transport = SyncHttpTransport::authenticated(*client, backend->origin(), token);
        EXPECT_TRUE(transport) << transport.error().to_string();
        auto reply = transport->post_json("/sync/writes", ip_batch(n));
        EXPECT_TRUE(reply) << reply.error().message;
        return reply ? reply->status : 0;
    };

    auto token = (*provider)->mint_access_token(ip_subject);
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(post(*token, 1), 200);
    auto contexts = backend->rows("context");
    ASSERT_TRUE(contexts);
    ASSERT_EQ(contexts->size(), 1u);
    EXPECT_EQ((*contexts)[0]["user_id"], ip_user);
    // Shape reads take the same road: the user's own rows only.
    auto reads = SyncHttpTransport::authenticated(*client, backend->origin(), *token);
    ASSERT_TRUE(reads);
    auto shape = reads->get_shape({.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"});
    ASSERT_TRUE(shape) << shape.error().message;
    std::size_t rows_read = 0;
    for (const auto& message : shape->messages) rows_read += message.value && message.value->is_object() ? 1 : 0;
    EXPECT_EQ(rows_read, 1u);
    auto anonymous = SyncHttpTransport::authenticated(*client, backend->origin(), std::string("not-a-token"));
    ASSERT_TRUE(anonymous);
    auto refused = anonymous->get_shape({.table_key = "context", .endpoint = "/sync/shapes/context", .offset = "-1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, SyncTransportErrorKind::Unauthorized);
    // The fixed token table is not consulted once tokens are introspected.
    ASSERT_TRUE(backend->control(Json{{"settings", {{"tokens", {{"fixed", ip_user}}}}}}));
    EXPECT_EQ(post("fixed", 2), 401);
    EXPECT_EQ(post("not-a-token", 2), 401);
    // Kept across a restart of the backend.
    ASSERT_TRUE(backend->kill_hard());
    ASSERT_TRUE(backend->restart());
    EXPECT_EQ(post(*token, 2), 200);
    // A revoked token, and one that has expired, are inactive.
    ASSERT_TRUE((*provider)->revoke_access_token(*token));
    EXPECT_EQ(post(*token, 3), 401);
    auto short_lived = (*provider)->mint_access_token(ip_subject, 1);
    ASSERT_TRUE(short_lived);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(post(*short_lived, 3), 401);
    auto counters = backend->counters();
    ASSERT_TRUE(counters);
    // Counted since the restart: one active token, two inactive ones.
    EXPECT_EQ((*counters)["introspection:active"], 1);
    EXPECT_EQ((*counters)["introspection:inactive"], 2);

    // The backend's secret is checked: a wrong one gets no answer about
    // tokens, and the backend answers 503 (retry later), as it does when
    // the provider is gone.
    auto fresh = (*provider)->mint_access_token(ip_subject);
    ASSERT_TRUE(fresh);
    ASSERT_TRUE(backend->use_introspection((*provider)->introspection_url(),
                                           std::string(ProviderPeer::backend_client_id), "wrong-secret",
                                           (*provider)->ca_pem()));
    EXPECT_EQ(post(*fresh, 4), 503);
    const std::string url = (*provider)->introspection_url();
    provider->reset();
    ASSERT_TRUE(backend->use_introspection(url, std::string(ProviderPeer::backend_client_id), "any", ""));
    EXPECT_EQ(post(*fresh, 4), 503);
    ASSERT_TRUE(backend->reset());
}

}  // namespace
}  // namespace bc::plugins::db::sync::testing
