/*
 * Checks the zone reader and the watcher together by swapping the zone under a private /etc and
 * comparing the offsets the callback reads. The first test builds a folder with a zone of its own,
 * mounts it over /etc inside `run_with_private_mounts`, and re-points localtime three times. Each
 * failing step returns its own number, which comes back as the status compared with 0 at the end.
 * The second test checks the error text for a folder that does not exist.
 */
#include "platform/os/time_zone/time_zone.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/os/fs/testing_private_mounts.hpp"

namespace bc::platform::os::time_zone {
namespace {

namespace fs = std::filesystem;
namespace mounts = bc::platform::os::fs::testing;
using namespace std::chrono_literals;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Re-points `link` at `zone` in one rename, as timedatectl does.
bool point(const fs::path& link, const fs::path& zone) {
    // In the folder of the link itself, so the rename stays on one file system and replaces the
    // link in a single step.
    const auto temporary = link.parent_path() / ".localtime.new";
    std::error_code error;
    // A leftover from an earlier run would make create_symlink fail. Its own error does not
    // matter, since the next call overwrites it.
    fs::remove(temporary, error);
    fs::create_symlink(zone, temporary, error);
    if (error) return false;
    fs::rename(temporary, link, error);
    return !error;
}

// The child's findings go to stderr; its exit status says which step failed.
int fails(int code, const char* what) {
    std::fprintf(stderr, "time zone child: %s\n", what);
    return code;
}

TEST(TimeZone, EachReplacementOfLocaltimeIsSeenWithTheNewOffset) {
    char pattern[] = "/tmp/bc-time-zone-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path etc = root / "etc";
    fs::create_directories(etc / "zones");
    // A zone three and a half hours west of UTC, made with zic.
    std::ofstream(root / "minus.zi") << "Zone Test/Minus -3:30 - -0330\n";
    const std::string zic = "zic -d " + (etc / "zones").string() + " " + (root / "minus.zi").string();
    if (std::system(zic.c_str()) != 0) GTEST_SKIP() << "zic is missing";
    fs::create_symlink("/usr/share/zoneinfo/Etc/UTC", etc / "localtime");

    const int status = mounts::run_with_private_mounts([&] {
        // From here on /etc is the test's folder, so the zone built above is found at
        // /etc/zones/Test/Minus, while /usr/share/zoneinfo stays reachable.
        if (::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) return mounts::mounts_refused;
        ::unsetenv("TZ");
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<LocalInstant> seen;
        // The callback runs on the watcher's thread, so `seen` is touched only under the mutex.
        auto watcher = watch("/etc", [&] {
            const auto instant = read_local_instant();
            std::lock_guard lock(mutex);
            seen.push_back(instant);
            changed.notify_all();
        });
        if (!watcher) return fails(10, "no watch");
        if (read_local_instant().utc_offset_minutes != 0) return fails(11, "UTC at first");
        struct Step {
            fs::path zone;
            std::int32_t offset;
        };
        const std::vector<Step> steps = {{"/usr/share/zoneinfo/Asia/Kolkata", 330},
                                         {"/etc/zones/Test/Minus", -210},
                                         {"/usr/share/zoneinfo/Etc/UTC", 0}};
        // Each step owns ten numbers: a wrong offset in the second step returns 30 + 2 = 32.
        int code = 20;
        for (const auto& step : steps) {
            std::size_t before = 0;
            {
                // Counted before the link moves, so a callback that comes before the wait begins
                // still satisfies it.
                std::lock_guard lock(mutex);
                before = seen.size();
            }
            const auto start = now_ms();
            if (!point("/etc/localtime", step.zone)) return fails(code, "re-pointing failed");
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 10s, [&] { return seen.size() > before; })) {
                return fails(code + 1, "no change seen");
            }
            const auto last = seen.back();
            if (last.utc_offset_minutes != step.offset) return fails(code + 2, "wrong offset");
            // One second of slack on both sides allows for small differences between the two clock
            // readings.
            if (last.unix_time_ms < start - 1000 || last.unix_time_ms > now_ms() + 1000) {
                return fails(code + 3, "the instant is not now");
            }
            code += 10;
        }
        // A file beside it changes nothing.
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = seen.size();
        }
        std::ofstream("/etc/hostname.other") << "x";
        // That nothing happens can only be checked by giving a wrong callback time to arrive.
        std::this_thread::sleep_for(200ms);
        std::lock_guard lock(mutex);
        return seen.size() == before ? 0 : fails(60, "an unrelated file counted");
    });
    fs::remove_all(root);
    if (status == mounts::mounts_refused) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0);
}

TEST(TimeZone, AFolderThatCannotBeWatchedIsAFailure) {
    auto watcher = watch("/nonexistent/etc", [] {});
    ASSERT_FALSE(watcher);
    EXPECT_EQ(watcher.error().to_string(), "watching /nonexistent/etc: No such file or directory");
}

}  // namespace
}  // namespace bc::platform::os::time_zone
