/*
 * Keeps a map of sync roots and a single current slot: reconciling with an inventory adds, updates
 * or retires entries, queueing fills the slot, and finishing empties it and sets the root's next
 * due time. Two turn flags, set as roots are queued and finished, decide whether an active root
 * that is not yet due holds the others back. Callers go through queue, start and finish for one
 * root before the next can be queued.
 */
#include "plugins/rclone/file_sync/scheduler.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "util/failure.hpp"

namespace bc::plugins::rclone::file_sync::scheduler {

namespace {

using std::chrono::seconds;

constexpr seconds active_interval{30};
constexpr seconds background_interval{60};
constexpr std::array<seconds, 3> backoff{seconds(5), seconds(15), seconds(60)};

// Queued roots are excluded as well, so a withdrawn root, which keeps that state after the slot is
// emptied, is neither picked nor counted for a wake-up.
bool eligible(RootState state) { return state == RootState::Idle || state == RootState::BackingOff; }

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

Result<void> missing(const char* what) { return fail(what); }

}  // namespace

std::size_t RootIdHash::operator()(const RootId& id) const noexcept {
    // FNV-1a over the seed and the bytes.
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (auto byte : id) {
        h ^= byte;
        h *= 0x100000001b3ull;
    }
    // Folds high bits into the low ones, which matter most when a table picks buckets from the low
    // end of the hash.
    h ^= h >> 29;
    return static_cast<std::size_t>(h);
}

FileSyncScheduler::FileSyncScheduler() : m_roots(0, RootIdHash{random_seed()}) {}

std::size_t FileSyncScheduler::reconcile_inventory(TimePoint now, const std::vector<InventoryItem>& inventory) {
    std::unordered_set<RootId, RootIdHash> seen(inventory.size(), m_roots.hash_function());
    bool any_active = false;
    for (const auto& item : inventory) {
        seen.insert(item.id);
        any_active = any_active || item.active;
        auto it = m_roots.find(item.id);
        if (it != m_roots.end() && it->second.state != RootState::Retired) {
            auto& root = it->second;
            // Becoming active cuts a wait or backoff short, but the failure count stays, so
            // another failure continues up the backoff steps.
            if (item.active && !root.active && root.state != RootState::Blocked) root.due = now;
            root.active = item.active;
            continue;
        }
        // Reached for unknown and retired ids alike; a returning root loses its old failures, due
        // time and Blocked state.
        m_roots.insert_or_assign(item.id, ScheduledRoot{now, 0, item.active, RootState::Idle});
    }
    std::size_t retired = 0;
    for (auto& [id, root] : m_roots) {
        if (seen.contains(id) || root.state == RootState::Retired) continue;
        const bool was_queued = root.state == RootState::Queued;
        root.state = RootState::Retired;
        ++retired;
        // Only a queued root gives up the slot here; a running one keeps it until finish_root, so
        // no second root starts beside it.
        if (m_current && m_current->second == id && was_queued) m_current.reset();
    }
    if (!any_active) {
        m_background_turn = false;
        m_active_turn = false;
    }
    return retired;
}

std::optional<RootId> FileSyncScheduler::most_overdue(TimePoint now, bool active) const {
    std::optional<std::pair<TimePoint, RootId>> best;
    for (const auto& [id, root] : m_roots) {
        // A due time equal to now already counts as due.
        if (root.active != active || !eligible(root.state) || root.due > now) continue;
        // Bytes compare in the order of the lower-case text form.
        if (!best || std::pair(root.due, id) < *best) best = std::pair(root.due, id);
    }
    if (!best) return std::nullopt;
    return best->second;
}

std::optional<RootId> FileSyncScheduler::queue_next_root(TimePoint now) {
    if (m_current) return std::nullopt;
    const auto a = most_overdue(now, true);
    const auto b = most_overdue(now, false);
    std::optional<RootId> picked;
    if (a) {
        picked = a;
        m_background_turn = false;
        m_active_turn = false;
    } else if (m_background_turn) {
        // The flag stays set when nothing is due, so the turn is kept for the next background
        // root.
        if (!b) return std::nullopt;
        picked = b;
        m_background_turn = false;
        m_active_turn = true;
    } else {
        if (m_active_turn) {
            for (const auto& [id, root] : m_roots) {
                // The due time is ignored on purpose: an active root that is merely waiting still
                // blocks the others, while a Blocked one does not.
                if (root.active && eligible(root.state)) return std::nullopt;
            }
        }
        if (!b) return std::nullopt;
        picked = b;
    }
    auto it = m_roots.find(*picked);
    if (it == m_roots.end()) BC_MUST(missing("selected root disappeared"));
    it->second.state = RootState::Queued;
    m_current = std::pair(it->second.active, *picked);
    return picked;
}

void FileSyncScheduler::start_queued_root(const RootId& id) {
    if (!m_current || m_current->second != id) return;
    auto it = m_roots.find(id);
    if (it == m_roots.end()) BC_MUST(missing("queued root disappeared"));
    it->second.state = RootState::Running;
}

void FileSyncScheduler::finish_root(const RootId& id, RootOutcome outcome, TimePoint now) {
    // The slot is emptied before the id is checked, so a mismatched id also frees it.
    const auto current = std::exchange(m_current, std::nullopt);
    if (!current || current->second != id) return;
    auto it = m_roots.find(id);
    if (it == m_roots.end()) return;
    auto& root = it->second;
    switch (outcome) {
        case RootOutcome::Succeeded:
            root.state = RootState::Idle;
            root.failures = 0;
            // Uses the active flag stored when the root was queued, so a change of context during
            // the run does not alter the interval.
            if (current->first) {
                root.due = runtime::saturating_add(now, active_interval);
                m_background_turn = true;
            } else {
                root.due = runtime::saturating_add(now, background_interval);
            }
            break;
        case RootOutcome::Failed:
            root.state = RootState::BackingOff;
            // Indexed by the count before this failure: 0 gives 5 s, 1 gives 15 s, 2 or more gives
            // 60 s.
            root.due = runtime::saturating_add(now, backoff[std::min<std::uint64_t>(root.failures, 2)]);
            // Stopping at the maximum keeps the count from wrapping to 0, which would restart the
            // backoff at 5 s.
            if (root.failures != std::numeric_limits<std::uint64_t>::max()) ++root.failures;
            break;
        case RootOutcome::NeedsAttention: root.state = RootState::Blocked; break;
        default:
            root.state = RootState::Queued;
            root.due = now;
            break;
    }
}

std::optional<TimePoint> FileSyncScheduler::next_wake_at() const {
    if (m_current) return std::nullopt;
    const auto earliest = [this](bool only_active) {
        std::optional<TimePoint> out;
        for (const auto& [id, root] : m_roots) {
            if (!eligible(root.state) || (only_active && !root.active)) continue;
            if (!out || root.due < *out) out = root.due;
        }
        return out;
    };
    // While the others are held back, their earlier due times would wake the caller for nothing,
    // so only active roots count.
    if (m_active_turn && !m_background_turn) {
        if (auto active = earliest(true)) return active;
    }
    return earliest(false);
}

// Entries are never erased, so retired roots are found too and the pointer stays usable as the map
// grows.
const ScheduledRoot* FileSyncScheduler::root(const RootId& id) const {
    auto it = m_roots.find(id);
    return it == m_roots.end() ? nullptr : &it->second;
}

}  // namespace bc::plugins::rclone::file_sync::scheduler
