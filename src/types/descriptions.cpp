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
#include "types/search.hpp"
#include "types/tooltip.hpp"

namespace bc::types {

namespace {

using Describer = bc::json::TypeDesc (*)(bc::json::TypeCollection&);

template <class T>
constexpr std::pair<std::string_view, Describer> entry(std::string_view name) {
    return {name, &bc::json::describe<T>};
}

constexpr std::pair<std::string_view, Describer> shared_types[] = {
    entry<audio::AudioState>("AudioState"),
    entry<browser_tab_close::CloseBrowserTabResult>("CloseBrowserTabResult"),
    entry<browser_tab_close::ScrollPoint>("ScrollPoint"),
    entry<disk::DiskList>("DiskList"),
    entry<energy_source::EnergySource>("EnergySource"),
    entry<error::Error>("Error"),
    entry<file_metadata::FilesMetadata>("FilesMetadata"),
    entry<file_metadata::TreeFolderMetadata>("TreeFolderMetadata"),
    entry<get_icon_and_app_from_file::Icon>("Icon"),
    entry<keyboard_layout::KeyboardLayout>("KeyboardLayout"),
    entry<locale::AppLocale>("AppLocale"),
    entry<modifier_state::ModifierKey>("ModifierKey"),
    entry<modifier_state::ModifierKeyState>("ModifierKeyState"),
    entry<network::Network>("Network"),
    entry<network::ScannedWifiNetwork>("ScannedWifiNetwork"),
    entry<network::WifiConnectionResult>("WifiConnectionResult"),
    entry<network::WifiStatusResult>("WifiStatusResult"),
    entry<privacy_permissions::PrivacyPermission>("PrivacyPermission"),
    entry<privacy_permissions::PrivacyPermissionKind>("PrivacyPermissionKind"),
    entry<rect::Rect>("Rect"),
    entry<search::SearchEventData>("SearchEventData"),
    entry<tooltip::Tooltip>("Tooltip"),
    entry<tooltip::TooltipPosition>("TooltipPosition"),
};

}  // namespace

std::optional<bc::json::TypeDesc> describe_shared_type(std::string_view name, bc::json::TypeCollection& types) {
    for (const auto& [type_name, describe] : shared_types) {
        if (type_name == name) return describe(types);
    }
    return std::nullopt;
}

}  // namespace bc::types
