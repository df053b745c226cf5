/*
 * Reduces the update state to what the front end gets: code strings and a flat copy that leaves
 * out the pending release, the staged bundle and the download handles. A request passes the label
 * check first, then takes the lock, then copies, so a refused caller never waits for the mutex.
 */
#include "updater/state.hpp"

namespace bc::updater::common {

std::string_view error_code(UpdateError error) {
    static constexpr auto def = json_enum(json::Tag<UpdateError>{});
    return def.to_name(error);
}

std::string_view status_name(UpdateStatus status) {
    static constexpr auto def = json_enum(json::Tag<UpdateStatus>{});
    return def.to_name(status);
}

void clear_last_install_error(UpdateState& state) {
    if (state.last_install_error != UpdateError::RebootRequired &&
        state.last_install_error != UpdateError::RebootUnconfirmed) {
        state.last_install_error.reset();
    }
}

AppUpdateState snapshot(const UpdateState& state) {
    AppUpdateState out;
    out.enabled = state.enabled;
    out.status = state.status;
    out.version = state.version;
    out.notes = state.notes;
    out.downloaded = state.downloaded;
    out.total = state.total;
    // With error Network and last_install_error RebootUnconfirmed, the copy says Network, yet the
    // flag below is true because it reads the carried error alone.
    out.error = state.error ? state.error : state.last_install_error;
    out.reboot_confirmation_required = state.last_install_error == UpdateError::RebootUnconfirmed;
    return out;
}

// The mutex is not recursive: a thread that still holds a Guard must not call this again.
UpdateStateCell::Guard UpdateStateCell::lock() const { return Guard(std::unique_lock(m_mutex), m_state); }

std::expected<AppUpdateState, UpdateError> get_update_state(const UpdateStateCell& cell,
                                                            std::string_view webview_label) {
    if (webview_label != "main") return std::unexpected(UpdateError::Forbidden);
    auto state = cell.lock();
    return snapshot(*state);
}

}  // namespace bc::updater::common
