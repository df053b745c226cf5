#pragma once

// CanvasClipboardState: the application-wide memory of the canvas clipboard.
// One fair asynchronous lock guards a PendingState: the pending cut, the
// owner last announced by sign-in, a revision raised at every change
// notification and a scope generation raised at every change of owner. In
// memory only: after a restart the clipboard still pastes as a copy.
//
// Threads: any; PendingState is read and changed only through a Guard, which
// waits for the lock in arrival order. The canvas clipboard's commands hold
// it across their clipboard access and their wait for the database, so the
// lock order is always: this lock first, then the clipboard's or the
// database queue. Events are emitted while it is held, so windows see
// revisions in increasing order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/db/types/clipboard/clipboard.hpp"
#include "runtime/fair_semaphore.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::canvas_clipboard {

namespace clip = db::types::clipboard;

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::canvas_clipboard::command";

// What a cut left behind: the captured snapshot and the exact customJson text
// it put on the system clipboard. Its operation id is the content's.
struct PendingCut {
    clip::CanvasClipboardSnapshot snapshot;
    std::string custom_json;
};

// The public view of the pending cut: the event's payload and the reply of
// canvas_pending_cut_get.
struct CanvasPendingCutChangedEvent {
    std::uint64_t revision = 0;
    std::optional<std::string> operation_id;
    std::vector<clip::CanvasClipboardSource> sources;

    friend bool operator==(const CanvasPendingCutChangedEvent& a, const CanvasPendingCutChangedEvent& b) {
        return json::write(a) == json::write(b);
    }
};

constexpr auto json_record(bc::json::Tag<CanvasPendingCutChangedEvent>) {
    using namespace bc::json;
    using E = CanvasPendingCutChangedEvent;
    return record<E>("CanvasPendingCutChangedEvent", Unknown::Deny, field("revision", &E::revision),
                     field("operationId", &E::operation_id), field("sources", &E::sources));
}

// The owner and generation that a paste must still match.
struct CanvasClipboardScope {
    std::uint64_t generation = 0;
    std::optional<std::string> owner_id;

    friend bool operator==(const CanvasClipboardScope&, const CanvasClipboardScope&) = default;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardScope>) {
    using namespace bc::json;
    using S = CanvasClipboardScope;
    return record<S>("CanvasClipboardScope", Unknown::Ignore, field("generation", &S::generation),
                     field("ownerId", &S::owner_id));
}

class PendingState {
public:
    const std::optional<PendingCut>& cut() const { return m_cut; }
    std::uint64_t revision() const { return m_revision; }
    std::uint64_t generation() const { return m_generation; }

    CanvasPendingCutChangedEvent view() const;
    // Drops the pending cut (only the one of `operation_id` when given) and
    // notifies; does nothing without a matching cut.
    void cancel(const std::optional<std::string>& operation_id, const platform::shell::AppHandle& app);
    // Raises the revision and emits "canvas-pending-cut-changed-event" to every
    // window; a failed emission is logged and not retried.
    void changed(const platform::shell::AppHandle& app);
    // Records a new cut and notifies (callers cancel an older one first).
    void record(PendingCut cut, const platform::shell::AppHandle& app);
    // A different owner: raises the generation and drops the cut. The same
    // owner changes nothing. True when the owner changed.
    bool apply_owner(const std::optional<std::string>& owner_id, const platform::shell::AppHandle& app);

private:
    std::optional<std::string> m_owner_id;
    std::optional<PendingCut> m_cut;
    std::uint64_t m_revision = 0;
    std::uint64_t m_generation = 0;
};

class CanvasClipboardState {
public:
    // Exclusive use of the PendingState until destroyed.
    class Guard {
    public:
        PendingState& pending() const { return *m_pending; }
        PendingState* operator->() const { return m_pending; }

    private:
        friend class CanvasClipboardState;
        Guard(runtime::SemaphorePermit permit, std::shared_ptr<void> keep, PendingState* pending)
            : m_permit(std::move(permit)), m_keep(std::move(keep)), m_pending(pending) {}
        runtime::SemaphorePermit m_permit;
        std::shared_ptr<void> m_keep;  // the state outlives its guards
        PendingState* m_pending;
    };
    using Locked = runtime::UniqueFunction<void(Guard)>;

    CanvasClipboardState() : m_shared(std::make_shared<Shared>()) {}

    // Runs `then` with the lock on a runtime task once every earlier waiter
    // has had it; no thread waits meanwhile. Never inside this call.
    void lock_then(Locked then) const;
    // Waits for the lock on the calling thread, in the same queue.
    Guard lock() const;

    // The account side announces its owner (a user id, none after sign-out):
    // a different owner raises the generation and drops a pending cut, with
    // its event. Waits for the lock on the calling thread; cannot fail.
    void auth_changed(const platform::shell::AppHandle& app, const std::optional<std::string>& owner_id) const;

private:
    struct Shared {
        runtime::FairSemaphore semaphore{1};
        PendingState pending;
    };
    std::shared_ptr<Shared> m_shared;
};

}  // namespace bc::plugins::canvas_clipboard
