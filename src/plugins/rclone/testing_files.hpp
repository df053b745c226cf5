#pragma once

// For tests: the captured log, and what a daemon left on disk and in /proc.

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "util/log_capture.hpp"
#include "util/testing_spawn.hpp"

extern char** environ;

namespace bc::plugins::rclone::testing {

// Captures every record but the HTTP module's own from here on.
inline std::shared_ptr<log::testing::CaptureLogger> capture_log() {
    auto log = std::make_shared<log::testing::CaptureLogger>();
    log->ignore("brindlecourt_lib::net");
    log::testing::replace_logger(log, log::Level::Debug);
    return log;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The "session-*" folders under `runtime_root`.
inline std::size_t session_folders(const std::filesystem::path& runtime_root) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(runtime_root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("session-")) ++n;
    }
    return n;
}

// Runs this test program again as a child (its output dropped) for the one
// disabled test `filter`, with `variable` ("NAME=value") added to its
// environment; 0 when it cannot be spawned.
inline pid_t spawn_test_child(const std::string& filter, const std::string& variable) {
    bc::testing::SpawnSpec spec;
    spec.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
    spec.environment.emplace();
    for (char** e = environ; *e != nullptr; ++e) spec.environment->emplace_back(*e);
    spec.environment->push_back(variable);
    spec.stdout_path = spec.stderr_path = "/dev/null";
    const pid_t child = bc::testing::spawn_process(spec);
    return child > 0 ? child : 0;
}

}  // namespace bc::plugins::rclone::testing
