/*
 * Runs the `watch` command through a test app on real folders and compares what arrives on the
 * call's channel. Each test builds its own FsTestApp, changes files under `t.home` and then waits
 * for messages, since events come from another thread. The life of a watch is followed from
 * outside, by counting the threads in /proc whose name starts with `fs-watch`. That count covers
 * the whole process, so it is compared with one taken at the start of the test.
 */
#include "platform/shell/plugins/fs/watch.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <string>

#include "platform/shell/plugins/fs/testing_fs_app.hpp"

namespace bc::platform::shell::fs {
namespace {

namespace stdfs = std::filesystem;
using testing::ChannelMessage;
using testing::FsTestApp;

Json change(std::string_view kind, std::vector<std::string> paths) { return Json{{"kind", kind}, {"paths", paths}}; }

bool has(const std::vector<ChannelMessage>& messages, std::uint32_t channel, const Json& data) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const ChannelMessage& m) { return m.channel == channel && m.data == data; });
}

// A thread may end between the listing and the read of its `comm`; the read then gives nothing and
// the thread is not counted. The prefix is matched because `comm` ends in a line break.
std::size_t watch_threads() {
    std::size_t count = 0;
    for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
        const auto name = FsTestApp::read(task.path() / "comm");
        if (name && name->starts_with("fs-watch")) ++count;
    }
    return count;
}

// Threads name themselves once running, and leave /proc just after a join:
// wait a moment for the count.
bool watch_threads_become(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The count must be exact: one thread too many fails after five seconds just as one too few
    // does.
    while (watch_threads() != count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(FsWatch, ChangesReachTheCallsChannel) {
    FsTestApp t;
    const stdfs::path dir = t.home / "watched";
    stdfs::create_directories(dir / "sub");
    const Json rid =
        t.ok("main", "watch",
             Json{{"paths", {dir.native()}}, {"options", {{"recursive", true}}}, {"onEvent", "__CHANNEL__:7"}});
    ASSERT_TRUE(rid.is_number_unsigned());

    FsTestApp::write(dir / "new.txt", "x");
    FsTestApp::write(dir / "sub" / "deep.txt", "y");
    // Written ahead of `later` in the same folder, so a record for it would be due before those
    // waited for below, and the last loop would find it.
    FsTestApp::write(dir / ".hidden", "z");
    stdfs::create_directories(dir / "later");
    // An inotify watch covers one folder, not the tree under it. A file written into `later` at
    // once could come before the watch on that folder, so the test first waits for the folder's
    // own record.
    ASSERT_TRUE(
        t.wait_messages([&](const auto& m) { return has(m, 7, change("create", {(dir / "later").native()})); }));
    // A folder made after the watch began is watched too.
    FsTestApp::write(dir / "later" / "inner.txt", "w");
    // The kernel reports a move as two events; the test wants one `rename` record holding both
    // paths, the old one first.
    stdfs::rename(dir / "new.txt", dir / "renamed.txt");
    stdfs::remove(dir / "sub" / "deep.txt");
    const std::vector<Json> expected = {
        change("create", {(dir / "new.txt").native()}),
        change("modify", {(dir / "new.txt").native()}),
        change("create", {(dir / "sub" / "deep.txt").native()}),
        change("create", {(dir / "later" / "inner.txt").native()}),
        change("rename", {(dir / "new.txt").native(), (dir / "renamed.txt").native()}),
        change("remove", {(dir / "sub" / "deep.txt").native()}),
    };
    // The records may come in any order and among others. The result is kept, not asserted on the
    // spot, so that a failure prints everything that did arrive.
    const bool all = t.wait_messages([&](const auto& m) {
        return std::all_of(expected.begin(), expected.end(), [&](const Json& e) { return has(m, 7, e); });
    });
    const auto seen = t.messages_now();
    std::string dump;
    for (const auto& m : seen) dump += m.data.dump() + "\n";
    EXPECT_TRUE(all) << dump;
    for (const auto& m : seen) {
        EXPECT_EQ(m.webview, "main");
        // Hidden names never reach the page.
        EXPECT_EQ(m.data.dump().find(".hidden"), std::string::npos) << m.data.dump();
    }
}

TEST(FsWatch, AWatchEndsWithItsCloseOrItsWebview) {
    FsTestApp t;
    const stdfs::path dir = t.home / "w";
    stdfs::create_directories(dir);
    const std::size_t before = watch_threads();
    const Json closed = t.ok("main", "watch", Json{{"paths", {dir.native()}}, {"onEvent", "__CHANNEL__:1"}});
    (void)t.ok("files", "watch", Json{{"paths", {dir.native()}}, {"onEvent", "__CHANNEL__:2"}});
    // Two watches on the same folder share no thread, so the count goes up by two.
    EXPECT_TRUE(watch_threads_become(before + 2));

    // Another web view cannot end it.
    const auto refused = t.call("files", "fstat", Json{{"rid", closed}});
    // An id counts only for the web view that got it: asked by `files`, main's id is answered as
    // invalid.
    EXPECT_EQ(refused.value, Json(fmt::format("resource id {} is invalid", closed.get<ResourceId>())));

    std::optional<InvokeOutcome> outcome;
    t.app->handle().invoke(InvokeRequest{"main", "plugin:resources|close", Json{{"rid", closed}}},
                           [&](InvokeOutcome o) { outcome = std::move(o); });
    // There is no wait here: the close must have been answered before `invoke` returned.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, InvokeOutcome::Kind::Resolved);
    EXPECT_TRUE(watch_threads_become(before + 1));

    // No call closes the second watch by its id; the end of its window has to do it.
    ASSERT_TRUE(t.webview("files").window()->destroy());
    EXPECT_TRUE(watch_threads_become(before));

    FsTestApp::write(dir / "after.txt", "x");
    // Silence can only be shown by waiting a while. Nothing in the folder changed earlier, so the
    // whole message list must be empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(t.messages_now().empty());
}

TEST(FsWatch, DelayedChangesComeTogetherWithoutRepeats) {
    FsTestApp t;
    const stdfs::path dir = t.home / "slow";
    stdfs::create_directories(dir);
    FsTestApp::write(dir / "f.txt", "");
    (void)t.ok(
        "main", "watch",
        Json{{"paths", {(dir / "f.txt").native()}}, {"options", {{"delayMs", 400}}}, {"onEvent", "__CHANNEL__:3"}});
    // Each turn appends and flushes, giving the kernel up to twenty separate writes to report.
    // They take far less than the 400 ms delay, so they should fall into one batch and shrink to
    // one record.
    for (int i = 0; i < 20; ++i) {
        std::ofstream out(dir / "f.txt", std::ios::app);
        out << i;
        out.flush();
    }
    ASSERT_TRUE(t.wait_messages([](const auto& m) { return !m.empty(); }));
    // Longer than the 400 ms delay, so a second batch, had one been started, would have arrived
    // before the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto seen = t.messages_now();
    ASSERT_EQ(seen.size(), 1u) << seen.back().data.dump();
    EXPECT_EQ(seen[0].data, change("modify", {(dir / "f.txt").native()}));
}

TEST(FsWatch, BadWatchesAreRefused) {
    FsTestApp t;
    const std::size_t before = watch_threads();
    const stdfs::path dir = t.home / "w";
    stdfs::create_directories(dir / ".git");
    const std::string hidden = (dir / ".git").native();
    const std::string missing = (dir / "missing").native();
    struct Case {
        Json args;
        std::string error;
    };
    // In the first case one path is good and one hidden: a single refused path refuses the whole
    // call. The value 60001 is the first one over the delay's limit.
    const std::vector<Case> cases = {
        {Json{{"paths", {dir.native(), hidden}}, {"onEvent", "__CHANNEL__:1"}}, "forbidden path: " + hidden},
        {Json{{"paths", {missing}}, {"onEvent", "__CHANNEL__:1"}},
         "failed to open " + missing + ": No such file or directory"},
        {Json{{"paths", Json::array()}, {"onEvent", "__CHANNEL__:1"}}, "watch needs at least one path"},
        {Json{{"paths", {dir.native()}}, {"onEvent", "channel"}},
         "invalid channel value `channel`, expected a string in the `__CHANNEL__:ID` format"},
        {Json{{"paths", {dir.native()}}, {"options", {{"delayMs", 60001}}}, {"onEvent", "__CHANNEL__:1"}},
         "watch option delayMs must be a whole number of milliseconds up to 60000"},
        {Json{{"paths", {dir.native()}}, {"options", {{"recursive", "yes"}}}, {"onEvent", "__CHANNEL__:1"}},
         "watch option recursive must be true or false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        EXPECT_EQ(t.error("main", "watch", c.args), c.error);
    }
    EXPECT_EQ(t.resources().count(t.webview("main")), 0u);

    // Past the folder bound: a clear error, and no watch is left behind.
    const stdfs::path many = t.home / "many";
    // The watched root counts as a folder too, so this many subfolders goes just one past the
    // bound.
    for (std::size_t i = 0; i < max_watched_folders; ++i) stdfs::create_directories(many / std::to_string(i));
    EXPECT_EQ(
        t.error("main", "watch",
                Json{{"paths", {many.native()}}, {"options", {{"recursive", true}}}, {"onEvent", "__CHANNEL__:1"}}),
        "watch covers more than 4096 folders");
    EXPECT_EQ(t.resources().count(t.webview("main")), 0u);
    EXPECT_TRUE(watch_threads_become(before));
}

}  // namespace
}  // namespace bc::platform::shell::fs
