/*
 * Turns a change of the system time zone into an application event. A name watcher on a folder
 * calls back on a change, the callback locks its weak application handle, and the current instant
 * and offset are sent. One watcher is held at a time in a slot guarded by a mutex.
 */
#include "plugins/time_zone/tracking.hpp"

#include <memory>
#include <mutex>

#include "platform/os/time_zone/time_zone.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::time_zone {
namespace {
constexpr std::string_view log_target = "brindlecourt_lib::plugins::time_zone";
}

types::time_zone::TimeZoneChangePayload current_payload() {
    // Time and offset come from one reading, so the offset belongs to that very instant.
    const auto instant = platform::os::time_zone::read_local_instant();
    return {instant.unix_time_ms, instant.utc_offset_minutes};
}

void emit_time_zone_change(const platform::shell::WeakAppHandle& owner) {
    auto app = owner.lock();
    if (!app) {
        log::error(log_target, "[emit_time_zone_change] AppHandle is not initialized");
        return;
    }
    (void)app->emit_type("TimeZoneChangeEvent", bc::json::write(current_payload()));
}

}  // namespace bc::plugins::time_zone

namespace bc::plugins::time_zone::system_zone {
namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::time_zone";

std::mutex& watch_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::unique_ptr<platform::os::name_watch::NameWatcher>& the_watch() {
    // Allocated and never deleted, so no static destructor tears down the watcher at exit. Access
    // it with watch_mutex held.
    static auto* watch = new std::unique_ptr<platform::os::name_watch::NameWatcher>();
    return *watch;
}

// The watch holds a weak handle: it must not keep the application alive.
std::string start_in(const platform::shell::AppHandle& app, const std::string& folder) {
    auto watch = platform::os::time_zone::watch(folder, [owner = app.downgrade()] { emit_time_zone_change(owner); });
    std::lock_guard lock(watch_mutex());
    // On failure the slot is left untouched.
    if (!watch) return watch.error().to_string();
    the_watch() = std::move(*watch);
    return {};
}

}  // namespace

void start_track_time_zone(const platform::shell::AppHandle& app) {
    startup_journal::record("plugins::time_zone::macos::start_track_time_zone");
    static std::once_flag once;
    // The lambda returns normally even after a failure, so a failed start is not tried again.
    std::call_once(once, [&app] {
        if (auto failed = start_in(app, platform::os::time_zone::system_folder); !failed.empty()) {
            log::error(log_target, "[start_track_time_zone] failed to start: {}", failed);
        }
    });
}

namespace testing {
std::string start_watching(const platform::shell::AppHandle& app, const std::string& folder) {
    // Stopping first means a failed start leaves no earlier watch running.
    stop_watching();
    return start_in(app, folder);
}
void stop_watching() {
    // Declared outside the block so that the old watcher is destroyed after the mutex is released.
    std::unique_ptr<platform::os::name_watch::NameWatcher> old;
    {
        std::lock_guard lock(watch_mutex());
        old = std::move(the_watch());
    }
}
}  // namespace testing

}  // namespace bc::plugins::time_zone::system_zone
