// Downloads on Debian's Chromium through the real dispatcher: "new_download"
// into a hidden browser, two of one name at once, and a tab's attachment
// saved without a desktop chooser. Files come from the local page server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/cef/contract/page_server.hpp"
#include "platform/os/file_dialog/file_dialog.hpp"
#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/browser/paths/testing_temp_folder.hpp"

namespace bc::plugins::browser {
namespace {

namespace sfs = std::filesystem;
namespace chromium = platform::cef::chromium;
using paths::testing::ScopedVariable;
using paths::testing::TempFolder;

constexpr auto kDownloadWait = std::chrono::seconds(60);

class DownloadsOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        ASSERT_FALSE(m_folder.path().empty());
        m_variables = testing::private_folders(m_folder.path());
        downloads::state::reset_for_tests();
        auto server = platform::cef::contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
        m_engine = testing::start_chromium_tab_app(m_app, m_events, {"download-status", "download-only-tab-event"});
    }
    void TearDown() override {
        if (!m_engine) return;
        EXPECT_TRUE(testing::wait_until([] { return downloads::background::size() == 0; }, kDownloadWait));
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), true, kDownloadWait);
        m_pages->stop();
        downloads::state::reset_for_tests();
    }

    sfs::path downloads_folder() const {
        return m_folder.path() / "xdg-data" / "com.brindlecourt.desktop.core" / "c1" / "Downloads";
    }
    std::vector<Json> statuses() {
        std::vector<Json> out;
        for (const auto& e : m_events.seen()) {
            if (e.starts_with("download-status ")) out.push_back(Json::parse(e.substr(16))["data"]);
        }
        return out;
    }
    std::size_t ended() {
        std::size_t n = 0;
        for (const auto& s : statuses()) n += s["state"] != "InProgress" && s["state"] != "Pending";
        return n;
    }
    static std::string content(const sfs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static std::string attachment(std::size_t bytes) {
        std::string out(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) out[i] = platform::cef::contract::attachment_byte(i);
        return out;
    }

    TempFolder m_folder;
    std::vector<std::unique_ptr<ScopedVariable>> m_variables;
    std::unique_ptr<platform::cef::contract::PageServer> m_pages;
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<chromium::ChromiumEngine> m_engine;
};

TEST_F(DownloadsOnChromiumTest, NewDownloadLandsWholeNeverPendingAndTheHiddenBrowserCloses) {
    constexpr std::size_t size = 30 * 1024 * 1024;
    const auto url = m_pages->url("/attachment", {{"bytes", std::to_string(size)}, {"filename", "big.bin"}});
    auto reply = m_app->invoke("new_download", Json{{"url", url}, {"contextId", "c1"}, {"profileId", "p1"}});
    EXPECT_EQ(reply.value, Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    const auto all = statuses();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["state"], "InProgress");
    EXPECT_EQ(all.back()["state"], "Finished");
    EXPECT_EQ(all.back()["file_name"], "big.bin");
    EXPECT_TRUE(all.back()["completed_at"].is_number_integer());
    EXPECT_EQ(all.back()["full_path"], (downloads_folder() / "big.bin").string());
    EXPECT_EQ(content(downloads_folder() / "big.bin"), attachment(size));
    EXPECT_FALSE(downloads::controller::has_active_downloads());
    const auto staging = m_folder.path() / "data" / "User Data" / "p1" / "bc-download-staging";
    EXPECT_TRUE(sfs::is_empty(staging));
}

TEST_F(DownloadsOnChromiumTest, TwoOfOneNameAtOnceBothLandIntact) {
    const auto url = m_pages->url("/attachment", {{"bytes", "200000"}, {"filename", "x.bin"}});
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(m_app->invoke("new_download", Json{{"url", url}, {"contextId", "c1"}, {"profileId", "p1"}}).value,
                  Json(nullptr));
    }
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 2; }, kDownloadWait));
    std::vector<std::string> names;
    for (const auto& s : statuses()) {
        if (s["state"] == "Finished") names.push_back(s["file_name"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"x (1).bin", "x.bin"}));
    EXPECT_EQ(content(downloads_folder() / "x.bin"), attachment(200000));
    EXPECT_EQ(content(downloads_folder() / "x (1).bin"), attachment(200000));
}

TEST_F(DownloadsOnChromiumTest, AnErrorAnswerIsOneErrorAndNoFile) {
    for (const int code : {404, 500}) {
        SCOPED_TRACE(code);
        (void)m_events.take();
        const auto url = m_pages->url("/status", {{"code", std::to_string(code)}, {"text", "gone"}});
        EXPECT_EQ(m_app->invoke("new_download", Json{{"url", url}, {"contextId", "c1"}, {"profileId", "p1"}}).value,
                  Json(nullptr));
        ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
        EXPECT_EQ(statuses().size(), 1u);
        EXPECT_EQ(statuses().back()["state"], "Error");
        EXPECT_EQ(statuses().back()["file_name"], "status");
        EXPECT_TRUE(testing::wait_until([] { return downloads::background::size() == 0; }, kDownloadWait));
    }
    std::error_code ec;
    EXPECT_TRUE(!sfs::exists(downloads_folder(), ec) || sfs::is_empty(downloads_folder()));
}

TEST_F(DownloadsOnChromiumTest, ATabsAttachmentLandsInDownloadsWithoutAChooser) {
    auto scripted = std::make_shared<platform::os::file_dialog::ScriptedBackend>();
    scripted->push(std::vector<sfs::path>{downloads_folder() / "a.bin"});
    platform::os::file_dialog::install_backend(scripted);
    sfs::create_directories(downloads_folder());
    { std::ofstream(downloads_folder() / "a.bin") << "mine"; }
    const auto url = m_pages->url("/attachment", {{"bytes", "5000"}, {"filename", "a.bin"}});
    Json args = {{"id", "t1"},
                 {"url", url},
                 {"profileId", "p1"},
                 {"contextId", "c1"},
                 {"rect", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}},
                 {"scrollPos", {{"x", 0}, {"y", 0}}}};
    EXPECT_EQ(m_app->invoke("create_browser_tab", args).value, Json(true));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    platform::os::file_dialog::install_backend(nullptr);
    EXPECT_EQ(scripted->asked().size(), 1u);
    EXPECT_EQ(statuses().back()["state"], "Finished");
    EXPECT_EQ(statuses().back()["file_name"], "a (1).bin");
    EXPECT_EQ(content(downloads_folder() / "a.bin"), "mine");
    EXPECT_EQ(content(downloads_folder() / "a (1).bin"), attachment(5000));
}

}  // namespace
}  // namespace bc::plugins::browser
