#pragma once

// Pages the agent reads are saved as HTML for the model, each request in a
// private folder of its own: <local data>/agent/<v4 uuid>/<name>.html. The
// folder appears with the first saved page and goes when the request's last
// handle on the session is dropped; whatever a crash leaves is removed by
// the sweep at the next start. Removal works by descriptors and never
// follows a link, so a link planted in a session folder leaves its target
// alone.
//
// Threads: save_article may run on several blocking-pool threads at once;
// the drop on a runtime thread hands the removal to the blocking pool
// (detached), elsewhere it removes at once.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/app_handle.hpp"
#include "types/error.hpp"

namespace bc::plugins::agent::artifacts {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::agent::artifacts";
// The largest saved page, and the largest page attached to a request.
inline constexpr std::size_t max_article_bytes = 358'400;

// The artifacts root: the canonical local data folder + "agent". Without a
// local data folder: the warning "[artifacts_dir] cannot resolve the app
// local data dir: {}" and nothing.
std::optional<std::filesystem::path> artifacts_dir(const platform::shell::AppHandle& app);

class ArtifactSession {
public:
    // A fresh folder name under the root; nothing is made on disk. No root:
    // a session that refuses every save and removes nothing.
    static std::shared_ptr<ArtifactSession> create(const platform::shell::AppHandle& app);
    static std::shared_ptr<ArtifactSession> in_folder(std::optional<std::filesystem::path> dir);

    ArtifactSession(const ArtifactSession&) = delete;
    ArtifactSession& operator=(const ArtifactSession&) = delete;
    ~ArtifactSession();

    const std::optional<std::filesystem::path>& dir() const { return m_dir; }

    // Writes the page as a small HTML document (title escaped, body as it
    // is) to <folder>/<last component of name, "tab" when none>.html, made
    // whole or not at all. 504 "The page could not be saved to attach to
    // the request", 505 when the document passes 350 KiB.
    std::expected<std::filesystem::path, types::error::Error> save_article(std::string_view name,
                                                                           std::string_view title,
                                                                           std::string_view body) const;

private:
    explicit ArtifactSession(std::optional<std::filesystem::path> dir) : m_dir(std::move(dir)) {}
    std::optional<std::filesystem::path> m_dir;
};

// 505 "The page is too large to attach ({} KiB, limit 350 KiB)" above
// 358,400 bytes, with a warning.
std::expected<void, types::error::Error> ensure_within_attachment_limit(std::size_t size);

// Removes one session folder; the outcome is only logged.
void remove_session_dir(const std::filesystem::path& dir);

// At start-up, before any request: removes the whole artifacts root.
void sweep(const platform::shell::AppHandle& app);

// The file a page of `name` is saved as, inside `dir`.
std::filesystem::path article_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace bc::plugins::agent::artifacts
