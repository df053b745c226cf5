#pragma once

// The asset protocol's scope: which files of the local disk pages may load
// through the bridge's "asset/" route. The context's globs, resolved when
// the application is built, plus files and folders other parts of the system
// add while it runs (extension icons, say). Every path is judged by both its
// lexical and its canonical form (see paths::PathScope), so a link inside an
// admitted folder does not reach out of it.
//
// Thread-safe: additions and tests may come from any thread.

#include <cstddef>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "platform/shell/paths/path_scope.hpp"
#include "util/failure.hpp"

namespace bc::platform::shell {

enum class FolderDepth : std::uint8_t {
    // The folder's own files.
    Flat,
    // Its files and those of every folder below it.
    Recursive,
};

class AssetScope {
public:
    // Run-time additions beyond this many are refused.
    static constexpr std::size_t max_added = 4096;

    // Replaces the globs (when the application is built).
    void set_globs(paths::PathScope globs);

    // Admits the file at its canonical path from now on. Fails as
    // paths::canonical_path, or with "asset scope holds 4096 added paths".
    Result<void> allow_file(std::string_view path);
    // Admits the files in the folder (canonical); names beginning with a dot
    // only where written out, as in the globs.
    Result<void> allow_folder(std::string_view path, FolderDepth depth);

    // Both forms of an admitted path, or "forbidden path: <path>".
    Result<paths::AdmittedPath> admit(std::string_view path) const;

private:
    Result<void> add(std::string_view path, std::string_view glob);
    bool matches(std::string_view form) const;

    mutable std::shared_mutex m_mutex;
    paths::PathScope m_globs;
    std::vector<paths::PathGlob> m_added;
};

}  // namespace bc::platform::shell
