// Downloads on Debian's Chromium through the real dispatcher: "new_download"
// into a hidden browser, two of one name at once, and a tab's attachment
// saved without a desktop chooser. Files come from the local page server.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "platform/cef/contract/page_server.hpp"
#include "platform/os/file_dialog/file_dialog.hpp"
#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/exit_drain.hpp"
#include "plugins/browser/end_to_end/testing_downloads_chromium.hpp"
#include "plugins/data_root/paths.hpp"
#include "runtime/exit_phase/exit_phase.hpp"
#include "util/base64.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"

namespace bc::plugins::browser {
namespace {

namespace sfs = std::filesystem;
namespace chromium = platform::cef::chromium;
using testing::DownloadsOnChromiumTest;
using testing::kDownloadWait;
using testing::tab_download_args;

// Runs one large attachment through "new_download" and follows it by its status events, because
// the command itself answers null. The last status carries the outcome, and the ones before it may
// only be "InProgress". The final checks cover the file's bytes, the list of active downloads and
// the staging folder.
TEST_F(DownloadsOnChromiumTest, NewDownloadLandsWholeNeverPendingAndTheHiddenBrowserCloses) {
    // 31,457,280 bytes. The size goes to the page server in the query and later to attachment(),
    // which builds the expected content, so both sides must use this one constant.
    constexpr std::size_t size = 30 * 1024 * 1024;
    const auto url = m_pages->url("/attachment", {{"bytes", std::to_string(size)}, {"filename", "big.bin"}});
    auto reply = m_app->invoke("new_download", Json{{"url", url}, {"contextId", "c1"}, {"profileId", "p1"}});
    EXPECT_EQ(reply.value, Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    const auto all = statuses();
    // Stops one short of the end, since the last status is the final one. Writing i + 1 < size()
    // rather than i < size() - 1 keeps the unsigned count from wrapping when the list is empty.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["state"], "InProgress");
    EXPECT_EQ(all.back()["state"], "Finished");
    EXPECT_EQ(all.back()["file_name"], "big.bin");
    EXPECT_TRUE(all.back()["completed_at"].is_number_integer());
    EXPECT_EQ(all.back()["full_path"], (downloads_folder() / "big.bin").string());
    EXPECT_EQ(content(downloads_folder() / "big.bin"), attachment(size));
    EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
    // The staging folder belongs to the profile, so its path contains the "p1" passed as
    // profileId. is_empty throws when the folder is missing, so this check also needs the folder
    // to have been created.
    const auto staging = m_folder.path() / "data" / "User Data" / "p1" / "bc-download-staging";
    EXPECT_TRUE(sfs::is_empty(staging));
}

// Every data URL lands with its bytes, named by its last "/" segment:
// those Chromium would show rather than save (text, HTML, an image) too,
// one of 2 MiB (the longest taken) under a name cut to one file name; one
// that does not decode is one "Error" and no file.
TEST_F(DownloadsOnChromiumTest, EveryDataUrlLandsWithItsBytesUnderItsLastSegment) {
    const std::string png =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    const std::string big_prefix = "data:text/plain,";
    // Fills the URL to exactly max_url_bytes, prefix included. The prefix is 16 characters, so a
    // limit of 2 MiB (2,097,152) leaves 2,097,136 letters of data.
    const std::string big = big_prefix + std::string(downloads::background::max_url_bytes - big_prefix.size(), 'b');
    struct Case {
        std::string name;
        std::string url;
        std::string file_name;
        std::string bytes;
    };
    // The expected name is the raw text after the last "/", with the percent escapes left in,
    // while the expected bytes are decoded: "data:text/html,%3Cp%3E..." gives the name
    // "html,%3Cp%3E..." and content starting "<p>". The image's base64 has no "/" of its own,
    // which would move the start of the name. The longest case keeps "plain," and 242 letters, a
    // name of 248 bytes, but all of its data.
    const std::vector<Case> cases = {
        {"plain text", "data:text/plain,hello3", "plain,hello3", "hello3"},
        {"HTML", "data:text/html,%3Cp%3Ehi%3C%2Fp%3E", "html,%3Cp%3Ehi%3C%2Fp%3E", "<p>hi</p>"},
        {"an image", "data:image/png;base64," + png, "png;base64," + png,
         *util::base64::decode(png, util::base64::Alphabet::Standard, util::base64::Padding::Required)},
        {"octets", "data:application/octet-stream;base64,aGVsbG8=", "octet-stream;base64,aGVsbG8=", "hello"},
        {"2 MiB", big, "plain," + std::string(242, 'b'), big.substr(big_prefix.size())},
    };
    // Each pass discards the events of the pass before, so that ended() == 1 and statuses() speak
    // of this case's download alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)m_events.take();
        EXPECT_EQ(start(c.url), Json(nullptr));
        ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
        const auto all = statuses();
        ASSERT_FALSE(all.empty());
        for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["state"], "InProgress");
        EXPECT_EQ(all.back()["state"], "Finished");
        EXPECT_EQ(all.back()["file_name"], c.file_name);
        EXPECT_EQ(all.back()["full_path"], (downloads_folder() / c.file_name).string());
        EXPECT_EQ(content(downloads_folder() / c.file_name), c.bytes);
        // Checked at once, without waiting: for a data URL, staging must already be clear when the
        // final status is seen.
        EXPECT_TRUE(empty_or_missing(staging()));
    }
    (void)m_events.take();
    // Empties the log first, so that a matching message found below can only come from the
    // download started next.
    m_app->logs().take();
    // A single base64 character holds 6 bits, less than one byte, so this data cannot be decoded.
    // The command still answers null, and the failure shows only in the status and the log.
    EXPECT_EQ(start("data:;base64,a"), Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    // Exactly one status: the download fails before any "InProgress" is sent.
    EXPECT_EQ(statuses().size(), 1u);
    EXPECT_EQ(statuses().back()["state"], "Error");
    bool said = false;
    for (const auto& r : m_app->logs().records()) {
        said = said || r.message == "start_download: the data of a data URL is not base64; no download";
    }
    EXPECT_TRUE(said);
    // Counts the entries of the folder. One file per case and no more means that no case saved a
    // second copy and that the failed URL left nothing.
    EXPECT_EQ(std::distance(sfs::directory_iterator(downloads_folder()), sfs::directory_iterator()),
              static_cast<std::ptrdiff_t>(cases.size()));
    EXPECT_TRUE(empty_or_missing(staging()));
}

// Starts both downloads before waiting for either, so they compete for the name "x.bin". One must
// take it and the other must get a numbered name.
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
    // Either download may finish first, so the names are sorted before the comparison. A space
    // sorts before a dot, which puts "x (1).bin" ahead of "x.bin".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"x (1).bin", "x.bin"}));
    // Both files must equal the same 200,000 bytes, which rules out one download writing into the
    // other's file or cutting it short.
    EXPECT_EQ(content(downloads_folder() / "x.bin"), attachment(200000));
    EXPECT_EQ(content(downloads_folder() / "x (1).bin"), attachment(200000));
}

// A 404 and a 500 must behave alike, although the server sends a body with each: the body must not
// be saved as if it were the file.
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
        // The name comes from the last path segment of the URL, "status", without its query.
        EXPECT_EQ(statuses().back()["file_name"], "status");
        // Waited for rather than checked at once, because the background entry may outlive the
        // final status by a moment. It also keeps one code's download from running into the next.
        EXPECT_TRUE(testing::wait_until([] { return downloads::background::size(testing::test_downloads()) == 0; },
                                        kDownloadWait));
    }
    std::error_code ec;
    // No download landed, so the folder may never have been created. The exists test comes first
    // because is_empty throws on a missing path.
    EXPECT_TRUE(!sfs::exists(downloads_folder(), ec) || sfs::is_empty(downloads_folder()));
}

// Opens a tab on an attachment whose name is already taken in the downloads folder. The download
// must step aside to a numbered name and leave the older file as it was.
TEST_F(DownloadsOnChromiumTest, ATabsAttachmentLandsInDownloadsWithoutAChooser) {
    // Stands in for the desktop chooser and hands out the answers pushed to it. It has to be
    // installed before the tab opens, since the page's download asks for a path as soon as it
    // begins.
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
    // Taken out only after the download has ended, so that its request met the scripted answer.
    // The test keeps its own shared pointer, so asked() can still be read afterwards.
    platform::os::file_dialog::install_backend(nullptr);
    EXPECT_EQ(scripted->asked().size(), 1u);
    EXPECT_EQ(statuses().back()["state"], "Finished");
    EXPECT_EQ(statuses().back()["file_name"], "a (1).bin");
    // The earlier file still holds "mine": even though the dialog's answer named this very path,
    // the download did not overwrite it.
    EXPECT_EQ(content(downloads_folder() / "a.bin"), "mine");
    EXPECT_EQ(content(downloads_folder() / "a (1).bin"), attachment(5000));
}

// Chromium resumes a cut connection by itself against a server that answers
// ranges by a strong ETag: "Range: bytes=K-" with If-Range, every update
// "InProgress" (no passing end), then "Finished" whole.
TEST_F(DownloadsOnChromiumTest, ACutDownloadResumesByRangeAndLandsWhole) {
    constexpr std::uint64_t size = 8 * 1024 * 1024;
    // Multiplies before dividing, as 4 / 10 alone would be 0 in integers. 8,388,608 * 4 / 10 gives
    // 3,355,443, so the second request must ask for "bytes=3355443-".
    constexpr std::uint64_t cut = size * 4 / 10;
    // Kept apart from the origin because the server records each request by its target, and the
    // same text is compared with both hits below.
    const std::string target = platform::cef::contract::local_path(
        "/download",
        {{"size", std::to_string(size)}, {"seed", "11"}, {"cut", std::to_string(cut)}, {"name", "cut.bin"}});
    EXPECT_EQ(start(m_pages->origin() + target), Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    const auto all = statuses();
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i]["state"], "InProgress");
    EXPECT_EQ(all.back()["state"], "Finished");
    // The expected digest is computed from the seed and the size, so a repeated or missing stretch
    // at the join would show. If no digest can be read, value_or gives an empty text, which fails
    // the comparison instead of reading an empty optional.
    EXPECT_EQ(platform::cef::contract::file_sha256(downloads_folder() / "cut.bin").value_or(""),
              platform::cef::contract::download_sha256(11, size));
    const auto hits = m_pages->hits();
    // Two requests exactly: the first one and a single resume. This is an ASSERT because the lines
    // below index both.
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(Json::parse(hits[0].value), (Json{{"target", target}, {"range", nullptr}, {"if_range", nullptr}}));
    // If-Range carries the ETag of the same seed and size. It tells the server to send the rest
    // only if the content is unchanged, and otherwise the whole body, so old and new bytes cannot
    // be mixed.
    EXPECT_EQ(Json::parse(hits[1].value), (Json{{"target", target},
                                                {"range", fmt::format("bytes={}-", cut)},
                                                {"if_range", platform::cef::contract::download_etag(11, size)}}));
    EXPECT_TRUE(testing::wait_until([&] { return empty_or_missing(staging()); }, kDownloadWait));
}

// What a server does wrong ends the download once, with no final name.
TEST_F(DownloadsOnChromiumTest, ServersThatFailOrStreamEndOnceAsTheirAnswerSays) {
    struct Case {
        std::string name;
        std::string url;
        std::string state;
        std::optional<std::pair<std::string, std::string>> file = std::nullopt;  // name, SHA-256
        // Set for a body sent without a length, where a percent of -1 stands for a total not yet
        // known.
        bool unknown_total = false;
    };
    const std::vector<Case> cases = {
        // Chromium cannot resume without ranges and a validator: it starts
        // again from the first byte.
        {"cut without ranges",
         download_url(
             {{"size", "4000000"}, {"seed", "4"}, {"cut", "1600000"}, {"norange", "1"}, {"name", "norange.bin"}}),
         "Finished", std::pair{std::string("norange.bin"), platform::cef::contract::download_sha256(4, 4000000)}},
        {"a body shorter than its length every time",
         download_url({{"size", "4000000"}, {"seed", "4"}, {"short", "1600000"}, {"name", "short.bin"}}), "Error"},
        {"an error status", download_url({{"status", "500"}, {"name", "error.bin"}}), "Error"},
        {"a redirect loop", m_pages->url("/redirect", {{"loop", "1"}}), "Error"},
        {"chunked", download_url({{"size", "300000"}, {"seed", "5"}, {"chunked", "1"}, {"name", "chunked.bin"}}),
         "Finished", std::pair{std::string("chunked.bin"), platform::cef::contract::download_sha256(5, 300000)}, true},
        {"no bytes", download_url({{"size", "0"}, {"name", "empty.bin"}}), "Finished",
         std::pair{std::string("empty.bin"), platform::cef::contract::download_sha256(0, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)m_events.take();
        EXPECT_EQ(start(c.url), Json(nullptr));
        ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
        const auto all = statuses();
        EXPECT_EQ(all.back()["state"], c.state);
        if (c.unknown_total) {
            // Chromium names the total only once the last byte is in.
            EXPECT_EQ(all.front()["percent"], -1);
            for (const auto& s : all) {
                // Statuses that already hold the final byte count are left out, since the total
                // may be known by then. With 300,000 bytes, an update at 120,000 must say -1,
                // while one at 300,000 may say otherwise.
                if (s["received_bytes"] != all.back()["received_bytes"]) {
                    EXPECT_EQ(s["percent"], -1);
                }
            }
        }
        if (c.file) {
            EXPECT_EQ(all.back()["file_name"], c.file->first);
            EXPECT_EQ(platform::cef::contract::file_sha256(downloads_folder() / c.file->first).value_or(""),
                      c.file->second);
        }
        // The background entry and the staging file may go a little after the final status.
        // Waiting for both here keeps a case from starting amid the remains of the one before.
        EXPECT_TRUE(testing::wait_until([] { return downloads::background::size(testing::test_downloads()) == 0; },
                                        kDownloadWait));
        EXPECT_TRUE(testing::wait_until([&] { return empty_or_missing(staging()); }, kDownloadWait));
    }
    // Three files for six cases: the failed ones left neither a final nor a partial file.
    // Directory order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& entry : sfs::directory_iterator(downloads_folder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"chunked.bin", "empty.bin", "norange.bin"}));
}

// A stop of a download whose server went quiet ends it as "Cancel" with no
// file; pause and resume change nothing on Chromium, and it lands whole.
TEST_F(DownloadsOnChromiumTest, StopEndsAHangingDownloadAndPauseChangesNothing) {
    EXPECT_EQ(start(download_url({{"size", "4000000"}, {"hang", "1000000"}, {"name", "hang.bin"}})), Json(nullptr));
    // Waits until exactly the 1,000,000 bytes sent before the silence have arrived. The stop then
    // meets a download with no data moving, and must end it without help from a further update.
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto all = statuses();
            return !all.empty() && all.back()["received_bytes"] == 1000000;
        },
        kDownloadWait));
    // Only one download has run in this test so far, so the first status is sure to carry its id.
    const std::string hanging = statuses().front()["id"];
    EXPECT_EQ(m_app->invoke("stop_download", Json{{"id", hanging}}).value, Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    EXPECT_EQ(statuses().back()["state"], "Cancel");
    EXPECT_TRUE(empty_or_missing(downloads_folder()));
    EXPECT_TRUE(testing::wait_until([&] { return empty_or_missing(staging()); }, kDownloadWait));

    (void)m_events.take();
    (void)m_app->take_log("");
    constexpr std::uint64_t size = 3 * 1024 * 1024;
    // Slow enough to be caught running on any machine: about 3 s.
    EXPECT_EQ(
        start(download_url({{"size", std::to_string(size)}, {"seed", "6"}, {"rate", "1048576"}, {"name", "slow.bin"}})),
        Json(nullptr));
    // Pause and resume need the id of a live download, so the test waits for its first
    // "InProgress" status and takes the id from there.
    const auto running = wait_for_state("InProgress");
    ASSERT_TRUE(running);
    const std::string id = (*running)["id"];
    // Both commands answer null although the engine can do neither. The refusal shows in the two
    // warnings checked at the end, and in the absence of a "Pause" status.
    EXPECT_EQ(m_app->invoke("pause_download", Json{{"id", id}}).value, Json(nullptr));
    EXPECT_EQ(m_app->invoke("resume_download", Json{{"id", id}}).value, Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    for (const auto& s : statuses()) EXPECT_NE(s["state"], "Pause");
    EXPECT_EQ(statuses().back()["state"], "Finished");
    EXPECT_EQ(platform::cef::contract::file_sha256(downloads_folder() / "slow.bin").value_or(""),
              platform::cef::contract::download_sha256(6, size));
    const auto lines = m_app->take_log(downloads::state::log_target_controller);
    for (const auto& expected :
         {fmt::format("WARN DownloadMeta::pause: the engine cannot pause download '{}'", id),
          fmt::format("WARN DownloadMeta::resume: the engine cannot resume download '{}'", id)}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << ::testing::PrintToString(lines);
    }
}

// The exit cancels three running downloads and every hidden browser closes
// within the exit's bound; nothing lands.
TEST_F(DownloadsOnChromiumTest, TheExitCancelsRunningDownloadsAndDrains) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(start(download_url(
                      {{"size", "2000000"}, {"seed", std::to_string(i)}, {"hang", "100000"}, {"name", "exit.bin"}})),
                  Json(nullptr));
    }
    // The exit may begin only once all three are running with their 100,000 bytes in. Otherwise
    // the log could count fewer than three cancelled.
    ASSERT_EQ(wait_running(3, 100000).size(), 3u);
    (void)m_app->take_log("");
    // The deadline is an absolute time, 3.5 seconds from now. True means that the drain finished
    // before it.
    EXPECT_TRUE(drain_for_app_exit(runtime::real_clock()->now() + std::chrono::milliseconds(3500)));
    const auto lines = m_app->take_log(downloads::state::log_target_controller);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO cancel_all_for_exit: cancelled 3 download(s)"), lines.end())
        << ::testing::PrintToString(lines);
    // Checked without a wait, because a drain that returned true must have left no background
    // entry behind.
    EXPECT_EQ(downloads::background::size(testing::test_downloads()), 0u);
    EXPECT_TRUE(empty_or_missing(downloads_folder()));
}

// A killed profile process ends each running download once as "Error"; the
// next download starts a new process, which empties staging, and lands.
TEST_F(DownloadsOnChromiumTest, AKilledChromiumEndsEachRunningDownloadOnceAndTheNextOneLands) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(start(download_url(
                      {{"size", "2000000"}, {"seed", std::to_string(i)}, {"hang", "300000"}, {"name", "killed.bin"}})),
                  Json(nullptr));
    }
    const auto running = wait_running(2, 300000);
    ASSERT_EQ(running.size(), 2u);
    const pid_t pid = profile_process();
    // Must hold before the signal is sent: with a pid of 0, kill would signal the test's own
    // process group.
    ASSERT_GT(pid, 0);
    // A negative pid addresses the whole process group, so the helper processes in it die together
    // with the main one.
    ASSERT_EQ(::kill(-pid, SIGKILL), 0);
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 2; }, kDownloadWait));
    // A multiset keeps duplicates, so a download that reported "Error" twice would add a second
    // entry and differ from the set of running ids.
    std::multiset<std::string> errors;
    for (const auto& s : statuses()) {
        if (s["state"] != "InProgress") {
            EXPECT_EQ(s["state"], "Error");
            errors.insert(s["id"].get<std::string>());
        }
    }
    EXPECT_EQ(errors, (std::multiset<std::string>(running.begin(), running.end())));
    EXPECT_TRUE(empty_or_missing(downloads_folder()));
    EXPECT_TRUE(
        testing::wait_until([] { return downloads::background::size(testing::test_downloads()) == 0; }, kDownloadWait));

    (void)m_events.take();
    EXPECT_EQ(start(download_url({{"size", "100000"}, {"seed", "9"}, {"name", "after.bin"}})), Json(nullptr));
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    EXPECT_EQ(statuses().back()["state"], "Finished");
    EXPECT_EQ(platform::cef::contract::file_sha256(downloads_folder() / "after.bin").value_or(""),
              platform::cef::contract::download_sha256(9, 100000));
    // A different pid shows that the later download ran in a newly started process.
    EXPECT_NE(profile_process(), pid);
    EXPECT_TRUE(testing::wait_until([&] { return empty_or_missing(staging()); }, kDownloadWait));
}

// A stopped profile process (SIGSTOP): the download commands answer within
// their bound, the exit's drain gives up at its deadline, and the engine's
// shutdown kills the stopped process.
TEST_F(DownloadsOnChromiumTest, AStoppedChromiumLeavesTheDownloadCommandsAnswering) {
    EXPECT_EQ(start(download_url({{"size", "2000000"}, {"hang", "200000"}, {"name", "stopped.bin"}})), Json(nullptr));
    const auto running = wait_running(1, 200000);
    ASSERT_EQ(running.size(), 1u);
    const std::string id = *running.begin();
    const pid_t pid = profile_process();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(-pid, SIGSTOP), 0);
    // The order matters: the first four calls use the hanging download while it is still listed,
    // then a new one is started against the stopped process, and the last call cancels whatever
    // remains.
    const std::vector<std::pair<std::string, Json>> calls = {
        {"pause_download", {{"id", id}}},
        {"resume_download", {{"id", id}}},
        {"has_active_downloads", Json::object()},
        {"stop_download", {{"id", id}}},
        {"new_download", {{"url", download_url({{"size", "1000"}})}, {"contextId", "c1"}, {"profileId", "p1"}}},
        {"cancel_all_downloads", Json::object()},
    };
    // Bounds each call separately at 10 seconds, so one slow command cannot hide behind quick
    // ones. Values are not compared; a command only has to answer in time and not be rejected.
    for (const auto& [command, args] : calls) {
        const auto begun = std::chrono::steady_clock::now();
        const auto outcome = m_app->invoke(command, args);
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10)) << command;
        EXPECT_NE(outcome.kind, platform::shell::InvokeOutcome::Kind::Rejected) << command << " " << outcome.value;
    }
    // False is the expected result here: the stopped process cannot confirm that its browsers
    // closed, so the drain runs to its deadline of 3.5 seconds and returns.
    EXPECT_FALSE(drain_for_app_exit(runtime::real_clock()->now() + std::chrono::milliseconds(3500)));
    m_app->settle();
    m_engine->shutdown();
    m_engine_shut_down = true;
    // A stopped process does not act on SIGTERM until it is continued, whereas SIGKILL ends it at
    // once. A count of zero therefore needs a forced kill during shutdown.
    EXPECT_EQ(chromium::live_chromium_processes(), 0);
    EXPECT_TRUE(empty_or_missing(downloads_folder()));
}

// A tab's download whose save dialog is cancelled: no status, nothing kept,
// the tab reported once as one that only downloaded.
TEST_F(DownloadsOnChromiumTest, ACancelledSaveDialogKeepsNothing) {
    auto scripted = std::make_shared<platform::os::file_dialog::ScriptedBackend>();
    // An empty optional is the scripted answer for a dialog closed without a choice.
    scripted->push(std::nullopt);
    platform::os::file_dialog::install_backend(scripted);
    const auto url = download_url({{"size", "100000"}, {"name", "refused.bin"}});
    EXPECT_EQ(m_app->invoke("create_browser_tab", tab_download_args("t1", url)).value, Json(true));
    ASSERT_TRUE(testing::wait_until([&] { return scripted->asked().size() == 1; }, kDownloadWait));
    ASSERT_TRUE(testing::wait_until([&] { return empty_or_missing(staging()); }, kDownloadWait));
    // Counts the events by their name and the space after it, adding 1 for each match. It reads
    // seen() and does not take the events, because it is called repeatedly while waiting and once
    // more afterwards.
    const auto download_only = [&] {
        std::size_t n = 0;
        for (const auto& e : m_events.seen()) n += e.starts_with("download-only-tab-event ");
        return n;
    };
    // Waits for at least one event, so that a duplicate does not turn into a timeout. The exact
    // count below then fails if there were two.
    EXPECT_TRUE(testing::wait_until([&] { return download_only() >= 1; }, kDownloadWait));
    platform::os::file_dialog::install_backend(nullptr);
    EXPECT_EQ(download_only(), 1u);
    EXPECT_EQ(statuses(), std::vector<Json>{});
    EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
    EXPECT_TRUE(empty_or_missing(downloads_folder()));
}

// A tab closed while its download runs: the download keeps a holder, lands
// whole, and the holder closes after it.
TEST_F(DownloadsOnChromiumTest, ATabClosedMidDownloadLetsItFinishAndThenCloses) {
    auto scripted = std::make_shared<platform::os::file_dialog::ScriptedBackend>();
    scripted->push(std::vector<sfs::path>{downloads_folder() / "held.bin"});
    platform::os::file_dialog::install_backend(scripted);
    constexpr std::uint64_t size = 2 * 1024 * 1024;
    // About two seconds: still running when the tab closes.
    const auto url =
        download_url({{"size", std::to_string(size)}, {"seed", "3"}, {"rate", "1048576"}, {"name", "held.bin"}});
    EXPECT_EQ(m_app->invoke("create_browser_tab", tab_download_args("t1", url)).value, Json(true));
    // The close has to come after the download has begun; before that there would be nothing for
    // the tab to keep running.
    ASSERT_TRUE(wait_for_state("InProgress"));
    EXPECT_TRUE(m_app->invoke("close_browser_tab", Json{{"id", "t1"}}).value.is_object());
    ASSERT_TRUE(testing::wait_until([&] { return ended() == 1; }, kDownloadWait));
    platform::os::file_dialog::install_backend(nullptr);
    EXPECT_EQ(statuses().back()["state"], "Finished");
    EXPECT_EQ(platform::cef::contract::file_sha256(downloads_folder() / "held.bin").value_or(""),
              platform::cef::contract::download_sha256(3, size));
    // Waited for, since the holder goes only after the final status. An empty id list means that
    // neither the tab nor its holder is left.
    EXPECT_TRUE(testing::wait_until([] { return testing::test_tabs().ids().empty(); }, kDownloadWait));
    const auto lines = m_app->take_log("");
    // Ties the closing to the end of the download and not to the close command. Only the start of
    // the message is matched, because an id that the test does not know follows it.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("remove_tab_download: closing idle background tab '") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace bc::plugins::browser
