/*
 * Hands out a fixed number of permits in order of arrival. A request takes a free permit at once
 * or joins a queue, and a released permit goes straight to the oldest waiter, as a task on a
 * runtime or through a one-shot channel. The counter and the queue share one mutex, which is let
 * go before a permit is delivered. Permits own the shared state, so they may outlive the
 * semaphore.
 */
#include "runtime/fair_semaphore.hpp"

#include <utility>

namespace bc::runtime {

namespace detail {

struct ScheduledWait {
    // Not owned, and used only when the permit is granted, so the runtime must outlive the wait.
    Runtime* runtime;
    RunOn where;
    PermitContinuation then;
};

using FairWaiter = std::variant<ScheduledWait, OneShotSender<SemaphorePermit>>;

struct FairSemaphoreState {
    mutable std::mutex mutex;
    std::size_t available = 0;
    std::uint64_t next_id = 1;
    // Ordered by id, that is by arrival.
    std::map<std::uint64_t, FairWaiter> waiters;

    // Hands `permit` to `waiter`. Runs outside the mutex: a grant that cannot
    // be delivered destroys the permit, which releases it again.
    static void grant(FairWaiter waiter, SemaphorePermit permit) {
        if (auto* scheduled = std::get_if<ScheduledWait>(&waiter)) {
            Task task(
                [then = std::move(scheduled->then), permit = std::move(permit)]() mutable { then(std::move(permit)); });
            if (scheduled->where == RunOn::Blocking) {
                // Dropping the receiver does not stop the task; a shut-down
                // runtime destroys it, releasing the permit.
                (void)scheduled->runtime->spawn_blocking(std::move(task));
            } else {
                (void)scheduled->runtime->spawn(std::move(task));  // refused: the permit goes on
            }
            return;
        }
        // A dropped receiver hands the permit back inside the error, whose
        // destruction passes it on.
        (void)std::move(std::get<OneShotSender<SemaphorePermit>>(waiter)).send(std::move(permit));
    }

    // `available` grows only when nobody waits, so a newcomer can't overtake the queue. With one
    // permit held by A while B and C wait, A's release passes it to B and B's to C, the count
    // staying 0; only C's release makes it 1.
    static void release(std::shared_ptr<FairSemaphoreState> state) {
        std::unique_lock lock(state->mutex);
        if (state->waiters.empty()) {
            ++state->available;
            return;
        }
        // Taking the waiter out under the lock settles the race with withdraw(): whichever removes
        // the entry first wins.
        auto node = state->waiters.extract(state->waiters.begin());
        lock.unlock();
        SemaphorePermit permit(state);
        grant(std::move(node.mapped()), std::move(permit));
    }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void SemaphorePermit::release() noexcept {
    if (m_state) {
        detail::FairSemaphoreState::release(std::move(m_state));
        m_state.reset();
    }
}

bool SemaphoreWait::withdraw() {
    // False means there was nothing left to take back: granted already, withdrawn before, or the
    // semaphore is gone.
    auto state = m_state.lock();
    if (!state) {
        return false;
    }
    std::optional<detail::FairWaiter> removed;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->waiters.find(m_id);
        if (it == state->waiters.end()) {
            return false;
        }
        removed.emplace(std::move(it->second));
        state->waiters.erase(it);
    }
    m_state.reset();
    return true;  // `removed` is destroyed here, outside the mutex
}

FairSemaphore::FairSemaphore(std::size_t permits) : m_state(std::make_shared<detail::FairSemaphoreState>()) {
    m_state->available = permits;
}

FairSemaphore::~FairSemaphore() {
    // Swapped out so that the waiters are destroyed after the lock is released; their destructors
    // may run foreign code.
    std::map<std::uint64_t, detail::FairWaiter> dropped;
    {
        std::lock_guard lock(m_state->mutex);
        dropped.swap(m_state->waiters);
    }
}

SemaphoreWait FairSemaphore::acquire(PermitContinuation then, RunOn where, Runtime& runtime) {
    detail::ScheduledWait wait{&runtime, where, std::move(then)};
    std::unique_lock lock(m_state->mutex);
    if (m_state->available > 0 && m_state->waiters.empty()) {
        --m_state->available;
        lock.unlock();
        // Even an immediate grant goes through the runtime instead of calling `then` directly.
        detail::FairSemaphoreState::grant(std::move(wait), SemaphorePermit(m_state));
        return SemaphoreWait{};
    }
    const std::uint64_t id = m_state->next_id++;
    m_state->waiters.emplace(id, std::move(wait));
    return SemaphoreWait(m_state, id);
}

OneShotReceiver<SemaphorePermit> FairSemaphore::acquire_oneshot() {
    auto [sender, receiver] = oneshot<SemaphorePermit>();
    std::unique_lock lock(m_state->mutex);
    if (m_state->available > 0 && m_state->waiters.empty()) {
        --m_state->available;
        lock.unlock();
        (void)std::move(sender).send(SemaphorePermit(m_state));  // the receiver is right here
        return std::move(receiver);
    }
    // The id isn't kept, so this wait can't be withdrawn. If its receiver is dropped, the entry
    // still counts in waiting() until a release reaches it.
    m_state->waiters.emplace(m_state->next_id++, std::move(sender));
    return std::move(receiver);
}

std::optional<SemaphorePermit> FairSemaphore::try_acquire() {
    std::lock_guard lock(m_state->mutex);
    // Refuses while others wait, so that trying can't jump the queue.
    if (m_state->available == 0 || !m_state->waiters.empty()) {
        return std::nullopt;
    }
    --m_state->available;
    return SemaphorePermit(m_state);
}

std::size_t FairSemaphore::available() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->available;
}

std::size_t FairSemaphore::waiting() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->waiters.size();
}

}  // namespace bc::runtime
