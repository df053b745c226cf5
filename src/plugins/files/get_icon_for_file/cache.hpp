#pragma once

// The application icon cache: a memory cache (revalidated every 30 s by the
// application file's fingerprint) in front of the manifest, one generation
// per application at a time, and a failed generation remembered for 24 h.
// This platform has no icon generator: it answers 300 "Not Supported yet",
// so every generation ends as a failed manifest entry.
//
// Thread-safe; blocking (file-system calls). Locks, in the only order taken:
// per-key lock, manifest write lock, state mutex.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/files/get_icon_for_file/manifest.hpp"

namespace bc::plugins::files::get_icon_for_file {

// The icons of the application at `app_path`: from memory, the manifest,
// or a generation; the stored failure within 24 h of it.
IconResult get_or_create_icon_for_app(std::string_view app_path);
// Always 300 "Not Supported yet" here (no step from a file to its
// application).
std::expected<std::string, types::error::Error> get_app_for_path(std::string_view path);
IconResult get_or_create_icon_for_file(std::string_view path);
// The platform generator: 300 "Not Supported yet".
IconResult generate_icons_for_app(const std::filesystem::path& folder, std::string_view app_path,
                                  std::string_view app_key);

// Loads the manifest and puts the valid icons of `app_paths` in memory.
// Returns how many were warmed.
std::size_t warm_icon_cache(const std::vector<std::string>& app_paths);

namespace testing {
using Generator = std::function<IconResult(const std::filesystem::path&, std::string_view, std::string_view)>;
// Replaces the generator and the wall clock (ms since the epoch), forgets
// the loaded manifest and the memory cache. Nulls restore the real ones.
void reset(Generator generator = {}, std::function<std::uint64_t()> now_ms = {});
// How many times the generator was called since the last reset.
std::size_t generations();
}  // namespace testing

}  // namespace bc::plugins::files::get_icon_for_file
