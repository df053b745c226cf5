#pragma once

// For tests: the captured log, and what a daemon left on disk and in /proc.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "util/log_capture.hpp"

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

}  // namespace bc::plugins::rclone::testing
