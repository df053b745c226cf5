#pragma once

// For tests, until the scheduler's write tick exists: one write tick with a
// fixed bearer token, in the write tick's order. Prepares the next batch on
// the worker, posts its stored body in canonical form through the real
// transport, has a 2xx reply applied on the worker and marks a failed send
// retryable (401, 408, 429, 5xx, a lost exchange) or terminal (anything
// else, and a reply the worker refuses). Session checks are left out: the
// token never changes here.
//
// Threads: a tick runs on the calling thread (the POST on a thread of its
// own when a step hook is set); the worker does every SQL statement.

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/db/sync/outbox.hpp"
#include "plugins/db/sync/scheduler.hpp"
#include "plugins/db/sync/transport.hpp"
#include "plugins/db/worker/handle.hpp"
#include "util/failure.hpp"

namespace bc::plugins::db::sync::testing {

// The loop's own step points: the POST is out and its reply not yet read;
// the reply is read and not yet handed to the worker.
inline constexpr std::string_view step_after_write_post = "after write POST";
inline constexpr std::string_view step_after_write_reply = "after write reply received";

struct WriteLoopSettings {
    std::int64_t batch_limit = default_batch_limit;
    std::uint64_t backoff_ms = default_backoff_ms;
    std::uint64_t idle_write_interval_ms = default_idle_write_interval_ms;
};

class TestWriteLoop {
public:
    TestWriteLoop(worker::DbWorkerSender sender, SyncHttpTransport transport, std::string user_id,
                  WriteLoopSettings settings = {})
        : m_sender(std::move(sender)),
          m_transport(std::move(transport)),
          m_user_id(std::move(user_id)),
          m_settings(settings) {}

    // Sees the two step points above; null by default.
    void set_step_hook(SyncStepHook hook) { m_hook = hook; }

    // One tick: "idle" (nothing to send), "sent" ("accepted={a},
    // rejected={r}"), "retryable_failure" or "terminal_failure" with the
    // delay and message of the write tick. Fails when a worker request fails.
    Result<DbSyncTickOutput> once();

private:
    void step(std::string_view point) const {
        if (m_hook != nullptr) m_hook(point);
    }

    worker::DbWorkerSender m_sender;
    SyncHttpTransport m_transport;
    std::string m_user_id;
    WriteLoopSettings m_settings;
    SyncStepHook m_hook = nullptr;
};

}  // namespace bc::plugins::db::sync::testing
