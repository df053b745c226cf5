/*
 * Tracks the single root that may sync at a time and lets other threads cancel it or wait for its
 * end. A root normally passes through queue, start and finish, while interrupt and retire may come
 * in between; all of them share m_control under one mutex. Senders are moved out under the lock
 * and fired or destroyed after its release, so whatever they wake can call back in here without a
 * deadlock. The waiters that retire leaves in the current root are answered by finish.
 */
#include "plugins/rclone/coordinator.hpp"

namespace bc::plugins::rclone::file_sync::scheduler {

std::optional<RootRunPermit> FileSyncCoordinator::queue(const std::string& root_id) {
    std::lock_guard lock(m_mutex);
    // A current root blocks every new one, even one with the same id, until finish or a retirement
    // before start empties the slot.
    if (m_control.retired.contains(root_id) || m_control.current) return std::nullopt;
    auto [sender, slot] = make_cancel();
    m_control.current = ControlledRoot{std::move(sender), {}, root_id, false};
    return RootRunPermit{std::move(slot)};
}

bool FileSyncCoordinator::start(const std::string& root_id) {
    std::lock_guard lock(m_mutex);
    // Checked again because retire may have run since queue: it then dropped the unstarted root
    // and put the id in the retired set.
    if (m_control.retired.contains(root_id) || !m_control.current || m_control.current->root_id != root_id) {
        return false;
    }
    m_control.current->started = true;
    return true;
}

void FileSyncCoordinator::interrupt(const std::string& root_id) {
    std::optional<CancelSender> fired;
    {
        std::lock_guard lock(m_mutex);
        if (m_control.current && m_control.current->root_id == root_id && m_control.current->started) {
            fired = std::move(m_control.current->cancel);
            // Moving from an optional leaves it engaged, so this reset is what keeps a later
            // interrupt or retire from using the spent sender.
            m_control.current->cancel.reset();
        }
    }
    if (fired) fired->send();
}

Result<CycleResult> FileSyncCoordinator::retire(const std::string& context_id) {
    std::optional<runtime::OneShotReceiver<CycleResult>> waiting;
    std::optional<CancelSender> fired;
    std::optional<ControlledRoot> dropped;
    {
        std::lock_guard lock(m_mutex);
        // Inserted under the lock that queue and start also take, so from here on neither lets
        // this id through.
        m_control.retired.insert(context_id);
        if (m_control.current && m_control.current->root_id == context_id) {
            if (m_control.current->started) {
                // Empty if interrupt already took the sender; the retirement then only waits for
                // the end.
                fired = std::move(m_control.current->cancel);
                m_control.current->cancel.reset();
                auto [tx, rx] = runtime::oneshot<CycleResult>();
                m_control.current->waiters.push_back(std::move(tx));
                waiting = std::move(rx);
            } else {
                // The cycle has not started, so there is nothing to wait for and the caller gets
                // an ok result at once.
                dropped = std::move(m_control.current);
                m_control.current.reset();
            }
        }
    }
    if (fired) fired->send();
    dropped.reset();
    if (!waiting) return CycleResult{};
    auto result = waiting->wait();
    if (!result) return fail("rclone context retirement was interrupted");
    return std::move(*result);
}

void FileSyncCoordinator::finish(const std::string& root_id, const CycleResult& result) {
    std::optional<ControlledRoot> taken;
    {
        std::lock_guard lock(m_mutex);
        // The id check makes a late finish do nothing once another root, or none, is current.
        if (m_control.current && m_control.current->root_id == root_id) {
            taken = std::move(m_control.current);
            m_control.current.reset();
        }
    }
    if (!taken) return;
    taken->cancel.reset();
    for (auto& waiter : taken->waiters) (void)std::move(waiter).send(result);  // a waiter may be gone
}

bool FileSyncCoordinator::is_retired(const std::string& context_id) const {
    std::lock_guard lock(m_mutex);
    return m_control.retired.contains(context_id);
}

}  // namespace bc::plugins::rclone::file_sync::scheduler
