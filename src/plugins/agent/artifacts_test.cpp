/*
 * Checks saved documents byte for byte, their file names, the size limit, and removal on drop and
 * by the sweep, all on real folders under the test temp directory. The fixture gives each test an
 * empty folder and a log capture, and lines() narrows that capture to this module's records so
 * whole lists can be compared. Where the drop itself is tested, the session lives in an inner
 * block: on the test's own thread the folder is gone when the block closes, while the runtime test
 * has to poll for it.
 */
#include "plugins/agent/artifacts.hpp"

#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/shell/app.hpp"
#include "runtime/runtime.hpp"
#include "util/log_capture.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::agent::artifacts {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Spells out the expected markup a second time instead of calling the code under test. The title
// must be passed already escaped.
std::string document(std::string_view title, std::string_view body) {
    return std::string(
               "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
               "style-src 'unsafe-inline'\">\n<title>") +
           std::string(title) + "</title>\n</head>\n<body>\n" + std::string(body) + "\n</body>\n</html>\n";
}

class ArtifactsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. Tests within one
        // process reuse the folder, so it is emptied first.
        m_folder = std::filesystem::path(::testing::TempDir()) / ("artifacts-" + std::to_string(::getpid()));
        std::filesystem::remove_all(m_folder);
        std::filesystem::create_directories(m_folder);
        m_log = log::testing::process_capture();
        (void)m_log->take();
    }
    // A session dropped in a test removes its folder later, on a task, and
    // may meet this removal.
    void TearDown() override {
        // The error_code form does not throw if a removal on another thread deletes entries at the
        // same time.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& record : m_log->records()) {
            // Other modules write to the same capture, so only records with this target count.
            // Whatever is not a warning is labelled INFO.
            if (record.target == log_target) {
                out.push_back(std::string(record.level == log::Level::Warn ? "WARN " : "INFO ") + record.message);
            }
        }
        return out;
    }
    std::filesystem::path m_folder;
    std::shared_ptr<log::testing::CaptureLogger> m_log;
};

TEST_F(ArtifactsTest, APageIsSavedAsItsDocumentUnderTheNamesLastComponent) {
    const auto dir = m_folder / "session";
    {
        auto session = ArtifactSession::in_folder(dir);
        // Only "report.pdf" of the name is used, and its extension becomes html. In the title the
        // angle brackets and the ampersand are escaped while both kinds of quote stay.
        auto saved = session->save_article("https/site/report.pdf", "a<b>&c \"q\" 'a'", "<p>one</p>\n<p>two</p>");
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_EQ(*saved, dir / "report.html");
        EXPECT_EQ(read_file(*saved), document("a&lt;b&gt;&amp;c \"q\" 'a'", "<p>one</p>\n<p>two</p>"));
        // Saving under the same name twice keeps one file, with the later page in it.
        ASSERT_TRUE(session->save_article("page.html", "first", "1"));
        ASSERT_TRUE(session->save_article("page.html", "second", "2"));
        EXPECT_EQ(read_file(dir / "page.html"), document("second", "2"));
    }
    const struct {
        const char* name;
        const char* file;
    } names[] = {{"report.pdf", "report.html"},
                 {"page.html", "page.html"},
                 {"notes", "notes.html"},
                 {".hidden", ".hidden.html"},
                 {"a.b.c", "a.b.html"},
                 {"../../x", "x.html"},
                 {"", "tab.html"},
                 {"..", "tab.html"},
                 {"/", "tab.html"},
                 {".", "tab.html"},
                 {"a/b/..", "tab.html"},
                 {"dir/", "dir.html"}};
    // article_path works on names alone, so it can be checked after the session and its folder are
    // gone.
    for (const auto& row : names) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(article_path(dir, row.name), dir / row.file);
    }
}

TEST_F(ArtifactsTest, TheWholeDocumentIsHeldToThreeHundredFiftyKiB) {
    EXPECT_TRUE(ensure_within_attachment_limit(358'400));
    const types::error::Error too_large{505, "The page is too large to attach (350 KiB, limit 350 KiB)"};
    // One byte over is refused, yet the text says 350 KiB against 350 KiB, because 358,401 / 1024
    // is cut to a whole number.
    EXPECT_EQ(ensure_within_attachment_limit(358'401).error(), too_large);
    // The size of everything but the body, with the one-letter title included: 202 bytes. A body
    // of 358,400 - 202 = 358,198 bytes then lands exactly on the limit, and one more byte passes
    // it.
    const std::size_t frame = document("t", "").size();
    auto session = ArtifactSession::in_folder(m_folder / "s");
    auto exact = session->save_article("exact", "t", std::string(358'400 - frame, 'x'));
    ASSERT_TRUE(exact);
    EXPECT_EQ(std::filesystem::file_size(*exact), 358'400u);
    EXPECT_EQ(session->save_article("over", "t", std::string(358'401 - frame, 'x')).error(), too_large);
    EXPECT_FALSE(std::filesystem::exists(m_folder / "s" / "over.html"));
    // One warning comes from the direct call and one from the refused save; the accepted sizes log
    // nothing.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"WARN [ensure_within_attachment_limit] rejecting 350 KiB, limit is 350 KiB",
                                        "WARN [ensure_within_attachment_limit] rejecting 350 KiB, limit is 350 KiB"}));
}

TEST_F(ArtifactsTest, TheDropRemovesTheFolderButNoLinkedTarget) {
    const auto outside = m_folder / "outside";
    std::filesystem::create_directories(outside / "inner");
    std::ofstream(outside / "inner" / "keep.txt") << "keep";
    const auto dir = m_folder / "session";
    {
        auto session = ArtifactSession::in_folder(dir);
        ASSERT_TRUE(session->save_article("a", "t", "b"));
        // One link to a folder at the top and one to a file two levels down: a removal that
        // followed links at either depth would reach keep.txt.
        std::filesystem::create_directory_symlink(outside, dir / "link");
        std::filesystem::create_directories(dir / "deep" / "er");
        std::filesystem::create_symlink(outside / "inner" / "keep.txt", dir / "deep" / "er" / "file-link");
    }
    // symlink_status does not follow a link, so even a dangling link left at this path would count
    // as existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir)));
    EXPECT_EQ(read_file(outside / "inner" / "keep.txt"), "keep");
    {
        auto nothing_saved = ArtifactSession::in_folder(m_folder / "never");
        auto no_root = ArtifactSession::in_folder(std::nullopt);
        EXPECT_EQ(no_root->save_article("a", "t", "b").error(),
                  (types::error::Error{504, "The page could not be saved to attach to the request"}));
    }
    const auto quoted = [](const std::filesystem::path& p) { return "\"" + p.string() + "\""; };
    // The complete list also shows that the session without a folder logged nothing, neither for
    // its refused save nor for its drop.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{
                  "INFO [remove_session_dir] session directory " + quoted(dir) + " removed successfully",
                  "WARN [remove_session_dir] session directory " + quoted(m_folder / "never") + " not found"}));
}

TEST_F(ArtifactsTest, AFolderThatCannotBeMadeFailsTheSaveWithAWarning) {
    // A regular file in the place of a parent folder makes the creation fail whatever rights the
    // test runs with.
    std::ofstream(m_folder / "file") << "x";
    auto session = ArtifactSession::in_folder(m_folder / "file" / "session");
    EXPECT_EQ(session->save_article("a", "t", "b").error().code, 504);
    const auto logged = lines();
    ASSERT_FALSE(logged.empty());
    // Only the start is compared, since the rest is the system's own error text.
    EXPECT_TRUE(logged[0].starts_with("WARN [save_article] failed to create \"" +
                                      (m_folder / "file" / "session").string() + "\": "))
        << logged[0];
}

TEST_F(ArtifactsTest, SavesFromSeveralThreadsShareTheFolderTheyMakeTogether) {
    auto session = ArtifactSession::in_folder(m_folder / "race");
    std::vector<std::thread> threads;
    std::atomic<int> saved{0};
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop goes on changing it. The references stay
        // valid because all threads are joined before the test ends.
        threads.emplace_back([&, i] {
            if (session->save_article("page-" + std::to_string(i), "t", "b")) ++saved;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(saved.load(), 8);
    std::size_t files = 0;
    // The threads save under eight different names, so eight files prove that no save was lost
    // while the folder was being made.
    for (const auto& entry : std::filesystem::directory_iterator(m_folder / "race")) files += entry.is_regular_file();
    EXPECT_EQ(files, 8u);
}

TEST_F(ArtifactsTest, ALargeSessionDroppedOnAWorkerIsRemovedOnTheBlockingPool) {
    const auto dir = m_folder / "large";
    auto session = ArtifactSession::in_folder(dir);
    ASSERT_TRUE(session->save_article("first", "t", "b"));
    // Gives the removal enough entries to be real work, so that running it on a worker would hold
    // that worker up.
    for (int i = 0; i < 10'000; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
    runtime::Runtime rt;
    std::atomic<int> ticks{0};
    auto timer = rt.run_every(std::chrono::milliseconds(1), [&] { ++ticks; });
    std::promise<bool> dropped_on_worker;
    // The session is moved into the task, which makes the task the holder of the last handle, so
    // the destructor runs on the worker. The lambda is mutable because reset changes the captured
    // pointer.
    rt.spawn([&, session = std::move(session)]() mutable {
        session.reset();  // hands the removal off and returns
        dropped_on_worker.set_value(runtime::Runtime::on_runtime_thread());
    });
    // Waits until the drop has returned. A false value would mean the drop ran off the runtime and
    // took the direct path, which is not the one tested here.
    ASSERT_TRUE(dropped_on_worker.get_future().get());
    // Event-based: the folder goes within a generous bound, timers keep firing.
    for (int i = 0; i < 600 && std::filesystem::exists(dir); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(std::filesystem::exists(dir));
    const int seen = ticks.load();
    // Waits for a tick later than the folder's removal, for at most about 600 × 10 ms = 6 seconds,
    // and stops at the first one.
    for (int i = 0; i < 600 && ticks.load() == seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(ticks.load(), seen);
    // The callback refers to the local ticks, so the timer is cancelled before the test returns.
    timer.cancel();
}

TEST_F(ArtifactsTest, TheSweepRemovesTheRootOfEarlierRunsAndRecordsItsPlace) {
    platform::shell::Builder builder;
    auto app = builder.build({});
    ASSERT_TRUE(app) << app.error().to_string();
    const char* old = ::getenv("XDG_DATA_HOME");
    // Copied at once, because the pointer from getenv may not survive the setenv that follows.
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (m_folder / "xdg").c_str(), 1);
    const auto root = artifacts_dir(app->handle());
    ASSERT_TRUE(root);
    EXPECT_EQ(root->filename(), "agent");
    // The root is canonical, so the test folder must be too; if the temp directory is reached
    // through a link, the plain path would not be a prefix.
    EXPECT_TRUE(root->native().starts_with(std::filesystem::canonical(m_folder).native()));

    sweep(app->handle());  // no root: nothing said
    EXPECT_EQ(lines(), std::vector<std::string>{});
    // One folder is named like a session and the other is not: the sweep takes the whole root
    // whatever its entries are called.
    std::filesystem::create_directories(*root / "0b7a7c9e-1111-4222-8333-444455556666" / "sub");
    std::filesystem::create_directories(*root / "convert-AbC123" / "profile");
    std::ofstream(*root / "convert-AbC123" / "in.docx") << "x";
    // The first sweep has already left its entry, so the journal is cleared to hold only what the
    // second one records.
    startup_journal::clear();
    sweep(app->handle());
    EXPECT_FALSE(std::filesystem::exists(*root));
    EXPECT_EQ(startup_journal::snapshot(), std::vector<std::string>{"plugins::agent::artifacts::sweep"});
    // A variable that was not set before is removed again, not left empty, so later tests in this
    // process find the environment unchanged.
    if (kept) {
        ::setenv("XDG_DATA_HOME", kept->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
}  // namespace bc::plugins::agent::artifacts
