/*
 * Saves pages as HTML files in one folder per session and removes the folders again. A session
 * holds only a path: create picks a fresh name under the root, save_article makes the folder on
 * demand and writes the file, and the destructor passes the path on for removal. The sweep deletes
 * the root with all session folders in it, so it has to run before any session saves. A failed
 * save is returned as an Error, while a failed removal is only logged.
 */
#include "plugins/agent/artifacts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/remove_tree.hpp"
#include "plugins/data_root/paths.hpp"
#include "runtime/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::agent::artifacts {

namespace {

// A missing root, a folder that cannot be made and a failed write all give this one error; paths
// and system messages go to the log instead.
types::error::Error unsaved() { return {504, "The page could not be saved to attach to the request"}; }

std::string quoted(const std::filesystem::path& path) { return util::text::debug_quoted(path.native()); }

// The last component of `name` as a path library would see it: trailing
// "/" and "." ignored; none for "", "/", "." or a last "..".
std::string last_component(std::string_view name) {
    std::string last;
    std::size_t start = 0;
    // The inclusive bound still ends the loop, because the last part sets start to size + 1. For
    // "dir/" the parts are "dir" and "", and the empty one leaves last as it is.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") last = std::string(part);
        start = end + 1;
    }
    return last == ".." ? std::string() : last;
}

// Takes the path by value, since the task may run after the session that held it is gone.
void remove_later(std::filesystem::path dir) {
    if (runtime::Runtime::on_runtime_thread()) {
        // Detached: nothing waits for the removal.
        (void)runtime::spawn_blocking([dir = std::move(dir)] { remove_session_dir(dir); });
    } else {
        remove_session_dir(dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> artifacts_dir(const platform::shell::AppHandle& app) {
    (void)app;  // the caller holds the application, so its folder may be used
    auto query = browser::paths::process_paths_query();
    query.app_handle_set = true;
    auto local = browser::paths::app_local_data_path(query);
    if (!local) {
        log::warn(log_target, "[artifacts_dir] cannot resolve the app local data dir: {}", local.error().detail());
        return std::nullopt;
    }
    std::error_code ec;
    // Accepts a path whose last parts do not exist yet, so the root can be named before anything
    // has been saved.
    auto canonical = std::filesystem::weakly_canonical(*local, ec);
    if (ec) {
        log::warn(log_target, "[artifacts_dir] cannot resolve the app local data dir: {}", ec.message());
        return std::nullopt;
    }
    return canonical / "agent";
}

std::shared_ptr<ArtifactSession> ArtifactSession::create(const platform::shell::AppHandle& app) {
    auto root = artifacts_dir(app);
    if (!root) return in_folder(std::nullopt);
    return in_folder(*root / uuid::new_v4());
}

std::shared_ptr<ArtifactSession> ArtifactSession::in_folder(std::optional<std::filesystem::path> dir) {
    // The constructor is private, which rules out make_shared.
    return std::shared_ptr<ArtifactSession>(new ArtifactSession(std::move(dir)));
}

ArtifactSession::~ArtifactSession() {
    // A session that saved nothing comes through here too; its folder was never made, so the
    // removal logs "not found".
    if (auto dir = std::exchange(m_dir, std::nullopt)) remove_later(std::move(*dir));
}

std::expected<void, types::error::Error> ensure_within_attachment_limit(std::size_t size) {
    if (size <= max_article_bytes) return {};
    log::warn(log_target, "[ensure_within_attachment_limit] rejecting {} KiB, limit is {} KiB", size / 1024,
              max_article_bytes / 1024);
    return std::unexpected(
        types::error::Error{505, fmt::format("The page is too large to attach ({} KiB, limit {} KiB)", size / 1024,
                                             max_article_bytes / 1024)});
}

std::filesystem::path article_path(const std::filesystem::path& dir, std::string_view name) {
    std::string file = last_component(name);
    if (file.empty()) file = "tab";
    // A dot at position 0 begins a hidden name, not an extension, so ".hidden" becomes
    // ".hidden.html". In "a.b.c" the last dot is at 3, which gives "a.b.html". Names that differ
    // only in extension therefore share one file.
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        file += ".html";
    } else {
        file.replace(dot + 1, std::string::npos, "html");
    }
    return dir / file;
}

std::expected<std::filesystem::path, types::error::Error> ArtifactSession::save_article(std::string_view name,
                                                                                        std::string_view title,
                                                                                        std::string_view body) const {
    if (!m_dir) return std::unexpected(unsaved());
    const std::string escaped = util::text::html_escaped(title);
    std::string document;
    document.reserve(body.size() + escaped.size() + 256);
    document += "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n";
    // The body is inserted unescaped, so this policy tells a browser that opens the file to load
    // and run nothing; only inline styles are let through.
    document +=
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
    document += "<title>" + escaped + "</title>\n</head>\n<body>\n";
    document += body;
    document += "\n</body>\n</html>\n";
    // Checked on the finished document, so markup and escaping count, and before the folder is
    // made, so a refused page leaves nothing on disk.
    BC_TRY(ensure_within_attachment_limit(document.size()));

    std::error_code ec;
    std::filesystem::create_directories(*m_dir, ec);  // an existing folder, or one made meanwhile, is fine
    if (ec && !std::filesystem::is_directory(*m_dir)) {
        log::warn(log_target, "[save_article] failed to create {}: {}", quoted(*m_dir), ec.message());
        return std::unexpected(unsaved());
    }
    const auto path = article_path(*m_dir, name);
    if (auto written = write_file_atomic(path, document); !written) {
        log::warn(log_target, "[save_article] failed to write {}: {}", quoted(path), written.error().to_string());
        return std::unexpected(unsaved());
    }
    return path;
}

void remove_session_dir(const std::filesystem::path& dir) {
    const int error = platform::os::fs::remove_tree(dir);
    if (error == 0) {
        log::info(log_target, "[remove_session_dir] session directory {} removed successfully", quoted(dir));
    } else if (error == ENOENT) {
        log::warn(log_target, "[remove_session_dir] session directory {} not found", quoted(dir));
    } else {
        log::warn(log_target, "[remove_session_dir] failed to remove {}: {}", quoted(dir),
                  platform::os::fs::OsError::from_errno(error).message);
    }
}

void sweep(const platform::shell::AppHandle& app) {
    startup_journal::record("plugins::agent::artifacts::sweep");
    const auto root = artifacts_dir(app);
    if (!root) return;
    struct stat st {};
    // No root is the normal state when no page was ever saved, so it passes without a record;
    // other stat failures end here as well.
    if (::stat(root->c_str(), &st) != 0) return;
    if (const int error = platform::os::fs::remove_tree(*root); error != 0) {
        log::warn(log_target, "[sweep] failed to sweep {}: {}", quoted(*root),
                  platform::os::fs::OsError::from_errno(error).message);
    }
}

}  // namespace bc::plugins::agent::artifacts
