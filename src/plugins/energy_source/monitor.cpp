#include "plugins/energy_source/monitor.hpp"

#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/os/power/power.hpp"
#include "platform/shell/app_handle.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::energy_source::battery {
namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::energy_source";
namespace power = platform::os::power;
using types::energy_source::EnergySource;

struct Monitor {
    std::mutex mutex;
    std::set<std::string> warned;
    // Held across a read through the watcher, so the watcher is not ended
    // under it; never taken together with `mutex`.
    std::mutex watcher_mutex;
    std::unique_ptr<power::Watcher> watcher;
};
Monitor& monitor() {
    static auto* state = new Monitor();
    return *state;
}

// Causes are few (no bus, no name, a time-out, a type); the bound keeps a
// stream of odd error texts from growing the set.
constexpr std::size_t warned_bound = 64;

void warn_once(const std::string& cause) {
    {
        std::lock_guard lock(monitor().mutex);
        if (monitor().warned.size() >= warned_bound || !monitor().warned.insert(cause).second) return;
    }
    log::warn(log_target, "[fetch_battery_status] UPower unavailable: {}", cause);
}

// The watcher holds a weak handle: it must not keep the application alive.
std::string start_watcher(const platform::shell::WeakAppHandle& app) {
    auto watcher = power::watch([app] { fire_battery_callback(app); });
    if (!watcher) return watcher.error().to_string();
    std::string failure = (*watcher)->first_failure();
    std::unique_ptr<power::Watcher> old;
    {
        std::lock_guard lock(monitor().watcher_mutex);
        old = std::exchange(monitor().watcher, std::move(*watcher));
    }
    // The old watcher's thread may be waiting for the lock in its callback.
    old.reset();
    return failure;
}

// The running watcher's reading (kept between UPower's changes), or a fresh
// read before the monitor starts.
Result<std::optional<power::Battery>> read_through_watcher() {
    std::lock_guard lock(monitor().watcher_mutex);
    if (monitor().watcher) return monitor().watcher->read_battery();
    return power::read_battery();
}

}  // namespace

EnergySource fetch_battery_status() {
    auto reading = read_through_watcher();
    if (!reading) {
        warn_once(reading.error().to_string());
        return {};
    }
    if (!*reading) return {};
    return EnergySource{types::energy_source::Battery{(*reading)->percent, (*reading)->charging}};
}

void fire_battery_callback(const platform::shell::WeakAppHandle& owner) {
    auto app = owner.lock();
    if (!app) {
        log::error(log_target, "[fire_battery_callback] APP_HANDLE not initialized");
        return;
    }
    const auto event = types::energy_source::BatteryChangeEvent::ok(fetch_battery_status());
    if (auto sent = app->emit_type("BatteryChangeEvent", types::json_result::write_json(event)); !sent) {
        log::error(log_target, "[fire_battery_callback] failed to emit battery-change event: {}", sent.error());
    }
}

void start_battery_monitor(const platform::shell::AppHandle& app) {
    startup_journal::record("plugins::energy_source::macos::start_battery_monitor");
    static std::once_flag once;
    std::call_once(once, [&app] {
        if (auto failed = start_watcher(app.downgrade()); !failed.empty()) {
            bool watching = false;
            {
                std::lock_guard lock(monitor().watcher_mutex);
                watching = monitor().watcher != nullptr;
            }
            // A machine without a system bus or UPower is a desktop to us: the
            // watcher keeps looking for the bus, and the battery reads as cable.
            if (watching) {
                warn_once(failed);
            } else {
                log::error(log_target, "[start_battery_monitor] failed to start: {}", failed);
            }
        }
        fire_battery_callback(app.downgrade());
    });
}

namespace testing {
std::string start_watching(const platform::shell::AppHandle& app) {
    stop_watching();
    auto failed = start_watcher(app.downgrade());
    fire_battery_callback(app.downgrade());
    return failed;
}
void stop_watching() {
    std::unique_ptr<power::Watcher> old;
    {
        std::lock_guard lock(monitor().watcher_mutex);
        old = std::move(monitor().watcher);
    }
}
void forget_warnings() {
    std::lock_guard lock(monitor().mutex);
    monitor().warned.clear();
}
}  // namespace testing

}  // namespace bc::plugins::energy_source::battery
