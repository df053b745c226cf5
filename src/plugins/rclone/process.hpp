#pragma once

// One running rclone daemon (`rcd`) on 127.0.0.1 with fresh credentials: its
// session folder, its child (held by a pidfd, so a reused pid is never
// signalled), its RC address and password. Dropping the record kills and
// reaps the child, wipes the password and deletes the session folder.
//
// Threads: start and stop block the calling thread (bounded by 10 s and 5 s
// plus a kill). Forks happen on the long-lived thread "rclone-spawner" (the
// parent death signal follows the forking thread); each daemon's standard
// error is drained by its own detached thread "rclone-stderr". A record has
// one owner at a time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "plugins/rclone/client.hpp"
#include "plugins/rclone/secret.hpp"
#include "util/failure.hpp"

namespace bc::plugins::rclone::process {

// Where a start finds its program and folders.
// The runtime roots whose "session-*" folders one application has deleted,
// each once, before its first start there: one instance runs per data root,
// so none belongs to a live daemon. Any thread.
class SessionSweeps {
public:
    // Deletes them unless this root was swept already.
    void sweep(const std::filesystem::path& runtime_root);

private:
    std::mutex m_mutex;
    std::set<std::filesystem::path> m_swept;  // guarded by m_mutex
};

struct ProcessOptions {
    std::filesystem::path executable;
    // "rclone" under the application's local data folder.
    std::filesystem::path runtime_root;
    // Compared byte for byte with "core/version"'s `version`.
    std::string required_version;
    // The application's sweeps; none: no folder is swept.
    std::shared_ptr<SessionSweeps> sweeps = nullptr;
};

// The release the bundled binary reports (set at build time from it).
std::string_view required_release();

// `brindlecourt-rclone` beside /proc/self/exe: "failed to resolve current
// executable".
Result<std::filesystem::path> rclone_executable();

// 32 bytes from getrandom as 64 lower-case hexadecimal characters.
Result<Secret> generate_password();

// What the running release offers, from "core/version"'s `decomposed`
// (major, minor, patch). 1.60's async replies and job statuses carry no
// `executeId`; the instance check runs only where both sides have one.
struct RcloneCapabilities {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    // bisync's options from 1.66 on (compare, resilient, recover, maxLock,
    // the conflict options, createEmptySrcDirs, resyncMode, the job's retries);
    // older releases drop them silently.
    bool bisync_options = false;
    // 1.60 ignores dryRun: a rehearsal would copy for real.
    bool bisync_dry_run = false;
    // backupDir1 and backupDir2.
    bool bisync_backup_dirs = false;
    friend bool operator==(const RcloneCapabilities&, const RcloneCapabilities&) = default;
};
// Absent or malformed `decomposed` gives all zeros.
RcloneCapabilities capabilities_from_version_reply(std::string_view body);
// The options a release offers, from its numbers.
RcloneCapabilities capabilities_of_release(std::uint32_t major, std::uint32_t minor, std::uint32_t patch);

// How a child ended: "exit status: 1" or "signal: 9 (SIGKILL)".
struct ExitStatus {
    bool signalled = false;
    int code = 0;
    std::string to_string() const;
};

// A child held by its pidfd. Move-only; the destructor closes the pidfd
// without touching the child (the record kills it first).
class Child {
public:
    Child() = default;
    Child(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    std::uint32_t id() const { return static_cast<std::uint32_t>(m_pid); }
    // Non-blocking: none while it runs; its status once exited (reaped).
    Result<std::optional<ExitStatus>> try_wait();
    // Waits for the exit up to `deadline` without reaping (pidfd readable).
    bool wait_exit_until(std::chrono::steady_clock::time_point deadline) const;
    Result<void> kill();
    Result<ExitStatus> wait();
    bool valid() const { return m_pidfd >= 0; }

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::optional<ExitStatus> m_status;
};

// Makes sure the child is dead and reaped.
Result<void> kill_and_wait(Child& child);

class RcloneProcess {
public:
    // Creates the session folder, spawns rcd, waits for its address, probes
    // it and checks its release and pid, all under one 10-second deadline.
    // On failure nothing of the attempt is left running or on disk.
    static Result<std::unique_ptr<RcloneProcess>> start(const ProcessOptions& options, std::string owner_user_id);

    RcloneProcess(const RcloneProcess&) = delete;
    RcloneProcess& operator=(const RcloneProcess&) = delete;
    ~RcloneProcess();

    // True while the child has not exited.
    Result<bool> is_running();
    // The exit status once try_wait saw it.
    Result<std::optional<ExitStatus>> try_wait() { return m_child.try_wait(); }
    // "core/quit", the wait for exit within 5 s, then a forced kill; fails
    // only with "failed to force-stop rclone". Ends the record.
    static Result<void> stop(std::unique_ptr<RcloneProcess> process);

    const std::string& owner_user_id() const { return m_owner_user_id; }
    const Secret& password() const { return m_password; }
    const client::RcAddress& rc_addr() const { return m_rc_addr; }
    std::uint32_t pid() const { return m_child.id(); }
    const std::filesystem::path& runtime_dir() const { return m_runtime_dir; }
    const RcloneCapabilities& capabilities() const { return m_capabilities; }

private:
    RcloneProcess(std::string owner, Secret password, Child child, client::RcAddress addr,
                  std::filesystem::path runtime_dir)
        : m_owner_user_id(std::move(owner)), m_password(std::move(password)), m_child(std::move(child)),
          m_rc_addr(std::move(addr)), m_runtime_dir(std::move(runtime_dir)) {}

    std::string m_owner_user_id;
    Secret m_password;
    Child m_child;
    client::RcAddress m_rc_addr;
    std::filesystem::path m_runtime_dir;
    RcloneCapabilities m_capabilities;
};

}  // namespace bc::plugins::rclone::process
