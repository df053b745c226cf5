#pragma once

// The file-sync session: for as long as the configuration task that runs it
// is current, it keeps every context folder of the signed-in user in two-way
// sync with its folder in the library, one root at a time. It wakes on
// database changes that may change the context inventory, on the scheduler's
// next due time and on its cancel; between those it sleeps.
//
// Threads: blocking, on the configuration task's thread, holding the
// lifecycle lock for its whole life. The event listeners run on the emitting
// threads and only make a non-blocking send.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/rclone/state.hpp"
#include "plugins/rclone/file_sync/listing.hpp"
#include "plugins/rclone/file_sync/scheduler.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "util/json.hpp"

namespace bc::plugins::rclone::file_sync {

inline constexpr std::string_view database_unavailable = "database is unavailable for rclone sync";
inline constexpr std::string_view retirement_unconfirmed = "rclone root job retirement could not be confirmed";

// Whether a pool event may change the inventory: the snapshot of
// "pool.appState" (the active context), or changes with a set for
// "pool.context". Any other tree is not relevant.
bool relevant_pool_payload(const Json& payload);

// Wake-ups from the database's change events: any number of events between
// two looks of the session collapse into one unit in a channel of one.
class InventoryEvents {
public:
    static InventoryEvents subscribe(const platform::shell::AppHandle& app);
    InventoryEvents(InventoryEvents&& other) noexcept;
    InventoryEvents& operator=(InventoryEvents&&) = delete;
    InventoryEvents(const InventoryEvents&) = delete;
    InventoryEvents& operator=(const InventoryEvents&) = delete;
    // Closes the channel and removes the three listeners.
    ~InventoryEvents();

    // Takes every queued unit without waiting; true when an event came.
    bool drain();
    // Waits until a unit arrives or the deadline passes; true when an event
    // came (a unit may also be a waker's nudge, which is not an event).
    bool wait_until(runtime::TimePoint deadline);
    // A sender that wakes a wait without counting as an event.
    runtime::Sender<std::monostate> waker() const;

private:
    struct Shared {
        std::atomic<bool> event{false};
        runtime::Sender<std::monostate> sender;
    };
    InventoryEvents(platform::shell::AppHandle app, std::shared_ptr<Shared> shared,
                    runtime::Receiver<std::monostate> receiver);

    std::optional<platform::shell::AppHandle> m_app;
    std::shared_ptr<Shared> m_shared;
    runtime::Receiver<std::monostate> m_receiver;
    std::vector<platform::shell::ListenerId> m_listeners;
};

// Waits for the first of the cancel (true: the session must end), an event
// (sets `inventory_stale`) or the instant; a ready branch is picked at random
// when several are. Without an instant only the other two take part.
bool wait_for_work(CancelSlot& cancel, InventoryEvents& events, std::optional<runtime::TimePoint> next_wake,
                   bool& inventory_stale, runtime::Clock& clock);

enum class CycleClass : std::uint8_t { Succeeded, UncleanJob, RetryableJob, NeedsAttention };
// UncleanJob wins when an error carries both markers.
CycleClass classify_cycle(const Result<void>& result);

struct SessionSettings {
    std::shared_ptr<runtime::Clock> clock = runtime::real_clock();
    std::chrono::milliseconds inventory_retry{5000};
    ListingLimits limits{};
    // The inventory; by default the application's database state.
    std::function<Result<std::vector<scheduler::InventoryItem>>(const platform::shell::AppHandle&,
                                                                const std::string& user_id)>
        read_inventory;
};

// The inventory from the application's `DbState`.
Result<std::vector<scheduler::InventoryItem>> database_inventory(const platform::shell::AppHandle& app,
                                                                 const std::string& user_id);

void run_sync_session(const platform::shell::AppHandle& app, RcloneState& state, const auth::AuthState& auth,
                      const std::string& user_id, const auth::AuthAccessTokenSnapshot& snapshot,
                      const connection::RcloneConnection& connection, CancelSlot& cancel,
                      const SessionSettings& settings = {});

// What the application sets as `RcloneState::sync_session`: the session on
// the application's handle (held weakly; gone, nothing runs).
SyncSessionRunner session_runner(const platform::shell::AppHandle& app, SessionSettings settings = {});

}  // namespace bc::plugins::rclone::file_sync
