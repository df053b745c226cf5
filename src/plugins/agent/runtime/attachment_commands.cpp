/*
 * Turns files chosen by the user into registry entries, each returned with a display name. Paths
 * come either from a native dialog opened for the agent window or as a list of texts from the main
 * window. Both ways resolve a path to its canonical form before registering it under "agent". They
 * differ on bad input: the dialog way fails as a whole at the first bad path, the list way logs it
 * and goes on.
 */
#include "plugins/agent/runtime/attachment_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/os/file_dialog/file_dialog.hpp"
#include "platform/os/fs/fs.hpp"
#include "plugins/browser/dialogs/dialogs.hpp"
#include "plugins/data_root/paths.hpp"
#include "plugins/db/queries/reads/reads.hpp"
#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent::attachments {

namespace {

namespace fd = platform::os::file_dialog;

types::error::Error error(std::int32_t code, std::string message) { return {code, std::move(message)}; }

// Log lines carry at most this many characters of a text from outside.
constexpr std::size_t logged_characters = 300;

bool is_plain(std::string_view text) {
    if (!util::text::is_valid_utf8(text)) return false;
    // The cast matters where char is signed: the bytes of non-ASCII characters would be negative
    // there and count as control bytes.
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Plain text as it is, anything else (control bytes, not UTF-8) in debug form.
std::string for_log(std::string_view text) {
    std::string lossy = is_plain(text) ? std::string(text) : fd::debug_path(std::string(text));
    std::size_t count = 0;
    // Counts only bytes that start a UTF-8 character (continuation bytes are 10xxxxxx) and cuts
    // just before the 301st, so no character is split: 300 two-byte characters stay whole at 600
    // bytes.
    for (std::size_t i = 0; i < lossy.size(); ++i) {
        if ((static_cast<unsigned char>(lossy[i]) & 0xC0) != 0x80 && count++ == logged_characters) {
            return lossy.substr(0, i);
        }
    }
    return lossy;
}

// The path must exist, as symlinks and ".." are resolved against the file system. The error_code
// overload returns a failure as a value instead of throwing.
std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec);
    return resolved;
}

bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The folder is only a convenience for the dialog, so a failed query, no row, an id that is not a
// string or a missing directory all give nullopt rather than an error.
std::optional<std::filesystem::path> active_context_folder(const db::state::DbState& db) {
    auto rows = db.readonly_query(std::string(plugins::db::queries::reads::active_context_id_sql), {});
    if (!rows || rows->empty()) return std::nullopt;
    const Json& row = rows->front();
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find("active_context_id");
    if (found == row.end() || !found->is_string()) return std::nullopt;
    auto local = browser::paths::app_local_data_path();
    if (!local) return std::nullopt;
    std::filesystem::path folder = *local / found->get<std::string>();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) return std::nullopt;
    return folder;
}

std::expected<std::vector<AgentAttachmentPick>, types::error::Error> pick_attachments(
    const platform::shell::AppHandle& app, const AgentAttachmentRegistry& registry, const db::state::DbState& db,
    const std::optional<platform::shell::Window>& window) {
    if (!window || window->label() != "agent") {
        return std::unexpected(error(4653, "Attachment picker is only available from the agent window"));
    }
    fd::FileDialog dialog;
    if (auto start = active_context_folder(db)) dialog.set_directory(std::move(*start));
    if (auto native = window->native_handle(); native && native->window) {
        dialog.set_parent(fd::ParentWindow{*native->window});
    }
    // Held until the function returns, so it spans the whole time the dialog is open.
    browser::dialogs::FileDialogGuard guard{app, std::string(dialog_owner)};
    // The dialog runs on a blocking task while this caller waits for it. The result has two
    // layers: the outer one tells whether the task answered, the inner one whether files were
    // chosen.
    auto outcome = runtime::spawn_blocking([dialog = std::move(dialog)] { return dialog.pick_files(); }).wait();
    if (!outcome) {
        return std::unexpected(error(4654, "Attachment picker task failed: the picker task ended without an answer"));
    }
    std::vector<AgentAttachmentPick> picks;
    // No selection is a success with an empty list, not an error.
    if (!*outcome) return picks;
    std::size_t position = 0;
    for (const auto& selected : **outcome) {
        ++position;
        if (!selected.is_absolute()) {
            return std::unexpected(
                error(4655, "Invalid selected path: " + fd::debug_path(selected) + " is not a local file path"));
        }
        auto resolved = canonical_path(selected);
        if (!resolved) {
            return std::unexpected(
                error(4656, "Failed to resolve " + selected.string() + ": " +
                                platform::os::fs::OsError::from_errno(resolved.error().value()).message));
        }
        // The name is taken first because the next line moves the path away.
        std::string name = attachment_display_name(*resolved, position);
        picks.push_back(AgentAttachmentPick{registry.register_path(std::move(*resolved), "agent"), std::move(name)});
    }
    return picks;
}

std::expected<std::vector<AgentAttachmentPick>, types::error::Error> register_attachment_paths(
    const AgentAttachmentRegistry& registry, const std::optional<std::string>& window_label,
    const std::vector<std::string>& paths) {
    // An absent label compares unequal to "main", so it is refused too.
    if (window_label != "main") {
        return std::unexpected(error(4657, "Attachment registration is only available from the main window"));
    }
    std::vector<AgentAttachmentPick> picks;
    for (const auto& text : paths) {
        // A NUL would cut the path short in the system's calls; a relative
        // path would be taken from wherever the process happens to be.
        auto resolved = text.find('\0') == std::string::npos && text.starts_with('/')
                            ? canonical_path(text)
                            : std::unexpected(std::make_error_code(std::errc::invalid_argument));
        if (!resolved) {
            log::warn(log_target, "[attachments] failed to canonicalize path: {}", for_log(text));
            continue;
        }
        if (!is_regular(*resolved)) {
            log::warn(log_target, "[attachments] not a file, skipping: {}", for_log(resolved->native()));
            continue;
        }
        // The position counts kept files only: if the second of three paths is skipped, the third
        // gets position 2.
        std::string name = attachment_display_name(*resolved, picks.size() + 1);
        picks.push_back(AgentAttachmentPick{registry.register_path(std::move(*resolved), "agent"), std::move(name)});
    }
    return picks;
}

}  // namespace bc::plugins::agent::attachments
