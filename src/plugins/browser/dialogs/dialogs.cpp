/*
 * Opens the desktop's file choosers for web pages and for the application's own pickers, and turns
 * the user's choice into the answer each caller expects. A page's request enters at on_file_dialog
 * on the engine's UI thread, which settles the folder, filters and parent window, then passes
 * run_dialog to the blocking pool. The choice travels back to the UI thread, where the engine's
 * callback is continued or cancelled. The application's pickers skip the callback: they wait for
 * the pool and return the path. An empty optional means a cancelled choice all the way through.
 */
#include "plugins/browser/dialogs/dialogs.hpp"

#include <functional>
#include <utility>

#include "platform/shell/app_handle.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/downloads/state.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::dialogs {
namespace {

namespace cef = platform::cef;
namespace fd = platform::os::file_dialog;

// A proposed name longer than a file name may be is cut to this.
constexpr std::size_t max_proposed_name_bytes = 255;

// Compares characters directly, so bytes above 127 and the current locale cannot affect the
// result.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Drops only repeats that stand next to each other: png, png, jpg, png becomes png, jpg, png. The
// order of the rest is kept.
std::vector<std::string> without_adjacent_repeats(std::vector<std::string> list) {
    std::vector<std::string> out;
    for (auto& item : list) {
        if (out.empty() || out.back() != item) out.push_back(std::move(item));
    }
    return out;
}

// The last component as text, invalid bytes replaced; nothing when the path
// has none.
std::optional<std::string> proposed_name(const std::string& default_file_path) {
    const std::filesystem::path path(default_file_path);
    std::string name = path.filename().string();
    // A path ending in "/" has an empty last component, and "." and ".." name folders. None of
    // them can be proposed as a file name.
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    // Must come before the cut. Replacing a bad byte can make the name longer, and the search for
    // a character boundary below relies on valid UTF-8.
    name = util::text::to_valid_utf8(name);
    if (name.size() > max_proposed_name_bytes) {
        // name[cut] is the first byte to be dropped. If it continues a character, the cut moves
        // back to where that character starts. With two-byte characters only, byte 255 is the
        // second half of one, so the name ends at 254 bytes, or 127 characters.
        std::size_t cut = max_proposed_name_bytes;
        // Never inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

// Continues or cancels the engine's callback with what the user chose. UI
// thread.
void continue_dialog(const cef::RefPtr<cef::FileDialogCallback>& callback,
                     const std::optional<std::vector<std::filesystem::path>>& chosen) {
    // No value means the user cancelled. This is kept apart from an empty list, which would go to
    // cont.
    if (!chosen) {
        callback->cancel();
        return;
    }
    std::vector<std::string> paths;
    for (const auto& path : *chosen) {
        // One unusable path does not spoil the rest: it is logged and left out, and the other
        // chosen files still reach the page.
        if (!util::text::is_valid_utf8(path.native())) {
            log::warn(log_target, "BrowserDialogHandler: path is not valid UTF-8, skipped: {}",
                      paths::quoted_path(path));
            continue;
        }
        paths.push_back(path.native());
    }
    callback->cont(paths);
}

}  // namespace

void emit_dialog_state(const events::Application& app, std::string_view owner_id, bool open) {
    // The guard's destructor depends on this check, since locking its weak handle gives an empty
    // one once the application is gone.
    if (!app) return;
    auto sent = events::emit(app, events::BrowserFileDialogEvent{std::string(owner_id), open});
    if (!sent) log::warn(log_target, "FileDialogGuard: failed to emit file dialog state: {}", sent.error().message());
}

FileDialogGuard::FileDialogGuard(const events::Application& app, std::string owner_id)
    : m_owner_id(std::move(owner_id)) {
    // An empty handle cannot be downgraded. m_app then stays empty too, and both notices go
    // nowhere.
    if (app) m_app = app->downgrade();
    // Reads m_owner_id because the parameter has already been moved from.
    emit_dialog_state(app, m_owner_id, true);
}

FileDialogGuard::~FileDialogGuard() { emit_dialog_state(m_app.lock(), m_owner_id, false); }

std::vector<std::string> parse_extensions(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // An empty text still gives one empty piece, which is dropped. After the last piece, start is
    // one past the size and the loop ends, also when that piece was skipped.
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        // The pieces are views into the text. Only an extension that is kept gets copied.
        std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
        while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
        while (!piece.empty() && piece.front() == '*') piece.remove_prefix(1);
        while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
        // "*" alone has become empty by now, while "*.*" has lost its first star and the dot and
        // is down to "*". Both mean any file and give no extension. So "*.png; .JPG;*.*" yields
        // "png" and "JPG".
        if (piece.empty() || piece == "*") continue;
        out.emplace_back(piece);
        if (end == text.size()) break;
    }
    return out;
}

// An index past the end reads as empty text, from which parse_extensions yields nothing.
std::string read_string_list(const std::vector<std::string>& list, std::size_t index) {
    return index < list.size() ? list[index] : std::string();
}

std::vector<std::string> collect_filters(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    // Entries beyond the limit are not even parsed, so a page's huge list costs no more than this
    // many.
    const std::size_t entries = std::min(list.size(), max_accept_entries);
    for (std::size_t i = 0; i < entries && out.size() < max_extensions; ++i) {
        for (auto& extension : parse_extensions(read_string_list(list, i))) {
            // Tested before the count, so an extension that is too long takes no place from a
            // later one.
            if (extension.size() > max_extension_bytes) continue;
            // Needed besides the loop condition, because a single entry can hold many extensions
            // separated by ";".
            if (out.size() == max_extensions) break;
            out.push_back(std::move(extension));
        }
    }
    return out;
}

std::optional<std::vector<std::filesystem::path>> run_dialog(const events::Application& app, const std::string& tab_id,
                                                             int mode, const std::filesystem::path& start_folder,
                                                             const std::optional<std::string>& title,
                                                             const std::optional<std::string>& default_file_path,
                                                             const std::vector<std::string>& extensions,
                                                             std::optional<std::uint64_t> parent) {
    // Lives until the function returns, so the closed notice follows the user's answer on every
    // way out of the switch.
    FileDialogGuard guard(app, tab_id);
    fd::FileDialog dialog;
    dialog.set_directory(start_folder);
    // A name is proposed only when saving. The other modes pick something that already exists.
    if (mode == cef::kFileDialogSave && default_file_path) {
        if (auto name = proposed_name(*default_file_path)) dialog.set_file_name(std::move(*name));
    }
    if (parent) dialog.set_parent({parent});
    if (title) dialog.set_title(*title);
    // The page's extensions come first, and "All files" keeps other files within reach. Without
    // extensions no filter is set.
    if (!extensions.empty()) {
        dialog.add_filter("Supported files", extensions);
        dialog.add_filter("All files", {"*"});
    }
    // Brings the single-path choosers to the list form of pick_files. A cancelled one stays
    // without a value and does not become an empty list.
    const auto one =
        [](std::optional<std::filesystem::path> path) -> std::optional<std::vector<std::filesystem::path>> {
        if (!path) return std::nullopt;
        return std::vector<std::filesystem::path>{std::move(*path)};
    };
    switch (mode) {
        case cef::kFileDialogOpenMultiple: return dialog.pick_files();
        case cef::kFileDialogOpenFolder: return one(dialog.pick_folder());
        case cef::kFileDialogSave: return one(dialog.save_file());
        default: return one(dialog.pick_file());
    }
}

// Returning true means the callback is answered here, now or later. Returning false leaves it
// untouched, so the engine can show its own dialog. Each path that returns false therefore does so
// before the callback is used or handed on.
bool BrowserDialogHandler::on_file_dialog(const cef::RefPtr<cef::Browser>& browser, int mode, std::string_view title,
                                          std::string_view default_file_path,
                                          const std::vector<std::string>& accept_filters,
                                          const std::vector<std::string>& accept_extensions,
                                          const std::vector<std::string>& accept_descriptions,
                                          const cef::RefPtr<cef::FileDialogCallback>& callback) {
    (void)accept_descriptions;
    if (!browser || !callback) {
        log::error(log_target, "BrowserDialogHandler::on_file_dialog: missing parameters");
        return false;
    }
    // Read at each request, since the id is shared with the tab and not fixed when the handler is
    // made.
    const std::string tab_id = m_shared_id->get();
    // Temporary agent tabs get no prompts; false would let the engine show
    // its own panel.
    if (m_tabs->is_agent_read(tab_id)) {
        log::debug(log_target, "BrowserDialogHandler::on_file_dialog: denied for temporary agent tab '{}'", tab_id);
        callback->cancel();
        return true;
    }
    std::optional<std::string> context_id;
    // The tab's own context comes first. The active one only stands in for a tab without any, so a
    // background tab does not open another context's folder.
    if (auto owner = m_tabs->tab_owner(tab_id)) context_id = owner->context_id;
    if (!context_id) context_id = active_context::get_active_context();
    if (!context_id) {
        log::warn(log_target,
                  "BrowserDialogHandler::on_file_dialog: tab '{}' has no context and none is active, default dialog",
                  util::text::log_excerpt(tab_id));
        return false;
    }
    // Any mode other than several files, folder or save becomes a plain open, so the later steps
    // meet only these four values.
    const int dialog_mode =
        (mode == cef::kFileDialogOpenMultiple || mode == cef::kFileDialogOpenFolder || mode == cef::kFileDialogSave)
            ? mode
            : cef::kFileDialogOpen;
    // Saving starts in the context's downloads folder, every other mode in the context's own
    // folder.
    auto folder = dialog_mode == cef::kFileDialogSave ? paths::context_downloads_path(*context_id)
                                                      : paths::context_path(*context_id);
    if (!folder) {
        log::error(log_target, "BrowserDialogHandler::on_file_dialog: {}", folder.error().detail());
        return false;
    }
    // The folder may not exist yet, and the chooser is told to start in it.
    if (auto made = paths::create_private_folders(*folder); !made) {
        log::debug(log_target, "BrowserDialogHandler::on_file_dialog: cannot create '{}': {}", folder->string(),
                   made.error().message());
        return false;
    }
    std::optional<std::string> dialog_title;
    if (!title.empty()) dialog_title = std::string(title);
    // Set even when the engine gave no path. proposed_name turns the empty text into no proposal.
    std::optional<std::string> default_path = std::string(default_file_path);
    auto extensions = without_adjacent_repeats(collect_filters(accept_extensions));
    // The accept filters are used only when the extensions gave nothing. The two lists are never
    // mixed.
    if (extensions.empty()) extensions = without_adjacent_repeats(collect_filters(accept_filters));
    std::optional<std::uint64_t> parent;
    // Asked for here, while still on the UI thread, and carried along as a plain number. Without a
    // host the chooser has no parent.
    if (auto host = browser->host()) parent = host->native_window_handle();

    // The blocking work only carries the callback and the registry's slot
    // (which holds the application weakly); the callback is answered and
    // released on the UI thread.
    (void)runtime::spawn_blocking([tab_id, dialog_mode, start = std::move(*folder), dialog_title, default_path,
                                   extensions = std::move(extensions), parent, callback, downloads = m_downloads,
                                   application = m_tabs->application()]() mutable {
        auto chosen =
            run_dialog(application->get(), tab_id, dialog_mode, start, dialog_title, default_path, extensions, parent);
        (void)ui_thread::run_on_cef_ui([tab_id, dialog_mode, callback = std::move(callback), chosen = std::move(chosen),
                                        downloads = std::move(downloads)]() mutable {
            // A save answered after the exit began would land a download
            // the exit already cancelled.
            if (dialog_mode == cef::kFileDialogSave && chosen && downloads->services().blocks_new_work()) {
                log::info(log_target, "BrowserDialogHandler::on_file_dialog: the exit began; tab '{}' saves nothing",
                          tab_id);
                // With the choice cleared, continue_dialog cancels, so the engine still gets its
                // answer.
                chosen.reset();
            }
            continue_dialog(callback, chosen);
            callback = nullptr;
        });
    });
    // Returned without waiting for the user. The callback is answered later by the task above.
    return true;
}

namespace {

// One of the application's own pickers, shown on the blocking pool with its notices.
std::optional<std::filesystem::path> run_own_picker(const platform::shell::AppHandle& app, std::string_view label,
                                                    std::string_view caller,
                                                    std::function<std::optional<std::filesystem::path>()> show) {
    // Made before the task starts and dropped after the wait, so the front end knows of the
    // chooser for the whole time it can be on screen.
    FileDialogGuard guard{app, std::string(label)};
    auto outcome = runtime::spawn_blocking(std::move(show)).wait();
    // There are two levels of "nothing": the outer one means the task gave no answer and is
    // logged, the inner one that the user cancelled. The caller gets an empty result for both.
    if (!outcome) {
        log::warn(log_target, "{}: picker task failed: {}", caller, "the picker task ended without an answer");
        return std::nullopt;
    }
    return std::move(*outcome);
}

}  // namespace

std::optional<std::filesystem::path> pick_csv_file(const platform::shell::AppHandle& app,
                                                   const platform::shell::Window& window, std::string_view label) {
    (void)window;  // the shell's windows have no X11 window the portal could take as parent
    const auto documents = paths::documents_folder(paths::process_environment());
    // The folder is captured by value because the picker runs on another thread.
    return run_own_picker(app, label, "pick_csv_file", [documents] {
        fd::FileDialog dialog;
        dialog.add_filter("CSV", {"csv"});
        dialog.add_filter("All files", {"*"});
        // When the folder is unknown, no start directory is set and the choice of one is left to
        // the chooser.
        if (documents) dialog.set_directory(*documents);
        return dialog.pick_file();
    });
}

std::optional<std::filesystem::path> pick_extension(const platform::shell::AppHandle& app,
                                                    const platform::shell::Window& window, std::string_view label,
                                                    ExtensionSource source) {
    (void)window;  // as for pick_csv_file
    const auto downloads = paths::downloads_folder(paths::process_environment());
    return run_own_picker(app, label, "pick_extension", [downloads, source] {
        fd::FileDialog dialog;
        if (downloads) dialog.set_directory(*downloads);
        // Returns before the file filters are added, since they have no use when picking a folder.
        if (source == ExtensionSource::folder) return dialog.set_title("Add an unpacked extension").pick_folder();
        dialog.set_title("Add a packed extension");
        dialog.add_filter("Extensions (.crx, .zip)", {"crx", "zip"});
        return dialog.pick_file();
    });
}

}  // namespace bc::plugins::browser::dialogs
