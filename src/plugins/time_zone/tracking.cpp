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
    const auto instant = platform::os::time_zone::read_local_instant();
    return {instant.unix_time_ms, instant.utc_offset_minutes};
}

void emit_time_zone_change() {
    auto app = platform::shell::global_app_handle();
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
    static auto* watch = new std::unique_ptr<platform::os::name_watch::NameWatcher>();
    return *watch;
}

std::string start_in(const std::string& folder) {
    auto watch = platform::os::time_zone::watch(folder, [] { emit_time_zone_change(); });
    std::lock_guard lock(watch_mutex());
    if (!watch) return watch.error().to_string();
    the_watch() = std::move(*watch);
    return {};
}

}  // namespace

void start_track_time_zone() {
    startup_journal::record("plugins::time_zone::macos::start_track_time_zone");
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto failed = start_in(platform::os::time_zone::system_folder); !failed.empty()) {
            log::error(log_target, "[start_track_time_zone] failed to start: {}", failed);
        }
    });
}

namespace testing {
std::string start_watching(const std::string& folder) {
    stop_watching();
    return start_in(folder);
}
void stop_watching() {
    std::unique_ptr<platform::os::name_watch::NameWatcher> old;
    {
        std::lock_guard lock(watch_mutex());
        old = std::move(the_watch());
    }
}
}  // namespace testing

}  // namespace bc::plugins::time_zone::system_zone
