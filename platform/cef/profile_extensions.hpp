#pragma once

// The extensions a profile has, as files in its folder. The installer writes
// them, the Chromium engine loads them when the profile's process starts
// (a profile with at least one runs on the full Chromium), and the browser
// plugin asks whether a profile needs that binary.
//
//   <profile>/bc-extensions/<name>-<8 hex>/   one unpacked extension each
//   <profile>/bc-extensions/.<anything>       a copy not yet published
//   <profile>/bc-extensions/state.json        {"disabled": [folder names]}
//
// Any thread; nothing here is cached, each call reads the folder.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::cef::profile_extensions {

inline constexpr std::string_view k_folder_name = "bc-extensions";
inline constexpr std::string_view k_state_file_name = "state.json";
// More entries than this in the folder are not looked at.
inline constexpr std::size_t k_max_installed = 512;

std::filesystem::path folder(const std::filesystem::path& profile);

// Whether `name` is a published extension's folder name: not hidden, not the
// state file, a single path element.
bool is_extension_folder_name(std::string_view name);

// The published extension folders (real folders, no links), sorted by name.
// A missing folder is an empty list.
std::vector<std::filesystem::path> installed(const std::filesystem::path& profile);
bool has_installed(const std::filesystem::path& profile);

// The folder names switched off by the person. A missing or unreadable
// state file is the empty set (every extension enabled).
std::set<std::string> disabled(const std::filesystem::path& profile);
// Records one folder's switch, written atomically.
Result<void> set_disabled(const std::filesystem::path& profile, std::string_view folder_name, bool disabled);

}  // namespace bc::platform::cef::profile_extensions
