// The account area against the local OpenID provider: the page's sign-in
// opens the provider's page in "the system's browser" (BROWSER, which the
// test points at a script that writes the address down) and the test
// finishes the flow as that browser would; the application trusts the
// provider's authority through the system's bundle, replaced in a private
// mount namespace for the application alone.

#include "account_fixture.hpp"

#include "plugins/sync/testing/backend_peer.hpp"

namespace frontend_scenarios {
namespace {

TEST_F(AccountScenarios, SignInThroughTheLocalProviderShowsTheAccountAndOfflineSyncAndSignOutEndsIt) {
    // No backend listens there.
    ASSERT_NO_FATAL_FAILURE(start_for_sign_in("https://127.0.0.1:9"));
    if (IsSkipped()) return;
    Json shown;
    ASSERT_NO_FATAL_FAILURE(sign_in_and_out("offline", shown));
    EXPECT_EQ(shown["signedIn"]["text"], "Offline: changes sync when the connection is back");
    // Why, as the core's scheduler has it.
    const std::string reason =
        shown["signedIn"]["title"].is_string() ? shown["signedIn"]["title"].get<std::string>() : "";
    EXPECT_NE(reason.find("127.0.0.1:9"), std::string::npos) << reason;
    EXPECT_EQ(shown["states"].back(), "offline") << shown["states"].dump();
}

TEST_F(AccountScenarios, ABackendSyncCannotUseStopsSyncWithItsReason) {
    // Plain http is refused for good, not retried.
    ASSERT_NO_FATAL_FAILURE(start_for_sign_in("http://127.0.0.1:9"));
    if (IsSkipped()) return;
    Json shown;
    ASSERT_NO_FATAL_FAILURE(sign_in_and_out("error", shown));
    const std::string words = "Sync stopped: backend URL must use HTTPS, except local loopback URLs in debug builds";
    EXPECT_EQ(shown["signedIn"], (Json{{"state", "error"}, {"text", words}, {"title", words}}));
}

TEST_F(AccountScenarios, SignedInAgainstTheLocalBackendSyncRunsAndSettles) {
    auto* backend = bc::plugins::db::sync::testing::BackendPeer::shared();
    if (backend == nullptr) GTEST_SKIP() << "node is not installed";
    ASSERT_TRUE(backend->use_introspection(m_peer->introspection_url(),
                                           std::string(bc::plugins::auth::testing::ProviderPeer::backend_client_id),
                                           m_peer->backend_client_secret(), m_peer->ca_pem()));
    m_bundle += "\n" + backend->ca_pem();
    ASSERT_NO_FATAL_FAILURE(start_for_sign_in(backend->origin()));
    if (IsSkipped()) return;
    Json shown;
    ASSERT_NO_FATAL_FAILURE(sign_in_and_out("idle", shown));
    EXPECT_EQ(shown["signedIn"], (Json{{"state", "idle"}, {"text", "Synced"}, {"title", nullptr}}));
    // Signed in it synced first, then settled; then off again.
    EXPECT_EQ(shown["states"], (Json::array({"off", "syncing", "idle"}))) << shown["states"].dump();
    EXPECT_GT(backend->count("/sync/shapes/context"), 0u) << backend->counters()->dump();
}

}  // namespace
}  // namespace frontend_scenarios
