/*
 * Loops on one thread over three jobs: rereading the list of contexts, clearing the daemon's cache
 * and syncing the next due root. Change events set a flag and put a unit into a one-slot channel;
 * the loop drains both and hands the reread list to the scheduler. The scheduler picks a root by
 * time, the coordinator in the shared state grants or refuses it, and a finished run is reported
 * to both. With nothing due, the thread sleeps in `wait_for_work`, which events, the cancel and a
 * manual clock wake through that same channel.
 */
#include "plugins/rclone/file_sync/session.hpp"

#include <array>

#include "plugins/db/state/db_state.hpp"
#include "plugins/rclone/client.hpp"
#include "plugins/rclone/configuration.hpp"
#include "plugins/rclone/lifecycle.hpp"
#include "plugins/rclone/file_sync/access.hpp"
#include "plugins/rclone/file_sync/cycle.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::rclone::file_sync {

namespace {

using scheduler::RootId;
using scheduler::RootOutcome;
using scheduler::CycleResult;
using scheduler::RootRunPermit;

// `subscribe` compares against the third name by its text to skip the payload test, so a changed
// spelling has to be made in both places.
constexpr std::array<std::string_view, 3> inventory_event_names = {"db-pool-changes-event", "db-pool-snapshot-event",
                                                                   "db-projection-invalidated-event"};

// Accepts lowercase only: '7' gives 7 and 'c' gives 12, but 'C' gives -1 and makes `root_id_of`
// refuse the id. `root_text` writes lowercase too, so an accepted id turns back into the same
// text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Ids reach the scheduler as their 16 bytes; rows carry the canonical text.
Result<RootId> root_id_of(std::string_view canonical) {
    RootId out{};
    // Counts hex digits without the dashes: 36 characters less 4 dashes leave 32 digits, so `at /
    // 2` runs from 0 to 15.
    std::size_t at = 0;
    if (canonical.size() != 36) return fail("failed to decode context inventory row");
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (canonical[i] != '-') return fail("failed to decode context inventory row");
            continue;
        }
        const int digit = hex_digit(canonical[i]);
        if (digit < 0) return fail("failed to decode context inventory row");
        // The first digit of a pair sets the high half and the second is merged in: "a7" gives
        // 0xa0, then 0xa0 | 0x07 = 0xa7.
        out[at / 2] = static_cast<std::uint8_t>(at % 2 == 0 ? digit << 4 : out[at / 2] | digit);
        ++at;
    }
    return out;
}

std::string root_text(const RootId& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
        // `root_id_of` insists on.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[id[i] >> 4]);
        out.push_back(digits[id[i] & 0xf]);
    }
    return out;
}

// One generator per thread needs no lock. It is the coin `wait_for_work` tosses when the cancel
// and other work are ready together.
bool random_bit() {
    thread_local std::minstd_rand generator{std::random_device{}()};
    return (generator() & 1U) != 0;
}

// Lives for one call of `run_sync_session`. Apart from the handle, the constructor's arguments are
// held by reference and must outlive it. The events are subscribed to in the constructor, ahead of
// the first inventory read, so a change between the two is not missed.
class Session {
public:
    Session(const platform::shell::AppHandle& app, RcloneState& state, const auth::AuthState& auth,
            const std::string& user_id, const auth::AuthAccessTokenSnapshot& snapshot,
            const connection::RcloneConnection& connection, CancelSlot& cancel, const SessionSettings& settings)
        : m_app(app), m_state(state), m_auth(auth), m_user_id(user_id), m_snapshot(snapshot), m_connection(connection),
          m_cancel(cancel), m_settings(settings), m_clock(settings.clock ? *settings.clock : *runtime::real_clock()),
          m_events(InventoryEvents::subscribe(app)) {}

    // Each turn first checks whether to stop, then brings the inventory up to date, then clears
    // the cache if that is owed, and only then runs a root. A step that fails or waits starts the
    // turn over, so the stop check comes before any further work.
    void run() {
        for (;;) {
            if (session_should_stop(m_state, m_auth, m_user_id, m_snapshot, m_cancel)) return;
            if (m_events.drain()) m_inventory_stale = true;
            if (m_inventory_stale) {
                auto items = m_settings.read_inventory ? m_settings.read_inventory(m_app, m_user_id)
                                                       : database_inventory(m_app, m_user_id);
                if (!items) {
                    log::warn(sync_log_target, "[rclone] context inventory unavailable: {}", items.error().to_string());
                    // The inventory stays stale on this path, so the next turn reads again,
                    // whether the retry instant or an event ended the wait.
                    const auto retry = runtime::saturating_add(m_clock.now(), m_settings.inventory_retry);
                    if (wait(retry)) return;
                    continue;
                }
                // Events that arrived during the read are not lost by this reset: they sit in the
                // flag of `m_events`, and the next `drain` marks the inventory stale again.
                m_inventory_stale = false;
                // The debt is kept in a member because the clear may take several turns, and a
                // later read that retires nothing must not cancel it.
                if (m_scheduler.reconcile_inventory(m_clock.now(), *items) > 0) m_cache_clear_pending = true;
            }
            if (m_cache_clear_pending) {
                const auto cleared = clear_cache();
                if (cleared == Step::End) return;
                if (cleared == Step::Again) continue;
            }
            if (next_root() == Step::End) return;
        }
    }

private:
    // `Next` goes on with the same turn, `Again` starts a new one, `End` leaves `run`.
    enum class Step : std::uint8_t { Next, Again, End };

    bool wait(std::optional<runtime::TimePoint> at) {
        return wait_for_work(m_cancel, m_events, at, m_inventory_stale, m_clock);
    }
    bool wait_for_next_due() { return wait(m_scheduler.next_wake_at()); }

    // The pending flag drops only after a successful clear. After a failed one the process is
    // retired and the turn repeated, so the next attempt asks `client_for_job` for a client again.
    // If the retirement fails as well, the session ends.
    Step clear_cache() {
        auto client = client_for_job(m_state, m_auth, m_user_id, m_snapshot, m_cancel, m_restarts);
        if (!client) {
            log::warn(sync_log_target, "[rclone] process restart limit reached: {}", client.error().to_string());
            return Step::End;
        }
        // Success without a client is a third answer beside a client and an error: the session
        // ends with no warning.
        if (!*client) return Step::End;
        auto cleared = (*client)->client->clear_cache();
        if (cleared) {
            m_cache_clear_pending = false;
            return Step::Next;
        }
        log::warn(sync_log_target, "[rclone] failed to clear cache after context retirement: {}",
                  cleared.error().to_string());
        if (auto retired = retire_unclean_process(m_state, m_user_id, **client); !retired) {
            log::error(sync_log_target, "[rclone] failed to retire process after cache clear failure: {}",
                       retired.error().to_string());
            return Step::End;
        }
        return Step::Again;
    }

    // Takes one root through scheduler, coordinator, client and library registration before
    // running it. Once the scheduler has queued an id, each way out reports it back through
    // `finish_root`; a new early return has to do the same.
    Step next_root() {
        auto& coordinator = m_state.shared->file_sync;
        const auto queued = m_scheduler.queue_next_root(m_clock.now());
        if (!queued) return wait_for_next_due() ? Step::End : Step::Again;
        const RootId id = *queued;
        const std::string context_id = root_text(id);
        auto permit = coordinator.queue(context_id);
        // The coordinator gives no permit, as for a context retired earlier. The root is withdrawn
        // without touching the daemon, and the session goes on to wait for the next one.
        if (!permit) {
            m_scheduler.finish_root(id, RootOutcome::Withdrawn, m_clock.now());
            return wait_for_next_due() ? Step::End : Step::Again;
        }
        auto client = client_for_job(m_state, m_auth, m_user_id, m_snapshot, m_cancel, m_restarts);
        if (!client) {
            coordinator.finish(context_id, std::nullopt);
            m_scheduler.finish_root(id, RootOutcome::Failed, m_clock.now());
            log::warn(sync_log_target, "[rclone] process restart limit reached: {}", client.error().to_string());
            return Step::End;
        }
        if (!*client) {
            coordinator.finish(context_id, std::nullopt);
            m_scheduler.finish_root(id, RootOutcome::Withdrawn, m_clock.now());
            return Step::End;
        }
        // Asked a second time because the context may have been retired while a client was being
        // obtained, which can include a process restart.
        if (!coordinator.start(context_id)) {
            m_scheduler.finish_root(id, RootOutcome::Withdrawn, m_clock.now());
            return wait_for_next_due() ? Step::End : Step::Again;
        }
        // Done before the root counts as started. A failure here costs this root its turn but does
        // not end the session.
        if (auto known = library_known(**client); !known) {
            log::warn(sync_log_target, "[rclone] restarted process could not register the library: {}",
                      known.error().to_string());
            coordinator.finish(context_id, std::nullopt);
            m_scheduler.finish_root(id, RootOutcome::Failed, m_clock.now());
            return Step::Again;
        }
        m_scheduler.start_queued_root(id);
        return run_root(id, context_id, **client, *permit);
    }

    // A daemon this session restarted forgot the library the configuration
    // task registered; it is registered once per such daemon.
    Result<void> library_known(const ActiveClient& active) {
        // With no restart yet, the configuration task's registration still stands. Afterwards the
        // pid tells whether this very daemon has been registered.
        if (m_restarts == 0 || m_registered_pid == active.snapshot.pid) return {};
        BC_TRY(register_library(m_state, *active.client, m_connection, m_snapshot.access_token));
        // Recorded only after a success, so a failed registration is tried again with the next
        // root.
        m_registered_pid = active.snapshot.pid;
        return {};
    }

    // Runs the cycle to its end, turns its result into an outcome for the scheduler and decides
    // whether the session goes on. A failed cycle alone does not end it; a stop seen after a
    // success, or a process whose retirement is unconfirmed, does.
    Step run_root(const RootId& id, const std::string& context_id, ActiveClient& active, RootRunPermit& permit) {
        auto& coordinator = m_state.shared->file_sync;
        Result<void> result;
        {
            // The session's cancel stops the cycle through the permit's own
            // channel; the cycle then winds down and is awaited.
            auto interrupting = m_cancel.on_fire([&coordinator, context_id] { coordinator.interrupt(context_id); });
            RootCycle cycle{m_state,       m_auth,    m_snapshot, m_connection,     *active.client, active.capabilities,
                            permit.cancel, m_user_id, context_id, m_settings.limits};
            result = run_root_cycle(cycle);
        }
        // Read after the cycle, since an interrupted cycle can come back as a success; such a run
        // is then reported as withdrawn, not as synced.
        const bool stop = session_should_stop(m_state, m_auth, m_user_id, m_snapshot, m_cancel);
        CycleResult message;
        // `Failed` stands for both the unclean and the retryable class, which leave it unchanged.
        RootOutcome outcome = RootOutcome::Failed;
        switch (classify_cycle(result)) {
            case CycleClass::Succeeded: outcome = stop ? RootOutcome::Withdrawn : RootOutcome::Succeeded; break;
            case CycleClass::UncleanJob:
                if (retire_unclean_process(m_state, m_user_id, active)) {
                    log::warn(sync_log_target, "[rclone] root job lost its process; retry scheduled");
                } else {
                    log::error(sync_log_target, "[rclone] root job process retirement could not be confirmed");
                    // Set in this one case. It reaches the coordinator with the finish and also
                    // makes the method return `End` below.
                    message = std::string(retirement_unconfirmed);
                }
                break;
            case CycleClass::RetryableJob:
                log::warn(sync_log_target, "[rclone] root temporarily unavailable; retry scheduled: context:{}",
                          util::text::log_excerpt(context_id));
                break;
            case CycleClass::NeedsAttention:
                log::warn(sync_log_target, "[rclone] root requires attention: context:{}: {}",
                          util::text::log_excerpt(context_id), result.error().to_string());
                outcome = RootOutcome::NeedsAttention;
                break;
        }
        coordinator.finish(context_id, message);
        m_scheduler.finish_root(id, outcome, m_clock.now());
        if (outcome == RootOutcome::Withdrawn || message) return Step::End;
        return Step::Again;
    }

    platform::shell::AppHandle m_app;
    RcloneState& m_state;
    const auth::AuthState& m_auth;
    const std::string& m_user_id;
    const auth::AuthAccessTokenSnapshot& m_snapshot;
    const connection::RcloneConnection& m_connection;
    CancelSlot& m_cancel;
    const SessionSettings& m_settings;
    runtime::Clock& m_clock;
    InventoryEvents m_events;
    scheduler::FileSyncScheduler m_scheduler;
    // True from the start, so the first turn reads the inventory without any event.
    bool m_inventory_stale = true;
    bool m_cache_clear_pending = false;
    // Handed to `client_for_job` on each request, so cache clears and root runs draw on one count
    // for the whole session.
    std::uint64_t m_restarts = 0;
    std::optional<std::uint32_t> m_registered_pid;
};

}  // namespace

bool relevant_pool_payload(const Json& payload) {
    if (!payload.is_object()) return false;
    if (const auto name = payload.find("name");
        name != payload.end() && name->is_string() && *name == "pool.appState") {
        return true;
    }
    // Reached also when a top-level name is present but differs, so a payload with both keys is
    // still judged by its sets.
    const auto sets = payload.find("sets");
    if (sets == payload.end() || !sets->is_array()) return false;
    for (const auto& set : *sets) {
        if (!set.is_object()) continue;
        const auto name = set.find("name");
        if (name != set.end() && name->is_string() && *name == "pool.context") return true;
    }
    return false;
}

InventoryEvents::InventoryEvents(platform::shell::AppHandle app, std::shared_ptr<Shared> shared,
                                 runtime::Receiver<std::monostate> receiver)
    : m_app(std::move(app)), m_shared(std::move(shared)), m_receiver(std::move(receiver)) {}

InventoryEvents::InventoryEvents(InventoryEvents&& other) noexcept
    : m_app(std::move(other.m_app)), m_shared(std::move(other.m_shared)), m_receiver(std::move(other.m_receiver)),
      m_listeners(std::move(other.m_listeners)) {
    // A moved-from optional still holds a value. Without the reset and the clear, the source's
    // destructor could remove the listeners that now belong to the new object.
    other.m_app.reset();
    other.m_listeners.clear();
}

// Each listener shares ownership of the flag and the sender, so a delivery still running while the
// subscription is destroyed has valid memory to write to.
InventoryEvents InventoryEvents::subscribe(const platform::shell::AppHandle& app) {
    auto [sender, receiver] = runtime::channel<std::monostate>(1);
    auto shared = std::make_shared<Shared>();
    shared->sender = std::move(sender);
    InventoryEvents events(app, shared, std::move(receiver));
    for (const auto name : inventory_event_names) {
        const bool always = name == "db-projection-invalidated-event";
        // Never blocks: a full channel already holds a wake-up, a closed one
        // has no reader.
        events.m_listeners.push_back(
            app.listen(std::string(name), [shared, always](const platform::shell::EventDelivery& d) {
                if (!always && !relevant_pool_payload(d.payload)) return;
                // The flag is set before the unit is sent, so a reader woken by the unit finds it.
                // It also keeps the event when the channel is already full of a plain nudge.
                shared->event.store(true, std::memory_order_release);
                auto sender = shared->sender;
                (void)sender.try_send(std::monostate{});
            }));
    }
    return events;
}

InventoryEvents::~InventoryEvents() {
    m_receiver.close();
    if (m_app) {
        for (const auto id : m_listeners) m_app->unlisten(id);
    }
}

bool InventoryEvents::drain() {
    // Units go first, the flag second. The other way round, an event between the two steps would
    // have its unit swallowed here while its flag stayed set, and the next wait would sleep
    // through it. In this order the worst case is a leftover unit and one needless wake-up.
    while (m_receiver.try_recv()) {}
    return m_shared && m_shared->event.exchange(false, std::memory_order_acq_rel);
}

bool InventoryEvents::wait_until(runtime::TimePoint deadline) {
    auto got = m_receiver.recv_until(deadline);
    (void)got;
    // The answer comes from the flag, not from the unit, so a nudge or a passed deadline gives
    // false unless an event came as well.
    return m_shared && m_shared->event.exchange(false, std::memory_order_acq_rel);
}

runtime::Sender<std::monostate> InventoryEvents::waker() const {
    return m_shared ? m_shared->sender : runtime::Sender<std::monostate>();
}

bool wait_for_work(CancelSlot& cancel, InventoryEvents& events, std::optional<runtime::TimePoint> next_wake,
                   bool& inventory_stale, runtime::Clock& clock) {
    // The waits sleep on the events channel; the cancel and a clock that
    // jumps nudge it.
    auto nudge = events.waker();
    // Hooked up before the loop looks at the cancel. A cancel that fires after the look leaves a
    // unit in the channel, and the sleep ends at once.
    auto hook = cancel.on_fire([nudge]() mutable { (void)nudge.try_send(std::monostate{}); });
    std::optional<runtime::Clock::ListenerId> listening;
    // A manual clock does not move with the channel's timeout, so its listener sends the nudge
    // once the instant is reached; a real clock uses the deadline further down.
    if (next_wake && !clock.is_real_time()) {
        listening = clock.add_listener([&clock, at = *next_wake, nudge]() mutable {
            if (clock.now() >= at) (void)nudge.try_send(std::monostate{});
        });
    }
    bool result = false;
    // Draining comes before the checks: a nudge swallowed here is made good by reading the cancel
    // and the clock afterwards. A wake-up that satisfies none of the three just sleeps again.
    for (bool event = events.drain();;) {
        const bool cancelled = cancel.cancellation_requested();
        const bool due = next_wake && clock.now() >= *next_wake;
        if (cancelled || event || due) {
            // A unit taken is never lost, whichever branch is picked.
            if (event) inventory_stale = true;
            // The cancel alone gives true; together with an event or a due instant the coin
            // decides. On false, `run` still meets its stop check at the top of the next turn.
            result = cancelled && (!(event || due) || random_bit());
            break;
        }
        const auto deadline = next_wake && clock.is_real_time() ? *next_wake : runtime::TimePoint::max();
        event = events.wait_until(deadline);
    }
    // The listener refers to the caller's clock and to an instant that no longer matters, so it
    // must not outlast this call.
    if (listening) clock.remove_listener(*listening);
    return result;
}

CycleClass classify_cycle(const Result<void>& result) {
    if (result) return CycleClass::Succeeded;
    if (client::has_marker(result.error(), client::unclean_job_marker)) return CycleClass::UncleanJob;
    if (client::has_marker(result.error(), client::retryable_job_marker)) return CycleClass::RetryableJob;
    // Errors without a marker end up here, so an unfamiliar failure is flagged for attention and
    // not treated as a passing one.
    return CycleClass::NeedsAttention;
}

Result<std::vector<scheduler::InventoryItem>> database_inventory(const platform::shell::AppHandle& app,
                                                                 const std::string& user_id) {
    const auto* db = app.try_state<db::state::DbState>();
    if (db == nullptr) return fail(std::string(database_unavailable));
    auto rows = BC_TRY(db->context_inventory(user_id));
    std::vector<scheduler::InventoryItem> out;
    out.reserve(rows.size());
    // One id that can't be decoded fails the whole read. The scheduler is thus not given a
    // shortened list, in which the missing context would look retired.
    for (const auto& row : rows) out.push_back({row.active, BC_TRY(root_id_of(row.id))});
    return out;
}

void run_sync_session(const platform::shell::AppHandle& app, RcloneState& state, const auth::AuthState& auth,
                      const std::string& user_id, const auth::AuthAccessTokenSnapshot& snapshot,
                      const connection::RcloneConnection& connection, CancelSlot& cancel,
                      const SessionSettings& settings) {
    Session(app, state, auth, user_id, snapshot, connection, cancel, settings).run();
}

SyncSessionRunner session_runner(const platform::shell::AppHandle& app, SessionSettings settings) {
    return [weak = app.downgrade(),
            settings = std::move(settings)](RcloneState& state, const auth::AuthState& auth, const std::string& user_id,
                                            const auth::AuthAccessTokenSnapshot& snapshot,
                                            const connection::RcloneConnection& connection, CancelSlot& cancel) {
        // The strong handle is held until the session returns, so the application's handle can't
        // go away under a running session.
        auto strong = weak.lock();
        if (!strong) return;
        run_sync_session(*strong, state, auth, user_id, snapshot, connection, cancel, settings);
    };
}

}  // namespace bc::plugins::rclone::file_sync
