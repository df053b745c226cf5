/*
 * Keeps the state that copy jobs share between threads: a state byte per job with its cancel
 * callbacks, the progress updates, the registry, the queue's permits and the start-up gate. A
 * cancel is stored in the state byte first and announced second, while a waiter registers first
 * and tests the byte second, so one side finds the other. Callbacks are taken out under a mutex
 * and run after it is released, so they may call back into the same object.
 */
#include "plugins/files/copy_job/control.hpp"

#include <algorithm>
#include <limits>

namespace bc::plugins::files::copy_job {

// False means that the state was no longer `expected`. The value found is not handed back, so a
// caller that wants to try again reads state() anew, as cancel_copy_job does in its loop.
bool CopyJobControl::compare_exchange(JobState expected, JobState desired) {
    auto want = static_cast<std::uint8_t>(expected);
    return m_state.compare_exchange_strong(want, static_cast<std::uint8_t>(desired), std::memory_order_acq_rel,
                                           std::memory_order_acquire);
}

CopyJobControl::WaiterId CopyJobControl::wait_for_cancel(runtime::UniqueFunction<void()> then) {
    WaiterId id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        m_waiters.emplace(id, std::move(then));
    }
    // Tested after registering: a cancel stored in between has either woken
    // the waiter already or finds it in the list.
    if (state() == JobState::CancelRequested) {
        runtime::UniqueFunction<void()> now;
        {
            std::lock_guard lock(m_mutex);
            // Whoever takes the entry out under the lock runs it, so the callback runs once. If it
            // is gone here, notify_cancel has it, and withdrawing the returned id later answers
            // false.
            auto it = m_waiters.find(id);
            if (it == m_waiters.end()) return id;
            now = std::move(it->second);
            m_waiters.erase(it);
        }
        now();
        return 0;
    }
    return id;
}

bool CopyJobControl::withdraw(WaiterId id) {
    // Ids start at 1, so withdrawing 0, the answer of a waiter that ran at once, erases nothing.
    std::lock_guard lock(m_mutex);
    return m_waiters.erase(id) > 0;
}

void CopyJobControl::notify_cancel() {
    std::map<WaiterId, runtime::UniqueFunction<void()>> waiters;
    {
        std::lock_guard lock(m_mutex);
        waiters.swap(m_waiters);
    }
    for (auto& [id, waiter] : waiters) waiter();
}

void emit_copy_job_update(const UpdateChannel& channel, const std::string& job_id, CopyJobStatus status,
                          std::uint64_t copied_bytes, std::optional<std::string> error,
                          std::vector<std::string> cleanup_paths) {
    if (!channel) return;
    CopyJobUpdate update{job_id, status, copied_bytes, std::move(error), std::move(cleanup_paths)};
    (void)channel(json::write(update));  // a front end that went away does not stop the job
}

CopyProgress::CopyProgress(std::string job_id, UpdateChannel channel, std::shared_ptr<runtime::Clock> clock)
    : m_job_id(std::move(job_id)), m_channel(std::move(channel)), m_clock(std::move(clock)) {
    // The step back is taken when the clock stands more than a second above the smallest time
    // point, as the subtraction would overflow below that.
    const auto now = m_clock->now();
    // One second back, so that the first copied file always reports.
    m_last_update = now.time_since_epoch() > runtime::TimePoint::min().time_since_epoch() + std::chrono::seconds(1)
                        ? now - std::chrono::seconds(1)
                        : now;
}

void CopyProgress::add_file(std::uint64_t bytes) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    // Compared before adding, because the unsigned sum would wrap: at max - 10, ten more bytes
    // give max, and eleven stay at max.
    m_copied_bytes = bytes > max - m_copied_bytes ? max : m_copied_bytes + bytes;
    const auto now = m_clock->now();
    if (now - m_last_update >= std::chrono::seconds(1)) {
        // Files added within the same second are not lost to the reader: the next update carries
        // the running total.
        m_last_update = now;
        emit_copy_job_update(m_channel, m_job_id, CopyJobStatus::Copying, m_copied_bytes, std::nullopt, {});
    }
}

void CopyProgress::emit() {
    m_last_update = m_clock->now();
    emit_copy_job_update(m_channel, m_job_id, CopyJobStatus::Finalizing, m_copied_bytes, std::nullopt, {});
}

void CopyJobRegistry::insert(const std::string& id, std::shared_ptr<CopyJobControl> control) {
    std::lock_guard lock(m_mutex);
    m_jobs[id] = std::move(control);
}

std::shared_ptr<CopyJobControl> CopyJobRegistry::find(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(id);
    return it == m_jobs.end() ? nullptr : it->second;
}

void CopyJobRegistry::remove(const std::string& id) {
    // Declared before the lock guard, so it is destroyed after the guard has released the mutex.
    std::shared_ptr<CopyJobControl> control;  // released outside the lock
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(id);
    if (it == m_jobs.end()) return;
    control = std::move(it->second);
    m_jobs.erase(it);
    // An id is remembered when its job ended in CancelRequested. Beyond 256 ids the oldest is
    // dropped, and a repeated cancel of that job answers false from then on.
    if (control->state() != JobState::CancelRequested) return;
    if (m_cancelled.size() >= remembered_cancels) m_cancelled.pop_front();
    m_cancelled.push_back(id);
}

bool CopyJobRegistry::ended_cancelled(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    return std::find(m_cancelled.begin(), m_cancelled.end(), id) != m_cancelled.end();
}

std::size_t CopyJobRegistry::size() const {
    std::lock_guard lock(m_mutex);
    return m_jobs.size();
}

// Process-wide and never destroyed: queue tasks may still finish while
// static objects go away at exit.
CopyJobRegistry& copy_jobs() {
    static auto* registry = new CopyJobRegistry();
    return *registry;
}

runtime::FairSemaphore& copy_job_semaphore() {
    static auto* semaphore = new runtime::FairSemaphore(copy_job_permits);
    return *semaphore;
}

std::atomic<std::size_t>& active_jobs_counter() {
    static std::atomic<std::size_t> count{0};
    return count;
}

std::size_t active_jobs() { return active_jobs_counter().load(std::memory_order_acquire); }

void RecoveryGate::begin() {
    std::lock_guard lock(m_mutex);
    m_running = true;
}

void RecoveryGate::finish() {
    // The flag is cleared and the list taken under one lock, so a concurrent when_done is either
    // in this list or sees the gate open and runs its callback itself.
    std::vector<runtime::UniqueFunction<void()>> waiters;
    {
        std::lock_guard lock(m_mutex);
        m_running = false;
        waiters.swap(m_waiters);
    }
    m_done.notify_all();
    for (auto& waiter : waiters) waiter();
}

void RecoveryGate::when_done(runtime::UniqueFunction<void()> then) {
    {
        std::lock_guard lock(m_mutex);
        if (m_running) {
            m_waiters.push_back(std::move(then));
            return;
        }
    }
    then();
}

void RecoveryGate::wait() {
    std::unique_lock lock(m_mutex);
    // Blocks the calling thread, unlike when_done; with the gate open it returns at once.
    m_done.wait(lock, [&] { return !m_running; });
}

RecoveryGate& recovery_gate() {
    static auto* gate = new RecoveryGate();
    return *gate;
}

}  // namespace bc::plugins::files::copy_job
