// Downloads end to end on the model engine: "new_download" through the
// dispatcher into a hidden browser, tab downloads through the save prompt,
// real staging files and the no-replace move into Downloads.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "platform/os/file_dialog/file_dialog.hpp"
#include "plugins/browser/downloads/background.hpp"
#include "plugins/browser/downloads/controller.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/downloads/testing_held_dialog.hpp"
#include "plugins/browser/exit_drain.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "plugins/browser/tabs/services.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"
#include "runtime/exit_phase/exit_phase.hpp"

namespace bc::plugins::browser {
namespace {

namespace sfs = std::filesystem;
using platform::cef::model::ModelDownloadPlan;

// Written out here and not taken from state.hpp, so a changed target there makes the log checks
// below fail.
constexpr std::string_view background_log = "brindlecourt_lib::plugins::browser::downloads::background";
constexpr std::string_view controller_log = "brindlecourt_lib::plugins::browser::downloads::controller";

// A scripted download's plan, field by field.
class Plan {
public:
    explicit Plan(std::int64_t size) { m_plan.size = size; }
    Plan& seed(std::uint32_t seed) {
        m_plan.seed = seed;
        return *this;
    }
    Plan& steps(std::vector<std::int64_t> steps) {
        m_plan.steps = std::move(steps);
        return *this;
    }
    Plan& cut_after(std::int64_t bytes) {
        m_plan.cut_after = bytes;
        return *this;
    }
    Plan& fails() {
        m_plan.fails = true;
        return *this;
    }
    Plan& named(std::string name) {
        m_plan.suggested_name = std::move(name);
        return *this;
    }
    // Lets a chain of setters be passed straight to script_download. The setters return the same
    // object, so the plan is copied once the chain is complete.
    operator ModelDownloadPlan() const { return m_plan; }

private:
    ModelDownloadPlan m_plan;
};

// The content expected of a scripted download: byte i is (i * 131 + seed) modulo 256. With seed 7
// the first bytes are 7, 138 and 13 (262 + 7 = 269, less 256). Different seeds tell two downloads'
// files apart.
std::string scripted_bytes(std::int64_t size, std::uint32_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    for (std::int64_t i = 0; i < size; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((i * 131 + seed) & 0xFF);
    return out;
}

// A file that can't be opened reads as an empty string, just as an empty file does.
std::string download_bytes(const sfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// With the error code, a missing folder gives an empty list instead of throwing. An empty result
// therefore means "no file landed", whether or not the folder was created. Sorted, since directory
// order is unspecified.
std::vector<std::string> download_names(const sfs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class DownloadsTest : public ::testing::Test {
protected:
    // Sets up the tab core on the model engine, records the two download events and points both
    // the staging folder and the file dialogs at test doubles before a test body can start a
    // download.
    void SetUp() override {
        testing::reset_tab_core();
        m_engine = testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events,
                                                 {"download-status", "download-only-tab-event"});
        m_engine->set_download_staging(staging().string());
        m_dialogs = std::make_shared<platform::os::file_dialog::ScriptedBackend>();
        platform::os::file_dialog::install_backend(m_dialogs);
    }
    // Holds for each test here: once its work has settled, no download may be active and no hidden
    // browser left. A test that holds download steps must therefore let them go before it returns.
    // The checks come before the application is finished, while the registries can still be asked.
    void TearDown() override {
        settle();
        EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
        EXPECT_EQ(downloads::background::size(testing::test_downloads()), 0u);
        platform::os::file_dialog::install_backend(nullptr);
        testing::finish_model_tab_core(m_app, *m_engine);
    }

    void settle() { testing::settle_tab_work(*m_app, 30); }
    // Settles until `done` holds, for work that passes through the blocking
    // pool (a dialog's answer); false when it never did within 30 s.
    template <class F>
    bool settle_until(F done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            // Looked at after `done` has failed, so a condition that comes true during the last
            // settle still counts.
            if (std::chrono::steady_clock::now() >= deadline) return false;
            settle();
        }
        return true;
    }
    // Runs a command and settles before it returns its value, so the events and log lines of the
    // work it posted can be checked at once. Held download steps and dialog answers may still be
    // outstanding.
    Json invoke(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        settle();
        return outcome.value;
    }
    // Where a context's finished files are expected, under the XDG_DATA_HOME that m_xdg sets. The
    // profile is not part of the path.
    sfs::path downloads_folder(const std::string& context = "c1") const {
        return m_data.path() / "xdg" / "com.brindlecourt.desktop.core" / context / "Downloads";
    }
    sfs::path staging() const { return m_data.path() / "staging"; }
    // The "download-status" payloads' data, in order.
    std::vector<Json> statuses() {
        std::vector<Json> out;
        // A recorded event is its name, a space and the JSON payload, so the payload starts 16
        // bytes in. The list grows until m_events.take() empties it.
        for (const auto& e : m_events.seen()) {
            if (!e.starts_with("download-status ")) continue;
            out.push_back(Json::parse(e.substr(std::string("download-status ").size()))["data"]);
        }
        return out;
    }
    std::vector<std::string> states() {
        std::vector<std::string> out;
        for (const auto& s : statuses()) out.push_back(s["state"].get<std::string>());
        return out;
    }
    // Covers what was logged since the last logs().take(); tests that compare the exact lines take
    // first.
    std::vector<std::string> log_lines(std::string_view target) {
        std::vector<std::string> out;
        for (const auto& r : m_app->logs().records()) {
            if (r.target == target) out.push_back(r.message);
        }
        return out;
    }
    // Opens a tab in context c1 and returns the last browser id the engine lists, 0 if it lists
    // none. The check is an EXPECT because gtest's ASSERT can't be used in a function that returns
    // a value.
    std::int32_t open_tab(const std::string& id) {
        EXPECT_EQ(invoke("create_browser_tab",
                         testing::tab_args(id, "https://" + id + ".test/", Json{{"contextId", "c1"}})),
                  Json(true));
        const auto ids = m_engine->browser_ids();
        return ids.empty() ? 0 : ids.back();
    }
    Json new_download(const std::string& url, const std::string& context = "c1", const std::string& profile = "p1") {
        return invoke("new_download", {{"url", url}, {"contextId", context}, {"profileId", profile}});
    }

    // Declared before m_xdg, whose initializer reads its path, and before m_app, so the folder
    // outlives both.
    paths::testing::TempFolder m_data;
    paths::testing::ScopedVariable m_xdg{"XDG_DATA_HOME", (m_data.path() / "xdg").string()};
    std::optional<platform::shell::testing::RunningApp> m_app;
    testing::TabEventRecorder m_events;
    std::shared_ptr<platform::cef::model::ModelEngine> m_engine;
    std::shared_ptr<platform::os::file_dialog::ScriptedBackend> m_dialogs;
};

TEST_F(DownloadsTest, NewDownloadRunsInAHiddenBrowserAndLandsWholeUnderItsName) {
    // Four steps of 25000 bytes make up the 100000.
    m_engine->script_download("https://files.test/data/x.bin",
                              Plan(100000).seed(7).steps({25000, 25000, 25000, 25000}));
    EXPECT_EQ(new_download("https://files.test/data/x.bin"), Json(nullptr));
    const auto all = statuses();
    // One update announces the start and one follows each step: the start and the first three
    // steps show InProgress, the fourth completes the file and shows Finished.
    ASSERT_EQ(states(), (std::vector<std::string>{"InProgress", "InProgress", "InProgress", "InProgress", "Finished"}));
    const auto& last = all.back();
    EXPECT_EQ(last["file_name"], "x.bin");
    EXPECT_EQ(last["context"], "c1");
    EXPECT_EQ(last["url"], "https://files.test/data/x.bin");
    EXPECT_EQ(last["full_path"], (downloads_folder() / "x.bin").string());
    EXPECT_EQ(last["percent"], 100);
    EXPECT_EQ(last["received_bytes"], 100000);
    EXPECT_TRUE(last["completed_at"].is_number_integer());
    // The completion time stays null until the download has ended.
    EXPECT_TRUE(all.front()["completed_at"].is_null());
    // The front end follows a download by this id, so it must not change between updates.
    for (const auto& s : all) EXPECT_EQ(s["id"], last["id"]);
    EXPECT_EQ(download_bytes(downloads_folder() / "x.bin"), scripted_bytes(100000, 7));
    // The finished file was moved out of staging, not copied.
    EXPECT_EQ(download_names(staging()), std::vector<std::string>{});
    EXPECT_EQ(m_engine->counts().browsers, 0u);  // the hidden browser closed when idle
}

TEST_F(DownloadsTest, DownloadsOfATakenNameNeverReplaceAFile) {
    // Two ways for a name to be taken: x.bin is a real file, y.bin a link to a target that doesn't
    // exist. A test that follows links would call the second one free.
    sfs::create_directories(downloads_folder());
    { std::ofstream(downloads_folder() / "x.bin") << "old"; }
    sfs::create_symlink("/nonexistent/x", downloads_folder() / "y.bin");
    m_engine->script_download("https://files.test/x.bin", Plan(10).seed(1));
    m_engine->script_download("https://files.test/y.bin", Plan(10).seed(2));
    // Held steps keep the downloads running side by side, so two with the same name have to settle
    // on different files.
    m_engine->hold_download_steps(true);
    EXPECT_EQ(new_download("https://files.test/x.bin"), Json(nullptr));
    EXPECT_EQ(new_download("https://files.test/x.bin"), Json(nullptr));
    EXPECT_EQ(new_download("https://files.test/y.bin"), Json(nullptr));
    m_engine->hold_download_steps(false);
    settle();
    std::vector<std::string> finished;
    for (const auto& s : statuses()) {
        if (s["state"] == "Finished") finished.push_back(s["file_name"].get<std::string>());
    }
    // The order in which the three finish is not part of the check.
    std::sort(finished.begin(), finished.end());
    // x.bin is taken by the old file, so the two downloads get (1) and (2); y.bin is taken by the
    // dangling link, so its download gets (1).
    EXPECT_EQ(finished, (std::vector<std::string>{"x (1).bin", "x (2).bin", "y (1).bin"}));
    // The names that were there first keep their content and kind: the old text, and a link that
    // is still a link.
    EXPECT_EQ(download_bytes(downloads_folder() / "x.bin"), "old");
    EXPECT_TRUE(sfs::is_symlink(downloads_folder() / "y.bin"));
    EXPECT_EQ(download_bytes(downloads_folder() / "x (1).bin"), scripted_bytes(10, 1));
    EXPECT_EQ(download_bytes(downloads_folder() / "x (2).bin"), scripted_bytes(10, 1));
    EXPECT_EQ(download_bytes(downloads_folder() / "y (1).bin"), scripted_bytes(10, 2));
}

TEST_F(DownloadsTest, NamesFromTheServerStayOneComponentInsideDownloads) {
    struct Case {
        std::string suggested, landed;
    };
    // Separators, control characters and the right-to-left override become "_", while "%2F" is not
    // decoded and stays as it is. A name of dots alone falls back to "download", and the
    // staging-like prefix gets a "_" in front. The long name keeps its extension: 244 + 4 = 248
    // bytes. The "a\x01" literal is split because the escape would otherwise take the b as another
    // hex digit.
    const std::vector<Case> cases = {
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..", "download"},
        {"%2F..%2F", "%2F..%2F"},
        {"a\x01"
         "b",
         "a_b"},
        {"evil\xE2\x80\xAEgpj.exe", "evil_gpj.exe"},
        {".brindlecourt-tmp-x", "_.brindlecourt-tmp-x"},
        {std::string(300, 'n') + ".bin", std::string(244, 'n') + ".bin"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested);
        // A URL of its own for each case, so no case meets the plan of an earlier one.
        const std::string url = "https://files.test/n" + std::to_string(i++);
        m_engine->script_download(url, Plan(3).named(c.suggested));
        // Forgets the earlier cases' events, so back() below belongs to this case.
        m_events.take();
        EXPECT_EQ(new_download(url), Json(nullptr));
        const auto all = statuses();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["state"], "Finished");
        EXPECT_EQ(all.back()["file_name"], c.landed);
        EXPECT_TRUE(sfs::exists(downloads_folder() / c.landed));
    }
    // The context's folder holds nothing beside Downloads, so none of the names led one level up.
    EXPECT_EQ(download_names(downloads_folder().parent_path()), std::vector<std::string>{"Downloads"});
}

TEST_F(DownloadsTest, RefusedUrlsAndIdsAnswerNullAndLeaveNoTrace) {
    struct Case {
        Json args;
        std::string target;
        std::string line;  // empty: none
    };
    // The prefix has 19 bytes, so the URL has 2097152 + 19 = 2097171.
    const std::string long_url = "https://files.test/" + std::string(2 * 1024 * 1024, 'a');
    // A bad URL is reported under the background target, a bad context or profile id under the
    // controller's. The id cases use a good URL, so the id alone causes the refusal.
    const std::vector<Case> cases = {
        {{{"url", ""}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: invalid download URL"},
        {{{"url", "not a url"}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: invalid download URL"},
        {{{"url", "http://"}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: invalid download URL"},
        {{{"url", "file:///etc/passwd"}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: refusing a file url"},
        {{{"url", "chrome://settings"}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: refusing a chrome url"},
        {{{"url", "javascript:alert(1)"}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: refusing a javascript url"},
        {{{"url", "blob:https://a.test/x"}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: refusing a blob url"},
        {{{"url", "about:blank"}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         "background::start_download: refusing a about url"},
        {{{"url", long_url}, {"contextId", "c1"}, {"profileId", "p1"}},
         std::string(background_log),
         fmt::format("background::start_download: refusing an over-long url ({} bytes)", long_url.size())},
        {{{"url", "https://files.test/x"}, {"contextId", ""}, {"profileId", "p1"}},
         std::string(controller_log),
         "new_download: invalid context or profile id"},
        {{{"url", "https://files.test/x"}, {"contextId", "../x"}, {"profileId", "p1"}},
         std::string(controller_log),
         "new_download: invalid context or profile id"},
        {{{"url", "https://files.test/x"}, {"contextId", "a/b"}, {"profileId", "p1"}},
         std::string(controller_log),
         "new_download: invalid context or profile id"},
        {{{"url", "https://files.test/x"}, {"contextId", "c1"}, {"profileId", "é"}},
         std::string(controller_log),
         "new_download: invalid context or profile id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Starts each case with an empty log; the comparison below demands exactly one line under
        // the target.
        m_app->logs().take();
        EXPECT_EQ(invoke("new_download", c.args), Json(nullptr));
        EXPECT_EQ(log_lines(c.target), std::vector<std::string>{c.line});
        EXPECT_EQ(downloads::background::size(testing::test_downloads()), 0u);
        EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
        // Searches the records of every target: a refused URL's path must not reach the log.
        for (const auto& r : m_app->logs().records()) EXPECT_EQ(r.message.find("etc/passwd"), std::string::npos);
    }
    // Events are not taken inside the loop, so this covers all the cases together.
    EXPECT_EQ(statuses(), std::vector<Json>{});
    EXPECT_FALSE(sfs::exists(downloads_folder().parent_path().parent_path() / "x"));
    EXPECT_EQ(m_engine->counts().browsers, 0u);
    // An over-long URL is 2 MiB and one byte: exactly 2 MiB is taken.
    EXPECT_EQ(long_url.size(), downloads::background::max_url_bytes + 19);
}

TEST_F(DownloadsTest, ADataUrlLandsWithItsOwnBytesUnderItsLastSegment) {
    struct Case {
        std::string url;
        std::string file_name;
        std::string bytes;
    };
    // The name is what follows the last "/" of the URL, still encoded, while the content is
    // decoded. "data:text/plain,hello" gives the name "plain,hello" and the bytes "hello"; in the
    // second case the name keeps "%3C" where the file has "<". The "%2F" in it is not a separator.
    // An empty body is valid and gives an empty file.
    const Case cases[] = {
        {"data:text/plain,hello", "plain,hello", "hello"},
        {"data:text/html,%3Cb%3Eb%3C%2Fb%3E", "html,%3Cb%3Eb%3C%2Fb%3E", "<b>b</b>"},
        {"data:application/octet-stream;base64,aGVsbG8=", "octet-stream;base64,aGVsbG8=", "hello"},
        {"data:text/plain,", "plain,", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        m_events.take();
        EXPECT_EQ(new_download(c.url), Json(nullptr));
        ASSERT_FALSE(statuses().empty());
        EXPECT_EQ(statuses().back()["state"], "Finished");
        EXPECT_EQ(statuses().back()["file_name"], c.file_name);
        EXPECT_EQ(download_bytes(downloads_folder() / c.file_name), c.bytes);
    }
    m_events.take();
    // One base64 digit carries 6 bits, too few for a byte, so this body can't be decoded. The
    // download is still announced, as a single Error.
    EXPECT_EQ(new_download("data:;base64,a"), Json(nullptr));
    EXPECT_EQ(states(), std::vector<std::string>{"Error"});
    EXPECT_EQ(download_names(staging()), std::vector<std::string>{});
}

TEST_F(DownloadsTest, ACutDownloadEndsAsErrorWithNoFinalNameAndNoStagingFile) {
    // The cut comes at 400 bytes, exactly the first step, so that step's update already shows the
    // Error and no second InProgress comes before it.
    m_engine->script_download("https://files.test/cut.bin", Plan(1000).steps({400, 400, 200}).cut_after(400));
    EXPECT_EQ(new_download("https://files.test/cut.bin"), Json(nullptr));
    EXPECT_EQ(states(), (std::vector<std::string>{"InProgress", "Error"}));
    // A failed download gets a completion time as well, and below it still reports the name it
    // would have had.
    EXPECT_TRUE(statuses().back()["completed_at"].is_number_integer());
    EXPECT_EQ(statuses().back()["file_name"], "cut.bin");
    EXPECT_EQ(download_names(downloads_folder()), std::vector<std::string>{});
    EXPECT_EQ(download_names(staging()), std::vector<std::string>{});
}

TEST_F(DownloadsTest, AFailedStartIsAnnouncedAndEndsAsOneError) {
    m_engine->script_download("https://files.test/404", Plan(1).fails());
    EXPECT_EQ(new_download("https://files.test/404"), Json(nullptr));
    // No InProgress comes first: the front end hears of the download and of its failure in the
    // same event.
    EXPECT_EQ(states(), std::vector<std::string>{"Error"});
    EXPECT_EQ(m_engine->counts().browsers, 0u);
}

TEST_F(DownloadsTest, StopMidwayCancelsAndKeepsNoFile) {
    m_engine->script_download("https://files.test/s.bin", Plan(300).steps({100, 100, 100}));
    m_engine->hold_download_steps(true);
    EXPECT_EQ(new_download("https://files.test/s.bin"), Json(nullptr));
    // Lets one step through and keeps the rest back, so the stop below meets a download that has
    // received 100 of its 300 bytes.
    m_engine->release_download_steps(1);
    settle();
    ASSERT_EQ(states(), (std::vector<std::string>{"InProgress", "InProgress"}));
    const std::string id = statuses().back()["id"];
    EXPECT_TRUE(downloads::controller::has_active_downloads(testing::test_downloads()));
    EXPECT_EQ(invoke("stop_download", {{"id", id}}), Json(nullptr));
    // The cancel shows once the hold is lifted; the states are read after that.
    m_engine->hold_download_steps(false);
    settle();
    EXPECT_EQ(states().back(), "Cancel");
    // The 100 bytes already received must be gone from both folders.
    EXPECT_EQ(download_names(downloads_folder()), std::vector<std::string>{});
    EXPECT_EQ(download_names(staging()), std::vector<std::string>{});
}

TEST_F(DownloadsTest, PauseAndResumeStoreOnlyWhatTheEngineDid) {
    m_engine->script_download("https://files.test/p.bin", Plan(300).steps({100, 100, 100}));
    m_engine->hold_download_steps(true);
    EXPECT_EQ(new_download("https://files.test/p.bin"), Json(nullptr));
    m_engine->release_download_steps(1);
    settle();
    const std::string id = statuses().back()["id"];
    EXPECT_EQ(invoke("pause_download", {{"id", id}}), Json(nullptr));
    // Lifting the hold while the download is paused shows that the pause itself keeps the
    // remaining steps back: the download finishes only after the resume.
    m_engine->hold_download_steps(false);
    settle();
    EXPECT_EQ(states().back(), "InProgress");  // the step in flight reported before the pause held
    {
        // The stored state is read directly because the last event can't show it. The block
        // releases the mutex before resume_download, which has to look up the same record.
        auto& metas = testing::test_downloads().metas;
        std::lock_guard lock(metas.mutex);
        ASSERT_EQ(metas.value.count(id), 1u);
        EXPECT_EQ(metas.value.at(id).state, downloads::meta::DownloadState::Pause);
    }
    // The steps are no longer held, so the resume alone carries the download to its end within
    // this call's settle.
    EXPECT_EQ(invoke("resume_download", {{"id", id}}), Json(nullptr));
    EXPECT_EQ(states().back(), "Finished");
    EXPECT_EQ(download_bytes(downloads_folder() / "p.bin").size(), 300u);
}

TEST_F(DownloadsTest, UnknownIdsAreLoggedBoundedAndAnsweredNull) {
    // Pairs of an id and the form in which the log shows it. A newline is escaped so the id can't
    // break the log line. An id of 256 bytes, the longest accepted, is cut to its first 64 with
    // the full length added.
    const std::vector<std::pair<std::string, std::string>> cases = {{"nope", "nope"},
                                                                    {"", ""},
                                                                    {"a\nb", "a\\nb"},
                                                                    {std::string(256, 'z'),
                                                                     std::string(64, 'z') + "\u2026 (256 bytes)"}};
    for (const auto& command : {"stop_download", "pause_download", "resume_download"}) {
        for (const auto& [id, shown] : cases) {
            SCOPED_TRACE(std::string(command) + " " + shown.substr(0, 10));
            m_app->logs().take();
            EXPECT_EQ(invoke(command, {{"id", id}}), Json(nullptr));
            EXPECT_EQ(log_lines(controller_log),
                      std::vector<std::string>{fmt::format("{}: no download meta for id '{}'", command, shown)});
        }
        // Past the id bound the call is refused before anything looks it up.
        m_app->logs().take();
        // This refusal answers with an error text, unlike an unknown id, which answers null. The
        // log stays empty since the controller never saw the call.
        EXPECT_EQ(invoke(command, {{"id", std::string(65536, 'z')}}),
                  Json(fmt::format(
                      "invalid args `id` for command `{}`: an id has at most 256 bytes, this one has 65536", command)));
        EXPECT_EQ(log_lines(controller_log), std::vector<std::string>{});
    }
}

TEST_F(DownloadsTest, CancelAllAndHasActiveAnswerTheRegistries) {
    // With nothing running, the count is 0 and not an error.
    EXPECT_EQ(invoke("cancel_all_downloads", Json::object()), Json(0));
    EXPECT_EQ(invoke("has_active_downloads", Json::object()), Json(false));
    for (int i = 0; i < 3; ++i) {
        m_engine->script_download("https://files.test/c" + std::to_string(i), Plan(200).steps({100, 100}));
    }
    // With the steps held, the three downloads stay at their first update, so the answers below
    // don't depend on timing.
    m_engine->hold_download_steps(true);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(new_download("https://files.test/c" + std::to_string(i)), Json(nullptr));
    EXPECT_EQ(invoke("has_active_downloads", Json::object()), Json(true));
    // The context and the profile are asked separately; c2 shows that downloads of another context
    // don't count.
    EXPECT_TRUE(downloads::controller::has_active_downloads_for_context(testing::test_downloads(), "c1"));
    EXPECT_FALSE(downloads::controller::has_active_downloads_for_context(testing::test_downloads(), "c2"));
    EXPECT_TRUE(downloads::controller::has_active_downloads_for_profile(testing::test_downloads(), "p1"));
    // The answer is the number of downloads cancelled. Their Cancel events are checked after the
    // hold is lifted.
    EXPECT_EQ(invoke("cancel_all_downloads", Json::object()), Json(3));
    m_engine->hold_download_steps(false);
    settle();
    EXPECT_EQ(states(),
              (std::vector<std::string>{"InProgress", "InProgress", "InProgress", "Cancel", "Cancel", "Cancel"}));
    EXPECT_EQ(invoke("has_active_downloads", Json::object()), Json(false));
    EXPECT_EQ(download_names(downloads_folder()), std::vector<std::string>{});
}

// Each services record has downloads of its own: what runs in the installed
// record's is neither seen, stopped nor cancelled through another record's,
// and nothing outside a record keeps its downloads once it is gone.
TEST_F(DownloadsTest, EachServicesRecordSeesOnlyItsOwnDownloads) {
    m_engine->script_download("https://files.test/own.bin", Plan(200).seed(5).steps({100, 100}));
    m_engine->hold_download_steps(true);
    EXPECT_EQ(new_download("https://files.test/own.bin"), Json(nullptr));
    m_engine->release_download_steps(1);
    settle();
    ASSERT_FALSE(states().empty());
    ASSERT_EQ(states().back(), "InProgress");
    const std::string id = statuses().back()["id"];
    auto& mine = testing::test_downloads();
    // A copy taken under the lock, so its engine id can be used below without holding the mutex.
    std::optional<downloads::meta::DownloadMeta> record;
    {
        std::lock_guard lock(mine.metas.mutex);
        if (auto it = mine.metas.value.find(id); it != mine.metas.value.end()) record = it->second;
    }
    ASSERT_TRUE(record);
    // A second record that is made but not installed, so the commands of this test keep going to
    // the first.
    auto other = services::make_services();
    auto& theirs = *other->downloads;

    EXPECT_TRUE(downloads::controller::has_active_downloads(mine));
    EXPECT_TRUE(downloads::controller::has_active_downloads_for_context(mine, "c1"));
    EXPECT_EQ(downloads::background::size(mine), 1u);
    EXPECT_FALSE(downloads::controller::has_active_downloads(theirs));
    EXPECT_FALSE(downloads::controller::has_active_downloads_for_context(theirs, "c1"));
    EXPECT_FALSE(downloads::controller::has_active_downloads_for_profile(theirs, "p1"));
    EXPECT_EQ(downloads::background::size(theirs), 0u);
    // The same profile and engine id are looked up in both registries; a table shared between
    // records would answer twice.
    EXPECT_TRUE(mine.meta_by_internal("p1", record->internal_id));
    EXPECT_FALSE(theirs.meta_by_internal("p1", record->internal_id));
    m_app->logs().take();
    // For the other record this id is simply unknown, hence the log line of a missing download.
    downloads::controller::stop_download(theirs, id);
    EXPECT_EQ(log_lines(controller_log),
              std::vector<std::string>{fmt::format("stop_download: no download meta for id '{}'", id)});
    EXPECT_EQ(downloads::controller::cancel_all_downloads(theirs), 0u);

    // Taken before the reset; a weak pointer doesn't keep the registries alive and so shows
    // whether something else does.
    const std::weak_ptr<downloads::state::Registries> others_downloads = other->downloads;
    // From here on `theirs` refers to a destroyed object and must not be used.
    other.reset();
    EXPECT_TRUE(others_downloads.expired()) << "something outside the record kept its downloads";

    m_engine->hold_download_steps(false);
    settle();
    // Neither the stop nor the cancel through the other record reached it.
    const auto seen = states();
    EXPECT_EQ(seen.back(), "Finished");
    // Checked as well as the end state, so a cancel that was reported and then overtaken would be
    // noticed.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "Cancel"), 0);
    EXPECT_EQ(download_bytes(downloads_folder() / "own.bin"), scripted_bytes(200, 5));
}

// A download's events go to the application of its record's registry: while
// that application is gone nothing is sent, though the process's handle
// still names this one; given it again, the download's next steps are.
TEST_F(DownloadsTest, ADownloadsEventsGoToTheApplicationOfItsRecordsRegistryOnly) {
    m_engine->script_download("https://files.test/told.bin", Plan(300).seed(3).steps({100, 100, 100}));
    testing::give_installed_record_a_gone_application();
    m_engine->hold_download_steps(true);
    EXPECT_EQ(new_download("https://files.test/told.bin"), Json(nullptr));
    m_engine->release_download_steps(1);
    settle();
    // The download ran its first step all the same; with no application to send to, its events are
    // dropped and not kept for later.
    EXPECT_EQ(states(), std::vector<std::string>{});
    // The application is asked for again at each event, so setting it here is enough for the
    // running download.
    services::installed()->application->set(m_app->app());
    m_engine->hold_download_steps(false);
    settle();
    ASSERT_FALSE(states().empty());
    EXPECT_EQ(states().back(), "Finished");
    // The bytes from before and after the change are both there: losing the events didn't disturb
    // the transfer.
    EXPECT_EQ(download_bytes(downloads_folder() / "told.bin"), scripted_bytes(300, 3));
}

TEST_F(DownloadsTest, NoDownloadIsTakenOnceTheExitPrepares) {
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Preparing);
    EXPECT_EQ(new_download("https://files.test/late.bin"), Json(nullptr));
    EXPECT_EQ(downloads::background::size(testing::test_downloads()), 0u);
    EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
    // The phase is shared by the whole process, so it must be put back or the following tests
    // would have their downloads refused too.
    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Idle);
    EXPECT_EQ(statuses(), std::vector<Json>{});
    // The refusal comes before the Downloads folder is created.
    EXPECT_FALSE(sfs::exists(downloads_folder()));
}

TEST_F(DownloadsTest, ATabDownloadTakesTheSaveAnswerAndNeverReplacesTheChosenFile) {
    const auto browser = open_tab("a");
    sfs::create_directories(downloads_folder());
    { std::ofstream(downloads_folder() / "chosen.bin") << "mine"; }
    // The person picks a file that exists already.
    m_dialogs->push(std::vector<sfs::path>{downloads_folder() / "chosen.bin"});
    m_engine->script_download("https://a.test/file.bin", Plan(50).seed(3));
    m_app->on_main([&] { m_engine->begin_page_download(browser, "https://a.test/file.bin"); });
    // The dialog's answer comes through the blocking pool, so a single settle may return before
    // the download has got it.
    ASSERT_TRUE(settle_until([&] { return !states().empty() && states().back() == "Finished"; }));
    const auto asked = m_dialogs->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].pick, platform::os::file_dialog::Pick::save);
    EXPECT_EQ(states().back(), "Finished");
    // The chosen name is taken, so the number goes between stem and extension. Agreeing to the
    // name in the dialog is not leave to replace the file.
    EXPECT_EQ(statuses().back()["file_name"], "chosen (1).bin");
    EXPECT_EQ(download_bytes(downloads_folder() / "chosen.bin"), "mine");
    EXPECT_EQ(download_bytes(downloads_folder() / "chosen (1).bin"), scripted_bytes(50, 3));
}

TEST_F(DownloadsTest, ACancelledSaveDialogSendsNoEventAndKeepsNothing) {
    const auto browser = open_tab("a");
    // An empty answer stands for a dismissed dialog.
    m_dialogs->push(std::nullopt);
    m_engine->script_download("https://a.test/file.bin", Plan(50));
    m_app->on_main([&] { m_engine->begin_page_download(browser, "https://a.test/file.bin"); });
    // Both conditions are needed: "no active download" also holds before the download has begun,
    // and would end the wait too early.
    ASSERT_TRUE(settle_until([&] {
        return m_dialogs->asked().size() == 1 &&
               !downloads::controller::has_active_downloads(testing::test_downloads());
    }));
    EXPECT_EQ(statuses(), std::vector<Json>{});
    EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));
    EXPECT_EQ(download_names(downloads_folder()), std::vector<std::string>{});
    EXPECT_EQ(download_names(staging()), std::vector<std::string>{});
}

// The exit while a tab's save dialog is open: the download ends cancelled
// with its tab before the drain returns, with no record, event or file, and
// the answer that comes after the drain writes nothing.
TEST_F(DownloadsTest, TheExitWhileASaveDialogIsOpenEndsTheDownloadWithItsTab) {
    auto held = std::make_shared<downloads::testing::HeldDialog>();
    // Takes the place of the scripted dialogs from SetUp; TearDown uninstalls it.
    platform::os::file_dialog::install_backend(held);
    // Cleans up when a failed ASSERT leaves the test early, too: the dialog gets an answer and the
    // phase goes back to Idle. In a full run the dialog was answered before, and this second
    // answer has no one waiting for it.
    struct Exiting {
        downloads::testing::HeldDialog& dialog;
        ~Exiting() {
            dialog.answer(std::nullopt);  // never leaves the dialog's thread waiting
            runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Idle);
        }
    } exiting{*held};
    const auto browser = open_tab("a");
    m_engine->script_download("https://a.test/late.bin", Plan(50));
    m_app->on_main([&] { m_engine->begin_page_download(browser, "https://a.test/late.bin"); });
    // The exit must begin while the dialog is open; without this wait it could come before the
    // dialog is shown.
    ASSERT_TRUE(held->wait_asked());
    settle();
    ASSERT_TRUE(downloads::controller::has_active_downloads(testing::test_downloads()));

    runtime::exit_phase::set_current_phase(runtime::exit_phase::ExitPhase::Preparing);
    // The drain waits by the test's clock: it moves on while the drain runs.
    const auto deadline = m_app->clock().now() + std::chrono::milliseconds(3500);
    // Runs on a thread of its own, because this one has to settle the application and move the
    // clock that the drain waits by.
    auto drained = std::async(std::launch::async, [deadline] { return drain_for_app_exit(deadline); });
    // Each round moves the clock by 250 ms, so 14 rounds reach the deadline of 3500 ms. The limit
    // of 400 rounds keeps a drain that never returns from looping forever.
    for (int i = 0; i < 400 && drained.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) {
        m_app->settle();
        m_app->clock().advance(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(drained.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(drained.get());
    EXPECT_FALSE(downloads::controller::has_active_downloads(testing::test_downloads()));

    // The late answer names a real path, so a file would appear if anything still acted on it.
    held->answer(std::vector<sfs::path>{downloads_folder() / "late.bin"});
    const std::string saves_nothing = "BrowserDialogHandler::on_file_dialog: the exit began; tab 'a' saves nothing";
    bool heard = false;
    // The log line proves that the answer was handled. Without waiting for it, the checks for no
    // event and no file could pass before the answer had arrived.
    for (int i = 0; i < 2000 && !heard; ++i) {
        settle();
        for (const auto& r : m_app->logs().records()) heard = heard || r.message == saves_nothing;
    }
    EXPECT_TRUE(heard);
    EXPECT_EQ(statuses(), std::vector<Json>{});
    EXPECT_EQ(download_names(downloads_folder()), std::vector<std::string>{});
    EXPECT_EQ(download_names(staging()), std::vector<std::string>{});
}

TEST_F(DownloadsTest, ATabClosedMidDownloadHoldsItUntilItEndsAndThenCloses) {
    // The listener and the test share `heard`, so both sides take this mutex and the listener may
    // be called on any thread.
    std::mutex heard_mutex;
    std::vector<std::string> heard;
    const auto listener = testing::test_tabs().add_release_listener([&](std::string_view id) {
        std::lock_guard lock(heard_mutex);
        heard.emplace_back(id);
    });
    // The listener refers to `heard` and its mutex. Declared after them, this guard is destroyed
    // first, so the listener is removed while both still exist, even when an ASSERT ends the test.
    struct Unlisten {
        std::uint64_t handle;
        ~Unlisten() { testing::test_tabs().remove_release_listener(handle); }
    } unlisten{listener};
    auto released = [&] {
        std::lock_guard lock(heard_mutex);
        return heard;
    };
    const auto browser = open_tab("a");
    m_dialogs->push(std::vector<sfs::path>{downloads_folder() / "held.bin"});
    m_engine->script_download("https://a.test/held.bin", Plan(30).steps({10, 10, 10}));
    m_engine->hold_download_steps(true);
    m_app->on_main([&] { m_engine->begin_page_download(browser, "https://a.test/held.bin"); });
    // The first status shows that the save dialog has been answered and the transfer has begun;
    // before that there is no step to release.
    ASSERT_TRUE(settle_until([&] { return !statuses().empty(); }));
    m_engine->release_download_steps(1);
    settle();
    ASSERT_TRUE(downloads::controller::has_active_downloads(testing::test_downloads()));
    // Closing the tab succeeds although 20 of the 30 bytes are still to come.
    EXPECT_TRUE(invoke("close_browser_tab", {{"id", "a"}}).is_object());
    // Re-keyed under a fresh id: the download keeps its tab.
    const auto ids = testing::test_tabs().ids();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0], "a");
    // The move is a release of the old id; the background id is released at its end.
    EXPECT_EQ(released(), std::vector<std::string>{"a"});
    m_engine->hold_download_steps(false);
    settle();
    EXPECT_EQ(states().back(), "Finished");
    EXPECT_EQ(download_bytes(downloads_folder() / "held.bin").size(), 30u);
    // The end of its last download closes the tab that was kept in the background, so the registry
    // is empty.
    EXPECT_EQ(testing::test_tabs().ids(), std::vector<std::string>{});
    bool closed_idle = false;
    // The line must carry the fresh id and not "a", since the tab was moved before the download
    // ended.
    for (const auto& r : m_app->logs().records()) {
        closed_idle = closed_idle || r.message == "remove_tab_download: closing idle background tab '" + ids[0] + "'";
    }
    EXPECT_TRUE(closed_idle);
    EXPECT_EQ(released(), (std::vector<std::string>{"a", ids[0]}));
}

TEST_F(DownloadsTest, ATabRunsAtMost32DownloadsAtOnce) {
    const auto browser = open_tab("a");
    // Held steps keep the accepted downloads from finishing, which would free a place for the
    // 33rd.
    m_engine->hold_download_steps(true);
    // One more than max_tab_downloads. Each has its own URL and target name, so no two results can
    // fall on the same file.
    for (int i = 0; i < 33; ++i) {
        const std::string url = "https://a.test/f" + std::to_string(i);
        m_engine->script_download(url, Plan(20).steps({10, 10}));
        m_dialogs->push(std::vector<sfs::path>{downloads_folder() / ("f" + std::to_string(i))});
        m_app->on_main([&] { m_engine->begin_page_download(browser, url); });
    }
    // Counts over the whole log of this test, so a second refusal would show up in the sum.
    const auto refusals = [&] {
        const auto lines = log_lines("brindlecourt_lib::plugins::browser::downloads::handler");
        return std::count(lines.begin(), lines.end(),
                          "TabDownloadHandler::can_download: tab 'a' already runs 32 downloads");
    };
    // Dialogs and transfers start at different times, so the wait ends when 32 dialogs were shown,
    // 32 updates were sent and the refusal was logged.
    ASSERT_TRUE(
        settle_until([&] { return m_dialogs->asked().size() >= 32 && statuses().size() >= 32 && refusals() > 0; }));
    EXPECT_EQ(refusals(), 1);
    // 33 answers were prepared but 32 dialogs opened: the refused download never asked for a file
    // name.
    EXPECT_EQ(m_dialogs->asked().size(), 32u);
    m_engine->hold_download_steps(false);
    // The accepted downloads are unharmed by the refusal and land under their 32 names once the
    // steps run.
    EXPECT_TRUE(settle_until([&] { return download_names(downloads_folder()).size() == 32; }));
}

}  // namespace
}  // namespace bc::plugins::browser
