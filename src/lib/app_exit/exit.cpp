/*
 * Runs the application's exit as a phase machine from Idle through Confirming, Preparing and
 * Draining to Ready. request_exit asks the front end first or goes straight to start_exit, which
 * claims the exit under the state mutex and hands it to a detached thread. That thread saves the
 * window state, lets the front end prepare through a one-shot that ack_prepare answers, waits a
 * limited time for the services to stop, and ends in app.exit. An update exit falls back to Idle
 * when the front end fails to save, and a quit deferred meanwhile is replayed. The mutex is not
 * recursive, so it is released before these functions call each other.
 */
#include "lib/app_exit/exit.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "lib/app_exit/services.hpp"
#include "lib/crash_reporting/crash_reporting.hpp"
#include "platform/shell/app_handle.hpp"
#include "platform/shell/typed_event.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace bc::app_exit::exit {
namespace {

namespace shell = platform::shell;
using runtime::Duration;
using runtime::TimePoint;

// The prepare request now waiting for an answer. Whoever moves it out under the state mutex owns
// the sender; destroying it unsent closes the channel and ends the exit thread's wait.
struct PendingPrepareAck {
    std::uint64_t request_id = 0;
    runtime::OneShotSender<bool> answer;
};

// A quit that came in while an update exit was under way. cancel_update_exit replays it through
// request_exit; the start of a new exit discards it.
struct DeferredExitRequest {
    int exit_code = 0;
    bool skip_confirmation = false;
    std::string reason;
};

// Shared by the threads that ask for an exit and the exit thread itself, so the fields are read
// and written only under the mutex.
struct ExitState {
    std::mutex mutex;
    // The phase is runtime::exit_phase's, written only under this mutex.
    bool update_exit = false;
    // True only once finish_exit has seen the front end, the browsers and rclone all succeed.
    // start_exit clears it, so an exit that bypasses finish_exit counts as unclean.
    bool clean = false;
    // Empty until exit_runtime stores a code; a later exit_runtime call overwrites it.
    std::optional<int> exit_code;
    // Id of the latest exit attempt, shared by both prepare stages of an update exit. The first
    // attempt gets 1, so 0 means that there was none yet.
    std::uint64_t last_prepare_request_id = 0;
    std::optional<PendingPrepareAck> pending_prepare;
    std::optional<DeferredExitRequest> deferred_request;
};

// Never destroyed: the detached exit thread may still use it while the
// process runs its static destructors.
ExitState& exit_state() {
    static ExitState& state = *new ExitState;
    return state;
}

// Exit threads alive, so that tests can wait for the last one.
struct ExitThreadCount {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;
};

// Never destroyed, like the exit state: the last token goes away on the
// detached exit thread, possibly after main() has returned.
ExitThreadCount& exit_thread_count() {
    static ExitThreadCount& count = *new ExitThreadCount;
    return count;
}

// Held by an exit thread's body; counts the thread until the body is gone
// (after it ran, or unrun when the thread could not start).
class ExitThreadToken {
public:
    // start_exit builds the token before it spawns the thread, so a waiter cannot see a count of 0
    // between the spawn and the start of the body.
    ExitThreadToken() {
        std::lock_guard lock(exit_thread_count().mutex);
        ++exit_thread_count().running;
    }
    // Deleting the copy operations leaves the class without a move too, which is why the thread
    // body holds its token through a unique_ptr.
    ExitThreadToken(const ExitThreadToken&) = delete;
    ExitThreadToken& operator=(const ExitThreadToken&) = delete;
    ~ExitThreadToken() {
        {
            std::lock_guard lock(exit_thread_count().mutex);
            --exit_thread_count().running;
        }
        // Notifying after the mutex is released lets a woken waiter take it at once; the count
        // object is never destroyed, so it still exists here.
        exit_thread_count().cv.notify_all();
    }
};

// Under the state lock: the key first, then the phase.
void set_phase_locked(ExitState& /*locked*/, ExitPhase phase) {
    crash_reporting::set_key("exit_phase", phase_name(phase));
    runtime::exit_phase::set_current_phase(phase);
}

// Waits by the exit's clock. A clock that does not follow steady time (tests)
// cannot wake the one-shot, so the wait looks at it every few milliseconds.
template <class T>
std::expected<T, runtime::RecvError> exit_wait_until(runtime::OneShotReceiver<T>& receiver, TimePoint deadline,
                                                     const runtime::Clock& clock) {
    if (clock.is_real_time()) return receiver.wait_until(deadline);
    for (;;) {
        if (clock.now() >= deadline) {
            // One last look at the deadline, so that an answer that is already there still counts.
            // Only Empty turns into Timeout; a closed channel is reported as it is.
            auto outcome = receiver.try_receive();
            if (!outcome && outcome.error() == runtime::RecvError::Empty) {
                return std::unexpected(runtime::RecvError::Timeout);
            }
            return outcome;
        }
        auto outcome = receiver.wait_for(std::chrono::milliseconds(2));
        // A Timeout here only means that the 2 ms slice is over, so the loop checks the clock
        // again; an answer or a closed channel ends the wait.
        if (outcome || outcome.error() != runtime::RecvError::Timeout) return outcome;
    }
}

// Never negative: a deadline that has passed gives zero.
Duration time_left(TimePoint deadline, const runtime::Clock& clock) {
    const TimePoint now = clock.now();
    return now >= deadline ? Duration::zero() : deadline - now;
}

// Stores the code before asking the app to end, so that process_exit_code can already return it.
// The lock is gone by the time app.exit runs, and callers must not hold it either.
void exit_runtime(const shell::AppHandle& app, int exit_code) {
    {
        std::lock_guard lock(exit_state().mutex);
        exit_state().exit_code = exit_code;
    }
    app.exit(exit_code);
}

// True only if the front end answered that it succeeded; a failed emit, a timeout, a closed
// channel and an answer of false all give false. The sender that belongs to the receiver must be
// in pending_prepare before the call, or ack_prepare finds nothing to answer.
bool prepare_frontend(const shell::AppHandle& app, std::uint64_t request_id, runtime::OneShotReceiver<bool> receiver,
                      AppExitPrepareStage stage, Duration timeout, const runtime::Clock& clock) {
    // The time counts from before the emit: an answer may come at once.
    const TimePoint until = runtime::saturating_add(clock.now(), timeout);
    if (auto emitted = shell::emit_record(app, events::AppExitPrepareRequested{request_id, stage}); !emitted) {
        log::warn(log_target, "[app_exit] failed to request frontend preparation: {}", emitted.error().to_string());
        return false;
    }
    auto answer = exit_wait_until(receiver, until, clock);
    if (answer) return *answer;
    if (answer.error() == runtime::RecvError::Timeout) {
        log::warn(log_target, "[app_exit] frontend preparation timed out: {}", request_id);
    } else {
        log::warn(log_target, "[app_exit] frontend preparation disconnected: {}", request_id);
    }
    return false;
}

// Takes an update exit back to Idle, from the exit thread when the save failed or from start_exit
// when no thread could be started. The state mutex must not be held.
void cancel_update_exit(const shell::AppHandle& app, std::uint64_t request_id, const ExitServices& services) {
    services.cancel_updater_install();
    // Advisory: the front end needs no answer and a failure changes nothing.
    (void)shell::emit_record(app, events::AppExitPrepareRequested{request_id, AppExitPrepareStage::Cancel});
    std::optional<DeferredExitRequest> deferred;
    // Declared outside the locked block so that the sender is destroyed only after the mutex is
    // released.
    std::optional<PendingPrepareAck> dropped;
    {
        std::lock_guard lock(exit_state().mutex);
        auto& state = exit_state();
        set_phase_locked(state, ExitPhase::Idle);
        dropped = std::move(state.pending_prepare);
        state.pending_prepare.reset();
        state.update_exit = false;
        deferred = std::move(state.deferred_request);
        state.deferred_request.reset();
    }
    // Replayed last, with the lock released and the phase back at Idle. Any earlier, request_exit
    // would still see the update exit in Preparing and defer the request once more.
    if (deferred) request_exit(app, deferred->skip_confirmation, deferred->exit_code, deferred->reason);
}

// The answers of the stops that stop_services began; finish_exit waits for them later.
struct ServiceStops {
    runtime::OneShotReceiver<std::monostate> do_not_disturb;
    runtime::OneShotReceiver<bool> cloud_sync;
};

// Begins both stops without waiting for either, so that they run while the exit goes on with other
// steps. Cloud sync is told of the shutdown before its stop is spawned.
ServiceStops stop_services(const shell::AppHandle& app, const ExitServices& services) {
    services.mark_cloud_sync_shutting_down(app);
    ServiceStops stops;
    stops.do_not_disturb = services.restore_do_not_disturb();
    stops.cloud_sync = spawn_stop_rclone_on_exit(app);
    return stops;
}

// Bounded (the time left plus 10 s): a daemon that never
// stops must not keep the application from ending.
bool wait_for_rclone_stop(runtime::OneShotReceiver<bool>& receiver, TimePoint deadline, const runtime::Clock& clock) {
    // The grace is added to the later of now and the deadline: with 3 s left the wait lasts up to
    // 13 s, and with the deadline 5 s past it still lasts up to 10 s from now.
    const TimePoint now = clock.now();
    const TimePoint until = runtime::saturating_add(now > deadline ? now : deadline, cloud_sync_grace);
    auto stopped = exit_wait_until(receiver, until, clock);
    if (stopped) return *stopped;
    if (stopped.error() == runtime::RecvError::Timeout) {
        log::error(log_target, "[app_exit] rclone stop did not finish in time; exiting without it");
    } else {
        log::error(log_target, "[app_exit] rclone stop task ended without reporting completion");
    }
    return false;
}

// Runs the shutdown on its own thread and waits for it up to a limit of its own, apart from the
// exit deadline. The thread may outlive this call, so it holds its own copies of the app and the
// service table.
void shutdown_analytics(const shell::AppHandle& app, const std::shared_ptr<const ExitServices>& services) {
    auto [done, finished] = runtime::oneshot<std::monostate>();
    auto thread = services->spawn_thread("analytics-stop", [app, services, done = std::move(done)]() mutable {
        services->shutdown_analytics(app);
        (void)std::move(done).send(std::monostate{});  // the exit may have stopped waiting
    });
    // Without a thread the analytics shutdown is skipped and the exit goes on.
    if (!thread) return;
    thread->detach();
    const runtime::Clock& clock = *services->clock;
    auto outcome = exit_wait_until(finished, runtime::saturating_add(clock.now(), analytics_shutdown_limit), clock);
    if (!outcome && outcome.error() == runtime::RecvError::Timeout) {
        log::warn(log_target, "[app_exit] analytics shutdown did not finish in time; exiting without it");
    }
}

// Steps shared by both kinds of exit once the services are stopping.
void finish_exit(const shell::AppHandle& app, int exit_code, bool prepared, TimePoint deadline, ServiceStops stops,
                 const std::shared_ptr<const ExitServices>& services) {
    const runtime::Clock& clock = *services->clock;
    services->clear_system_notifications();
    crash_reporting::set_key("exit_phase", phase_name(ExitPhase::Draining));
    {
        std::lock_guard lock(exit_state().mutex);
        runtime::exit_phase::set_current_phase(ExitPhase::Draining);
    }
    // Browsers and do-not-disturb are held to the same deadline, so time spent on one is lost to
    // the next; rclone alone gets extra grace. A failure is remembered or logged but does not stop
    // the exit.
    const bool drained = services->drain_browsers(deadline);
    const bool synced = wait_for_rclone_stop(stops.cloud_sync, deadline, clock);
    if (!exit_wait_until(stops.do_not_disturb, deadline, clock)) {
        log::error(log_target,
                   "[app_exit] DND restore did not finish before the exit deadline; the next launch will restore "
                   "the saved state");
    }
    shutdown_analytics(app, services);
    std::optional<PendingPrepareAck> dropped;
    {
        std::lock_guard lock(exit_state().mutex);
        auto& state = exit_state();
        set_phase_locked(state, ExitPhase::Ready);
        dropped = std::move(state.pending_prepare);
        state.pending_prepare.reset();
        // Do-not-disturb and analytics do not count here. If the front end and the browsers
        // succeed but the rclone stop fails, the exit still ends with the requested code, only not
        // clean.
        state.clean = prepared && drained && synced;
    }
    exit_runtime(app, exit_code);
}

// The save runs on the main thread; waiting for it (briefly) keeps the exit
// from ending the process in the middle of the write.
void save_window_state(const shell::AppHandle& app, const ExitServices& services, TimePoint deadline) {
    const runtime::Clock& clock = *services.clock;
    // The bound starts before the save does, so that it never lies later than
    // the save's start plus the limit.
    const TimePoint limit = std::min(deadline, runtime::saturating_add(clock.now(), window_state_save_limit));
    auto finished = services.save_main_window_state(app);
    // Only a timeout is logged; neither it nor a closed channel holds up the exit.
    auto outcome = exit_wait_until(finished, limit, clock);
    if (!outcome && outcome.error() == runtime::RecvError::Timeout) {
        log::warn(log_target, "[window-state] save did not finish within {} ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(window_state_save_limit).count());
    }
}

// Thread body of a normal exit. One deadline, taken before the first step, covers the service
// stops, the window save and the front end's Close stage. A failed prepare only makes the exit
// unclean, since a normal exit is not called off.
void run_normal_exit(const shell::AppHandle& app, runtime::OneShotReceiver<bool> first, std::uint64_t request_id,
                     int exit_code, const std::shared_ptr<const ExitServices>& services) {
    const runtime::Clock& clock = *services->clock;
    const TimePoint deadline = runtime::saturating_add(clock.now(), exit_deadline);
    ServiceStops stops = stop_services(app, *services);
    save_window_state(app, *services, deadline);
    // The front end gets the smaller of the time left and its own limit, so a slow window save
    // shortens its wait, down to zero.
    const Duration left = time_left(deadline, clock);
    const bool prepared = prepare_frontend(app, request_id, std::move(first), AppExitPrepareStage::Close,
                                           left < normal_prepare_limit ? left : normal_prepare_limit, clock);
    finish_exit(app, exit_code, prepared, deadline, std::move(stops), services);
}

// Thread body of an update exit, in two stages. A failed Save cancels the exit while the services
// are still running; once Save has succeeded there is no way back, and a failed Close only makes
// the exit unclean.
void run_update_exit(const shell::AppHandle& app, runtime::OneShotReceiver<bool> first, std::uint64_t request_id,
                     int exit_code, const std::shared_ptr<const ExitServices>& services) {
    const runtime::Clock& clock = *services->clock;
    // The services keep running while the front end saves.
    save_window_state(app, *services, runtime::saturating_add(clock.now(), exit_deadline));
    if (!prepare_frontend(app, request_id, std::move(first), AppExitPrepareStage::Save, update_prepare_limit, clock)) {
        cancel_update_exit(app, request_id, *services);
        log::warn(log_target, "[app_exit] update cancelled: frontend data was not saved");
        return;
    }
    // The Save answer used up the first one-shot, so Close needs a new one. It is registered under
    // the same request id before the event goes out, because the acknowledgement may come at once.
    auto [answer, second] = runtime::oneshot<bool>();
    std::optional<PendingPrepareAck> dropped;
    {
        std::lock_guard lock(exit_state().mutex);
        dropped = std::move(exit_state().pending_prepare);
        exit_state().pending_prepare = PendingPrepareAck{request_id, std::move(answer)};
    }
    const bool prepared =
        prepare_frontend(app, request_id, std::move(second), AppExitPrepareStage::Close, update_prepare_limit, clock);
    // The deadline starts only now, so the time that the front end took for its two stages does
    // not shorten the service stops.
    const TimePoint deadline = runtime::saturating_add(clock.now(), exit_deadline);
    ServiceStops stops = stop_services(app, *services);
    finish_exit(app, exit_code, prepared, deadline, std::move(stops), services);
}

}  // namespace

// The names are indexed by the enum's value, so they must stay in the order of ExitPhase, and a
// new phase needs an entry both here and in phase_display_name.
std::string_view phase_name(ExitPhase phase) {
    static constexpr std::array<std::string_view, 5> names{"idle", "confirming", "preparing", "draining", "ready"};
    return names[static_cast<std::size_t>(phase)];
}

std::string_view phase_display_name(ExitPhase phase) {
    static constexpr std::array<std::string_view, 5> names{"Idle", "Confirming", "Preparing", "Draining", "Ready"};
    return names[static_cast<std::size_t>(phase)];
}

// Idle and Confirming do not block by themselves, as the user may still decline; from Preparing on
// new work is refused, and also while the updater installs.
bool blocks_new_work() {
    if (current_phase() >= ExitPhase::Preparing) return true;
    // The exit-state lock is released before the updater's is taken.
    return services()->updater_installing();
}

// The entry for a quit request. exit_code takes effect only when confirmation is skipped; an exit
// that goes through the question ends with 0. A repeated request during Confirming asks the front
// end again.
void request_exit(const shell::AppHandle& app, bool skip_confirmation, std::optional<int> exit_code,
                  std::string_view reason) {
    if (skip_confirmation) {
        (void)start_exit(app, exit_code.value_or(0), reason, ExitKind::Normal);  // false: already exiting
        return;
    }
    {
        std::lock_guard lock(exit_state().mutex);
        auto& state = exit_state();
        // In Preparing an update exit can still be cancelled, so the request is kept for that
        // case. From Draining on it can't, and the request falls through to the check below and is
        // ignored.
        if (state.update_exit && current_phase() == ExitPhase::Preparing) {
            // A stored quit that skips confirmation outranks one that has to ask, so it is not
            // overwritten; a stored request that has to ask gives way to the newer one.
            if (!(state.deferred_request && state.deferred_request->skip_confirmation)) {
                state.deferred_request = DeferredExitRequest{0, false, std::string(reason)};
            }
            return;
        }
        if (current_phase() >= ExitPhase::Preparing) {
            log::warn(log_target, "[app_exit] exit already in progress ({}); ignoring: {}",
                      phase_display_name(current_phase()), reason);
            return;
        }
        set_phase_locked(state, ExitPhase::Confirming);
    }
    log::info(log_target, "[app_exit] asking frontend to confirm exit: {}", reason);
    // If the question can't be sent nobody could answer it, so the exit starts without it instead
    // of staying in Confirming.
    if (auto emitted = shell::emit_record(app, events::AppExitConfirmRequested{}); !emitted) {
        log::error(log_target, "[app_exit] failed to ask for confirmation: {}; exiting without dialog",
                   emitted.error().to_string());
        (void)start_exit(app, 0, reason, ExitKind::Normal);  // false: already exiting
    }
}

// Claims the exit: the phase checks and the move to Preparing happen under one lock, so of two
// concurrent callers only one begins it. True means that this call began an exit, false that it
// was refused, deferred, repeated or cancelled.
bool start_exit(const shell::AppHandle& app, int exit_code, std::string_view reason, ExitKind kind) {
    std::unique_lock lock(exit_state().mutex);
    auto& state = exit_state();
    if (kind == ExitKind::Update) {
        // An update never interrupts anything: even an open confirmation question makes it fail.
        if (current_phase() != ExitPhase::Idle) return false;
    } else {
        if (state.update_exit && current_phase() >= ExitPhase::Preparing) {
            // The first quit that skips confirmation is kept with its exit code. If one with code
            // 3 is stored and another comes with code 0, a cancelled update is followed by an exit
            // with 3.
            if (!(state.deferred_request && state.deferred_request->skip_confirmation)) {
                state.deferred_request = DeferredExitRequest{exit_code, true, std::string(reason)};
            }
            return false;
        }
        // All steps are done by now, so only the final app.exit is repeated, with the new code.
        // The lock is released first because exit_runtime takes it again.
        if (current_phase() == ExitPhase::Ready) {
            log::warn(log_target, "[app_exit] already ready to exit; requesting exit again: {}", reason);
            lock.unlock();
            exit_runtime(app, exit_code);
            return false;
        }
        if (current_phase() >= ExitPhase::Preparing) {
            log::warn(log_target, "[app_exit] shutdown already started; ignoring duplicate request: {}", reason);
            return false;
        }
    }

    // Beginning an exit.
    set_phase_locked(state, ExitPhase::Preparing);
    state.update_exit = kind == ExitKind::Update;
    state.clean = false;
    state.deferred_request.reset();
    // Stops at the maximum instead of wrapping to 0, so that an old acknowledgement cannot match a
    // small id that is used again.
    if (state.last_prepare_request_id != std::numeric_limits<std::uint64_t>::max()) ++state.last_prepare_request_id;
    const std::uint64_t request_id = state.last_prepare_request_id;
    auto [answer, first] = runtime::oneshot<bool>();
    std::optional<PendingPrepareAck> dropped = std::move(state.pending_prepare);
    state.pending_prepare = PendingPrepareAck{request_id, std::move(answer)};
    lock.unlock();
    dropped.reset();
    log::info(log_target, "[app_exit] shutdown started: {}", reason);

    const std::shared_ptr<const ExitServices> table = services();
    // The body owns what it needs: the token, the app, the receiver and the service table. If the
    // thread does not start, destroying the body releases the token and its count.
    auto thread =
        table->spawn_thread("app-exit", [token = std::make_unique<ExitThreadToken>(), app, first = std::move(first),
                                         request_id, exit_code, kind, table]() mutable {
            if (kind == ExitKind::Update) {
                run_update_exit(app, std::move(first), request_id, exit_code, table);
            } else {
                run_normal_exit(app, std::move(first), request_id, exit_code, table);
            }
        });
    if (thread) {
        thread->detach();
        return true;
    }
    // Without a thread an update is given up, and cancel_update_exit also replays a quit deferred
    // since the lock was released.
    if (kind == ExitKind::Update) {
        cancel_update_exit(app, request_id, *table);
        log::error(log_target, "[app_exit] failed to spawn exit thread: {}; update cancelled",
                   thread.error().to_string());
        return false;
    }
    log::error(log_target, "[app_exit] failed to spawn exit thread: {}; exiting without prepare",
               thread.error().to_string());
    // A normal exit goes on without a thread: rclone is stopped on the calling thread, the other
    // steps are skipped, and clean keeps the false set above.
    if (auto stopped = table->stop_cloud_sync(app); !stopped) {
        log::error(log_target, "[app_exit] failed to stop rclone: {}", stopped.error().to_string());
    }
    {
        std::lock_guard relock(exit_state().mutex);
        set_phase_locked(exit_state(), ExitPhase::Ready);
        dropped = std::move(exit_state().pending_prepare);
        exit_state().pending_prepare.reset();
    }
    dropped.reset();
    exit_runtime(app, exit_code);
    return true;
}

// A yes starts the exit from whatever phase start_exit accepts, not only from Confirming.
void resolve_confirmation(const shell::AppHandle& app, bool confirmed) {
    if (confirmed) {
        (void)start_exit(app, 0, "frontend-confirmed", ExitKind::Normal);  // false: already exiting
        return;
    }
    std::lock_guard lock(exit_state().mutex);
    // A no counts only while the question is open; one that comes late cannot pull a running exit
    // back to Idle.
    if (current_phase() != ExitPhase::Confirming) return;
    log::info(log_target, "[app_exit] exit cancelled by user");
    set_phase_locked(exit_state(), ExitPhase::Idle);
}

// Hands the front end's answer to the exit thread that waits in prepare_frontend. Without a
// pending request the call does nothing.
void ack_prepare(std::uint64_t request_id, bool succeeded) {
    std::optional<PendingPrepareAck> pending;
    {
        std::lock_guard lock(exit_state().mutex);
        auto& state = exit_state();
        if (!state.pending_prepare) return;
        // With request 4 pending, an answer for 3 is logged and dropped, and 4 goes on waiting.
        if (state.pending_prepare->request_id != request_id) {
            log::warn(log_target, "[app_exit] ignoring prepare ack for stale request: got={}, pending={}", request_id,
                      state.pending_prepare->request_id);
            return;
        }
        // Taking the request out under the lock means that it is answered once: a second
        // acknowledgement with the same id finds nothing. The send itself happens after the lock
        // is released.
        pending = std::move(state.pending_prepare);
        state.pending_prepare.reset();
    }
    // Dropped silently when the exit thread no longer waits.
    (void)std::move(pending->answer).send(succeeded);
}

// Gives the fallback as long as exit_runtime has not stored a code.
int process_exit_code(int fallback) {
    std::lock_guard lock(exit_state().mutex);
    return exit_state().exit_code.value_or(fallback);
}

// Holds from the start of an update exit until it is cancelled, so it is still true while the
// process ends.
bool is_update_exit() {
    std::lock_guard lock(exit_state().mutex);
    return exit_state().update_exit;
}

// Counts only a deferred quit that skips confirmation; one that would still ask the user gives
// false.
bool has_deferred_quit() {
    std::lock_guard lock(exit_state().mutex);
    return exit_state().deferred_request && exit_state().deferred_request->skip_confirmation;
}

bool is_clean_exit() {
    std::lock_guard lock(exit_state().mutex);
    return exit_state().clean;
}

// Returns at once; the receiver later gives true if the stop succeeded and false if it failed.
runtime::OneShotReceiver<bool> spawn_stop_rclone_on_exit(const shell::AppHandle& app) {
    auto [stopped, receiver] = runtime::oneshot<bool>();
    const std::shared_ptr<const ExitServices> table = services();
    // A thread of its own rather than a runtime task: the stop must not wait
    // behind (or for) tasks that the exit is about to abandon. A body that
    // never runs drops the sender, which the exit logs as a closed channel.
    auto thread = table->spawn_thread("rclone-stop", [app, table, stopped = std::move(stopped)]() mutable {
        auto result = table->stop_cloud_sync(app);
        if (!result) log::error(log_target, "[app_exit] failed to stop rclone: {}", result.error().to_string());
        (void)std::move(stopped).send(result.has_value());  // the exit may have stopped waiting
    });
    if (thread) thread->detach();
    // The receiver is a structured binding, which a plain return would not move, so the move has
    // to be written out.
    return std::move(receiver);
}

namespace testing {

// False if exit threads are still alive after the timeout. The rclone and analytics threads hold
// no token and are not counted.
bool wait_for_exit_threads(runtime::Duration timeout) {
    std::unique_lock lock(exit_thread_count().mutex);
    return exit_thread_count().cv.wait_for(lock, timeout, [] { return exit_thread_count().running == 0; });
}

// Waits for the exit threads first, since one still running would write to the state after it was
// cleared. The default services go in last, after the lock is released.
void reset() {
    (void)wait_for_exit_threads(std::chrono::seconds(40));  // a stuck thread must not stall tests for ever
    std::optional<PendingPrepareAck> dropped;
    {
        std::lock_guard lock(exit_state().mutex);
        auto& state = exit_state();
        runtime::exit_phase::set_current_phase(ExitPhase::Idle);
        state.update_exit = false;
        state.clean = false;
        state.exit_code.reset();
        state.last_prepare_request_id = 0;
        dropped = std::move(state.pending_prepare);
        state.pending_prepare.reset();
        state.deferred_request.reset();
    }
    app_exit::install_services(default_services());
}

std::uint64_t last_prepare_request_id() {
    std::lock_guard lock(exit_state().mutex);
    return exit_state().last_prepare_request_id;
}

// Puts the state into a phase without running an exit. Preparing and Draining also get a fresh
// request id and a pending request with an empty sender, as in a real exit; the other phases leave
// both as they are.
void set_phase(ExitPhase phase, ExitKind kind) {
    std::lock_guard lock(exit_state().mutex);
    auto& state = exit_state();
    runtime::exit_phase::set_current_phase(phase);
    // The update flag needs both the kind and a phase from Preparing on: Confirming with Update
    // leaves it false, Draining with Update sets it.
    state.update_exit = kind == ExitKind::Update && phase >= ExitPhase::Preparing;
    if (phase >= ExitPhase::Preparing && phase < ExitPhase::Ready) {
        ++state.last_prepare_request_id;
        state.pending_prepare = PendingPrepareAck{state.last_prepare_request_id, {}};
    }
}

// Empty once the request has been answered or dropped.
std::optional<std::uint64_t> pending_prepare_id() {
    std::lock_guard lock(exit_state().mutex);
    if (!exit_state().pending_prepare) return std::nullopt;
    return exit_state().pending_prepare->request_id;
}

}  // namespace testing

}  // namespace bc::app_exit::exit
