#pragma once

// Which sync root runs next and when: one entry per context root with its due
// time, failure count and state. The active context's root goes first when
// due; after each of its successes one other due root gets a turn; failed
// roots back off (5, 15, 60 s); roots that need a person are parked until
// they leave the inventory.
//
// Threads: a plain structure owned by the session loop's task; no lock. Every
// instant is the caller's (the session reads an injected clock).

#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::rclone::file_sync::scheduler {

using RootId = uuid::Bytes;
using runtime::TimePoint;

enum class RootState : std::uint8_t { Queued = 0, Running = 1, Idle = 2, BackingOff = 3, Blocked = 4, Retired = 5 };

enum class RootOutcome : std::uint8_t { Succeeded = 0, Failed = 1, NeedsAttention = 2, Withdrawn = 3 };

struct ScheduledRoot {
    TimePoint due{};
    std::uint64_t failures = 0;
    bool active = false;
    RootState state = RootState::Idle;
};

struct InventoryItem {
    bool active = false;
    RootId id{};
};

// Seeded at random per scheduler, so the map's layout cannot be steered by
// chosen ids.
struct RootIdHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const RootId& id) const noexcept;
};

class FileSyncScheduler {
public:
    FileSyncScheduler();

    // Returns how many roots were newly retired.
    std::size_t reconcile_inventory(TimePoint now, const std::vector<InventoryItem>& inventory);
    std::optional<RootId> queue_next_root(TimePoint now);
    void start_queued_root(const RootId& id);
    void finish_root(const RootId& id, RootOutcome outcome, TimePoint now);
    // May lie in the past (run at once); none while a root is current or when
    // nothing can run.
    std::optional<TimePoint> next_wake_at() const;
    std::optional<RootId> most_overdue(TimePoint now, bool active) const;

    const ScheduledRoot* root(const RootId& id) const;
    const std::optional<std::pair<bool, RootId>>& current() const { return m_current; }

private:
    std::unordered_map<RootId, ScheduledRoot, RootIdHash> m_roots;
    std::optional<std::pair<bool, RootId>> m_current;
    bool m_background_turn = false;
    bool m_active_turn = false;
};

}  // namespace bc::plugins::rclone::file_sync::scheduler
