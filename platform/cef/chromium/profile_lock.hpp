#pragma once

// The profile folder's lock. The headless shell takes no profile lock of its
// own (no SingletonLock: a second instance on a folder runs, and finds its
// cookies and storage unusable), so the engine keeps one: an flock on
// <folder>/bc-profile.lock whose descriptor the Chromium main process inherits.
// The lock so lives exactly as long as that process, a crash leaves nothing
// stale, and the file names the holder as "<host name>-<pid>".
//
// A live Chromium of ours that nobody drives any more (its parent died without
// the death signal reaching it) is stopped when a new process needs the
// folder; any other holder makes the start fail. Any thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"
#include "util/failure.hpp"

namespace bc::platform::cef::chromium {

using util::UniqueFd;

inline constexpr std::string_view k_profile_lock_file = "bc-profile.lock";
// The full browser's own lock, for an engine that runs it: its second
// instance exits with this code.
inline constexpr int k_exit_profile_in_use = 21;

struct ProfileLockHolder {
    std::string host;
    pid_t pid = 0;
};

// "<host>-<pid>" (the host may hold dashes); nothing for any other text.
std::optional<ProfileLockHolder> parse_lock_holder(std::string_view text);

// Whether `pid` is an orphaned Chromium of ours on `folder`: running, the
// leader of its own session (we start every Chromium with setsid), its
// command line holds --remote-debugging-pipe and --user-data-dir=<folder>,
// and its parent is neither this process nor another process running this
// program (a live instance of the application).
bool is_orphaned_chromium(pid_t pid, const std::filesystem::path& folder);

// Whether a process exists and has not exited (a zombie has exited).
bool process_running(pid_t pid);

// The text of a small file such as /proc/<pid>/stat, at most `limit` bytes.
// Empty when it cannot be read: a process's /proc files fail to read once it
// has exited, and that is an answer here, never an exception.
std::string read_proc_text(const std::filesystem::path& path, std::size_t limit = 64 * 1024);

// Takes the folder's lock (creating the file 0600). When it is held by an
// orphaned Chromium of ours, kills that one's process group, logs "stopped an
// orphaned Chromium (pid {}) on {}" and takes the lock once it has exited
// (within `orphan_bound`); when the Chromium of this host it names has ended
// already (its helpers still dying), waits as long for the lock. Fails with "the profile is in use by another
// Chromium (pid {})" (or "... (holder unknown)") for any other holder, or
// "failed to lock {path}: {error}".
Result<UniqueFd> take_profile_lock(const std::filesystem::path& folder, std::chrono::milliseconds orphan_bound);

// Writes "<host>-<pid>" into the taken lock's file.
Result<void> record_lock_holder(int lock_fd, pid_t pid);

}  // namespace bc::platform::cef::chromium
