#pragma once

// Crash keys: a fixed set of named values that go with a native crash of the
// process. Our crash reporter is the fatal-signal handler of the panic hook
// (monitoring/panic_hook.hpp): on a fatal signal it writes the keys to this
// run's crash file, "<crash folder>/crash_<session timestamp>.json". Crash
// reporting is on when a crash folder is configured.
//
// The keys are kept twice: as values for readers, and as a pre-formatted
// document in preallocated buffers that write_crash_file() writes with
// async-signal-safe calls only. set_key() may be called from any thread
// (writers take a short lock among themselves; the signal handler takes none).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "types/locale.hpp"
#include "util/failure.hpp"

namespace bc::crash_reporting {

inline constexpr std::string_view log_target = "brindlecourt_lib::crash_reporting";

// There is no engine distribution in this build: "cef_dist" names the engine
// layer instead, and "cef_dist_sha" stays empty.
inline constexpr std::string_view engine_description = "platform-cef-model";

// Values longer than this are cut at a UTF-8 character boundary.
inline constexpr std::size_t max_value_bytes = 2048;

// False at start; set once to true by init() when crash reporting is on;
// never cleared. Read with acquire ordering. Written only by init().
extern std::atomic<bool> ENABLED;

// The eight declared keys; an absent value was never set.
struct CrashKeys {
    std::optional<std::string> app_version;
    std::optional<std::string> cef_dist;
    std::optional<std::string> cef_dist_sha;
    std::optional<std::string> locale;
    std::optional<std::string> session_log;
    std::optional<std::string> exit_phase;
    std::optional<std::string> last_panic;
    std::optional<std::string> sentry;

    friend bool operator==(const CrashKeys&, const CrashKeys&) = default;
};

// A crash file: {"signal":<number>,"keys":{<the set keys, in table order>}}.
struct CrashFile {
    std::int32_t signal = 0;
    CrashKeys keys;
};

struct Settings {
    // Empty: crash reporting stays off.
    std::filesystem::path crash_folder;
    // Names the crash file and is the key "session_log".
    std::string session_timestamp;
    types::locale::AppLocale locale = types::locale::AppLocale::En;
};

// The run's settings: "<logs folder>/crash", the session timestamp and the
// run's locale. Without a logs folder crash reporting stays off.
void init(std::string_view exit_phase_name);

// Without a crash folder (or when it cannot be created): one warn record,
// "[crash_reporting] disabled: crash_reporter.cfg was not picked up or this
// CEF build ships without crashpad", and ENABLED stays false. Otherwise sets
// ENABLED, then "app_version", "cef_dist", "cef_dist_sha", "locale",
// "session_log" and "exit_phase" in that order, and logs "[crash_reporting]
// enabled for <version>". Called once, at the bootstrap set-up, before any
// fatal signal can need the crash file.
void init(std::string_view exit_phase_name, const Settings& settings);

// Sets one of the eight keys when ENABLED; otherwise, or for an undeclared
// key, does nothing. Never fails.
void set_key(std::string_view key, std::string_view value);

// A copy of the keys as set so far.
CrashKeys current_keys();

// This run's crash file, once crash reporting is on.
std::optional<std::filesystem::path> crash_file_path();

// Writes the crash file for `signal`. Async-signal-safe: no allocation, no
// lock; only open(2), write(2), close(2) and nanosleep(2). The first caller
// writes; a concurrent second caller waits (at most about 2 s) for it to
// finish. Does nothing while crash reporting is off.
void write_crash_file(int signal) noexcept;

// Reads a crash file back (for a later run that looks for crashes, and
// tests). Unknown keys are skipped.
Result<CrashFile> read_crash_file(const std::filesystem::path& path);

namespace testing {
// Back to the state at process start (off, no keys). Only for tests, with no
// other thread using crash keys.
void reset();
}  // namespace testing

}  // namespace bc::crash_reporting
