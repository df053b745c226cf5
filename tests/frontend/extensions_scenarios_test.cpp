// A profile's extensions in the real browser over the real executable, with
// Manifest V3 extensions the test writes into the profile's own folder: the
// bar's menu with their badges, the counter's pop-up over the page closed by
// Escape and by a press outside, its action menu, its badge counted by its
// service worker, a content script that paints the page, and the settings
// turning one off and removing the other. And "Add extension…" on the
// settings screen through the desktop's chooser (our test portal on a
// private bus): a folder and a .zip added, the refusals, a cancel.

#include <algorithm>
#include <map>

#include "platform/os/file_dialog/testing/test_portal.hpp"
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
    write_text(folder / "popup.js",
               "document.body.addEventListener('click', () => chrome.runtime.sendMessage('count'));\n");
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

// The profile's two fixture extensions written into its folder before its
// browser starts, and the scenario's answer over them.
class ExtensionScenarios : public FrontendScenarios {
protected:
    void run_profile_extensions() {
        app_process = std::make_unique<AppProcess>(m_home / "app");
        AppProcess& app = *app_process;
        ASSERT_NO_FATAL_FAILURE(start(app));
        ASSERT_NO_FATAL_FAILURE(seed(app));
        const auto profiles = bc::json::parse(
            sql(app, "SELECT id FROM cef_profile WHERE user_id IS NULL ORDER BY is_default DESC LIMIT 1"));
        ASSERT_TRUE(profiles && profiles->size() == 1u);
        const std::string profile = (*profiles)[0]["id"].get<std::string>();
        extensions = m_home / "app" / "data" / "User Data" / profile / "bc-extensions";
        write_counter(extensions / "counter-0a1b2c3d");
        write_marker(extensions / "marker-4e5f6a7b");
        result = drive("extensionsOfAProfile", app, live_seed(), m_home);
        ASSERT_TRUE(result.contains("extensionsOfAProfile")) << result.dump(2) << app.log();
        expect_clean_pages(result);
        ASSERT_TRUE(result["extensionsOfAProfile"].is_object()) << result.dump(2) << app.log();
    }
    std::unique_ptr<AppProcess> app_process;
    fs::path extensions;
    Json result;
};

TEST_F(ExtensionScenarios, AProfilesExtensionsShowInTheBarWithPopUpAndMenuAndTheSettingsTurnOffAndRemoveThem) {
    ASSERT_NO_FATAL_FAILURE(run_profile_extensions());
    const Json& p = result["extensionsOfAProfile"];
    EXPECT_EQ(p["marked"], true) << p.dump();
    EXPECT_EQ(p["names"], Json::array({"Counter", "Marker"}));
    EXPECT_EQ(p["popupDrawn"], true);
    EXPECT_EQ(p["popupOverPage"], true);
    // The pop-up's page is 300 x 200: so are its window and its frames.
    const Json& placed = p["popupPlaced"];
    ASSERT_TRUE(placed.is_object()) << p.dump();
    for (const auto& [field, want] :
         {std::pair{"width", 300}, {"height", 200}, {"frameWidth", 300}, {"frameHeight", 200}}) {
        EXPECT_NEAR(placed.value(field, 0), want, 2) << field << " " << placed.dump();
    }
    EXPECT_EQ(placed["below"], true) << placed.dump();
    EXPECT_EQ(placed["under"], true) << placed.dump();
    EXPECT_EQ(placed["near"], true) << placed.dump();
    EXPECT_EQ(p["popupFilled"], true) << p["popupFilled"].dump();
    EXPECT_EQ(p["escapeClosed"], true);
    EXPECT_EQ(p["outsideClosed"], true);
    EXPECT_EQ(p["stayedOpen"], true);
    EXPECT_EQ(p["menuItems"], Json::array({"Count this page", "Manage extensions…"}));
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

// The counter's badge in the bar: its service worker's first value, and the
// count a press in its pop-up makes, within a second.
TEST_F(ExtensionScenarios, TheBarsBadgeFollowsTheServiceWorkerWithinASecond) {
    ASSERT_NO_FATAL_FAILURE(run_profile_extensions());
    const Json& p = result["extensionsOfAProfile"];
    EXPECT_EQ(p["badgeFirst"], "0");
    EXPECT_EQ(p["badgeAfterPopup"], "1");
    EXPECT_LT(p["badgeMs"].get<int>(), 1000);
}

// The item chosen in the bar's action menu (opened over the list) runs in
// the counter's worker, whose count the badge then shows.
TEST_F(ExtensionScenarios, TheActionMenusItemRunsInTheServiceWorker) {
    ASSERT_NO_FATAL_FAILURE(run_profile_extensions());
    const Json& p = result["extensionsOfAProfile"];
    EXPECT_EQ(p["menuClick"], "clicked");
    EXPECT_EQ(p["menuError"], "");
    EXPECT_EQ(p["badgeAfterMenu"], "2") << p.dump();
}

namespace {

// The files of a folder, by their paths inside it.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(FrontendScenarios, AnExtensionsFolderAndZipAreAddedThroughTheChooserAndItsRefusalsAreSaidOnTheScreen) {
    namespace portal_testing = bc::platform::os::file_dialog::testing;
    if (!portal_testing::TestPortal::available()) GTEST_SKIP() << "dbus-daemon is not installed";
    const fs::path picked = m_home / "picked";
    write_counter(picked / "counter");
    write_marker(picked / "marker");
    write_text(picked / "old" / "manifest.json",
               R"({"manifest_version": 2, "name": "Old", "version": "1", "browser_action": {"default_title": "Old"}})");
    write_text(picked / "bare" / "readme.txt", "no manifest here\n");
    const fs::path zip = picked / "marker.zip";
    // The person picks, in turn: the counter's folder, the marker's zip, a
    // Manifest V2 folder, a folder without a manifest, the counter again;
    // then closes the chooser.
    auto portal =
        portal_testing::TestPortal::start({(picked / "counter").string(), zip.string(), (picked / "old").string(),
                                           (picked / "bare").string(), (picked / "counter").string(), "cancel"});
    ASSERT_TRUE(portal) << portal.error().to_string();
    AppProcess app(m_home / "app");
    app.env = {{"DBUS_SESSION_BUS_ADDRESS", (*portal)->bus_address()}};
    ASSERT_NO_FATAL_FAILURE(start(app));
    ASSERT_NO_FATAL_FAILURE(seed(app));
    const auto profiles =
        bc::json::parse(sql(app, "SELECT id FROM cef_profile WHERE user_id IS NULL ORDER BY is_default DESC LIMIT 1"));
    ASSERT_TRUE(profiles && profiles->size() == 1u);
    const fs::path extensions =
        m_home / "app" / "data" / "User Data" / (*profiles)[0]["id"].get<std::string>() / "bc-extensions";

    Json seed = live_seed();
    seed["zipFrom"] = (picked / "marker").string();
    seed["zipTo"] = zip.string();
    const Json result = drive("extensionsAddedThroughTheChooser", app, seed, m_home);
    ASSERT_TRUE(result.contains("extensionsAddedThroughTheChooser")) << result.dump(2) << app.log();
    expect_clean_pages(result);
    const Json& a = result["extensionsAddedThroughTheChooser"];
    ASSERT_TRUE(a.is_object()) << result.dump(2) << app.log();
    EXPECT_FALSE(a["pageFirst"].is_null());
    EXPECT_EQ(a["store"],
              "Installing from a web store page cannot work in this browser: the store’s install dialog has "
              "nowhere to show. Download the extension, or unpack it, and add it here.");
    EXPECT_EQ(a["emptyAtFirst"], true);
    const Json added = {{"said", "The extension was added."}, {"refusal", nullptr}};
    EXPECT_EQ(a["folder"], added) << app.log();
    EXPECT_EQ(a["restartShown"], true);
    EXPECT_EQ(a["afterFolder"], Json::array({"Counter"}));
    EXPECT_EQ(a["zip"], added) << app.log();
    EXPECT_EQ(a["afterZip"], Json::array({"Counter", "Marker"}));
    EXPECT_EQ(a["screen"], *bc::json::parse(R"([{"name": "Counter", "version": "1.2.3", "enabled": "true"},
                                                 {"name": "Marker", "version": "0.9", "enabled": "true"}])"));
    const auto refused = [](const char* why) { return Json{{"said", ""}, {"refusal", why}}; };
    EXPECT_EQ(a["refusals"],
              Json::array(
                  {refused("This extension uses Manifest V2, which Chromium 156 no longer runs; only Manifest V3 "
                           "extensions can be added"),
                   refused("There is no manifest.json at the top of the extension"),
                   refused("An extension named “Counter” is already installed")}))
        << app.log();
    EXPECT_EQ(a["cancelled"], (Json{{"said", ""}, {"refusal", nullptr}}));
    EXPECT_EQ(a["afterAll"], Json::array({"Counter", "Marker"}));
    // Restarted once, for the first; the hidden page waited as suspended and
    // came back on a click in the full Chromium, whose bar lists both.
    EXPECT_EQ(a["snacks"], Json::array({"Restarting this profile's browser to load extensions"}));
    EXPECT_EQ(a["waiting"], "suspended");
    EXPECT_EQ(a["pageBack"], true);
    EXPECT_EQ(a["pageBackMarked"], true);
    EXPECT_EQ(a["menu"], Json::array({"Counter", "Marker"}));

    // Six choosers: folders but for the zip's, which offers the packed kinds.
    const auto calls = (*portal)->calls();
    ASSERT_EQ(calls.size(), 6u) << app.log();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["method"], "OpenFile");
        EXPECT_EQ(calls[i]["directory"], i != 1) << i;
        EXPECT_EQ(calls[i]["title"], i != 1 ? "Add an unpacked extension" : "Add a packed extension") << i;
    }
    EXPECT_EQ(calls[1]["filters"], Json::parse(R"j([["Extensions (.crx, .zip)",[[0,"*.crx"],[0,"*.zip"]]]])j"));

    // On disk: the two published folders, each a full copy, and no partial one.
    std::map<std::string, std::vector<std::string>> published;
    std::vector<std::string> others;
    for (const auto& e : fs::directory_iterator(extensions)) {
        const std::string name = e.path().filename().string();
        if (!e.is_directory()) {
            others.push_back(name);
            continue;
        }
        const auto manifest = bc::json::parse(read_file(e.path() / "manifest.json"));
        ASSERT_TRUE(manifest) << name;
        published[(*manifest)["name"].get<std::string>()] = files_in(e.path());
        EXPECT_FALSE(name.starts_with(".install-")) << name;
    }
    EXPECT_EQ(published, (std::map<std::string, std::vector<std::string>>{{"Counter", files_in(picked / "counter")},
                                                                          {"Marker", files_in(picked / "marker")}}));
    for (const auto& name : others) EXPECT_EQ(name, "state.json");
}
