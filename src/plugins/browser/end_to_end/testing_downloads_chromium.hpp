/*
 * Runs downloads in a live application with Chromium, its folders redirected through environment
 * variables. SetUp sets those first, then starts the page server and the engine. Progress is read
 * from the recorded events, which statuses() parses anew on each call, and the waiting helpers
 * poll that history until it shows what they look for. TearDown lets background downloads finish
 * before the application, the engine and the server end.
 */
#pragma once

// For the download tests on Debian's Chromium: a running application with
// the Chromium engine, commands through the real dispatcher, files from the
// local page server, and the downloads' own folders and events.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cef/contract/page_server.hpp"
#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/end_to_end/testing_chromium_tabs.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"

namespace bc::plugins::browser::testing {

// Bounds each wait separately, not the whole test: TearDown alone may use it twice, for the
// downloads and then for the tabs.
inline constexpr auto kDownloadWait = std::chrono::seconds(60);

class DownloadsOnChromiumTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!platform::cef::chromium::testing::chromium_available()) GTEST_SKIP() << "Chromium is not installed";
        ASSERT_FALSE(m_folder.path().empty());
        m_variables = testing::private_folders(m_folder.path());
        // Set a second time, over the value from private_folders, so that a derived fixture's
        // data_home() decides where the contexts' folders go.
        m_data_home = std::make_unique<paths::testing::ScopedVariable>("XDG_DATA_HOME", data_home().string());
        auto server = platform::cef::contract::PageServer::start();
        ASSERT_TRUE(server) << server.error().to_string();
        m_pages = std::move(*server);
        // Comes last because the engine's cache path is asked for during this call, when the
        // variables must already be in place.
        m_engine = testing::start_chromium_tab_app(m_app, m_events, {"download-status", "download-only-tab-event"});
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a skip or a failed assertion in SetUp; without an
        // engine there is nothing to stop.
        if (!m_engine) return;
        if (!m_engine_shut_down) {
            EXPECT_TRUE(testing::wait_until([] { return downloads::background::size(testing::test_downloads()) == 0; },
                                            kDownloadWait));
        }
        testing::stop_chromium_app(m_app, m_engine, HasFailure(), !m_engine_shut_down, kDownloadWait);
        m_pages->stop();
    }

    // Where the contexts' folders (and their Downloads) go.
    virtual std::filesystem::path data_home() const { return m_folder.path() / "xdg-data"; }
    std::filesystem::path downloads_folder() const {
        return data_home() / "com.brindlecourt.desktop.core" / "c1" / "Downloads";
    }
    std::vector<Json> statuses() {
        std::vector<Json> out;
        for (const auto& e : m_events.seen()) {
            // The 16 characters cut off are the event name and its space; what follows is the JSON
            // payload. The other recorded event is passed over.
            if (e.starts_with("download-status ")) out.push_back(Json::parse(e.substr(16))["data"]);
        }
        return out;
    }
    std::size_t ended() {
        std::size_t n = 0;
        // Counts statuses, not downloads: a download that reports an end state twice adds two.
        for (const auto& s : statuses()) n += s["state"] != "InProgress" && s["state"] != "Pending";
        return n;
    }
    static std::string content(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // A file that can't be opened gives an empty string, just as an empty file does.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The first status of a state, waiting for it.
    std::optional<Json> wait_for_state(std::string_view state) {
        std::optional<Json> found;
        (void)testing::wait_until(
            [&] {
                for (const auto& s : statuses()) {
                    // There is no break, so when several statuses match, the latest recorded one
                    // is kept.
                    if (s["state"] == state) found = s;
                }
                return found.has_value();
            },
            kDownloadWait);
        return found;
    }
    Json start(const std::string& url) {
        // The ids c1 and p1 are the ones that downloads_folder(), staging() and profile_process()
        // have built in; change them together.
        return m_app->invoke("new_download", Json{{"url", url}, {"contextId", "c1"}, {"profileId", "p1"}}).value;
    }
    std::filesystem::path staging() const {
        return m_folder.path() / "data" / "User Data" / "p1" / "bc-download-staging";
    }
    static bool empty_or_missing(const std::filesystem::path& folder) {
        std::error_code ec;
        return !std::filesystem::exists(folder, ec) || std::filesystem::is_empty(folder, ec);
    }
    std::string download_url(platform::cef::contract::Query query) const { return m_pages->url("/download", query); }
    pid_t profile_process() {
        const auto folder = paths::profile_path("p1");
        return folder ? m_engine->process_pid(*folder) : 0;
    }
    // Waits until each of `count` downloads has received `bytes`; their ids.
    std::set<std::string> wait_running(std::size_t count, std::int64_t bytes) {
        std::set<std::string> running;
        (void)testing::wait_until(
            [&] {
                // Each poll recounts the whole history, and the set keeps a download with repeated
                // statuses from counting twice. The byte count must match exactly; on a timeout
                // the ids of the last poll are returned.
                running.clear();
                for (const auto& s : statuses()) {
                    if (s["received_bytes"] == bytes) running.insert(s["id"].get<std::string>());
                }
                return running.size() == count;
            },
            kDownloadWait);
        return running;
    }
    static std::string attachment(std::size_t bytes) {
        std::string out(bytes, '\0');
        for (std::size_t i = 0; i < bytes; ++i) out[i] = platform::cef::contract::attachment_byte(i);
        return out;
    }

    paths::testing::TempFolder m_folder;
    std::vector<std::unique_ptr<paths::testing::ScopedVariable>> m_variables;
    // Members are destroyed in reverse order, so this puts back the value from m_variables before
    // that list restores the original one.
    std::unique_ptr<paths::testing::ScopedVariable> m_data_home;  // restored before m_variables
    std::unique_ptr<platform::cef::contract::PageServer> m_pages;
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<platform::cef::chromium::ChromiumEngine> m_engine;
    // A test that shuts the engine down itself sets this, so that TearDown neither waits for
    // downloads nor closes tabs.
    bool m_engine_shut_down = false;
};

// The arguments of a tab that opens `url`.
inline Json tab_download_args(const std::string& id, const std::string& url) {
    return Json{{"id", id},
                {"url", url},
                {"profileId", "p1"},
                {"contextId", "c1"},
                {"rect", {{"x", 0}, {"y", 0}, {"width", 400}, {"height", 300}}},
                {"scrollPos", {{"x", 0}, {"y", 0}}}};
}

}  // namespace bc::plugins::browser::testing
