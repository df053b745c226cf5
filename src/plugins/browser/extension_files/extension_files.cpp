/*
 * Adds an extension to a profile from a picked source, finds which profile holds a given one, and
 * removes its folder after an uninstall. Both changes to the disk end in tell_profile, which
 * passes the news to the engine's UI thread. find_installed yields the profile id and folder name
 * that after_uninstall takes.
 */
#include "plugins/browser/extension_files/extension_files.hpp"

#include "platform/cef/profile_extensions.hpp"
#include "plugins/browser/extensions/install/install.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/profiles/profile_binary.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::extension_files {

namespace {

namespace install = extensions::install;

// Profiles looked at when an extension's folder is searched for.
constexpr std::size_t k_max_profiles = 1024;

// Takes the id by value because the task may run after the caller has returned. A refused task is
// only logged: the files have already changed by then.
void tell_profile(std::string profile_id) {
    if (!ui_thread::run_on_cef_ui([id = std::move(profile_id)] { profile_binary::after_extensions_changed(id); })) {
        log::warn(log_target, "extensions changed, but the engine's UI thread refused the task");
    }
}

}  // namespace

// Three outcomes: an error text, an empty optional when nothing was picked, or the id of the added
// extension. Callers must not treat the empty optional as a failure.
std::expected<std::optional<std::string>, std::string> pick_and_add(const platform::shell::AppHandle& app,
                                                                    const platform::shell::Window& window,
                                                                    std::string_view profile_id,
                                                                    dialogs::ExtensionSource source) {
    // The profile first: a bad id is refused before the person picks anything.
    const auto profile = paths::profile_path(profile_id);
    if (!profile) return std::unexpected(profile.error().to_error().message);
    const auto picked = dialogs::pick_extension(app, window, dialog_label, source);
    if (!picked) return std::optional<std::string>();
    // Both paths are copied into the task, and the caller blocks until it ends. The result has two
    // layers: the outer one fails if the task did not run, the inner one if the install itself was
    // refused.
    auto done = runtime::spawn_blocking([from = *picked, to = *profile] { return install::install(from, to); }).wait();
    if (!done) return std::unexpected(std::string("The extension could not be added: the install did not run"));
    if (!*done) {
        log::info(log_target, "add extension {} to profile '{}': refused: {}",
                  util::text::log_excerpt(picked->string()), profile_id, done->error().to_string());
        return std::unexpected(done->error().to_string());
    }
    log::info(log_target, "add extension: {} ({}) into profile '{}' at {}", (*done)->id, (*done)->name, profile_id,
              (*done)->folder.string());
    tell_profile(std::string(profile_id));
    return std::optional<std::string>((*done)->id);
}

// The first match wins. Directory order is unspecified, so with the same id in two profiles either
// may be returned.
std::optional<InstalledAt> find_installed(std::string_view id) {
    const auto root = paths::existing_user_data_path();
    if (!root) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it(*root, ec), end;
    // The cap counts every directory entry, including those skipped for an invalid id. Errors go
    // to `ec` instead of being thrown, and end the search as not found.
    for (std::size_t seen = 0; !ec && it != end && seen < k_max_profiles; it.increment(ec), ++seen) {
        const auto profile_id = it->path().filename().string();
        if (!paths::is_valid_id(profile_id)) continue;
        for (const auto& folder : platform::cef::profile_extensions::installed(it->path())) {
            std::error_code real_ec;
            const auto real = std::filesystem::canonical(folder, real_ec);
            // The id is worked out from the folder and its resolved path, so a folder that cannot
            // be resolved is skipped.
            if (!real_ec && install::id_of_folder(folder, real) == id) {
                return InstalledAt{profile_id, folder.filename().string()};
            }
        }
    }
    return std::nullopt;
}

// An invalid profile id ends this silently. If the folder cannot be removed, the profile is still
// told.
void after_uninstall(const InstalledAt& at) {
    const auto profile = paths::profile_path(at.profile_id);
    if (!profile) return;
    if (auto removed = install::remove_installed(*profile, at.folder_name); !removed) {
        log::warn(log_target, "uninstall: the folder {} of profile '{}' stays: {}",
                  util::text::log_excerpt(at.folder_name), at.profile_id, removed.error().to_string());
    }
    tell_profile(at.profile_id);
}

}  // namespace bc::plugins::browser::extension_files
