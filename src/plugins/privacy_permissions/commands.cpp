#include "plugins/privacy_permissions/commands.hpp"

#include <string_view>

#include "types/privacy_permissions.hpp"
#include "util/log.hpp"

namespace bc::plugins::privacy_permissions::commands {

namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::privacy_permissions::command";

using types::privacy_permissions::PrivacyPermissionKind;

}  // namespace

// Linux keeps no store of such permissions (the desktop portals serve only
// sandboxed applications), so nothing is listed, no pane can be opened and no
// path is governed by one.
dispatch::Reply handle_command(dispatch::CommandCall& call) {
    using dispatch::CommandId;
    switch (call.id()) {
        case CommandId::list_privacy_permissions: return dispatch::Reply::value(Json::array());
        case CommandId::open_privacy_settings: {
            // Read first, so an unknown kind is refused as the front end expects.
            auto kind = call.read<PrivacyPermissionKind>("kind");
            if (!kind) return dispatch::Reply::argument_error(kind.error());
            log::debug(log_target, "[open_privacy_settings] not available on linux: {}", bc::json::enum_name(**kind));
            return dispatch::Reply::error(
                types::error::PrivacySettingsError(types::error::PrivacySettingsError::Kind::Unsupported).to_error());
        }
        case CommandId::privacy_permission_for_path: return dispatch::Reply::null();
        default: return dispatch::Reply::not_available();
    }
}

}  // namespace bc::plugins::privacy_permissions::commands
