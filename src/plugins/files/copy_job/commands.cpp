#include "plugins/files/copy_job/commands.hpp"

#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "plugins/files/copy_job/worker.hpp"
#include "runtime/runtime.hpp"
#include "runtime/shutdown_hooks.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::files::copy_job {

namespace {

// One queued job: whichever of its permit and its cancel comes first wins;
// the other is withdrawn (a permit granted after the cancel is given back).
// The count in ACTIVE_JOBS and the registry entry are released once, after
// the final update, or when the work is dropped unrun.
class QueuedCopyJob : public std::enable_shared_from_this<QueuedCopyJob> {
public:
    QueuedCopyJob(std::string id, CopyJobRequest request, UpdateChannel channel,
                  std::shared_ptr<CopyJobControl> control)
        : m_id(std::move(id)), m_request(std::move(request)), m_channel(std::move(channel)),
          m_control(std::move(control)) {}
    QueuedCopyJob(const QueuedCopyJob&) = delete;
    QueuedCopyJob& operator=(const QueuedCopyJob&) = delete;
    ~QueuedCopyJob() { finish(); }

    void start() {
        auto self = shared_from_this();
        {
            // A wait parked on the semaphore outlives the runtime's queues:
            // without this a shutdown would leave the job registered for ever.
            std::weak_ptr<QueuedCopyJob> weak = self;
            auto hook = runtime::on_shutdown(m_runtime, [weak] {
                if (auto job = weak.lock()) job->on_shutdown();
            });
            std::lock_guard lock(m_mutex);
            m_shutdown_hook = hook;
        }
        if (m_finished) return;  // the runtime had shut down already
        m_cancel_waiter = m_control->wait_for_cancel([self] { self->on_cancel(); });
        recovery_gate().when_done([self] { self->ask_permit(); });
    }

private:
    void ask_permit() {
        std::lock_guard lock(m_mutex);
        if (m_decided) return;
        auto self = shared_from_this();
        m_wait = copy_job_semaphore().acquire(
            [self](runtime::SemaphorePermit permit) { self->on_permit(std::move(permit)); }, runtime::RunOn::Blocking,
            m_runtime);
    }

    // The runtime stopped before the job got its permit: it ends "failed",
    // and leaves the registry and the count like any other ending.
    void on_shutdown() {
        if (!decide()) return;
        {
            std::lock_guard lock(m_mutex);
            (void)m_wait.withdraw();
        }
        (void)m_control->withdraw(m_cancel_waiter);
        emit_copy_job_update(m_channel, m_id, CopyJobStatus::Failed, 0,
                             fmt::format("copy queue is unavailable: {}", shutting_down_text), {});
        finish();
    }

    bool decide() {
        std::lock_guard lock(m_mutex);
        if (m_decided) return false;
        m_decided = true;
        return true;
    }

    void on_cancel() {
        if (!decide()) return;
        {
            std::lock_guard lock(m_mutex);
            (void)m_wait.withdraw();  // false: the permit came too, and goes back unused
        }
        // The queue task answers the cancel, not the caller of cancel_copy_job.
        auto self = shared_from_this();
        auto end = [self] {
            emit_copy_job_update(self->m_channel, self->m_id, CopyJobStatus::Cancelled, 0, std::nullopt, {});
            self->finish();
        };
        if (!runtime::spawn(end)) end();
    }

    // On a blocking-pool thread: the worker runs right here.
    void on_permit(runtime::SemaphorePermit permit) {
        if (!decide()) return;
        (void)m_control->withdraw(m_cancel_waiter);
        if (!m_control->compare_exchange(JobState::Queued, JobState::Copying)) {
            emit_copy_job_update(m_channel, m_id, CopyJobStatus::Cancelled, 0, std::nullopt, {});
            permit.release();
            finish();
            return;
        }
        emit_copy_job_update(m_channel, m_id, CopyJobStatus::Copying, 0, std::nullopt, {});
        try {
            (void)run_copy_job(m_id, m_request, *m_control, m_channel);  // the worker sent the final update
        } catch (const std::exception& e) {
            emit_copy_job_update(m_channel, m_id, CopyJobStatus::Failed, 0,
                                 std::string("copy worker failed: ") + e.what(), {});
        } catch (...) {
            emit_copy_job_update(m_channel, m_id, CopyJobStatus::Failed, 0, "copy worker failed: unknown failure", {});
        }
        permit.release();
        finish();
    }

    void finish() {
        if (m_finished.exchange(true)) return;
        {
            std::lock_guard lock(m_mutex);
            (void)m_shutdown_hook.remove();
        }
        copy_jobs().remove(m_id);
        active_jobs_counter().fetch_sub(1, std::memory_order_acq_rel);
    }

    const std::string m_id;
    const CopyJobRequest m_request;
    const UpdateChannel m_channel;
    const std::shared_ptr<CopyJobControl> m_control;
    runtime::Runtime& m_runtime = runtime::Runtime::current();
    std::mutex m_mutex;
    runtime::ShutdownHook m_shutdown_hook;
    bool m_decided = false;
    runtime::SemaphoreWait m_wait;
    CopyJobControl::WaiterId m_cancel_waiter = 0;
    std::atomic<bool> m_finished{false};
};

// Holds a move's count until its call returns, also when the blocking job
// is dropped unrun; then the caller still gets an answer.
class MoveCall {
public:
    explicit MoveCall(MoveAnswer answer) : m_answer(std::move(answer)) {}
    MoveCall(const MoveCall&) = delete;
    MoveCall& operator=(const MoveCall&) = delete;
    ~MoveCall() {
        if (m_answer) answer(ReplaceMovePathResult::failed("move worker failed: the move was dropped before it ran"));
    }
    void answer(ReplaceMovePathResult result) {
        active_jobs_counter().fetch_sub(1, std::memory_order_acq_rel);
        auto answer = std::move(m_answer);
        m_answer = nullptr;
        answer(std::move(result));
    }

private:
    MoveAnswer m_answer;
};

}  // namespace

std::expected<std::string, std::string> start_copy_job(CopyJobRequest request, UpdateChannel channel,
                                                       NewWorkGate blocks_new_work) {
    active_jobs_counter().fetch_add(1, std::memory_order_acq_rel);
    if (blocks_new_work != nullptr && blocks_new_work()) {
        active_jobs_counter().fetch_sub(1, std::memory_order_acq_rel);
        return std::unexpected(std::string(shutting_down_text));
    }
    std::string id = uuid::new_v4();
    auto control = std::make_shared<CopyJobControl>();
    copy_jobs().insert(id, control);
    emit_copy_job_update(channel, id, CopyJobStatus::Queued, 0, std::nullopt, {});
    auto job = std::make_shared<QueuedCopyJob>(id, std::move(request), std::move(channel), std::move(control));
    job->start();
    return id;
}

bool cancel_copy_job(const std::string& job_id) {
    auto control = copy_jobs().find(job_id);
    // Asking again after the job has ended on an earlier cancel still
    // answers true: a cancel is idempotent.
    if (!control) return copy_jobs().ended_cancelled(job_id);
    for (;;) {
        const auto state = control->state();
        if (state == JobState::CancelRequested) return true;
        if (state == JobState::Finalizing) return false;
        if (control->compare_exchange(state, JobState::CancelRequested)) break;
    }
    control->notify_cancel();
    return true;
}

void replace_move_path(ReplaceMovePathRequest request, NewWorkGate blocks_new_work, MoveAnswer answer) {
    active_jobs_counter().fetch_add(1, std::memory_order_acq_rel);
    if (blocks_new_work != nullptr && blocks_new_work()) {
        active_jobs_counter().fetch_sub(1, std::memory_order_acq_rel);
        answer(ReplaceMovePathResult::failed(std::string(shutting_down_text)));
        return;
    }
    auto call = std::make_shared<MoveCall>(std::move(answer));
    auto receiver = runtime::Runtime::current().spawn_blocking([call, request = std::move(request)] {
        recovery_gate().wait();
        ReplaceMovePathResult result;
        try {
            result = run_replace_move_path(uuid::new_v4(), request);
        } catch (const std::exception& e) {
            result = ReplaceMovePathResult::failed(std::string("move worker failed: ") + e.what());
        }
        call->answer(std::move(result));
    });
    (void)receiver;  // the call answers itself
}

}  // namespace bc::plugins::files::copy_job
