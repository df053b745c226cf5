#pragma once

// Puts an extension into a profile's extensions folder: from an unpacked
// folder (with manifest.json at its top), a packed .crx (CRX3: its header,
// then a zip) or a .zip. Everything is copied into a hidden partial folder
// beside the published ones, checked there, put on disk, and only then
// renamed to its published name, so the profile's folder never holds half an
// extension; a copy killed midway is swept by the next install.
//
// The extension's id is the one Chromium gives an unpacked folder: from the
// manifest's "key" when it has one, else from the published folder's real
// path (the first 16 bytes of a SHA-256, each hex digit written as a-p).
//
// Bounds (Limits): the whole copy's bytes and entries, the depth of folders,
// the manifest's bytes and nesting, the pixels an icon's header claims. Every
// refusal is one Failure whose message is meant for the person.
//
// Blocking file work: call it on the blocking pool. Installs are serialised
// in the process, so a sweep never meets a copy in progress.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/failure.hpp"

namespace bc::plugins::browser::extensions::install {

struct Limits {
    std::uint64_t max_bytes = 256ull << 20;
    std::uint64_t max_entries = 50'000;
    std::uint32_t max_path_depth = 64;
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint32_t max_manifest_depth = 64;
    std::uint32_t max_icon_pixels = 4096;  // per side
};

// The prefix of a partial copy's folder name.
inline constexpr std::string_view k_partial_prefix = ".install-";

struct Installed {
    std::filesystem::path folder;  // the published folder
    std::string id;
    std::string name;
    std::string version;
};

// Copies `source` into the profile's extensions folder and publishes it.
Result<Installed> install(const std::filesystem::path& source, const std::filesystem::path& profile,
                          const Limits& limits = {});

// Takes a published extension's folder out of the profile: renamed to a
// partial folder first, so a removal killed midway is swept like a copy.
// A folder already gone is no failure; one outside the profile's extensions
// folder is refused.
Result<void> remove_installed(const std::filesystem::path& profile, std::string_view folder_name);

// Removes the partial copies that an install killed midway left behind.
void sweep_partial(const std::filesystem::path& profile);

// Chromium's id of some bytes: a path's or a public key's.
std::string id_of_bytes(std::string_view bytes);
// The id of a published or partial folder: from its manifest's "key", else
// from `published_path` (its real path once published). A manifest that
// cannot be read has no id.
std::optional<std::string> id_of_folder(const std::filesystem::path& folder,
                                        const std::filesystem::path& published_path);

}  // namespace bc::plugins::browser::extensions::install
