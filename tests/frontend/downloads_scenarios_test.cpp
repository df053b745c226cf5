// Downloads in the main window over the real application and Chromium: a
// web app's links to attachments (in its tab and in a new one), the list
// with its progress, open and show in folder through the desktop's opener, a
// pause the engine cannot make, cancel, retry and cancel all.

#include "scenario_fixture.hpp"

namespace {

using namespace frontend_scenarios;
using bc::Json;
namespace fs = std::filesystem;

TEST_F(FrontendScenarios, DownloadsOfAWebAppsLinkAndOfAFileAreListedOpenedAndShownAndASlowOneIsCancelledAndRetried) {
    AppProcess app(m_home / "app");
    record_opened_paths(app, m_home / "browser", m_home / "opened.txt");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    const Json profile =
        Json::parse(sql(app, fmt::format("SELECT cef_profile_id FROM context WHERE id = '{}'", ctx_alpha)));
    ASSERT_TRUE(profile.is_array() && profile.size() == 1 && profile[0]["cef_profile_id"].is_string())
        << profile.dump();
    Json ids = live_seed();
    ids["downloadContext"] = ctx_alpha;
    ids["downloadProfile"] = profile[0]["cef_profile_id"];
    const Json result = drive("pageDownload,downloads", app, ids, m_home);
    expect_clean_pages(result);

    // Clicks on a web app's links to attachments, in its own tab and in a new
    // one: no desktop chooser here, so each lands in its context's Downloads
    // under its own name; the new tab's card goes once its tab only downloaded.
    const Json& p = result["pageDownload"];
    ASSERT_TRUE(p.is_object()) << result.dump(2);
    EXPECT_EQ(p["notice"], "A new tab only downloaded a file: it is in Downloads.");
    EXPECT_EQ(p["cards"], (Json{2, 1}));
    EXPECT_EQ(p["finished"], (Json{{{"name", "new-tab-report.bin"}, {"progress", "100 KB · done"}},
                                   {{"name", "page-report.bin"}, {"progress", "100 KB · done"}}}));
    EXPECT_EQ(p["sameBytes"], (Json{true, true}));
    const std::string folder = std::string(ctx_charlie) + "/Downloads";
    EXPECT_EQ(p["folders"], (Json{folder, folder}));
    EXPECT_EQ(p["rows"], 2);

    const Json& d = result["downloads"];
    ASSERT_TRUE(d.is_object() && d["path"].is_string()) << result.dump(2);

    EXPECT_EQ(d["empty"], "No downloads since this window opened.");
    EXPECT_EQ(d["finished"], (Json{{"name", "report.bin"},
                                   {"progress", "256 KB · done"},
                                   {"actions", {"Open", "Show in folder"}},
                                   {"bar", nullptr}}));
    const fs::path path = d["path"].get<std::string>();
    EXPECT_EQ(path.filename(), "report.bin");
    EXPECT_EQ(path.parent_path(), path.parent_path().parent_path().parent_path() / ctx_alpha / "Downloads");
    EXPECT_TRUE(path.is_absolute()) << path;
    EXPECT_EQ(d["sameBytes"], true);
    // The file lies in its context's folder, inside the hidden local data
    // folder, which the opener's scope names.
    EXPECT_EQ(
        d["open"],
        (Json{{"cmd", "plugin:opener|open_path"}, {"args", {{"path", path.string()}}}, {"reply", {{"ok", nullptr}}}}));
    EXPECT_EQ(d["rowError"], nullptr);
    EXPECT_EQ(d["rowErrorAfter"], nullptr);
    EXPECT_EQ(d["reveal"], (Json{{"cmd", "plugin:opener|reveal_item_in_dir"},
                                 {"args", {{"path", path.string()}}},
                                 {"reply", {{"ok", nullptr}}}}));
    EXPECT_EQ(read_file(m_home / "opened.txt"), path.string() + "\n" + path.parent_path().string() + "\n");

    EXPECT_EQ(d["running"], (Json{{"name", "slow.bin"}, {"progress", true}, {"actions", {"Pause", "Cancel"}}}))
        << d.dump(2);
    EXPECT_EQ(d["badge"], "1");
    EXPECT_EQ(d["pause"], (Json{{"note", "This download cannot be paused; it goes on."}, {"actions", {"Cancel"}}}));
    EXPECT_EQ(d["cancelled"], (Json{{"progress", "Cancelled"}, {"actions", {"Retry"}}, {"bar", nullptr}}));
    EXPECT_EQ(d["serverLetGo"], true);
    EXPECT_EQ(d["badgeAfter"], "none");
    EXPECT_EQ(d["retry"], (Json{{"name", "slow.bin"}, {"oldGone", true}, {"requests", 2}}));
    EXPECT_EQ(d["cancelAll"], (Json{{"progress", "Cancelled"}, {"disabled", true}}));
    EXPECT_EQ(d["names"], (Json{"slow.bin", "report.bin"}));
    // Nothing of the cancelled downloads is left beside the finished file.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(path.parent_path()))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"report.bin"});
}

}  // namespace
