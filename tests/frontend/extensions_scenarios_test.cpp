// A profile's extensions in the real browser over the real executable, with
// Manifest V3 extensions the test writes into the profile's own folder: the
// bar's menu with their badges, the counter's pop-up over the page closed by
// Escape and by a press outside, its action menu, its badge counted by its
// service worker, a content script that paints the page, and the settings
// turning one off and removing the other.

#include "scenario_fixture.hpp"

using namespace frontend_scenarios;

namespace {

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The counter: a badge its service worker sets, a pop-up whose page counts
// a press, and an action menu item that counts.
void write_counter(const fs::path& folder) {
    write_text(folder / "manifest.json", R"({
  "manifest_version": 3, "name": "Counter", "version": "1.2.3", "description": "Counts what you ask it to",
  "action": {"default_title": "Counter", "default_popup": "popup.html"},
  "background": {"service_worker": "worker.js"},
  "permissions": ["contextMenus"]
})");
    write_text(folder / "worker.js", R"(let count = 0;
const show = () => chrome.action.setBadgeText({ text: String(count) });
chrome.runtime.onInstalled.addListener(() => {
  chrome.contextMenus.create({ id: 'count', title: 'Count this page', contexts: ['action'] });
});
chrome.contextMenus.onClicked.addListener((info) => { if (info.menuItemId === 'count') { count += 1; show(); } });
chrome.runtime.onMessage.addListener((message) => { if (message === 'count') { count += 1; show(); } });
chrome.action.setBadgeBackgroundColor({ color: '#d93025' });
show();
)");
    write_text(folder / "popup.html", R"(<!doctype html><html><head><title>Counter</title>
<style>html,body{margin:0}body{width:300px;height:200px;background:#f0f}</style></head>
<body><script src="popup.js"></script></body></html>)");
    write_text(folder / "popup.js", "document.body.addEventListener('click', () => chrome.runtime.sendMessage('count'));\n");
}

// The marker: a content script that paints the pages of 127.0.0.1 green.
void write_marker(const fs::path& folder) {
    write_text(folder / "manifest.json", R"({
  "manifest_version": 3, "name": "Marker", "version": "0.9", "description": "Marks the pages it runs in",
  "content_scripts": [{"matches": ["http://127.0.0.1/*"], "js": ["mark.js"], "run_at": "document_end"}]
})");
    write_text(folder / "mark.js",
               "document.documentElement.style.background = '#0f0';\n"
               "if (document.body) document.body.style.background = '#0f0';\n");
}

}  // namespace

TEST_F(FrontendScenarios, AProfilesExtensionsShowInTheBarWithBadgesPopUpAndMenuAndTheSettingsTurnOffAndRemoveThem) {
    AppProcess app(m_home / "app");
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    const auto profiles =
        bc::json::parse(sql(app, "SELECT id FROM cef_profile WHERE user_id IS NULL ORDER BY is_default DESC LIMIT 1"));
    ASSERT_TRUE(profiles && profiles->size() == 1u);
    const std::string profile = (*profiles)[0]["id"].get<std::string>();
    const fs::path extensions = m_home / "app" / "data" / "User Data" / profile / "bc-extensions";
    write_counter(extensions / "counter-0a1b2c3d");
    write_marker(extensions / "marker-4e5f6a7b");

    const Json result = drive("extensionsOfAProfile", app, live_seed(), m_home);
    ASSERT_TRUE(result.contains("extensionsOfAProfile")) << result.dump(2) << app.log();
    expect_clean_pages(result);
    const Json& p = result["extensionsOfAProfile"];
    ASSERT_TRUE(p.is_object()) << result.dump(2) << app.log();
    EXPECT_EQ(p["marked"], true) << p.dump();
    EXPECT_EQ(p["names"], Json::array({"Counter", "Marker"}));
    EXPECT_EQ(p["badgeFirst"], "0");
    EXPECT_EQ(p["popupDrawn"], true);
    EXPECT_EQ(p["popupOverPage"], true);
    EXPECT_EQ(p["escapeClosed"], true);
    EXPECT_EQ(p["outsideClosed"], true);
    EXPECT_EQ(p["stayedOpen"], true);
    EXPECT_EQ(p["badgeAfterPopup"], "1");
    EXPECT_LT(p["badgeMs"].get<int>(), 1000);
    EXPECT_EQ(p["menuItems"], Json::array({"Count this page", "Manage extensions…"}));
    EXPECT_EQ(p["badgeAfterMenu"], "2");
    EXPECT_EQ(p["screen"], *bc::json::parse(R"([
      {"name": "Counter", "version": "1.2.3", "description": "Counts what you ask it to", "enabled": "true"},
      {"name": "Marker", "version": "0.9", "description": "Marks the pages it runs in", "enabled": "true"}])"));
    EXPECT_EQ(p["markerOff"], true);
    EXPECT_EQ(p["question"], "Remove “Counter”? Its files and what it kept are deleted from this profile.");
    EXPECT_EQ(p["counterRemoved"], true);
    EXPECT_EQ(p["left"], Json::array({"Marker"}));
    // Removed for good: its folder is gone, the marker's stays, switched off.
    EXPECT_FALSE(fs::exists(extensions / "counter-0a1b2c3d"));
    EXPECT_TRUE(fs::exists(extensions / "marker-4e5f6a7b" / "manifest.json"));
    EXPECT_NE(read_file(extensions / "state.json").find("marker-4e5f6a7b"), std::string::npos);
}
