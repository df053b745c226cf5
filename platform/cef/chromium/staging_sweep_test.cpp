// The engine's start empties every profile's download staging of what an
// earlier run left, without starting Chromium; a file newer than the start
// stays.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "runtime/clock.hpp"

namespace bc::platform::cef::chromium {
namespace {

namespace sfs = std::filesystem;

// Two profiles hold the files to be removed, and two more files must stay: one in a staging folder
// but newer, one just as old but outside staging. Together they show that both the place and the
// age decide.
TEST(ChromiumStaging, TheEngineStartEmptiesEveryProfilesStagingOfOlderFiles) {
    std::string pattern = (sfs::temp_directory_path() / "bc-staging-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the string's own writable buffer.
    const sfs::path root = ::mkdtemp(pattern.data());
    const auto old = sfs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::vector<sfs::path> stale = {root / "p1" / "bc-download-staging" / "a.crdownload",
                                          root / "p2" / "bc-download-staging" / "b"};
    for (const auto& file : stale) {
        sfs::create_directories(file.parent_path());
        std::ofstream(file) << "partial";
        // Dated after the write, which would otherwise set the time to now. The temporary stream
        // has closed by the end of its statement, so no late flush changes the date again.
        sfs::last_write_time(file, old);
    }
    const auto fresh = root / "p2" / "bc-download-staging" / "c.crdownload";
    std::ofstream(fresh) << "running";
    // An hour ahead, so the file is newer than the engine's start however slowly the test runs.
    sfs::last_write_time(fresh, sfs::file_time_type::clock::now() + std::chrono::hours(1));
    const auto other = root / "p1" / "Cookies";
    std::ofstream(other) << "kept";
    sfs::last_write_time(other, old);

    ChromiumEngineSettings settings;
    settings.root_cache_path = root;
    auto engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
    // The test polls for the sweep's result. The bound turns a sweep that does not happen into a
    // failed expectation in place of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto swept = [&] { return !sfs::exists(stale[0]) && !sfs::exists(stale[1]); };
    while (!swept() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine->shutdown();
    EXPECT_TRUE(swept());
    EXPECT_TRUE(sfs::exists(fresh));
    EXPECT_TRUE(sfs::exists(other));
    sfs::remove_all(root);
}

TEST(ChromiumStaging, TheEngineStartRemovesTheProfileRecordsInterruptedWrites) {
    std::string pattern = (sfs::temp_directory_path() / "bc-staging-XXXXXX").string();
    const sfs::path root = ::mkdtemp(pattern.data());
    // Gives a pid that belonged to a real process which has ended, for the leftover's name. The
    // child leaves by _exit so that it runs none of the test program's exit handlers, and waitpid
    // reaps it, so it does not linger as a zombie that still holds the pid.
    const pid_t writer = ::fork();
    if (writer == 0) ::_exit(0);
    ::waitpid(writer, nullptr, 0);
    // What a site-permission change killed before its rename leaves.
    const auto leftover = root / "p1" / (".brindlecourt-tmp-" + std::to_string(writer) + "-0123456789abcdef");
    sfs::create_directories(leftover.parent_path());
    std::ofstream(leftover) << R"({"permissions":)";
    // The finished record lies beside the leftover and must survive, so the cleanup has to tell
    // the two apart by name.
    const auto record = root / "p1" / "bc-profile.json";
    std::ofstream(record) << R"({"permissions":{}})";

    ChromiumEngineSettings settings;
    settings.root_cache_path = root;
    auto engine = ChromiumEngine::standalone(runtime::real_clock(), settings);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sfs::exists(leftover) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    engine->shutdown();
    EXPECT_FALSE(sfs::exists(leftover));
    EXPECT_TRUE(sfs::exists(record));
    sfs::remove_all(root);
}

}  // namespace
}  // namespace bc::platform::cef::chromium
