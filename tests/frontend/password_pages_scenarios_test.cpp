// Saved passwords in a web app's page in the real browser over the real
// executable, with the store's key on a private keyring: a login the page
// sends is offered over its card and kept only on Save; the next visit's
// user-name field shows the saved user name, and choosing it fills the page.

#include "scenario_fixture.hpp"

#include "platform/os/keychain/testing/keyring.hpp"

using namespace frontend_scenarios;
using bc::platform::os::keychain::testing::TestKeyring;

namespace {

class PasswordPagesScenarios : public FrontendScenarios {
protected:
    void SetUp() override {
        FrontendScenarios::SetUp();
        if (HasFatalFailure()) return;
        if (!TestKeyring::available()) GTEST_SKIP() << "no gnome-keyring";
        auto keyring = TestKeyring::start();
        ASSERT_TRUE(keyring) << keyring.error().to_string();
        m_keyring = std::move(*keyring);
    }
    std::unique_ptr<TestKeyring> m_keyring;
};

TEST_F(PasswordPagesScenarios, ALoginThePageSendsIsOfferedOverItsCardKeptOnSaveAndFilledFromThePicker) {
    AppProcess app(m_home / "app");
    app.env = {{"DBUS_SESSION_BUS_ADDRESS", m_keyring->bus_address()}};
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "passwordPages", result, live_seed()));
    const Json& p = result["passwordPages"];
    ASSERT_TRUE(p.is_object() && p["offer"].is_object()) << result.dump(2) << app.log();
    const std::string text = p["offer"]["text"];
    EXPECT_TRUE(text.starts_with("Save password for 127.0.0.1:") && text.ends_with("?")) << text;
    EXPECT_EQ(p["offer"]["user"], "me");
    EXPECT_EQ(p["offer"]["inside"], true);
    EXPECT_EQ(p["offer"]["buttons"], Json::array({"Never for this site", "Not now", "Save"}));
    // Nothing was kept before the answer.
    EXPECT_EQ(p["keptBefore"], 0);
    EXPECT_EQ(p["savePressed"], true);
    EXPECT_EQ(p["offerGone"], true);
    ASSERT_TRUE(p["kept"].is_array() && p["kept"].size() == 1) << p.dump(2);
    const std::string kept = p["kept"][0];
    EXPECT_TRUE(kept.starts_with("http://127.0.0.1:") && kept.ends_with(" me pw-1")) << kept;

    ASSERT_TRUE(p["picker"].is_object()) << p.dump(2);
    EXPECT_EQ(p["picker"]["names"], Json::array({"me"}));
    EXPECT_EQ(p["picker"]["underField"], true);
    EXPECT_EQ(p["chosen"], true);
    EXPECT_EQ(p["filled"], "me pw-1");
    EXPECT_EQ(p["pickerGone"], true);
}

}  // namespace
