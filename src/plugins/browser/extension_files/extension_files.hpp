#pragma once

// The extensions a person adds and removes, as folders of their profile:
// adding picks a folder, .crx or .zip in the desktop's chooser and installs
// it (extensions/install); removing takes the folder of an extension the
// engine has uninstalled. Either way the profile's browser is then told
// (profile_binary::after_extensions_changed, on the engine's UI thread).
// Runtime tasks only: both block on files, adding also on the person.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/window.hpp"
#include "plugins/browser/dialogs/dialogs.hpp"

namespace bc::plugins::browser::extension_files {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::extension_files";
// The notices' owner while the chooser is open.
inline constexpr std::string_view dialog_label = "add-extension";

// The new extension's id; nothing when the person cancelled; the refusal's
// text for the person otherwise. The chooser's notices go to `app`.
std::expected<std::optional<std::string>, std::string> pick_and_add(const platform::shell::AppHandle& app,
                                                                    const platform::shell::Window& window,
                                                                    std::string_view profile_id,
                                                                    dialogs::ExtensionSource source);

// Where an extension of one of our profiles lives, found by its id among the
// profiles' folders (files only: asked before the engine forgets it).
struct InstalledAt {
    std::string profile_id;
    std::string folder_name;
};
std::optional<InstalledAt> find_installed(std::string_view id);

// The engine uninstalled the extension: its folder goes when still there,
// and its profile's browser is told.
void after_uninstall(const InstalledAt& at);

}  // namespace bc::plugins::browser::extension_files
