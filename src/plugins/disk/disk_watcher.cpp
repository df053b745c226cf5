#include "plugins/disk/disk_watcher.hpp"

#include <memory>
#include <mutex>

#include "platform/os/disks/disks.hpp"
#include "plugins/disk/common.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::disk::disk_watcher {

namespace {

constexpr std::string_view log_target = "brindlecourt_lib::plugins::disk::disk_watcher";

struct Running {
    std::mutex mutex;
    std::unique_ptr<platform::os::disks::Watcher> watcher;
};
Running& running() {
    static auto* state = new Running();
    return *state;
}

}  // namespace

void guarded(std::string_view name, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        log::error(log_target, "[disk_watcher] panic in {}", name);
    }
}

void start_disk_watcher(const platform::shell::AppHandle& app) {
    startup_journal::record("plugins::disk::disk_watcher::start_disk_watcher");
    std::lock_guard lock(running().mutex);
    if (running().watcher) return;
    // The first scan plays the part of the disks that appear at start; every
    // later one is a change of where volumes are mounted.
    // A weak handle: the watcher must not keep the application alive.
    auto watcher =
        platform::os::disks::Watcher::start(common::roots().mountinfo, [owner = app.downgrade()](bool first) {
            guarded(first ? "on_disk_appeared" : "on_disk_description_changed",
                    [&owner] { common::emit_disk_if_needed(owner); });
        });
    if (!watcher) {
        log::error(log_target, "[disk_watcher] failed to watch the mount table: {}", watcher.error());
        return;
    }
    running().watcher = std::move(*watcher);
}

namespace testing {
void stop() {
    std::unique_ptr<platform::os::disks::Watcher> old;
    {
        std::lock_guard lock(running().mutex);
        old = std::move(running().watcher);
    }
}
}  // namespace testing

}  // namespace bc::plugins::disk::disk_watcher
