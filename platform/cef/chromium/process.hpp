#pragma once

// One Chromium process for one profile folder, and its DevTools pipe. No
// browser semantics: it carries NUL-ended JSON messages both ways and knows
// how the process ends.
//
// Threads: each process has a thread of its own ("chromium-N"), which forks
// it, runs the pipe and reaps it; the thread lives exactly as long as the
// process, because the child's death signal (PR_SET_PDEATHSIG, SIGKILL) is
// tied to the forking thread. Every handler runs on that thread, in order;
// handlers must be quick and must not call stop() or destroy the process
// (request_stop() and send() are fine). Everything else may be called from any
// thread except that one.
//
// The child: its own session and process group (setsid), fd 3 (commands,
// Chromium reads) and fd 4 (replies, Chromium writes) are each one end of a
// socketpair, fd 5 holds the profile's lock (profile_lock.hpp), stdout and
// stderr go to the engine log (O_APPEND) or /dev/null, stdin is /dev/null,
// every other descriptor is closed, umask 077, the environment of
// chromium_environment(), working folder "/".
//
// A socket rather than pipes: our writes use send(MSG_NOSIGNAL), so writing
// to a dead Chromium gives EPIPE and never raises SIGPIPE, whatever the
// program's signal set-up. Chromium itself exits (code 0, in about 0.7 s) when
// its command pipe closes, so it also goes when this program dies in a way
// the death signal misses.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/chromium/launch.hpp"
#include "platform/cef/chromium/pipe_framing.hpp"
#include "runtime/thread_name.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::cef::chromium {

enum class ChromiumEndCause {
    // Ended after request_stop() or stop().
    Stopped,
    // Exited or died of a signal on its own.
    Exited,
    // Killed by us for a pipe that closed while the process kept running
    // (a message that cannot be read costs only itself: pipe_framing.hpp).
    Fault,
};

struct ChromiumEnd {
    ChromiumEndCause cause = ChromiumEndCause::Exited;
    // "stopped", "stopped (killed after the 1000 ms grace)", "Chromium exited
    // with code 21", "Chromium was killed by signal 9", or the fault's text.
    std::string reason;
    std::optional<int> exit_code;
    std::optional<int> signal;
    // Every end we did not ask for counts as a crash.
    bool crashed() const { return cause != ChromiumEndCause::Stopped; }
};

// When the pipe reaches end of file, how long the process may take to exit on
// its own (so its exit code is kept) before it is killed as a fault.
inline constexpr std::chrono::milliseconds k_eof_exit_grace{500};
// After SIGKILL, how long the process's thread waits to reap the child before
// it records the end (as killed by SIGKILL) and leaves the child to a shared
// thread that reaps it whenever it can be. The kernel tears a killed process
// down in the process's own time: on two busy cores a Chromium took over a
// second, and the engine then shut down with its process still counted.
inline constexpr std::chrono::milliseconds k_kill_reap_bound{3000};
// How long an orphaned Chromium holding the folder's lock may take to die.
inline constexpr std::chrono::milliseconds k_orphan_stop_bound{2000};
// Browser.close grace at application exit, and for idle stops.
inline constexpr std::chrono::milliseconds k_exit_grace{1000};
inline constexpr std::chrono::milliseconds k_idle_grace{2000};
// Messages queued for Chromium, at most.
inline constexpr std::size_t k_max_outgoing_bytes = 128 * 1024 * 1024;

class ChromiumProcess {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Handlers {
        // Each message Chromium writes, parsed and within the limits, in order.
        std::function<void(Json message)> on_message;
        // A Page.screencastFrame event read without its picture
        // (read_picture_message), in its place in the order; without this
        // handler such events go to on_message whole.
        std::function<void(PictureMessage message)> on_picture_message;
        // A message that could not be used (too deep to build, or not
        // readable: pipe_framing.hpp), in its place in the order; the pipe
        // goes on.
        std::function<void(const PipeMessage& message)> on_unreadable;
        // After each round of the loop; returns when it wants to run next at
        // the latest (nothing: only on the next message or wake-up).
        std::function<std::optional<TimePoint>(TimePoint now)> on_tick;
        // Once, after the process was reaped (and its group killed); the last
        // handler call.
        std::function<void(const ChromiumEnd& end)> on_end;
        // Events nobody reads, by method, dropped before they are parsed: an
        // event that Chromium writes begins {"method":"<name>", and one
        // written otherwise is parsed and handed on as usual.
        std::vector<std::string> ignored_events;
    };

    // Takes the profile's lock (stopping an orphaned Chromium of ours that
    // holds it, profile_lock.hpp), then forks and execs on the process's own
    // thread; returns once exec has succeeded. Fails, with nothing left
    // running, when the arguments are refused (launch.hpp), the lock is held
    // ("the profile is in use by another Chromium (pid {})"), a descriptor or
    // the thread cannot be had, or exec fails: "failed to start {binary}: No
    // such file or directory".
    static Result<std::unique_ptr<ChromiumProcess>> start(const ChromiumLaunch& launch, Handlers handlers);

    // Kills the process group at once when it still runs (asking Chromium to
    // close first is the caller's: see DevToolsConnection), then joins.
    ~ChromiumProcess();
    ChromiumProcess(const ChromiumProcess&) = delete;
    ChromiumProcess& operator=(const ChromiumProcess&) = delete;

    // Sends one message (the NUL is added): written at once, without blocking,
    // when nothing is queued before it, else queued for the process thread.
    // Fails with "the Chromium process
    // has ended" once it has (or is being stopped and its pipe is closed), with
    // "a DevTools message longer than {} bytes" or "the DevTools pipe to
    // Chromium is full ({} bytes queued)". A message queued before the end may
    // still be lost with it. Any thread.
    // `wake_loop`: the process thread runs a round (and so asks on_tick again)
    // even when the message was written at once.
    Result<void> send(std::string message, bool wake_loop = false);

    // Asks the process to end: `farewell` (e.g. Browser.close; empty for
    // none) is queued, then the process group is killed with SIGKILL once
    // `grace` has passed without an exit, and reaped. Returns at once; the
    // first request counts. Any thread, the process thread included.
    void request_stop(std::string farewell, std::chrono::milliseconds grace);
    // request_stop, then waits until the process has been reaped and on_end
    // has run: at most grace + k_kill_reap_bound, even for a stopped
    // (SIGSTOP) process. Not on the process thread.
    void stop(std::string farewell, std::chrono::milliseconds grace);

    // The main process's id (also its process group's).
    pid_t pid() const { return m_pid; }
    // Whether on_end has run.
    bool ended() const { return m_ended.load(); }
    // Whether send() refuses messages because the pipe has closed or broken:
    // on_end has run or is on its way.
    bool closed() const;
    // Whether the caller runs on this process's thread (inside a handler).
    bool on_process_thread() const;
    const std::filesystem::path& user_data_dir() const { return m_user_data_dir; }

private:
    ChromiumProcess() = default;
    void run_loop();
    void finish(ChromiumEnd end, bool reaped);

    struct Io;
    struct Loop;
    std::unique_ptr<Io> m_io;
    Handlers m_handlers;
    std::filesystem::path m_user_data_dir;
    pid_t m_pid = 0;
    bool m_log_messages = true;

    mutable std::mutex m_mutex;
    std::string m_outbox;                  // guarded by m_mutex
    bool m_loop_writing = false;           // guarded by m_mutex: the loop holds unwritten bytes
    bool m_closed = false;                 // guarded by m_mutex: no more sends
    bool m_stop_requested = false;         // guarded by m_mutex
    std::string m_farewell;                // guarded by m_mutex
    std::chrono::milliseconds m_grace{0};  // guarded by m_mutex
    std::atomic<bool> m_ended{false};
    runtime::NamedThread m_thread;
};

// Chromium processes of this program that have been started and not yet
// reaped (tests check that none is left).
int live_chromium_processes();

namespace testing {
// Killed processes waiting for the shared thread to reap them.
int chromium_processes_reaped_late();
}  // namespace testing

}  // namespace bc::platform::cef::chromium
