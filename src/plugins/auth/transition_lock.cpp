/*
 * Hands out the permit by ticket: a caller draws a number and sleeps until the permit is free and
 * that number is served.
 */
#include "plugins/auth/transition_lock.hpp"

namespace bc::plugins::auth {

TransitionGuard& TransitionGuard::operator=(TransitionGuard&& other) noexcept {
    if (this != &other) {
        // Frees the permit this guard already has; overwriting m_lock alone would leave it held
        // for good.
        release();
        m_lock = std::move(other.m_lock);
    }
    return *this;
}

void TransitionGuard::release() {
    if (!m_lock) return;
    {
        std::lock_guard lock(m_lock->mutex);
        m_lock->held = false;
    }
    // Wakes all waiters, since a single wake-up could reach one whose ticket is not next.
    m_lock->changed.notify_all();
    m_lock.reset();
}

TransitionLock::TransitionLock() : m_state(std::make_shared<TransitionGuard::State>()) {}

TransitionGuard TransitionLock::acquire() const {
    std::unique_lock lock(m_state->mutex);
    const std::uint64_t ticket = m_state->next_ticket++;
    m_state->changed.wait(lock, [&] { return !m_state->held && m_state->serving == ticket; });
    m_state->held = true;
    ++m_state->serving;
    return TransitionGuard(m_state);
}

TransitionGuard TransitionLock::try_acquire() const {
    std::lock_guard lock(m_state->mutex);
    if (m_state->held || m_state->serving != m_state->next_ticket) return TransitionGuard();
    ++m_state->next_ticket;
    ++m_state->serving;
    m_state->held = true;
    return TransitionGuard(m_state);
}

}  // namespace bc::plugins::auth
