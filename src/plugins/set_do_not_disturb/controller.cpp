/*
 * Turns display changes into do-not-disturb switches. A change updates the display state under its
 * mutex and, if the effective mode moved, takes a ticket and queues a task on the blocking pool.
 * That task waits for the one-time recovery, then takes the do-not-disturb mutex and acts only if
 * its ticket is still the newest. The exit raises the shutdown flag first and then restores under
 * the same mutex, so no later task can switch do-not-disturb on behind it.
 */
#include "plugins/set_do_not_disturb/controller.hpp"

#include <condition_variable>

#include "plugins/set_do_not_disturb/desktop.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"
#include "util/startup_journal.hpp"

namespace bc::plugins::set_do_not_disturb::controller {

namespace {

constexpr std::string_view target = "brindlecourt_lib::plugins::set_do_not_disturb::controller";

// The one-time recovery: the first caller runs it, the others wait.
struct Recovery {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool started = false;
    bool done = false;
};
Recovery& DND_RECOVERY() {
    static auto* recovery = new Recovery;  // never freed: threads may use it at exit
    return *recovery;
}

// Apply tasks in flight, for the tests' reset.
struct Applies {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
};
Applies& applies() {
    static auto* a = new Applies;
    return *a;
}

// Tests stand in for a desktop whose switches are called: -1 asks the
// platform, 0 and 1 answer for it.
std::atomic<int> g_switches_override{-1};
std::atomic<bool> g_cannot_change_noted{false};

bool platform_switches() {
    const int forced = g_switches_override.load(std::memory_order_acquire);
    return forced < 0 ? desktop::can_change_do_not_disturb() : forced == 1;
}

// Where the desktop has no switch, every full-screen start would otherwise
// log a failure: say it once per run, as information.
void note_cannot_change() {
    // exchange returns the old value, so of several threads arriving together only one logs.
    if (g_cannot_change_noted.exchange(true)) return;
    log::info(target,
              "[on_display_changed] do not disturb cannot be changed on this desktop; "
              "notifications stay as the user set them");
}

}  // namespace

std::atomic<std::uint64_t> LATEST_REQUEST_TICKET{0};
std::atomic<bool> DND_SHUTDOWN_STARTED{false};

Guarded& DISPLAY_STATE() {
    static auto* state = new Guarded;
    return *state;
}

GuardedDnd& DND_STATE() {
    static auto* state = new GuardedDnd;
    return *state;
}

std::string_view debug_name(AppDisplayMode mode) {
    return mode == AppDisplayMode::Fullscreen ? "Fullscreen" : "Windowed";
}

std::string debug_string(const DisplayChange& change) {
    switch (change.kind) {
        case DisplayChange::Kind::Folded: return "Folded";
        case DisplayChange::Kind::Unfolded: return "Unfolded";
        case DisplayChange::Kind::Mode: break;
    }
    return fmt::format("Mode({})", debug_name(change.mode));
}

// A folded window counts as windowed whatever mode was asked for: Fullscreen with folded true
// gives Windowed, and unfolding gives Fullscreen again because the stored mode is kept.
AppDisplayMode effective_mode(const DisplayState& state) {
    return state.mode == AppDisplayMode::Fullscreen && !state.folded ? AppDisplayMode::Fullscreen
                                                                     : AppDisplayMode::Windowed;
}

void on_display_changed(DisplayChange change) {
    startup_journal::record(
        fmt::format("plugins::set_do_not_disturb::controller::on_display_changed({})", debug_string(change)));
    AppDisplayMode after;
    std::uint64_t ticket = 0;
    {
        Guarded& g = DISPLAY_STATE();
        std::lock_guard lock(g.mutex);
        const AppDisplayMode before = effective_mode(g.state);
        switch (change.kind) {
            case DisplayChange::Kind::Mode: g.state.mode = change.mode; break;
            case DisplayChange::Kind::Folded: g.state.folded = true; break;
            case DisplayChange::Kind::Unfolded: g.state.folded = false; break;
        }
        after = effective_mode(g.state);
        // Asking for Fullscreen while folded stops here, since the effective mode is Windowed
        // before and after. The stored mode has still changed, so the later unfold is what takes a
        // ticket.
        if (after == before) return;
        // Taken while the display mutex is held, so ticket order matches the order of the state
        // changes. Outside the lock, an older mode could end up with the newest ticket and win.
        ticket = LATEST_REQUEST_TICKET.fetch_add(1) + 1;
    }
    log::debug(target, "[on_display_changed] {} -> display mode {}", debug_string(change), debug_name(after));
    {
        std::lock_guard lock(applies().mutex);
        // Counted before the task is spawned, so a waiter that comes after this call cannot miss a
        // task that is queued but not yet running.
        ++applies().started;
    }
    // Nobody waits for the apply: its outcome is only logged.
    (void)runtime::Runtime::global().spawn_blocking([after, ticket] {
        if (auto applied = apply_display_mode(after, ticket); !applied) {
            log::error(target, "[on_display_changed] failed to apply {}: {}", debug_name(after), applied.error());
        }
        // Reached after a failed apply as well, so the two counts meet again and waiters wake.
        std::lock_guard lock(applies().mutex);
        ++applies().finished;
        applies().cv.notify_all();
    });
}

std::expected<void, types::error::Error> apply_display_mode(AppDisplayMode mode, std::uint64_t ticket) {
    // Comes before the do-not-disturb mutex is taken, so a slow recovery does not hold up the
    // exit's restore, which needs that mutex but not the recovery.
    ensure_recovered();
    GuardedDnd& dnd = DND_STATE();
    std::lock_guard lock(dnd.mutex);
    // Pool tasks may run out of order. If full screen took ticket 1 and windowed ticket 2, task 1
    // finds 2 here and does nothing, whether it runs first or last. Read under the mutex, so a
    // task that waited for it sees requests made meanwhile.
    const bool current = ticket == LATEST_REQUEST_TICKET.load(std::memory_order_acquire);
    if (mode == AppDisplayMode::Fullscreen) {
        if (DND_SHUTDOWN_STARTED.load(std::memory_order_acquire) || !current) return {};
        // Nothing is switched on, so the exit has nothing to give back.
        if (!platform_switches()) {
            note_cannot_change();
            return {};
        }
        // Set before the platform call, so the exit restores even when enabling reports an error.
        dnd.state.enabled_by_app = true;
        return desktop::enable_do_not_disturb();
    }
    if (!current) return {};
    if (!platform_switches()) {
        note_cannot_change();
        return {};
    }
    return desktop::restore_do_not_disturb();
}

void ensure_recovered() {
    Recovery& r = DND_RECOVERY();
    std::unique_lock lock(r.mutex);
    if (!r.started) {
        r.started = true;
        // Released during the platform call; other callers see started set and wait on the
        // condition variable instead.
        lock.unlock();
        desktop::recover_unrestored_state();
        lock.lock();
        r.done = true;
        r.done_cv.notify_all();
        return;
    }
    r.done_cv.wait(lock, [&r] { return r.done; });
}

void recover_do_not_disturb_state() {
    startup_journal::record("plugins::set_do_not_disturb::controller::recover_do_not_disturb_state");
    auto thread = runtime::spawn_named_thread("dnd-recovery", [] { ensure_recovered(); });
    if (!thread) {
        log::error(target, "[recover_do_not_disturb_state] failed to spawn `{}`: {}", "dnd-recovery",
                   thread.error().to_string());
        return;
    }
    thread->detach();
}

std::expected<void, types::error::Error> apply_restore_on_exit() {
    GuardedDnd& dnd = DND_STATE();
    // An apply already holding the mutex finishes first and is then undone here; one that gets it
    // later sees the shutdown flag and does not enable.
    std::lock_guard lock(dnd.mutex);
    if (!dnd.state.enabled_by_app) return {};
    return desktop::restore_do_not_disturb();
}

runtime::OneShotReceiver<std::monostate> spawn_restore_do_not_disturb_on_exit() {
    // Must precede the thread start, or a full-screen apply could slip in after the restore.
    DND_SHUTDOWN_STARTED.store(true);
    auto [done, receiver] = runtime::oneshot<std::monostate>();
    auto thread = runtime::spawn_named_thread("dnd-restore", [done = std::move(done)]() mutable {
        if (auto restored = apply_restore_on_exit(); !restored) {
            log::error(target, "[spawn_restore_do_not_disturb_on_exit] failed to restore DND: {}", restored.error());
        }
        (void)std::move(done).send(std::monostate{});  // the exit may have stopped waiting
    });
    if (!thread) {
        log::error(target, "[spawn_restore_do_not_disturb_on_exit] failed to spawn `{}`: {}", "dnd-restore",
                   thread.error().to_string());
    } else {
        thread->detach();
    }
    return std::move(receiver);
}

namespace testing {

void reset_wait_only() {
    Applies& a = applies();
    std::unique_lock lock(a.mutex);
    // Returns at once when nothing was started, as both counts are 0.
    a.cv.wait(lock, [&a] { return a.finished == a.started; });
}

void reset() {
    // Comes first, so a task still running cannot write into the state cleared below.
    reset_wait_only();
    {
        Guarded& g = DISPLAY_STATE();
        std::lock_guard lock(g.mutex);
        g.state = DisplayState{};
    }
    {
        GuardedDnd& d = DND_STATE();
        std::lock_guard lock(d.mutex);
        d.state = DndState{};
    }
    // The ticket counter is not reset: tickets are only compared for equality with the newest, so
    // its starting value does not matter.
    DND_SHUTDOWN_STARTED.store(false);
    g_cannot_change_noted.store(false);
}

void force_platform_switches(std::optional<bool> switches) {
    g_switches_override.store(switches ? (*switches ? 1 : 0) : -1, std::memory_order_release);
}

std::uint64_t applies_finished() {
    Applies& a = applies();
    std::lock_guard lock(a.mutex);
    return a.finished;
}

}  // namespace testing

}  // namespace bc::plugins::set_do_not_disturb::controller
