/*
 * Holds the pending cut with its revision and generation, and hands out the lock that protects
 * them. Each change to the cut ends in changed, which raises the revision and emits the new view.
 * Both ways of locking draw on one semaphore with a single permit, and the Guard they produce
 * carries the permit and a share of the state.
 */
#include "plugins/canvas_clipboard/state/state.hpp"

#include <cassert>

#include "util/log.hpp"

namespace bc::plugins::canvas_clipboard {

CanvasPendingCutChangedEvent PendingState::view() const {
    CanvasPendingCutChangedEvent view;
    view.revision = m_revision;
    if (!m_cut) return view;
    const auto& snapshot = m_cut->snapshot;
    view.operation_id = snapshot.content.operation_id;
    // Sources pair ids and entities by index and stop at the shorter list: three ids with two
    // entities give two sources.
    const std::size_t n = std::min(snapshot.source_context_ids.size(), snapshot.content.entities.size());
    view.sources.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        view.sources.push_back(
            clip::CanvasClipboardSource{snapshot.source_context_ids[i], snapshot.content.entities[i]});
    }
    return view;
}

void PendingState::cancel(const std::optional<std::string>& operation_id, const platform::shell::AppHandle& app) {
    if (!m_cut) return;
    // A cancel that names an older operation leaves a newer cut alone.
    if (operation_id && *operation_id != m_cut->snapshot.content.operation_id) return;
    m_cut.reset();
    changed(app);
}

void PendingState::changed(const platform::shell::AppHandle& app) {
    // Raised before the view is taken, so the event carries the new number; the first change is
    // sent as revision 1.
    ++m_revision;
    if (auto sent = app.emit_type("CanvasPendingCutChangedEvent", json::write(view())); !sent) {
        log::warn(log_target, "[canvasClipboard] emit failed: {}", sent.error().to_string());
    }
}

void PendingState::record(PendingCut cut, const platform::shell::AppHandle& app) {
    m_cut = std::move(cut);
    changed(app);
}

bool PendingState::apply_owner(const std::optional<std::string>& owner_id, const platform::shell::AppHandle& app) {
    // Two absent owners compare equal, so a repeated sign-out changes nothing. The first sign-in
    // differs from the initial empty owner and takes the generation from 0 to 1.
    if (owner_id == m_owner_id) return false;
    m_owner_id = owner_id;
    ++m_generation;
    // Without a pending cut this emits nothing and the revision stays, though the generation has
    // already risen.
    cancel(std::nullopt, app);
    return true;
}

void CanvasClipboardState::lock_then(Locked then) const {
    (void)m_shared->semaphore.acquire(  // the wait stays queued; nothing withdraws it
        [shared = m_shared, then = std::move(then)](runtime::SemaphorePermit permit) mutable {
            then(Guard(std::move(permit), shared, &shared->pending));
        });
}

CanvasClipboardState::Guard CanvasClipboardState::lock() const {
    // Blocks until the permit is free, so a thread that already holds a Guard would wait here
    // forever.
    auto permit = m_shared->semaphore.acquire_oneshot().wait();
    // The semaphore lives in the shared state, which this call holds: the
    // sender cannot go away unanswered.
    assert(permit.has_value());
    return Guard(std::move(*permit), m_shared, &m_shared->pending);
}

void CanvasClipboardState::auth_changed(const platform::shell::AppHandle& app,
                                        const std::optional<std::string>& owner_id) const {
    auto guard = lock();
    (void)guard->apply_owner(owner_id, app);  // both outcomes are complete
}

}  // namespace bc::plugins::canvas_clipboard
