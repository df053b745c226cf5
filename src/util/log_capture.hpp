#pragma once

// For tests: a logger that keeps every record in memory.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/log.hpp"

namespace bc::log::testing {

struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    friend bool operator==(const CapturedRecord&, const CapturedRecord&) = default;
};

class CaptureLogger final : public Logger {
public:
    bool enabled(Level, std::string_view target) const override {
        std::lock_guard lock(m_mutex);
        for (const auto& prefix : m_ignored) {
            if (target.starts_with(prefix)) return false;
        }
        return true;
    }
    // Records of targets that begin with `prefix` are neither formatted nor
    // kept from now on (a test that floods a chatty target).
    void ignore(std::string prefix) {
        std::lock_guard lock(m_mutex);
        m_ignored.push_back(std::move(prefix));
    }
    void log(const Record& r) override {
        std::lock_guard lock(m_mutex);
        m_records.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    void flush() override {}

    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(m_mutex);
        return m_records;
    }
    // The records so far as "LEVEL target message" lines; clears them.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> lines;
        for (const auto& r : m_records) {
            lines.push_back(std::string(level_label(r.level)) + " " + r.target + " " + r.message);
        }
        m_records.clear();
        return lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CapturedRecord> m_records;
    std::vector<std::string> m_ignored;
};

// The process logger as a capture, installed on the first call (a test
// program has one logger), every level kept.
inline std::shared_ptr<CaptureLogger> process_capture() {
    static const std::shared_ptr<CaptureLogger> logger = [] {
        auto made = std::make_shared<CaptureLogger>();
        (void)install_logger(made);
        return made;
    }();
    set_max_level(Level::Trace);
    return logger;
}

}  // namespace bc::log::testing
