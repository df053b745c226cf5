#include "types/descriptions.hpp"

#include "types/audio.hpp"
#include "types/browser_tab_close.hpp"
#include "types/disk.hpp"
#include "types/energy_source.hpp"
#include "types/error.hpp"
#include "types/file_metadata.hpp"
#include "types/get_icon_and_app_from_file.hpp"
#include "types/keyboard_layout.hpp"
#include "types/locale.hpp"
#include "types/modifier_state.hpp"
#include "types/network.hpp"
#include "types/privacy_permissions.hpp"
#include "types/rect.hpp"
#include "types/screenshot.hpp"
#include "types/search.hpp"
#include "types/shortcuts.hpp"
#include "types/time_zone.hpp"
#include "types/tooltip.hpp"
#include "types/unfolding_window.hpp"
#include "types/window_mode.hpp"

namespace bc::types {

namespace {

const bc::json::NamedEntry shared_types[] = {
    bc::json::named_entry<audio::AudioState>(),
    bc::json::named_entry<browser_tab_close::CloseBrowserTabResult>(),
    bc::json::named_entry<browser_tab_close::ScrollPoint>(),
    bc::json::named_entry<disk::DiskList>(),
    bc::json::named_entry<energy_source::EnergySource>(),
    bc::json::named_entry<error::Error>(),
    bc::json::named_entry<file_metadata::FilesMetadata>(),
    bc::json::named_entry<file_metadata::TreeFolderMetadata>(),
    bc::json::named_entry<get_icon_and_app_from_file::Icon>(),
    bc::json::named_entry<keyboard_layout::KeyboardLayout>(),
    bc::json::named_entry<locale::AppLocale>(),
    bc::json::named_entry<modifier_state::ModifierKey>(),
    bc::json::named_entry<modifier_state::ModifierKeyState>(),
    bc::json::named_entry<network::Network>(),
    bc::json::named_entry<network::ScannedWifiNetwork>(),
    bc::json::named_entry<network::WifiConnectionResult>(),
    bc::json::named_entry<network::WifiStatusResult>(),
    bc::json::named_entry<privacy_permissions::PrivacyPermission>(),
    bc::json::named_entry<privacy_permissions::PrivacyPermissionKind>(),
    bc::json::named_entry<rect::Rect>(),
    bc::json::named_entry<search::SearchEventData>(),
    bc::json::named_entry<tooltip::Tooltip>(),
    bc::json::named_entry<tooltip::TooltipPosition>(),
    // What the shared events carry.
    bc::json::named_entry<search::SearchProgressEvent>(),
    bc::json::named_entry<screenshot::EmitScreenshot>(),
    bc::json::named_entry<screenshot::ScreenshotEvent>(),
    bc::json::named_entry<unfolding_window::FoldWindowEvent>(),
    bc::json::named_entry<unfolding_window::UnfoldWindowEvent>(),
    bc::json::named_entry<window_mode::MainWindowFullscreenChangedEvent>(),
    bc::json::named_entry<time_zone::TimeZoneChangePayload>(),
    bc::json::named_entry<shortcuts::GlobalShortcutTriggeredEvent>(),
};

}  // namespace

std::optional<bc::json::TypeDesc> describe_shared_type(std::string_view name, bc::json::TypeCollection& types) {
    return bc::json::describe_by_name(shared_types, name, types);
}

}  // namespace bc::types
