#pragma once

// File dialogs of pages and of the application's own pickers: the desktop's
// chooser (platform/os/file_dialog) opened in the folder of the tab's
// context, shown on the blocking pool so the engine's UI thread never waits
// for the user, and answered back on the UI thread.
//
// While a chooser is open the front end knows it: every one is bracketed by
// "browser-file-dialog-event" {"tabId": owner, "open": true} and then
// {"open": false} with the same owner (FileDialogGuard), on every path.

#include <memory>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "platform/os/file_dialog/file_dialog.hpp"
#include "platform/shell/window.hpp"
#include "plugins/browser/events/application.hpp"
#include "plugins/browser/tab_core/tab.hpp"

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::downloads::state {
class Registries;
}  // namespace bc::plugins::browser::downloads::state

namespace bc::plugins::browser::dialogs {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::dialogs";

// Bounds on what a page's accept lists give: entries read, extensions kept,
// bytes of one extension (a longer one is dropped).
inline constexpr std::size_t max_accept_entries = 256;
inline constexpr std::size_t max_extensions = 256;
inline constexpr std::size_t max_extension_bytes = 64;

// Sends "browser-file-dialog-event" to all windows of `app`; nothing without
// it; a failed send is a warning "FileDialogGuard: failed to emit file
// dialog state: {}". Any thread.
void emit_dialog_state(const events::Application& app, std::string_view owner_id, bool open);

// Sends the open notice to `app` when made and the closed one when dropped,
// holding the application weakly while the chooser is open: once it is gone
// the closed notice goes nowhere.
class FileDialogGuard {
public:
    FileDialogGuard(const events::Application& app, std::string owner_id);
    FileDialogGuard(const FileDialogGuard&) = delete;
    FileDialogGuard& operator=(const FileDialogGuard&) = delete;
    ~FileDialogGuard();

private:
    platform::shell::WeakAppHandle m_app;
    std::string m_owner_id;
};

// One text of the list split at ";": each piece trimmed, leading "*" and
// then "." removed; empty pieces and "*" dropped; letter case kept.
std::vector<std::string> parse_extensions(std::string_view text);
// The entry at `index`, empty when there is none.
std::string read_string_list(const std::vector<std::string>& list, std::size_t index);
// parse_extensions of each entry in order, one flat list (bounded above).
std::vector<std::string> collect_filters(const std::vector<std::string>& list);

// Shows the chooser and waits for the user (blocking pool). Mode: the
// engine's (1 several files, 2 a folder, 3 save, anything else one file).
// The chosen paths, or nothing when cancelled (an empty multi-pick too). The
// notices go to `app`.
std::optional<std::vector<std::filesystem::path>> run_dialog(const events::Application& app, const std::string& tab_id,
                                                             int mode, const std::filesystem::path& start_folder,
                                                             const std::optional<std::string>& title,
                                                             const std::optional<std::string>& default_file_path,
                                                             const std::vector<std::string>& extensions,
                                                             std::optional<std::uint64_t> parent);

// The dialog handler of one tab: the tab's shared id and the registry it is
// in.
class BrowserDialogHandler final : public platform::cef::DialogHandler {
public:
    // A save answered once `downloads` refuse new work saves nothing.
    BrowserDialogHandler(tab::SharedIdRef shared_id, std::shared_ptr<store::TabRegistry> tabs,
                         std::shared_ptr<downloads::state::Registries> downloads)
        : m_shared_id(std::move(shared_id)), m_tabs(std::move(tabs)), m_downloads(std::move(downloads)) {}

    bool on_file_dialog(const platform::cef::RefPtr<platform::cef::Browser>& browser, int mode, std::string_view title,
                        std::string_view default_file_path, const std::vector<std::string>& accept_filters,
                        const std::vector<std::string>& accept_extensions,
                        const std::vector<std::string>& accept_descriptions,
                        const platform::cef::RefPtr<platform::cef::FileDialogCallback>& callback) override;

private:
    tab::SharedIdRef m_shared_id;
    std::shared_ptr<store::TabRegistry> m_tabs;
    std::shared_ptr<downloads::state::Registries> m_downloads;
};

// The password import's picker: "CSV" then "All files", in the user's
// Documents folder when known, with the notices for `label` sent to `app`.
// Blocks the calling task until the user chose (run it from an asynchronous
// command).
std::optional<std::filesystem::path> pick_csv_file(const platform::shell::AppHandle& app,
                                                   const platform::shell::Window& window, std::string_view label);

// What an extension is picked as: the chooser picks either folders or files.
enum class ExtensionSource { folder, package };

// The extension picker: an unpacked extension's folder, or a ".crx" or
// ".zip" file (in the Downloads folder when known), with the notices for
// `label` sent to `app`. Blocks the calling task until the user chose.
std::optional<std::filesystem::path> pick_extension(const platform::shell::AppHandle& app,
                                                    const platform::shell::Window& window, std::string_view label,
                                                    ExtensionSource source);

}  // namespace bc::plugins::browser::dialogs
