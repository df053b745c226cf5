#pragma once

// The running installation: where the install record lives, which bundle is
// installed and which version runs. Set once at start-up, only read after.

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

// Null until start-up set it.
const Installation* installation();
// The first record stays; false when one was set already.
bool set_installation(Installation record);

// Writes update-result.json atomically (a ".tmp" file beside it, synced,
// renamed, the folder synced) and logs its own failure.
Result<void> save_result(const InstallResult& result);

namespace testing {
// Forgets the record (tests only; the product sets it once).
void reset_installation();
}  // namespace testing

}  // namespace bc::updater::installer::app
