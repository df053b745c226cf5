/*
 * Turns kernel link updates, one-second polls and direct questions into network status events.
 * Starting records a first reading and only then lets the link thread report. An update leaves its
 * type in a slot, from which a single update task records it, emits the status and, for Wi-Fi, may
 * begin a poller. The update task and the poller are chains of short tasks: emit_if_changed
 * compares with the last status, sends if needed, then calls the continuation that takes the next
 * step. The semaphore guards MonitorState, updates_mutex the hand-off, and slot_mutex the link,
 * the runtime and the application handle.
 */
#include "plugins/wi_fi/monitor.hpp"

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/shell/app_handle.hpp"
#include "plugins/wi_fi/reading.hpp"
#include "runtime/fair_semaphore.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::wi_fi::connection_monitor {

std::atomic<bool> MONITOR_STARTED{false};

namespace {

constexpr auto poll_period = std::chrono::seconds(1);
namespace monitor_os = platform::os::network;

// Lives until the process ends: tasks of the runtime may still reach it at exit.
struct Monitor {
    runtime::FairSemaphore lock{1};
    MonitorState state;  // only under `lock`

    // The update tasks' hand-off: at most one runs.
    std::mutex updates_mutex;
    std::optional<ConnectionType> pending;
    bool update_running = false;
    std::uint64_t update_tasks = 0;
    std::uint64_t updates_at_once = 0;
    std::uint64_t most_updates_at_once = 0;

    std::atomic<std::uint64_t> pollers_alive{0};
    std::atomic<std::uint64_t> poller_sleeps{0};

    // tasks() takes this mutex, and with_state calls tasks(), so neither may be called while it is
    // held: a std::mutex cannot be locked twice by one thread.
    std::mutex slot_mutex;
    std::unique_ptr<monitor_os::LinkMonitor> link;
    runtime::Runtime* tasks = nullptr;
    // Where the events go; weak, as the monitor outlives every application.
    platform::shell::WeakAppHandle app;
};
Monitor& monitor() {
    static auto* made = new Monitor();
    return *made;
}

// The reference is used after the mutex is released, so a runtime set by use_runtime has to
// outlive the work that fetched it.
runtime::Runtime& tasks() {
    std::lock_guard lock(monitor().slot_mutex);
    return monitor().tasks != nullptr ? *monitor().tasks : runtime::Runtime::global();
}

// Runs `step` on a runtime worker with the state and its permit; the step
// releases the permit as soon as it has read and written its fields.
using LockedStep = runtime::UniqueFunction<void(MonitorState&, runtime::SemaphorePermit)>;
void with_state(LockedStep step) {
    (void)monitor().lock.acquire(
        [step = std::move(step)](runtime::SemaphorePermit permit) mutable { step(monitor().state, std::move(permit)); },
        runtime::RunOn::Worker, tasks());
}

// Held by a poller's task while it lives, asleep or awake.
std::shared_ptr<void> poller_token() {
    monitor().pollers_alive.fetch_add(1);
    // A shared_ptr calls its deleter even for a null pointer, so the count falls when the last
    // copy goes, whether the poller stopped at its check or its waiting closure was destroyed
    // unrun.
    return std::shared_ptr<void>(nullptr, [](void*) { monitor().pollers_alive.fetch_sub(1); });
}

// One round of a poller, not a loop: it books the next round through the continuation of
// emit_if_changed and a timer. Returning without booking drops `alive`, which ends the poller.
void poll_once(std::uint64_t generation, std::shared_ptr<void> alive) {
    with_state([generation, alive = std::move(alive)](MonitorState& state, runtime::SemaphorePermit permit) mutable {
        const bool go = state.started && state.poller_running && state.connection_type == ConnectionType::Wifi &&
                        state.poller_generation == generation;
        permit.release();
        if (!go) {
            log::info(log_target, "[start_wifi_signal_poller] stopping poller");
            return;
        }
        const auto snapshot = read_wifi_snapshot();
        emit_if_changed(NetworkStatus{static_cast<std::int32_t>(ConnectionType::Wifi), snapshot.signal_level,
                                      snapshot.power_on},
                        [generation, alive = std::move(alive)]() mutable {
                            monitor().poller_sleeps.fetch_add(1);
                            (void)tasks().run_after(poll_period, [generation, alive = std::move(alive)]() mutable {
                                poll_once(generation, std::move(alive));
                            });
                        });
    });
}

void start_wifi_signal_poller(std::uint64_t generation) {
    (void)tasks().spawn([generation, alive = poller_token()]() mutable { poll_once(generation, std::move(alive)); });
}

// One update task: takes the waiting type, runs, and goes on while another
// came meanwhile.
void run_next_update() {
    ConnectionType type{};
    {
        auto& m = monitor();
        std::lock_guard lock(m.updates_mutex);
        // Finding the slot empty and clearing update_running happen under one lock. A type that
        // arrives just before is taken here, and one that arrives just after finds no task running
        // and spawns one, so none is left waiting.
        if (!m.pending) {
            m.update_running = false;
            --m.updates_at_once;
            return;
        }
        type = *m.pending;
        m.pending.reset();
        ++m.update_tasks;
    }
    with_state([type](MonitorState& state, runtime::SemaphorePermit permit) {
        state.connection_type = type;
        bool start_poller = false;
        if (type != ConnectionType::Wifi) {
            state.poller_running = false;
        } else if (!state.poller_running) {
            state.poller_running = true;
            start_poller = true;
        }
        // The first Wi-Fi update makes generation 1. After Ethernet and Wi-Fi again it is 2, so
        // the sleeping poller that carries 1 fails its check even though poller_running is true
        // once more.
        if (start_poller) ++state.poller_generation;
        const std::uint64_t generation = state.poller_generation;
        permit.release();
        emit_if_changed(status_for(type), [start_poller, generation] {
            if (start_poller) {
                log::info(log_target, "[on_connection_type_update] starting wifi signal poller");
                start_wifi_signal_poller(generation);
            }
            // The next type is taken only after this status has been dealt with, so updates never
            // overlap.
            run_next_update();
        });
    });
}

void begin_reading() {
    std::lock_guard lock(monitor().slot_mutex);
    if (!monitor().link) return;
    if (auto started =
            monitor().link->start("network-monitor", [] { on_connection_type_update(read_current_connection()); });
        !started) {
        log::error(log_target, "[start_network_monitor_internal] failed to start: {}", started.error().to_string());
    }
}

}  // namespace

void start_network_monitor_internal(const platform::shell::AppHandle& app) {
    startup_journal::record("plugins::wi_fi::macos::start_network_monitor_internal");
    bool expected = false;
    if (!MONITOR_STARTED.compare_exchange_strong(expected, true)) {
        log::debug(log_target, "[start_network_monitor_internal] already started, skipping");
        return;
    }
    log::info(log_target, "[start_network_monitor_internal] starting network monitor");
    {
        std::lock_guard lock(monitor().slot_mutex);
        // Stored before the start task is spawned, so the first status finds an application to go
        // to.
        monitor().app = app.downgrade();
    }
    if (auto link = monitor_os::LinkMonitor::open(); link) {
        std::lock_guard lock(monitor().slot_mutex);
        monitor().link = std::move(*link);
    } else {
        log::error(log_target, "[start_network_monitor_internal] failed to start: {}", link.error().to_string());
    }
    const auto initial = read_current_connection();
    (void)tasks().spawn([initial] {
        with_state([initial](MonitorState& state, runtime::SemaphorePermit permit) {
            state.started = true;
            // Even when this is Wi-Fi no poller begins here: poller_running stays false, and the
            // first Wi-Fi update starts one.
            state.connection_type = initial;
            permit.release();
            emit_if_changed(status_for(initial), [] { begin_reading(); });
        });
    });
}

void on_connection_type_update(ConnectionType type) {
    log::debug(log_target, "[on_connection_type_update] connection_type={}", debug_name(type));
    auto& m = monitor();
    {
        std::lock_guard lock(m.updates_mutex);
        // Ethernet followed by Wi-Fi during a running task leaves just Wi-Fi here.
        m.pending = type;
        if (m.update_running) return;
        m.update_running = true;
        m.most_updates_at_once = std::max(m.most_updates_at_once, ++m.updates_at_once);
    }
    // When the runtime refuses the task the flag is taken back; otherwise later updates would keep
    // returning early, waiting for a task that does not exist.
    if (!tasks().spawn([] { run_next_update(); })) {
        std::lock_guard lock(m.updates_mutex);
        m.update_running = false;
        --m.updates_at_once;
    }
}

void emit_if_changed(NetworkStatus status, runtime::Task then) {
    with_state([status, then = std::move(then)](MonitorState& state, runtime::SemaphorePermit permit) mutable {
        // With no status recorded yet, the first one counts as changed.
        const bool changed = !state.last_status || *state.last_status != status;
        if (changed) state.last_status = status;
        permit.release();
        if (changed) {
            log::debug(log_target, "[emit_if_changed] status changed, emitting: {}", debug_string(status));
            platform::shell::WeakAppHandle app;
            {
                std::lock_guard lock(monitor().slot_mutex);
                app = monitor().app;
            }
            network_callback(app, status);
        }
        // Runs for an unchanged status too: the poller's next sleep, the next update and the start
        // of link reading all depend on it.
        if (then) then();
    });
}

void network_callback(const platform::shell::WeakAppHandle& owner, const NetworkStatus& status) {
    log::debug(log_target, "[network_callback] emitting event: {}", debug_string(status));
    auto app = owner.lock();
    if (!app) {
        log::error(log_target, "[network_callback] App handle is not initialized");
        return;
    }
    const auto event =
        types::network::NetworkChangeEvent::from_outcome(network_from_status(status, status.wifi_enabled));
    if (auto sent = app->emit_type("NetworkChangeEvent", types::json_result::write_json(event)); !sent) {
        log::error(log_target, "[network_callback] failed to emit network-change-event: {}", sent.error().to_string());
    }
}

void get_wifi_signal(WifiSignalAnswer answer) {
    const auto type = read_current_connection();
    const auto status = status_for(type);
    with_state(
        [type, status, answer = std::move(answer)](MonitorState& state, runtime::SemaphorePermit permit) mutable {
            state.connection_type = type;
            // Recording it here makes it the baseline: if the monitor next sees the same status,
            // it sends nothing.
            state.last_status = status;
            permit.release();
            answer(network_from_status(status, status.wifi_enabled));
        });
}

namespace testing {

void use_runtime(runtime::Runtime* runtime) {
    std::lock_guard lock(monitor().slot_mutex);
    monitor().tasks = runtime;
}

void reset() {
    std::unique_ptr<monitor_os::LinkMonitor> old;
    {
        std::lock_guard lock(monitor().slot_mutex);
        old = std::move(monitor().link);
        monitor().app = {};
    }
    // Destroyed outside slot_mutex: the link's handler takes that mutex through tasks(), so
    // stopping its thread with the mutex held could wait forever.
    old.reset();
    {
        auto permit = monitor().lock.acquire_oneshot().wait();
        monitor().state = MonitorState{};
    }
    {
        std::lock_guard lock(monitor().updates_mutex);
        monitor().pending.reset();
        monitor().update_running = false;
        monitor().update_tasks = monitor().updates_at_once = monitor().most_updates_at_once = 0;
    }
    // pollers_alive is left out because living tokens still subtract from it; zeroing it would
    // make the unsigned count wrap.
    monitor().poller_sleeps = 0;
    MONITOR_STARTED = false;
}

MonitorState state() {
    auto permit = monitor().lock.acquire_oneshot().wait();
    return monitor().state;
}

// The update fields agree with one another, being read under one mutex; the two poller counts are
// separate atomics and may be a moment apart.
Counts counts() {
    std::lock_guard lock(monitor().updates_mutex);
    return {monitor().update_tasks, monitor().most_updates_at_once, monitor().update_running,
            monitor().pollers_alive.load(), monitor().poller_sleeps.load()};
}

std::optional<monitor_os::LinkMonitor::Counts> link_counts() {
    std::lock_guard lock(monitor().slot_mutex);
    if (!monitor().link) return std::nullopt;
    return monitor().link->counts();
}

}  // namespace testing

}  // namespace bc::plugins::wi_fi::connection_monitor
