// How downloads on Debian's Chromium end where no server fails them: at the
// exit while a tab's save dialog is open, and when the finished file cannot
// be moved into Downloads.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "platform/cef/contract/page_server.hpp"
#include "platform/os/file_dialog/file_dialog.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/downloads/testing_held_dialog.hpp"
#include "plugins/browser/end_to_end/testing_downloads_chromium.hpp"
#include "plugins/browser/exit_drain.hpp"
#include "runtime/exit_phase/exit_phase.hpp"

namespace bc::plugins::browser {
namespace {

namespace sfs = std::filesystem;
using testing::DownloadsOnChromiumTest;
using testing::kDownloadWait;
using testing::tab_download_args;
using downloads::testing::HeldDialog;

// The exit's drain while a tab's save dialog is held: the download ends
// cancelled with its tab before the drain returns, leaving no record, no event
// and no file; the answer that comes after the drain writes nothing.
class SaveDialogAtExitTest : public DownloadsOnChromiumTest {
protected:
    void exit_while_the_dialog_is_held(const std::string& url) {
        auto held = std::make_shared<HeldDialog>();
        platform::os::file_dialog::install_backend(held);
        EXPECT_EQ(m_app->invoke("create_browser_tab", tab_download_args("t1", url)).value, Json(true));
        ASSERT_TRUE(held->wait_asked());
        ASSERT_TRUE(downloads::controller::has_active_downloads(testing::test_downloads()));
        struct Exiting {
            Exiting() { runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Preparing); }
            ~Exiting() { runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Idle); }
        } exiting;
        EXPECT_TRUE(drain_for_app_exit(runtime::real_clock()->now() + std::chrono::milliseconds(3500)));
        EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
        {
            auto& tabs = testing::test_downloads().tab_by_download;
            std::lock_guard lock(tabs.mutex);
            EXPECT_TRUE(tabs.value.empty());
        }
        held->answer(std::vector<sfs::path>{downloads_folder() / "late.bin"});
        std::vector<std::string> lines;
        EXPECT_TRUE(testing::wait_until(
            [&] {
                for (auto& line : m_app->take_log("")) lines.push_back(std::move(line));
                return std::find(lines.begin(), lines.end(),
                                 "INFO BrowserDialogHandler::on_file_dialog: the exit began; tab 't1' saves nothing") !=
                       lines.end();
            },
            kDownloadWait));
        m_app->settle();
        EXPECT_TRUE(testing::wait_until([&] { return empty_or_missing(staging()); }, kDownloadWait));
        platform::os::file_dialog::install_backend(nullptr);
        EXPECT_TRUE(empty_or_missing(downloads_folder()));
        EXPECT_EQ(statuses(), std::vector<Json>{});
        EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
    }
};

// Whole in staging while the dialog is open.
TEST_F(SaveDialogAtExitTest, AnAnswerAfterTheExitWritesNothing) {
    exit_while_the_dialog_is_held(download_url({{"size", "100000"}, {"name", "late.bin"}}));
}

// Still coming in while the dialog is open.
TEST_F(SaveDialogAtExitTest, ARunningDownloadEndsWithItsTabAtTheExit) {
    exit_while_the_dialog_is_held(download_url({{"size", "2000000"}, {"hang", "100000"}, {"name", "late.bin"}}));
}

// Downloads on /dev/shm, another file system than the profile's staging, so
// that the finished file is copied there rather than renamed.
class DownloadsMovedAcrossFileSystemsTest : public DownloadsOnChromiumTest {
protected:
    void SetUp() override {
        struct stat staging {
        }, shm{};
        if (::stat(m_folder.path().c_str(), &staging) != 0 || ::stat("/dev/shm", &shm) != 0 ||
            staging.st_dev == shm.st_dev) {
            GTEST_SKIP() << "/dev/shm is not another file system here";
        }
        std::string pattern = "/dev/shm/bc-downloads-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_shm = pattern;
        DownloadsOnChromiumTest::SetUp();
    }
    void TearDown() override {
        DownloadsOnChromiumTest::TearDown();
        std::error_code ec;
        if (!m_shm.empty()) sfs::remove_all(m_shm, ec);
    }
    sfs::path data_home() const override { return m_shm; }

    sfs::path m_shm;
};

// This process's file-size limit while it lives, with SIGXFSZ ignored so that
// a write past it fails with EFBIG. Processes started before keep theirs.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_old_handler = ::signal(SIGXFSZ, SIG_IGN);
        if (::getrlimit(RLIMIT_FSIZE, &m_old) != 0) return;
        const rlimit limit{.rlim_cur = bytes, .rlim_max = m_old.rlim_max};
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (m_set) (void)::setrlimit(RLIMIT_FSIZE, &m_old);
        ::signal(SIGXFSZ, m_old_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return m_set; }

private:
    rlimit m_old{};
    sighandler_t m_old_handler = SIG_DFL;
    bool m_set = false;
};

// A whole download whose copy into Downloads fails (EFBIG past the file-size
// limit) ends once as "Error", in the event and in its record, with nothing
// left in Downloads or staging; the next download of the same file lands
// under its plain name.
TEST_F(DownloadsMovedAcrossFileSystemsTest, AFailedMoveEndsAsErrorAndTheNextDownloadLands) {
    // The profile's Chromium starts first: it would inherit the limit.
    EXPECT_EQ(start(download_url({{"size", "1000"}, {"seed", "1"}, {"name", "first.bin"}})), Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    ASSERT_EQ(statuses().back()["state"], "Finished");
    (void)m_events.take();
    (void)m_app->take_log("");

    constexpr std::uint64_t size = 2 * 1024 * 1024;
    const auto url = download_url({{"size", std::to_string(size)}, {"seed", "2"}, {"name", "big.bin"}});
    {
        FileSizeLimit limit(1 << 20);
        ASSERT_TRUE(limit.set());
        EXPECT_EQ(start(url), Json(nullptr));
        ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    }
    const auto all = statuses();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["state"], "InProgress");
    EXPECT_EQ(all.back()["state"], "Error");
    EXPECT_EQ(all.back()["received_bytes"], size);
    EXPECT_TRUE(all.back()["completed_at"].is_number_integer());
    const std::string id = all.back()["id"];
    const auto lines = m_app->take_log("");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        fmt::format("INFO handle_download_updated: finishing download '{}' (state Error)", id)),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
    EXPECT_TRUE(
        testing::wait_until([] { return downloads::background::size(testing::test_downloads()) == 0; }, kDownloadWait));
    EXPECT_TRUE(testing::wait_until([&] { return empty_or_missing(staging()); }, kDownloadWait));
    std::vector<std::string> names;
    for (const auto& entry : sfs::directory_iterator(downloads_folder())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"first.bin"});

    (void)m_events.take();
    EXPECT_EQ(start(url), Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    EXPECT_EQ(statuses().back()["state"], "Finished");
    EXPECT_EQ(statuses().back()["file_name"], "big.bin");
    EXPECT_EQ(platform::cef::contract::file_sha256(downloads_folder() / "big.bin").value_or(""),
              platform::cef::contract::download_sha256(2, size));
}

}  // namespace
}  // namespace bc::plugins::browser
