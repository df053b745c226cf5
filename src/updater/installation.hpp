#pragma once

// The running installation: where the install record lives, which bundle is
// installed and which version runs. The run's updater holds it (updater.hpp),
// set once at start-up, only read after.

#include <filesystem>
#include <string>

#include "updater/install.hpp"
#include "util/failure.hpp"

namespace bc::updater::installer::app {

inline constexpr std::string_view result_file = "update-result.json";
inline constexpr std::string_view log_target = "updater::macos::app";

struct Installation {
    std::filesystem::path result_path;
    std::filesystem::path bundle;
    std::string version;

    // After the front end's successful start: removes the kept previous
    // bundle (or a backup folder whose exchange never happened) and the
    // record. Blocking file work.
    Result<void> confirm_startup() const;
};

// Writes the installation's update-result.json atomically (a ".tmp" file
// beside it, synced, renamed, the folder synced) and logs its own failure;
// fails without an installation.
Result<void> save_result(const Installation* installation, const InstallResult& result);

}  // namespace bc::updater::installer::app
