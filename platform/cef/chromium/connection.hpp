#pragma once

// A DevTools connection to one Chromium process (process.hpp) over its pipe.
//
// Ids: the connection numbers its own commands from 1 to
// k_first_pass_through_id - 1 (wrapping, skipping ids still waiting).
// Messages the caller builds (send_pass_through) carry the caller's ids, which
// must be k_first_pass_through_id or more; their replies go to
// on_pass_through_reply, never to a reply handler of ours, so the two id
// spaces cannot mix even when the caller reuses ids.
//
// Threads: every handler (events, replies, pass-through replies, the end) runs
// on the process's own thread, in the order Chromium wrote the messages;
// handlers must be quick and may call send(), send_pass_through() and
// request_close(), not call() or close(), and must not destroy the
// connection. The other calls are for any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/cef/chromium/launch.hpp"
#include "platform/cef/chromium/process.hpp"
#include "runtime/task.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::chromium {

inline constexpr std::int64_t k_first_pass_through_id = 1000000;
// Chromium reads ids as 32-bit integers.
inline constexpr std::int64_t k_max_message_id = 2147483647;

enum class DevToolsFailure {
    // Chromium answered with an error (code and message are Chromium's; -32601
    // is an unknown method), or with an answer we cannot use (code -32000):
    // nested deeper than the pipe's limit ("the answer is nested deeper than
    // 64 levels"), or not readable ("the answer could not be read: {why}",
    // pipe_framing.hpp, at most 300 characters of why).
    Protocol,
    // The process ended before it answered (message: the end's reason).
    Ended,
    // No answer within the call's time limit; a later answer is dropped.
    Timeout,
};

struct DevToolsError {
    DevToolsFailure kind = DevToolsFailure::Protocol;
    int code = 0;
    std::string message;
};

// A command's "result" object, or why there is none.
using DevToolsResult = std::expected<Json, DevToolsError>;
using ReplyHandler = runtime::UniqueFunction<void(DevToolsResult)>;

struct DevToolsEvent {
    std::string method;
    Json params;             // an object ({} when Chromium sent none)
    std::string session_id;  // empty: the browser's own session
    // A Page.screencastFrame's picture, kept as Chromium's text: its
    // "data" in `params` is then "" (pipe_framing.hpp). Empty otherwise.
    PipePicture picture;
};

// Browser.getVersion's answer.
struct BrowserVersion {
    std::string protocol_version;
    std::string product;
    std::string revision;
    std::string user_agent;
    std::string js_version;
};

class DevToolsConnection {
public:
    struct Handlers {
        // Every event, with the session it came on; the handler may keep it
        // (a page message can be megabytes: moved on, not copied).
        std::function<void(DevToolsEvent&& event)> on_event;
        // Every reply to a pass-through message, as Chromium wrote it (the
        // caller's "id", then "result" or "error", and "sessionId" when it
        // went to a session). An answer nested too deep or not readable comes
        // as {"id", "error": {"code": -32000, "message": (as for
        // DevToolsFailure::Protocol)}, "sessionId"}.
        std::function<void(const Json& reply)> on_pass_through_reply;
        // Once, when the process has ended and every waiting reply handler has
        // had its Ended answer. Only for a connection that opened; it may run
        // before open() has returned.
        std::function<void(const ChromiumEnd& end)> on_end;
        // Events never handed to on_event, dropped before they are read
        // (ChromiumProcess::Handlers::ignored_events).
        std::vector<std::string> ignored_events;
    };

    // Starts Chromium for the launch's profile folder and waits until it
    // answers Browser.getVersion (at most launch.start_timeout), which it
    // logs. Any thread: the fork happens on the process's own thread, so a
    // runtime pool thread may wait here. On failure nothing is left running
    // and the failure says why, under the context "failed to start Chromium
    // on {folder}":
    //   "failed to start {binary}: No such file or directory"
    //   "Chromium exited with code 21 (the profile is in use by another Chromium)"
    //   "Chromium exited with code {n}", "Chromium was killed by signal {n}"
    //   "no answer to Browser.getVersion within {n} ms"
    //   a pipe fault (pipe_framing.hpp) or Chromium's error answer;
    //   "the engine shut down before Chromium answered" once `cancelled`
    //   (asked every 20 ms while waiting) says true.
    static Result<std::unique_ptr<DevToolsConnection>> open(const ChromiumLaunch& launch, Handlers handlers,
                                                            const std::function<bool()>& cancelled = {});

    // close(k_exit_grace) when the process still runs. Not on the process thread.
    ~DevToolsConnection();
    DevToolsConnection(const DevToolsConnection&) = delete;
    DevToolsConnection& operator=(const DevToolsConnection&) = delete;

    // Sends a command of ours (params: an object, or null for none) on the
    // browser session or on `session_id`; `on_reply` gets exactly one answer
    // (null: the answer is dropped). With a timeout, no answer by then gives
    // Timeout. Returns the id it used. Once the process has ended it fails
    // with the end's reason (as the Ended answers give it); while the end is
    // on its way (the pipe has closed) the command is taken and the end
    // answers it. Fails too when the pipe refuses the message (process.hpp);
    // `on_reply` is then not called.
    Result<std::int64_t> send(std::string_view method, Json params, std::optional<std::string> session_id,
                              ReplyHandler on_reply, std::optional<std::chrono::milliseconds> timeout = {});

    // send(), then waits for the answer: at most `timeout`. Not on the
    // process thread. A refused send gives Ended with the failure's text.
    DevToolsResult call(std::string_view method, Json params = nullptr, std::optional<std::string> session_id = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

    // Sends a message the caller built, with the caller's id, unchanged but
    // for "sessionId" when `session_id` is given. The text must be a JSON
    // object (at most 64 MiB, nested at most 64 deep) with an integer "id"
    // from k_first_pass_through_id to k_max_message_id, a string "method", an
    // optional object "params", and no "sessionId" of its own when one is
    // given; else it fails with "invalid pass-through DevTools message: {why}"
    // and nothing is sent. Once the process has ended: the end's reason.
    Result<void> send_pass_through(std::string_view text, std::optional<std::string_view> session_id = {});

    // Asks Chromium to close (Browser.close), kills its process group when it
    // has not exited after `grace` (k_exit_grace at exit, k_idle_grace for
    // idle profiles), and reaps it. Returns at once. Any thread.
    void request_close(std::chrono::milliseconds grace);
    // request_close, then waits for the end: at most grace + 1 s, even for a
    // stopped (SIGSTOP) Chromium. Not on the process thread.
    void close(std::chrono::milliseconds grace);

    const BrowserVersion& version() const { return m_version; }
    pid_t pid() const { return m_process ? m_process->pid() : 0; }
    const std::filesystem::path& user_data_dir() const { return m_process->user_data_dir(); }
    bool ended() const { return !m_process || m_process->ended(); }
    // Commands of ours sent and not yet answered (their reply handlers held).
    std::size_t waiting_replies();

private:
    DevToolsConnection() = default;

    struct Pending {
        ReplyHandler on_reply;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        std::string session;  // empty: the browser's own
    };
    // Chromium drops what a session had in flight when it detaches: those
    // commands are answered here, or they would wait for good.
    void answer_detached(const std::string& session);

    void on_message(Json message, PipePicture picture = {});
    // Answers the message's command with an error when its id is known, else
    // drops it with a log line.
    void on_unreadable(const PipeMessage& message);
    std::optional<ChromiumProcess::TimePoint> on_tick(ChromiumProcess::TimePoint now);
    void on_end(const ChromiumEnd& end);
    std::int64_t allocate_id();  // with m_mutex held
    // A refused send, with the end's reason once the end is recorded.
    Result<void> ended_reason(Result<void> sent);

    Handlers m_handlers;
    std::unique_ptr<ChromiumProcess> m_process;
    BrowserVersion m_version;
    std::mutex m_mutex;
    std::unordered_map<std::int64_t, Pending> m_pending;  // guarded by m_mutex
    std::int64_t m_next_id = 1;                           // guarded by m_mutex
    bool m_ended = false;                                 // guarded by m_mutex
    std::string m_end_reason;                             // guarded by m_mutex: set with m_ended
    std::atomic<bool> m_opened{false};
};

}  // namespace bc::platform::cef::chromium
