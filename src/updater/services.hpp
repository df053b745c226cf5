#pragma once

// What the self-updater takes from the layers above it (the application's
// configuration and the notification centre), in one table that the
// composition root fills at bootstrap and hands to its updater (updater.hpp).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace bc::platform::shell {
class AppHandle;
}

namespace bc::runtime {
class Runtime;
}

namespace bc::updater::common {

struct UpdaterServices {
    // The configuration entry "updater" ({"pubkey", "endpoints"}); null when absent.
    Json config = nullptr;
    // The running application's version and identifier.
    std::string version;
    std::string identifier;
    std::function<void(const platform::shell::AppHandle&, std::string_view version)> publish_available;
    std::function<void(const platform::shell::AppHandle&, std::string_view version)> dismiss_available;
    // The runtime whose timer schedules the checks; null for the process's.
    runtime::Runtime* runtime = nullptr;
    // The running executable, whose bundle is the installed one (tests lay
    // out a bundle of their own).
    std::filesystem::path executable = "/proc/self/exe";
    // Reads an environment variable (BRINDLECOURT_UPDATER_ENDPOINT).
    std::function<std::optional<std::string>(const char* name)> getenv;
    // Certificates trusted besides the system's: only tests set it (their
    // update peer's authority); the product has no such knob.
    std::string extra_ca_pem;
    std::chrono::milliseconds check_timeout = std::chrono::seconds(20);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
    std::chrono::seconds stall_timeout = std::chrono::seconds(60);

    // The data root, whose update-result.json is the install record.
    std::function<std::optional<std::filesystem::path>()> data_root;
    // The exit (each takes the exit state's lock; call them inside the
    // update state's lock, never the other way round).
    std::function<bool(const platform::shell::AppHandle&)> start_update_exit;
    std::function<bool()> is_update_exit;
    std::function<bool()> has_deferred_quit;
    std::function<bool()> is_clean_exit;
    // What must not be cut short by an installation: running copy and move
    // jobs, agent requests in flight, tracked browser downloads.
    std::function<std::size_t()> active_jobs;
    std::function<std::size_t(const platform::shell::AppHandle&)> agent_in_flight;
    std::function<bool()> has_active_downloads;
};

}  // namespace bc::updater::common
