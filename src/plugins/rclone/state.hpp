#pragma once

// The managed state of cloud file sync: the one daemon slot, the lock that
// keeps configuration tasks apart, the running configuration's cancel, the
// file-sync coordinator, the exit flag and the build's switch.
//
// Threads: any. Lock order: `process` before `configuration_cancel`; no
// operation holds `lifecycle` with either. The three locks hand their permit
// out first come, first served.

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/rclone/cancel.hpp"
#include "plugins/rclone/connection.hpp"
#include "plugins/rclone/coordinator.hpp"
#include "plugins/rclone/process.hpp"
#include "runtime/fair_semaphore.hpp"

namespace bc::plugins::auth {
class AuthState;
struct AuthAccessTokenSnapshot;
}  // namespace bc::plugins::auth

namespace bc::plugins::rclone {

// What "config/create" registers as "brindlecourt-library".
inline constexpr std::string_view rclone_log_target = "brindlecourt_lib::plugins::rclone";

struct RemoteDefinition {
    std::string type;
    nlohmann::json parameters;
    bool obscure = false;
};
using RemoteDefinitionBuilder =
    std::function<RemoteDefinition(const connection::RcloneConnection&, const std::string& access_token)>;

// The seafile remote of the backend's settings.
RemoteDefinition seafile_remote(const connection::RcloneConnection& connection, const std::string& access_token);
// The same library reached over SFTP (test builds, build setting
// file_sync_storage "sftp").
RemoteDefinition sftp_remote(const connection::RcloneConnection& connection, const std::string& access_token);

// A one-permit FIFO lock over a value.
template <class T>
struct LockedSlot {
    runtime::FairSemaphore lock{1};
    T value{};
};

// Holds one of the state's locks while it lives.
template <class T>
class SlotGuard {
public:
    explicit SlotGuard(LockedSlot<T>& slot) : m_slot(&slot), m_permit(acquire_permit(slot)) {}
    T& operator*() { return m_slot->value; }
    T* operator->() { return &m_slot->value; }
    void release() { m_permit.release(); }

private:
    static runtime::SemaphorePermit acquire_permit(LockedSlot<T>& slot) {
        auto receiver = slot.lock.acquire_oneshot();
        auto permit = receiver.wait();
        return permit ? std::move(*permit) : runtime::SemaphorePermit();
    }
    LockedSlot<T>* m_slot;
    runtime::SemaphorePermit m_permit;
};

struct RcloneShared {
    LockedSlot<std::unique_ptr<process::RcloneProcess>> process;
    runtime::FairSemaphore lifecycle{1};
    LockedSlot<std::optional<CancelSender>> configuration_cancel;
    file_sync::scheduler::FileSyncCoordinator file_sync;
    std::atomic<bool> exiting{false};
    // Configuration tasks still running (tests wait for none).
    std::atomic<int> configuration_tasks{0};
};

struct RcloneState;
// The file-sync session, run by the configuration task once the library is
// ready; it returns when the session ends. The session lives in a library
// above this one, so the application sets it.
using SyncSessionRunner =
    std::function<void(RcloneState&, const auth::AuthState&, const std::string& user_id,
                       const auth::AuthAccessTokenSnapshot&, const connection::RcloneConnection&, CancelSlot&)>;

struct RcloneState {
    // The build's switch (build setting file_sync): with it off nothing
    // starts.
    bool file_sync_enabled = default_file_sync_enabled();
    std::shared_ptr<RcloneShared> shared = std::make_shared<RcloneShared>();
    // Where a start finds the binary and the runtime root (production: beside
    // the executable, and "rclone" in the local data folder).
    std::function<Result<process::ProcessOptions>()> process_options = production_process_options;
    // Given to every start whose options bring none.
    std::shared_ptr<process::SessionSweeps> session_sweeps = std::make_shared<process::SessionSweeps>();
    connection::FetchSettings fetch_settings = connection::production_fetch_settings();
    RemoteDefinitionBuilder remote_definition = production_remote_definition();
    // The configuration task's back-off waits: true when the cancel fired
    // first. Tests record the waits instead of sleeping.
    std::function<bool(std::chrono::seconds, CancelSlot&)> backoff_wait = wait_or_cancel;
    // The application's local data folder, under which the sync roots and
    // their state live.
    std::function<Result<std::filesystem::path>()> local_data_dir = production_local_data_dir;
    // None: the task holds the ready library until its stop, syncing nothing.
    SyncSessionRunner sync_session;

    static bool default_file_sync_enabled();
    static RemoteDefinitionBuilder production_remote_definition();
    static Result<process::ProcessOptions> production_process_options();
    static Result<std::filesystem::path> production_local_data_dir();
    static bool wait_or_cancel(std::chrono::seconds delay, CancelSlot& cancel);
};

}  // namespace bc::plugins::rclone
