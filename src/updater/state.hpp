#pragma once

// The self-updater's record of where the update cycle stands, behind one
// mutex. The front end sees it only as the AppUpdateState snapshot.
//
// Lock order: the update state's lock first, the exit state's lock inside it;
// never the update state's lock while holding the exit state's.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/oneshot.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::updater::installer {
class PreparedUpdate;
}

namespace bc::updater::common {

class CancelSignal;

enum class UpdateStatus : std::uint8_t { Idle, Checking, Available, Downloading, Preparing, Ready, Installing };

// Bare codes: the JSON string is all that reaches the front end.
enum class UpdateError : std::uint8_t {
    Unavailable,
    Forbidden,
    Busy,
    NotInstalled,
    Network,
    InvalidArtifact,
    Preparation,
    Shutdown,
    Installation,
    InstallationCancelled,
    InstallerBusy,
    InstallationBlocked,
    RebootRequired,
    RebootUnconfirmed,
};

constexpr auto json_enum(json::Tag<UpdateStatus>) {
    return json::enumeration<UpdateStatus>("UpdateStatus", {{UpdateStatus::Idle, "idle"},
                                                            {UpdateStatus::Checking, "checking"},
                                                            {UpdateStatus::Available, "available"},
                                                            {UpdateStatus::Downloading, "downloading"},
                                                            {UpdateStatus::Preparing, "preparing"},
                                                            {UpdateStatus::Ready, "ready"},
                                                            {UpdateStatus::Installing, "installing"}});
}

constexpr auto json_enum(json::Tag<UpdateError>) {
    return json::enumeration<UpdateError>("UpdateError",
                                          {{UpdateError::Unavailable, "unavailable"},
                                           {UpdateError::Forbidden, "forbidden"},
                                           {UpdateError::Busy, "busy"},
                                           {UpdateError::NotInstalled, "not_installed"},
                                           {UpdateError::Network, "network"},
                                           {UpdateError::InvalidArtifact, "invalid_artifact"},
                                           {UpdateError::Preparation, "preparation"},
                                           {UpdateError::Shutdown, "shutdown"},
                                           {UpdateError::Installation, "installation"},
                                           {UpdateError::InstallationCancelled, "installation_cancelled"},
                                           {UpdateError::InstallerBusy, "installer_busy"},
                                           {UpdateError::InstallationBlocked, "installation_blocked"},
                                           {UpdateError::RebootRequired, "reboot_required"},
                                           {UpdateError::RebootUnconfirmed, "reboot_unconfirmed"}});
}

// The JSON string of a code ("not_installed").
std::string_view error_code(UpdateError error);
std::string_view status_name(UpdateStatus status);

// The release that the last successful check found, for the download.
struct PendingRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;
    Json manifest;
    std::string current_version;
};

struct UpdateState {
    UpdateStatus status = UpdateStatus::Idle;
    std::optional<UpdateError> error;
    // Carried over from the last installation's result file.
    std::optional<UpdateError> last_install_error;
    // Decided once by init.
    bool enabled = false;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<PendingRelease> pending_release;
    // The verified staged bundle; dropping it removes its staging folder.
    std::shared_ptr<installer::PreparedUpdate> prepared_update;
    // The running download's cancellation.
    std::shared_ptr<CancelSignal> download_cancel;
    // Gets a value when the last download task started has ended; a newer
    // download replaces it without stopping the older task.
    std::optional<runtime::OneShotReceiver<std::monostate>> download_task;
};

// The carried-over installation error is dropped when a requested check, a
// download or the installation mark starts, except the two reboot codes.
void clear_last_install_error(UpdateState& state);

// The front end's snapshot, written compactly in this key order.
struct AppUpdateState {
    bool enabled = false;
    UpdateStatus status = UpdateStatus::Idle;
    std::optional<std::string> version;
    std::optional<std::string> notes;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
    std::optional<UpdateError> error;
    bool reboot_confirmation_required = false;
};

constexpr auto json_record(json::Tag<AppUpdateState>) {
    using namespace bc::json;
    return record<AppUpdateState>("AppUpdateState", Unknown::Ignore, field("enabled", &AppUpdateState::enabled),
                                  field("status", &AppUpdateState::status), field("version", &AppUpdateState::version),
                                  field("notes", &AppUpdateState::notes),
                                  field("downloaded", &AppUpdateState::downloaded),
                                  field("total", &AppUpdateState::total), field("error", &AppUpdateState::error),
                                  field("reboot_confirmation_required", &AppUpdateState::reboot_confirmation_required));
}

AppUpdateState snapshot(const UpdateState& state);

// The update state of one updater (updater.hpp), starting from its initial
// values and never reset as a whole. Every access locks it:
//     auto state = updater.state.lock();
//     state->status = UpdateStatus::Checking;
class UpdateStateCell {
public:
    class Guard {
    public:
        UpdateState* operator->() const { return m_state; }
        UpdateState& operator*() const { return *m_state; }
        void unlock() { m_lock.unlock(); }

    private:
        friend class UpdateStateCell;
        Guard(std::unique_lock<std::mutex> lock, UpdateState& state) : m_lock(std::move(lock)), m_state(&state) {}
        std::unique_lock<std::mutex> m_lock;
        UpdateState* m_state;
    };
    Guard lock() const;

private:
    mutable std::mutex m_mutex;
    mutable UpdateState m_state;
};

// Target of get_update_state: the snapshot for the web view "main", else
// Forbidden with the state untouched.
std::expected<AppUpdateState, UpdateError> get_update_state(const UpdateStateCell& cell,
                                                            std::string_view webview_label);

}  // namespace bc::updater::common
