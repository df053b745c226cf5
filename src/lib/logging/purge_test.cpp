#include "lib/logging/purge.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/logging/log_output.hpp"
#include "plugins/data_root/testing_temp_folder.hpp"
#include "util/log.hpp"

namespace bc::logging {
namespace {

using namespace std::chrono;
using plugins::browser::paths::testing::TempFolder;

constexpr seconds purge_day{86'400};

// A fixed "now" with a fractional second, so that exact ages are exact.
system_clock::time_point purge_now() { return sys_days{year{2025} / 6 / 1} + hours{12} + nanoseconds{123'456'789}; }

void purge_set_mtime(const std::filesystem::path& path, system_clock::time_point when) {
    const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void purge_file(const std::filesystem::path& path, system_clock::time_point modified) {
    { std::ofstream(path) << "log"; }
    purge_set_mtime(path, modified);
}

std::set<std::string> purge_listing(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

TEST(LoggingPurge, KeepsTheTenNewestAndDeletesOnlyOldCandidates) {
    struct Case {
        std::string name;
        std::vector<seconds> ages;  // one candidate per age
        std::size_t deleted;
        std::set<std::size_t> deleted_indexes;
    };
    std::vector<seconds> thirty_days;
    for (int i = 0; i < 12; ++i) thirty_days.push_back(30 * purge_day + seconds{i});
    std::vector<seconds> ten_days_tail(10, purge_day);
    for (int i = 0; i < 5; ++i) ten_days_tail.push_back(10 * purge_day + seconds{i});
    std::vector<seconds> exact(10, purge_day);
    exact.push_back(purge_max_age);
    exact.push_back(purge_max_age + seconds{1});
    std::vector<seconds> future(10, purge_day);
    future.push_back(-purge_day);  // newest of all: one of the ten kept
    std::vector<seconds> old_few(10, 100 * purge_day);

    const std::vector<Case> cases = {
        {"12 candidates 30 days old: the 2 oldest go", thirty_days, 2, {10, 11}},
        {"11th to 15th newest 10 days old: none go", ten_days_tail, 0, {}},
        {"exactly 14 days kept, one second more deleted", exact, 1, {11}},
        {"a future time is among the newest", future, 0, {}},
        {"ten very old candidates are all kept", old_few, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        ASSERT_FALSE(temp.path().empty());
        const std::vector<std::string> prefixes = {"brindlecourt_logs_", "cef_logs_", "relaunch_"};
        std::vector<std::string> names;
        for (std::size_t i = 0; i < c.ages.size(); ++i) {
            names.push_back(prefixes[i % 3] + std::to_string(i) + ".log");
            purge_file(temp.path() / names.back(), purge_now() - c.ages[i]);
        }
        const auto result = purge_old_logs_blocking(temp.path(), purge_now());
        ASSERT_TRUE(result.has_value()) << result.error().to_string();
        EXPECT_EQ(*result, c.deleted);
        std::set<std::string> expected;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!c.deleted_indexes.contains(i)) expected.insert(names[i]);
        }
        EXPECT_EQ(purge_listing(temp.path()), expected);
    }
}

TEST(LoggingPurge, FutureTimesBeyondTheTenAreKept) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    // Eleven files in the future: the oldest of them is the eleventh and stays.
    for (int i = 0; i < 11; ++i) {
        purge_file(temp.path() / ("brindlecourt_logs_f" + std::to_string(i)), purge_now() + seconds{i + 1});
    }
    purge_file(temp.path() / "brindlecourt_logs_old", purge_now() - 20 * purge_day);
    const auto result = purge_old_logs_blocking(temp.path(), purge_now());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 1u);
    EXPECT_EQ(purge_listing(temp.path()).size(), 11u);
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "brindlecourt_logs_old"));
}

TEST(LoggingPurge, OtherEntriesAreNeverTouched) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const auto logs = temp.path() / "logs";
    const auto elsewhere = temp.path() / "elsewhere";
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(elsewhere);
    const auto old = purge_now() - 60 * purge_day;

    // Ten fresh candidates, so that every old entry is past the kept ones.
    for (int i = 0; i < 10; ++i) purge_file(logs / ("brindlecourt_logs_new" + std::to_string(i)), purge_now());
    const std::vector<std::string> others = {"notes.log",    "brindlecourt_log_x.log", "cef_log_x",
                                             "relaunch.log", "xbrindlecourt_logs_1",   "BRINDLECOURT_LOGS_1"};
    for (const auto& name : others) purge_file(logs / name, old);
    std::filesystem::create_directory(logs / "brindlecourt_logs_folder");
    std::filesystem::create_directory(logs / "cef_logs_folder");
    purge_set_mtime(logs / "brindlecourt_logs_folder", old);
    purge_set_mtime(logs / "cef_logs_folder", old);
    purge_file(elsewhere / "relaunch_target", old);
    std::filesystem::create_symlink(elsewhere / "relaunch_target", logs / "relaunch_link");
    std::filesystem::create_symlink(elsewhere / "missing", logs / "cef_logs_dangling");
    purge_set_mtime(logs / "relaunch_link", old);
    purge_set_mtime(logs / "cef_logs_dangling", old);
    purge_file(elsewhere / "brindlecourt_logs_outside", old);
    purge_file(logs / "brindlecourt_logs_old", old);

    const auto before = purge_listing(logs);
    const auto result = purge_old_logs_blocking(logs, purge_now());
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, 1u);
    auto expected = before;
    expected.erase("brindlecourt_logs_old");
    EXPECT_EQ(purge_listing(logs), expected);
    EXPECT_EQ(purge_listing(elsewhere), (std::set<std::string>{"brindlecourt_logs_outside", "relaunch_target"}));
}

TEST(LoggingPurge, UnlistableFolder) {
    TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const std::string t = temp.path().string();
    { std::ofstream(t + "/file") << "x"; }
    struct Case {
        std::string name;
        std::string folder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"missing", t + "/missing", "\"" + t + "/missing\": No such file or directory"},
        {"a file", t + "/file", "\"" + t + "/file\": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = purge_old_logs_blocking(c.folder, purge_now());
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.expected);
    }
}

class PurgeWaitingLogger final : public log::Logger {
public:
    bool enabled(log::Level, std::string_view target) const override { return target == log_target; }
    void log(const log::Record& record) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(log::level_label(record.level)) + " " + std::string(record.message));
        m_changed.notify_all();
    }
    void flush() override {}
    std::vector<std::string> wait_for_one() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, seconds{30}, [this] { return !m_lines.empty(); });
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// The process-environment entry points, with XDG_STATE_HOME pointed at a
// temporary folder for the duration of the test.
class LoggingPurgeThread : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_temp.path().empty());
        if (const char* old = std::getenv("XDG_STATE_HOME")) m_old = old;
        ::setenv("XDG_STATE_HOME", m_temp.path().c_str(), 1);
        m_logs = m_temp.path() / "com.brindlecourt.desktop.core" / "logs";
    }
    void TearDown() override {
        if (m_old) {
            ::setenv("XDG_STATE_HOME", m_old->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
        log::testing::replace_logger(nullptr, log::Level::Off);
    }

    TempFolder m_temp;
    std::optional<std::string> m_old;
    std::filesystem::path m_logs;
};

TEST_F(LoggingPurgeThread, LogsTheCountOfDeletedFiles) {
    std::filesystem::create_directories(m_logs);
    const auto now = system_clock::now();
    for (int i = 0; i < 13; ++i) {
        purge_file(m_logs / ("cef_logs_" + std::to_string(i)), now - 30 * purge_day - seconds{i});
    }
    auto logger = std::make_shared<PurgeWaitingLogger>();
    log::testing::replace_logger(logger, log::Level::Trace);
    ASSERT_TRUE(purge_old_logs().has_value());
    EXPECT_EQ(logger->wait_for_one(), std::vector<std::string>{"INFO purge_old_logs: old log files removed: 3"});
    EXPECT_EQ(purge_listing(m_logs).size(), 10u);
}

TEST_F(LoggingPurgeThread, BlockingFormUsesTheLogsFolder) {
    // The folder is made on the way; an empty folder deletes nothing.
    const auto result = purge_old_logs_blocking();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(*result, 0u);
    EXPECT_TRUE(std::filesystem::is_directory(m_logs));

    { std::ofstream(m_temp.path() / "blocker") << "x"; }
    ::setenv("XDG_STATE_HOME", (m_temp.path() / "blocker").c_str(), 1);
    auto logger = std::make_shared<PurgeWaitingLogger>();
    log::testing::replace_logger(logger, log::Level::Trace);
    const auto failed = purge_old_logs_blocking();
    ASSERT_FALSE(failed.has_value());
    const std::string text = "logs_path: failed to create \"" + (m_temp.path() / "blocker").string() +
                             "/com.brindlecourt.desktop.core/logs\": Not a directory";
    EXPECT_EQ(failed.error().to_string(), text);

    ASSERT_TRUE(purge_old_logs().has_value());
    EXPECT_EQ(logger->wait_for_one(), std::vector<std::string>{"WARN purge_old_logs: " + text});
}

}  // namespace
}  // namespace bc::logging
