#pragma once

// The performance-overlay flag: whether "--performance-overlay" was on the
// command line. Filled once at start-up, read by the front end's command
// is_performance_overlay_enabled.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace bc::config {

// A write-once boolean. Any thread may read or fill it; the first fill wins.
class WriteOnceFlag {
public:
    // Stores the value; false when the flag was already filled (the first
    // value is kept).
    bool set(bool value);
    // The stored value, or nothing while the flag is empty.
    std::optional<bool> get() const;

private:
    // 0: empty, 1: false, 2: true.
    std::atomic<std::uint8_t> m_state{0};
};

// Fills `flag` with whether an argument (the program path included) equals
// "--performance-overlay" byte for byte. A flag that was already filled keeps
// its value and the error record "performance overlay flag is already set" is
// written (target "brindlecourt_lib::config").
void init_performance_overlay(WriteOnceFlag& flag, std::span<const std::string> args);

// The same for the process-wide flag; start-up calls it once with the process
// arguments.
void init_performance_overlay(std::span<const std::string> args);

// The process-wide flag's value; false while it is empty. Never fails.
bool performance_overlay_enabled();

}  // namespace bc::config
