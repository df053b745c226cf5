#pragma once

// The installation after shutdown: the staged bundle is checked once more and
// exchanged with the installed one in one rename, an install record is left
// for the next start, and the new build is started as a child. A process
// killed at any step leaves an installed bundle that starts: the exchange is
// the only step that changes the installed path.
//
// Everything here blocks; it runs on the thread that ran the event loop,
// after the loop ended.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/state.hpp"
#include "util/failure.hpp"

namespace bc::updater::installer {

class PreparedUpdate;
namespace app {
struct Installation;
}

// update-result.json and a backup's .backup.json are read at most this big.
inline constexpr std::size_t max_record_bytes = 64 * 1024;
inline constexpr std::string_view parent_pid_variable = "BRINDLECOURT_UPDATE_PARENT_PID";

// The install record, written compactly with the keys in this order.
struct InstallResult {
    std::string version;
    std::optional<std::string> backup;
    std::optional<common::UpdateError> error;
};

constexpr auto json_record(json::Tag<InstallResult>) {
    using namespace bc::json;
    return record<InstallResult>("InstallResult", Unknown::Ignore, field("version", &InstallResult::version),
                                 field("backup", &InstallResult::backup), field("error", &InstallResult::error));
}

// No final line feed.
std::string write_result(const InstallResult& result);
// An object (unknown keys ignored, a repeated key refused) or the array form;
// nothing but white space after the value.
Result<InstallResult> read_result(std::string_view text);

// The whole file, at most max_record_bytes; nullopt when it does not exist.
Result<std::optional<std::string>> read_bounded(const std::filesystem::path& path);

// Exchanges the two entries in one step (renameat2 RENAME_EXCHANGE). A file
// system without it fails with EINVAL; there is no two-rename fallback.
Result<void> swap(const std::filesystem::path& a, const std::filesystem::path& b);

// A process that runs `program` with no arguments, in this folder, with our
// standard streams and environment plus BRINDLECOURT_UPDATE_PARENT_PID.
struct RestartCommand {
    std::filesystem::path program;
    std::vector<std::string> environment;
};
RestartCommand restart_command(const std::filesystem::path& executable);

// Starts it in a session of its own with an empty signal mask, every signal
// at its default and nothing open above standard error. Not waited for.
Result<pid_t> spawn(const RestartCommand& command);

// Relaunches `bundle` only when its bundle.json still says `version`.
Result<void> restart_if_version(const std::filesystem::path& bundle, std::string_view version);

// How the installation sequence failed; `backup` is set only when the old
// bundle could not be put back (it lies there).
struct InstallFailure {
    Failure failure;
    std::optional<std::filesystem::path> backup;
};

// Validate, compare the fingerprint, record, mark the backup, sync, keep,
// exchange, start the new build; a failed start exchanges back.
// The record is written to `installation`'s result file (none: the
// installation fails before it changes anything).
std::expected<void, InstallFailure> install_prepared(PreparedUpdate& prepared, std::string_view update_version,
                                                     const app::Installation* installation);

namespace testing {
// Called between two steps of the preparation and of the installation with
// the step's name; a value fails that step's system call with that errno
// (only "swap", "spawn" and "rollback" take one). Set only by tests.
using StepHook = std::function<std::optional<int>(std::string_view step)>;
void set_step_hook(StepHook hook);
}  // namespace testing

// Runs the hook, if any.
std::optional<int> step(std::string_view name);

}  // namespace bc::updater::installer
