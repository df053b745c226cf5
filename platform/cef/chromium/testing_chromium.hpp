#pragma once

// Test helpers for the Chromium transport: a fixture that checks each test
// leaves no descriptor, child or Chromium behind, fake "chromium" scripts,
// and the real binary's launch settings.

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cef/chromium/chromium_engine.hpp"
#include "platform/cef/chromium/connection.hpp"
#include "platform/cef/chromium/process.hpp"
#include "platform/cef/chromium/profile_lock.hpp"
#include "runtime/oneshot.hpp"

namespace bc::platform::cef::chromium::testing {

// Empty when unreadable: the /proc files of a process that exits while the
// machine's processes are listed fail to read.
inline std::string read_text(const std::filesystem::path& path) { return read_proc_text(path, 16 << 20); }

inline int open_descriptor_count() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count - 1;  // the listing's own descriptor
}

struct ProcInfo {
    pid_t pid = 0;
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
};

inline std::vector<ProcInfo> all_processes() {
    std::vector<ProcInfo> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string stat = read_text(std::filesystem::path("/proc") / entry->d_name / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        ProcInfo info;
        info.pid = static_cast<pid_t>(pid);
        long ppid = 0, pgrp = 0;
        rest >> info.state >> ppid >> pgrp;
        info.ppid = static_cast<pid_t>(ppid);
        info.pgrp = static_cast<pid_t>(pgrp);
        out.push_back(info);
    }
    ::closedir(dir);
    return out;
}

// Live (not zombie) processes of a group.
inline int live_group_members(pid_t group) {
    int count = 0;
    for (const auto& p : all_processes()) {
        if (p.pgrp == group && p.state != 'Z' && p.state != 'X') ++count;
    }
    return count;
}

// Our own children, zombies included (an unreaped child is a leak too).
inline int own_children() {
    int count = 0;
    for (const auto& p : all_processes()) {
        if (p.ppid == ::getpid()) ++count;
    }
    return count;
}

// Waits (bounded) until `done` holds; for conditions other threads or
// processes make true.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::usleep(2000);
    }
    return true;
}

inline bool chromium_available() { return ::access(std::string(k_chromium_binary).c_str(), X_OK) == 0; }

#define BC_REQUIRE_CHROMIUM()                                                                         \
    do {                                                                                              \
        if (!::bc::platform::cef::chromium::testing::chromium_available()) {                          \
            GTEST_SKIP() << "Chromium is not installed at /usr/lib/chromium/chromium-headless-shell " \
                            "(scripts/setup installs chromium-headless-shell)";                       \
        }                                                                                             \
    } while (0)

// Records the end a connection reports.
struct EndRecorder {
    std::mutex mutex;
    std::vector<ChromiumEnd> ends;
    void record(const ChromiumEnd& end) {
        std::lock_guard lock(mutex);
        ends.push_back(end);
    }
    std::vector<ChromiumEnd> take() {
        std::lock_guard lock(mutex);
        return ends;
    }
};

// A test whose descriptors, children and Chromium processes are checked at
// its end, with a private folder of its own.
class ChromiumFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string folder = (std::filesystem::temp_directory_path() / "bc-chromium-XXXXXX").string();
        ASSERT_NE(::mkdtemp(folder.data()), nullptr);
        m_dir = folder;
        m_descriptors = open_descriptor_count();
    }

    void TearDown() override {
        // A killed process that was slow to end is reaped late, by a thread
        // of its own.
        EXPECT_TRUE(eventually([] { return live_chromium_processes() == 0; })) << live_chromium_processes();
        EXPECT_TRUE(eventually([] { return own_children() == 0; })) << own_children();
        for (pid_t group : m_groups) {
            EXPECT_TRUE(eventually([&] { return live_group_members(group) == 0; })) << "group " << group;
        }
        EXPECT_EQ(open_descriptor_count(), m_descriptors);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // A process group to check at the end (every Chromium's pid leads one).
    void watch_group(pid_t group) { m_groups.push_back(group); }

    std::filesystem::path profile(std::string_view name) {
        auto path = m_dir / name;
        std::filesystem::create_directories(path);
        return path;
    }

    ChromiumLaunch real_launch(const std::filesystem::path& folder) {
        ChromiumLaunch launch;
        launch.user_data_dir = folder;
        launch.engine_log = m_dir / "engine.log";
        launch.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                  "--disable-background-networking"};
        return launch;
    }

    // A standalone engine's settings for a test on `binary`: its caches
    // under `root`, its log in the test's folder, no name resolved but loopback.
    ChromiumEngineSettings engine_settings(const std::filesystem::path& root, std::string binary) const {
        ChromiumEngineSettings settings;
        settings.binary = std::move(binary);
        settings.root_cache_path = root;
        settings.switches = {{"log-file", (m_dir / "engine.log").string()}};
        settings.extra_arguments = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                                    "--disable-background-networking"};
        return settings;
    }

    // A fake "chromium": a bash script that runs `body` with fd 3 and 4 as
    // the pipe. `answer` reads one message and answers it as getVersion.
    std::filesystem::path fake_binary(std::string_view body) {
        auto path = m_dir / ("fake-chromium-" + std::to_string(++m_fakes));
        std::ofstream out(path);
        out << "#!/bin/bash\n"
               "answer() { IFS= read -r -d '' request <&3 || exit 9;"
               " printf '{\"id\":1,\"result\":{\"protocolVersion\":\"1.3\",\"product\":\"Fake/1\"}}\\0' >&4; }\n"
            << body << "\n";
        out.close();
        ::chmod(path.c_str(), 0700);
        return path;
    }

    ChromiumLaunch fake_launch(std::string_view body) {
        ChromiumLaunch launch;
        launch.binary = fake_binary(body);
        launch.user_data_dir = profile("fake-profile");
        return launch;
    }

    DevToolsConnection::Handlers recording(EndRecorder& ends) {
        DevToolsConnection::Handlers handlers;
        handlers.on_end = [&ends](const ChromiumEnd& end) { ends.record(end); };
        return handlers;
    }

    std::filesystem::path m_dir;

private:
    int m_descriptors = 0;
    int m_fakes = 0;
    std::vector<pid_t> m_groups;
};

}  // namespace bc::platform::cef::chromium::testing
