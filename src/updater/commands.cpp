/*
 * Routes a front-end call by its command name to the matching updater function and turns the
 * outcome into a dispatcher reply. handle_command takes the web view's label and the app's updater
 * from the call, and hands the label on so that the called function decides about access. Type
 * descriptions for the front end are answered separately, by declared name.
 */
#include "updater/commands.hpp"

#include "platform/shell/app_handle.hpp"
#include "updater/common.hpp"
#include "updater/state.hpp"
#include "updater/updater.hpp"

namespace bc::updater::commands {

namespace {

using common::UpdateError;
using common::UpdateStatus;

dispatch::Reply code(UpdateError error) { return dispatch::Reply::code(common::error_code(error)); }

template <class T>
dispatch::Reply answer(const std::expected<T, UpdateError>& result) {
    if (!result) return code(result.error());
    // A void success has no value to write, so it becomes null; if constexpr keeps *result out of
    // json::write for that case.
    if constexpr (std::is_void_v<T>) {
        return dispatch::Reply::null();
    } else {
        return dispatch::Reply::value(json::write(*result));
    }
}

}  // namespace

dispatch::Reply handle_command(dispatch::CommandCall& call) {
    const std::string_view label = call.webview().label();
    common::Updater& updater = common::updater_of(call.app());
    if (call.name() == "get_update_state") return answer(common::get_update_state(updater.state, label));
    if (call.name() == "check_update") return answer(common::check_update(updater, label, call.app()));
    if (call.name() == "download_update") return answer(common::download_update(updater, label, call.app()));
    if (call.name() == "cancel_update_download") return answer(common::cancel_update_download(updater, label));
    if (call.name() == "apply_update_and_restart") {
        return answer(common::apply_update_and_restart(updater, label, call.app()));
    }
    if (call.name() == "confirm_update_reboot") return answer(common::confirm_update_reboot(label));
    // Names are compared exactly, so one that matches no row above ends here.
    return dispatch::Reply::not_available();
}

std::optional<json::TypeDesc> describe_type(std::string_view name, json::TypeCollection& types) {
    // Built on the first call and reused by later ones.
    static const json::NamedEntry entries[] = {
        json::named_entry<common::AppUpdateState>(),
        json::named_entry<common::UpdateError>(),
    };
    return json::describe_by_name(entries, name, types);
}

}  // namespace bc::updater::commands
