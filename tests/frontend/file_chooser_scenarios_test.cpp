// A live card's file input in the real browser over the real executable: the
// desktop's chooser (our test portal on a private bus) is asked in the
// context's folder, the card says so while it is open, and the page gets the
// chosen file.

#include "platform/os/file_dialog/testing/test_portal.hpp"
#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

TEST_F(FrontendScenarios, ALiveCardsFileInputOpensTheDesktopsChooserAndTheCardSaysSoWhileItIsOpen) {
    namespace portal_testing = bc::platform::os::file_dialog::testing;
    if (!portal_testing::TestPortal::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    const fs::path picked = m_home / "picked" / "table.csv";
    fs::create_directories(picked.parent_path());
    std::ofstream(picked) << "a,b\n1,2\n";
    // The chooser stays open for 2.5 s, then the user picks the file.
    auto portal = portal_testing::TestPortal::start({"wait:2500 " + picked.string()});
    ASSERT_TRUE(portal) << portal.error().to_string();
    AppProcess app(m_home / "app");
    app.env = {{"DBUS_SESSION_BUS_ADDRESS", (*portal)->bus_address()}};
    Json result;
    ASSERT_NO_FATAL_FAILURE(seeded_run(app, "fileChooser", result, live_seed()));
    const Json& f = result["fileChooser"];
    ASSERT_TRUE(f.is_object()) << result.dump(2);
    EXPECT_EQ(f["notice"], "Choose in the file window of your desktop");
    EXPECT_EQ(f["role"], "status");
    EXPECT_EQ(f["contrast"], Json::array());
    EXPECT_EQ(f["noticeGone"], true);
    EXPECT_EQ(f["pageFiles"], "table.csv");

    const auto calls = (*portal)->calls();
    ASSERT_EQ(calls.size(), 1u) << app.log();
    EXPECT_EQ(calls[0]["method"], "OpenFile");
    EXPECT_EQ(calls[0]["multiple"], false);
    const std::string folder = calls[0].value("current_folder", "");
    EXPECT_TRUE(folder.ends_with(std::string("/com.brindlecourt.desktop.core/") + ctx_charlie)) << folder;
    EXPECT_EQ(calls[0]["filters"], Json::parse(R"([["Supported files",[[0,"*.csv"]]],["All files",[[0,"*"]]]])"));
}
