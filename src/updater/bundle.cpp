/*
 * Finds the installed bundle by resolving the executable's links and going up two folders:
 * /opt/app/bin/x gives /opt/app. The folder counts only when the executable sits in "bin" and a
 * regular bundle.json lies beside it.
 */
#include "updater/bundle.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

namespace bc::updater::installer {

Result<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(executable, ec);
    if (ec) return fail("{}: {}", executable.string(), ec.message());
    const auto bin = canonical.parent_path();
    // The parent of "/" is "/" itself, so comparing with the child detects the top of the tree.
    if (bin.empty() || bin == canonical || !std::filesystem::is_directory(bin, ec)) {
        return fail("Missing Contents");
    }
    const auto bundle = bin.parent_path();
    if (bundle.empty() || bundle == bin || !std::filesystem::is_directory(bundle, ec)) {
        return fail("Missing application bundle");
    }
    // The manifest must be the bundle's own file, not a link to one elsewhere.
    struct stat manifest {};
    // lstat does not follow links, so a linked manifest fails the regular-file test, as a folder
    // does.
    if (bin.filename() != "bin" || ::lstat((bundle / "bundle.json").c_str(), &manifest) != 0 ||
        !S_ISREG(manifest.st_mode)) {
        return fail("Updates require an installed .app bundle");
    }
    return bundle;
}

Result<std::filesystem::path> bundle_path() { return bundle_path_of("/proc/self/exe"); }

}  // namespace bc::updater::installer
