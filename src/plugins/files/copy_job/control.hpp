#pragma once

// The shared parts of copy jobs: the per-job control with its cancel
// notifier, the progress reporter of a running worker, the process-wide job
// registry, the queue's semaphore, the count of jobs in flight and the gate
// that holds new jobs back until the start-up recovery has run.
//
// Thread-safe unless said otherwise. No lock here is held while a callback
// runs or an update is sent.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plugins/files/copy_job/records.hpp"
#include "runtime/clock.hpp"
#include "runtime/fair_semaphore.hpp"
#include "runtime/task.hpp"

namespace bc::plugins::files::copy_job {

// Where a job's updates go, one JSON value per call, in the order sent.
// Answers whether the value was delivered; a failed send is ignored by the
// job. Called from whichever thread runs the job's step at that moment.
using UpdateChannel = std::function<bool(const Json&)>;

// The job's state byte.
enum class JobState : std::uint8_t { Queued = 0, Copying = 1, CancelRequested = 2, Finalizing = 3 };

// The control of one copy job, shared by the registry, the queue task and
// the worker. Every change of the state is a compare-and-swap; states 2 and
// 3 are never left.
class CopyJobControl {
public:
    using WaiterId = std::uint64_t;

    JobState state() const { return static_cast<JobState>(m_state.load(std::memory_order_acquire)); }
    bool compare_exchange(JobState expected, JobState desired);

    // Runs `then` once the state is 2: at once (inside this call) when it
    // already is, else on the thread that requests the cancel. The waiter
    // registers before it tests the state, so a cancel that lands in
    // between still wakes it. Answers the waiter's id (0 when it ran at once).
    WaiterId wait_for_cancel(runtime::UniqueFunction<void()> then);
    // Takes a waiter back; false when it has run or is running.
    bool withdraw(WaiterId id);

    // Wakes every waiter; the caller has stored state 2 before.
    void notify_cancel();

private:
    std::atomic<std::uint8_t> m_state{0};
    std::mutex m_mutex;
    std::map<WaiterId, runtime::UniqueFunction<void()>> m_waiters;
    WaiterId m_next_id = 1;
};

// Sends one CopyJobUpdate on `channel`; a failed send is ignored.
void emit_copy_job_update(const UpdateChannel& channel, const std::string& job_id, CopyJobStatus status,
                          std::uint64_t copied_bytes, std::optional<std::string> error,
                          std::vector<std::string> cleanup_paths);

// The progress reporter of one running worker. Owned by the worker's
// thread. The clock is the runtime's, so tests step it.
class CopyProgress {
public:
    CopyProgress(std::string job_id, UpdateChannel channel, std::shared_ptr<runtime::Clock> clock);

    // Adds a copied file's bytes (saturating) and sends "copying" when a
    // whole second has passed since the last update sent through here.
    void add_file(std::uint64_t bytes);
    // Sends "finalizing" with the bytes so far.
    void emit();
    std::uint64_t copied_bytes() const { return m_copied_bytes; }
    const std::string& job_id() const { return m_job_id; }
    const UpdateChannel& channel() const { return m_channel; }

private:
    std::string m_job_id;
    UpdateChannel m_channel;
    std::shared_ptr<runtime::Clock> m_clock;
    std::uint64_t m_copied_bytes = 0;
    runtime::TimePoint m_last_update;
};

// COPY_JOBS: job id to control, created empty on first use.
class CopyJobRegistry {
public:
    // An entry with the same id is replaced.
    void insert(const std::string& id, std::shared_ptr<CopyJobControl> control);
    std::shared_ptr<CopyJobControl> find(const std::string& id) const;
    // A job that ends in state 2 is remembered as cancelled on request.
    void remove(const std::string& id);
    std::size_t size() const;
    // Whether `id` is one of the last jobs that ended after a cancel was
    // requested: a queued job ends at once, so a second click of "cancel"
    // would otherwise find it gone and answer false.
    bool ended_cancelled(const std::string& id) const;

    static constexpr std::size_t remembered_cancels = 256;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<CopyJobControl>> m_jobs;
    std::deque<std::string> m_cancelled;  // oldest first, at most remembered_cancels
};

CopyJobRegistry& copy_jobs();

// COPY_JOB_SEMAPHORE: ten permits, granted first come, first served; never
// closed.
inline constexpr std::size_t copy_job_permits = 10;
runtime::FairSemaphore& copy_job_semaphore();

// ACTIVE_JOBS: copy and move jobs in flight. The self-updater does not
// install while this is not zero.
std::atomic<std::size_t>& active_jobs_counter();
std::size_t active_jobs();

// Copy and move work waits until the start-up recovery of interrupted jobs
// has run; nothing else does. Open until begin() is called.
class RecoveryGate {
public:
    void begin();
    void finish();
    // Runs `then` once the recovery has finished (inside this call when it
    // has, or never began).
    void when_done(runtime::UniqueFunction<void()> then);
    void wait();

private:
    std::mutex m_mutex;
    bool m_running = false;
    std::condition_variable m_done;
    std::vector<runtime::UniqueFunction<void()>> m_waiters;
};

RecoveryGate& recovery_gate();

}  // namespace bc::plugins::files::copy_job
