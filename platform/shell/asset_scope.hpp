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
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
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
    // Adding what was added before (the same canonical path, as a file or as
    // a folder of that depth) succeeds and changes nothing, so repeated
    // listings do not fill the scope.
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
    // Each addition's canonical path and glob, to keep repeats out.
    std::set<std::pair<std::string, std::string>> m_added_keys;
};

}  // namespace bc::platform::shell
