#pragma once

// The installed bundle: a folder laid out by the build's `bundle` target,
// <bundle>/bin/<executable> beside <bundle>/bundle.json. A system install (no
// bundle.json) and the build tree are not installed bundles and never replace
// themselves.

#include <filesystem>

#include "util/failure.hpp"

namespace bc::updater::installer {

// The bundle that holds the running executable (/proc/self/exe, links
// resolved).
Result<std::filesystem::path> bundle_path();

// The same for a given executable path.
Result<std::filesystem::path> bundle_path_of(const std::filesystem::path& executable);

}  // namespace bc::updater::installer
