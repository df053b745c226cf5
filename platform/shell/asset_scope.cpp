/*
 * Decides which local paths may be loaded: the lexical and the canonical form must each match a
 * configured glob or a run-time addition. Additions are resolved first, then checked and stored
 * under the exclusive lock, while admit matches under a shared one.
 */
#include "platform/shell/asset_scope.hpp"

#include <mutex>

#include "platform/shell/paths/canonical.hpp"

namespace bc::platform::shell {

void AssetScope::set_globs(paths::PathScope globs) {
    std::unique_lock lock(m_mutex);
    m_globs = std::move(globs);
}

Result<void> AssetScope::allow_file(std::string_view path) { return add(path, ""); }

Result<void> AssetScope::allow_folder(std::string_view path, FolderDepth depth) {
    return add(path, depth == FolderDepth::Recursive ? "**" : "*");
}

Result<void> AssetScope::add(std::string_view path, std::string_view glob) {
    const std::filesystem::path canonical = BC_TRY(paths::canonical_path(path));
    paths::PathGlob added = BC_TRY(paths::PathGlob::make(canonical.native(), glob));
    std::pair<std::string, std::string> key(canonical.native(), std::string(glob));
    std::unique_lock lock(m_mutex);
    // Tested before the limit, so repeating an earlier addition succeeds even when the scope is
    // full.
    if (m_added_keys.contains(key)) return {};
    if (m_added.size() >= max_added) return fail("asset scope holds {} added paths", max_added);
    m_added.push_back(std::move(added));
    m_added_keys.insert(std::move(key));
    return {};
}

// Takes no lock itself; the caller must hold m_mutex.
bool AssetScope::matches(std::string_view form) const {
    if (m_globs.matches(form)) return true;
    for (const paths::PathGlob& added : m_added) {
        if (added.matches(form)) return true;
    }
    return false;
}

Result<paths::AdmittedPath> AssetScope::admit(std::string_view path) const {
    // A path that cannot be resolved gets the same error as one outside the scope.
    const auto forbidden = [path] { return fail("forbidden path: {}", path); };
    auto lexical = paths::lexical_path(path);
    if (!lexical) return forbidden();
    auto canonical = paths::canonical_path(path);
    if (!canonical) return forbidden();
    std::shared_lock lock(m_mutex);
    // The two forms may be admitted by different entries.
    if (!matches(lexical->native()) || !matches(canonical->native())) return forbidden();
    return paths::AdmittedPath{std::move(*lexical), std::move(*canonical)};
}

}  // namespace bc::platform::shell
