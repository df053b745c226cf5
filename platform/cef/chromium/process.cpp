#include "platform/cef/chromium/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/cef/chromium/pipe_framing.hpp"
#include "platform/cef/chromium/profile_lock.hpp"
#include "runtime/oneshot.hpp"
#include "util/child_exec.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace bc::platform::cef::chromium {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_process_log_target = "brindlecourt_lib::platform::cef::chromium";
// One read takes at most this much; a screenshot reply spans several.
constexpr std::size_t k_read_chunk = 1024 * 1024;

// Every message both ways, at trace level: what Chromium was sent and what it
// answered, when a browser's creation or close stalls. Cut to its head, since
// a reply may be megabytes of screenshot.
constexpr std::string_view k_pipe_log_target = "brindlecourt_lib::platform::cef::chromium::pipe";
constexpr std::size_t k_pipe_log_bytes = 600;

void log_pipe_message(std::string_view direction, pid_t pid, std::string_view text) {
    if (!log::enabled(log::Level::Trace, k_pipe_log_target)) return;
    if (text.size() <= k_pipe_log_bytes) {
        log::trace(k_pipe_log_target, "{} pid {}: {}", direction, pid, util::text::to_valid_utf8(text));
        return;
    }
    log::trace(k_pipe_log_target, "{} pid {}: {}... ({} bytes)", direction, pid,
               util::text::to_valid_utf8(text.substr(0, k_pipe_log_bytes)), text.size());
}

std::string process_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Everything the child needs, made before fork: after fork only
// async-signal-safe calls are allowed.
struct ChildPlan {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    UniqueFd commands;  // the child's end of the commands: fd 3
    UniqueFd replies;   // the child's end of the replies: fd 4
    UniqueFd output;    // stdout and stderr
    UniqueFd input;     // stdin
    UniqueFd lock;      // the profile's lock: fd 5, held as long as Chromium lives
    UniqueFd report_read;
    UniqueFd report_write;  // close-on-exec: it tells a failed exec
    pid_t parent = 0;
};

// In the forked child: a clean signal state, its own session, the pipe on fd
// 3 and 4, the profile lock on fd 5, nothing else inherited, the death signal,
// then exec. A failure is written to fd 6 as an errno.
[[noreturn]] void child_exec(const ChildPlan& plan) {
    util::child_reset_signals();
    ::setsid();
    const int sources[] = {plan.input.get(),   plan.output.get(), plan.output.get(),      plan.commands.get(),
                           plan.replies.get(), plan.lock.get(),   plan.report_write.get()};
    int report = plan.report_write.get();
    const int error = util::child_place_fds(sources, report);
    if (error == 0) {
        ::umask(077);
        util::child_set_death_signal(SIGKILL, plan.parent);
    }
    util::child_exec_or_report(report, error, plan.argv.data(), plan.envp.data());
}

std::string end_status_text(int status) {
    if (WIFEXITED(status)) return fmt::format("Chromium exited with code {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("Chromium was killed by signal {}", WTERMSIG(status));
    return fmt::format("Chromium ended with status {}", status);
}

std::atomic<unsigned> g_process_counter{0};
std::atomic<int> g_live_processes{0};

// Killed processes that did not end within k_kill_reap_bound: their threads
// have moved on, so one shared thread waits for them and reaps them, and only
// then are they no longer counted live.
struct LateReaper {
    struct Child {
        UniqueFd pidfd;
        pid_t pid = 0;
    };
    std::mutex mutex;
    std::vector<Child> children;  // guarded by mutex
    bool running = false;         // guarded by mutex: its thread runs
};

// Never destroyed: its thread may still run while the program ends.
LateReaper& late_reaper() {
    static auto* reaper = new LateReaper;
    return *reaper;
}

void late_reaper_run() {
    LateReaper& reaper = late_reaper();
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(reaper.mutex);
            for (auto it = reaper.children.begin(); it != reaper.children.end();) {
                int status = 0;
                const pid_t got = ::waitpid(it->pid, &status, WNOHANG);
                // ECHILD: something else reaped it; it is gone all the same.
                if (got == it->pid || (got < 0 && errno == ECHILD)) {
                    log::warn(k_process_log_target, "Chromium (pid {}) was reaped late: {}", it->pid,
                              got == it->pid ? end_status_text(status) : "reaped elsewhere");
                    // Its pidfd closes before it stops counting as live.
                    it = reaper.children.erase(it);
                    --g_live_processes;
                } else {
                    ++it;
                }
            }
            if (reaper.children.empty()) {
                reaper.running = false;
                return;
            }
            for (const auto& child : reaper.children) fds.push_back({child.pidfd.get(), POLLIN, 0});
        }
        // A process that has ended but cannot be reaped yet (a tracer holds
        // it) keeps its pidfd readable: the time-out paces the retries.
        (void)::poll(fds.data(), fds.size(), 100);
        ::usleep(10000);
    }
}

// Takes over a killed child that could not be reaped in time; it stays
// counted live until it is reaped.
void reap_later(UniqueFd pidfd, pid_t pid) {
    LateReaper& reaper = late_reaper();
    std::lock_guard lock(reaper.mutex);
    reaper.children.push_back({std::move(pidfd), pid});
    if (reaper.running) return;
    auto thread = runtime::spawn_named_thread("chromium-reaper", late_reaper_run);
    if (!thread) {
        log::error(k_process_log_target, "cannot start the thread that reaps Chromium (pid {}) late: {}", pid,
                   thread.error().to_string());
        return;
    }
    reaper.running = true;
    thread->detach();
}

}  // namespace

namespace testing {

int chromium_processes_reaped_late() {
    LateReaper& reaper = late_reaper();
    std::lock_guard lock(reaper.mutex);
    return static_cast<int>(reaper.children.size());
}

}  // namespace testing

struct ChromiumProcess::Io {
    UniqueFd commands;  // ours, non-blocking: we write
    UniqueFd replies;   // ours, non-blocking: we read
    UniqueFd pidfd;
    UniqueFd wake;  // eventfd: a send or a stop request
    PipeFramer framer;
    std::string writing;  // taken from the outbox, being written
    std::size_t written = 0;
};

namespace {

// The child's command line and environment, ready for exec.
Result<std::unique_ptr<ChildPlan>> child_plan_for(const ChromiumLaunch& launch) {
    auto plan = std::make_unique<ChildPlan>();
    plan->args = BC_TRY(chromium_arguments(launch, ::geteuid()));
    plan->env = chromium_environment(environ, launch.mode);
    for (auto& a : plan->args) plan->argv.push_back(a.data());
    plan->argv.push_back(nullptr);
    for (auto& e : plan->env) plan->envp.push_back(e.data());
    plan->envp.push_back(nullptr);
    plan->parent = ::getpid();
    return plan;
}

// The descriptors the child is given (its DevTools pipe ends, output, input
// and the exec report pipe) and ours of the pipes, with the wake-up event.
Result<void> prepare_child_fds(const ChromiumLaunch& launch, ChildPlan& plan, UniqueFd& commands_end,
                               UniqueFd& replies_end, UniqueFd& wake) {
    // Two sockets, so each direction ends on its own (a child that closes fd 3
    // makes our writes fail while its replies still come).
    int commands[2] = {-1, -1};
    int replies[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
        return fail("failed to make the DevTools pipe: {}", process_errno_text(errno));
    }
    commands_end = UniqueFd(commands[0]);
    plan.commands = UniqueFd(commands[1]);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, replies) != 0) {
        return fail("failed to make the DevTools pipe: {}", process_errno_text(errno));
    }
    replies_end = UniqueFd(replies[0]);
    plan.replies = UniqueFd(replies[1]);
    if (::fcntl(commands_end.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(replies_end.get(), F_SETFL, O_NONBLOCK) != 0) {
        return fail("failed to make the DevTools pipe: {}", process_errno_text(errno));
    }
    if (launch.engine_log.empty()) {
        plan.output = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    } else {
        plan.output = UniqueFd(::open(launch.engine_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    }
    if (plan.output.get() < 0) {
        return fail("failed to open the engine log {}: {}", launch.engine_log.string(), process_errno_text(errno));
    }
    plan.input = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    int report[2] = {-1, -1};
    if (plan.input.get() < 0 || wake.get() < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        return fail("failed to prepare {}: {}", launch.binary.string(), process_errno_text(errno));
    }
    plan.report_read = UniqueFd(report[0]);
    plan.report_write = UniqueFd(report[1]);
    return {};
}

}  // namespace

Result<std::unique_ptr<ChromiumProcess>> ChromiumProcess::start(const ChromiumLaunch& launch, Handlers handlers) {
    std::unique_ptr<ChildPlan> plan = BC_TRY(child_plan_for(launch));

    std::unique_ptr<ChromiumProcess> process(new ChromiumProcess());
    process->m_handlers = std::move(handlers);
    process->m_io = std::make_unique<Io>();
    std::error_code ec;
    process->m_user_data_dir = fs::absolute(launch.user_data_dir, ec).lexically_normal();
    process->m_log_messages = launch.log_messages;
    Io& io = *process->m_io;

    BC_TRY(prepare_child_fds(launch, *plan, io.commands, io.replies, io.wake));

    plan->lock = BC_TRY(take_profile_lock(process->m_user_data_dir, k_orphan_stop_bound));

    auto [spawned_tx, spawned_rx] = runtime::oneshot<Result<pid_t>>();
    ChromiumProcess* self = process.get();
    ChildPlan* child = plan.get();
    const std::string program = launch.binary.string();
    auto body = [self, child, program, tx = std::move(spawned_tx)]() mutable {
        pid_t pid = ::fork();
        if (pid == 0) child_exec(*child);
        const int fork_error = errno;
        // Only the child's copies stay open, so the report pipe ends with its exec.
        child->commands.reset();
        child->replies.reset();
        child->output.reset();
        child->input.reset();
        child->report_write.reset();
        // The lock's file names the holder; then only Chromium holds it.
        // (void): the flock holds either way; without the name a later start
        // only cannot tell an orphan from a foreign holder.
        if (pid > 0) (void)record_lock_holder(child->lock.get(), pid);
        child->lock.reset();
        if (pid < 0) {
            (void)std::move(tx).send(fail("failed to start {}: {}", program, process_errno_text(fork_error)));
            return;
        }
        const int child_error = util::read_exec_report(child->report_read.get());
        child->report_read.reset();
        if (child_error != 0) {
            ::waitpid(pid, nullptr, 0);
            (void)std::move(tx).send(fail("failed to start {}: {}", program, process_errno_text(child_error)));
            return;
        }
        // glibc 2.36's <sys/pidfd.h> lacks C linkage for C++: the system call directly.
        self->m_io->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
        if (self->m_io->pidfd.get() < 0) {
            const int error = errno;
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            (void)std::move(tx).send(fail("failed to watch {}: {}", program, process_errno_text(error)));
            return;
        }
        self->m_pid = pid;
        ++g_live_processes;
        (void)std::move(tx).send(pid);
        self->run_loop();
    };
    const unsigned number = ++g_process_counter;
    auto thread = runtime::spawn_named_thread(fmt::format("chromium-{}", number), std::move(body));
    if (!thread) return fail(std::move(thread).error().context("failed to start Chromium"));
    process->m_thread = std::move(*thread);
    auto spawned = spawned_rx.wait();
    if (!spawned || !*spawned) {
        process->m_thread.join();
        process->m_ended = true;
        if (!spawned) return fail("failed to start {}: the process thread ended", program);
        return fail(std::move(*spawned).error());
    }
    log::debug(k_process_log_target, "started Chromium (pid {}) on {}", *spawned.value(),
               process->m_user_data_dir.string());
    return process;
}

ChromiumProcess::~ChromiumProcess() {
    if (m_thread.joinable()) {
        stop({}, std::chrono::milliseconds(0));
        m_thread.join();
    }
}

Result<void> ChromiumProcess::send(std::string message, bool wake_loop) {
    if (message.size() > k_max_message_bytes) {
        return fail("a DevTools message longer than {} bytes", k_max_message_bytes);
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return fail("the Chromium process has ended");
        if (m_outbox.size() + message.size() + 1 > k_max_outgoing_bytes) {
            return fail("the DevTools pipe to Chromium is full ({} bytes queued)", m_outbox.size());
        }
        // Under the lock, so the log's order is the pipe's.
        if (m_log_messages) log_pipe_message("to", m_pid, message);
        message.push_back('\0');
        std::size_t done = 0;
        if (m_outbox.empty() && !m_loop_writing) {
            // Nothing queued before it: written here at once, which spares a
            // wake-up of the process thread on every command.
            while (done < message.size()) {
                const ssize_t n = ::send(m_io->commands.get(), message.data() + done, message.size() - done,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;  // full, or gone: the loop takes the rest and sees why
                done += static_cast<std::size_t>(n);
            }
            if (done == message.size() && !wake_loop) return {};
        }
        m_outbox.append(message, done);
    }
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(m_io->wake.get(), &one, sizeof one);
    (void)ignored;  // a full counter still wakes the loop
    return {};
}

void ChromiumProcess::request_stop(std::string farewell, std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stop_requested || m_closed) return;
        m_stop_requested = true;
        m_farewell = std::move(farewell);
        m_grace = grace;
    }
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(m_io->wake.get(), &one, sizeof one);
    (void)ignored;
}

void ChromiumProcess::stop(std::string farewell, std::chrono::milliseconds grace) {
    assert(!on_process_thread() && "stop() would wait for its own thread");
    request_stop(std::move(farewell), grace);
    if (m_thread.joinable()) m_thread.join();
}

// The process thread's state, and the steps of one turn of its loop.
struct ChromiumProcess::Loop {
    using Clock = std::chrono::steady_clock;

    explicit Loop(ChromiumProcess& process);

    bool is_ignored(const PipeFrame& frame) const;
    void kill_group();
    void pipe_closed(TimePoint now);
    void read_available(TimePoint now);
    void write_pending(TimePoint now);
    void take_stop_request(TimePoint now);
    bool wants_write() const;
    int poll_timeout_ms(TimePoint now) const;
    // Reaps the ended process when it can; true when the loop is over.
    bool reap_ended(TimePoint now);
    // One wait and what it found; false when the loop is over.
    bool turn();
    ChromiumEnd end() const;

    ChromiumProcess& p;
    Io& io;
    bool stopping = false;
    bool killed = false;
    bool reading = true;                  // the pipe may still carry messages
    std::optional<std::string> fault;     // why we killed it
    std::optional<TimePoint> kill_at;     // SIGKILL when no exit by then
    std::optional<TimePoint> give_up_at;  // stop waiting for the exit
    std::optional<TimePoint> tick_at;
    std::vector<PipeFrame> messages;
    std::string chunk;
    std::vector<std::string> ignored;  // prefixes of the events nobody reads
    int status = 0;
    bool reaped = false;
    bool exited = false;        // its pidfd said it ended
    bool killed_first = false;  // SIGKILL was sent before it ended
    bool reaped_elsewhere = false;
};

ChromiumProcess::Loop::Loop(ChromiumProcess& process) : p(process), io(*process.m_io), chunk(k_read_chunk, '\0') {
    for (const auto& method : p.m_handlers.ignored_events) ignored.push_back("{\"method\":\"" + method + "\",");
}

bool ChromiumProcess::Loop::is_ignored(const PipeFrame& frame) const {
    if (frame.over_limit) return false;
    for (const auto& prefix : ignored) {
        if (frame.text.starts_with(prefix)) return true;
    }
    return false;
}

void ChromiumProcess::Loop::kill_group() {
    if (killed) return;
    killed = true;
    // The main process is not reaped yet, so its id still names the group.
    ::kill(-p.m_pid, SIGKILL);
    // From the kill itself: the caller's time may be stale after a long
    // read, and the bound must not have passed before it starts.
    give_up_at = Clock::now() + k_kill_reap_bound;
    kill_at.reset();
}

void ChromiumProcess::Loop::pipe_closed(TimePoint now) {
    reading = false;
    {
        std::lock_guard lock(p.m_mutex);
        p.m_closed = true;
    }
    // Let it exit on its own so its exit code is kept.
    TimePoint by = now + (stopping ? p.m_grace : k_eof_exit_grace);
    if (!killed && (!kill_at || *kill_at > by)) kill_at = by;
    if (!stopping && !fault) fault = "the DevTools pipe closed while Chromium kept running";
}

void ChromiumProcess::Loop::read_available(TimePoint now) {
    while (reading) {
        ssize_t n = ::recv(io.replies.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            pipe_closed(now);
            return;
        }
        messages.clear();
        io.framer.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), messages);
        for (PipeFrame& frame : messages) {
            if (p.m_log_messages) log_pipe_message("from", p.m_pid, frame.text);
            if (is_ignored(frame)) continue;
            if (p.m_handlers.on_picture_message && !frame.over_limit) {
                if (auto picture = read_picture_message(frame.text)) {
                    p.m_handlers.on_picture_message(std::move(*picture));
                    continue;
                }
            }
            PipeMessage parsed = read_pipe_message(frame);
            if (parsed.kind != PipeMessage::Kind::Read) {
                if (p.m_handlers.on_unreadable) p.m_handlers.on_unreadable(parsed);
            } else if (p.m_handlers.on_message) {
                p.m_handlers.on_message(std::move(parsed.value));
            }
        }
    }
}

void ChromiumProcess::Loop::write_pending(TimePoint now) {
    for (;;) {
        if (io.written == io.writing.size()) {
            io.writing.clear();
            io.written = 0;
            std::lock_guard lock(p.m_mutex);
            p.m_loop_writing = !p.m_outbox.empty();
            if (!p.m_loop_writing) return;
            io.writing.swap(p.m_outbox);
        }
        ssize_t n = ::send(io.commands.get(), io.writing.data() + io.written, io.writing.size() - io.written,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) {
            // EPIPE or ECONNRESET: Chromium's end is gone.
            io.writing.clear();
            io.written = 0;
            pipe_closed(now);
            return;
        }
        io.written += static_cast<std::size_t>(n);
    }
}

void ChromiumProcess::Loop::take_stop_request(TimePoint now) {
    std::unique_lock lock(p.m_mutex);
    if (!p.m_stop_requested || stopping) return;
    stopping = true;
    if (!p.m_closed && !p.m_farewell.empty()) {
        if (p.m_log_messages) log_pipe_message("to", p.m_pid, p.m_farewell);
        p.m_outbox.append(p.m_farewell);
        p.m_outbox.push_back('\0');
    }
    lock.unlock();
    if (p.m_grace.count() <= 0) {
        kill_group();
    } else if (!killed) {
        kill_at = now + p.m_grace;
    }
}

bool ChromiumProcess::Loop::wants_write() const {
    std::lock_guard lock(p.m_mutex);
    return !p.m_closed && (!p.m_outbox.empty() || io.written < io.writing.size());
}

int ChromiumProcess::Loop::poll_timeout_ms(TimePoint now) const {
    std::optional<TimePoint> wake_at = tick_at;
    // Ended but not reapable yet: look again soon rather than spin on
    // its readable pidfd.
    std::optional<TimePoint> retry_reap_at;
    if (exited) retry_reap_at = now + std::chrono::milliseconds(10);
    for (const auto& at : {kill_at, give_up_at, retry_reap_at}) {
        if (at && (!wake_at || *at < *wake_at)) wake_at = at;
    }
    if (!wake_at) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

bool ChromiumProcess::Loop::reap_ended(TimePoint now) {
    if (!exited) {
        exited = true;
        killed_first = killed;
        // The last replies may still sit in the pipe.
        read_available(now);
        // Its helpers go with it; the unreaped main process keeps the group id.
        ::kill(-p.m_pid, SIGKILL);
    }
    // Never a blocking wait: a tracer may hold the ended child back
    // from us for any time.
    const pid_t got = ::waitpid(p.m_pid, &status, WNOHANG);
    if (got == p.m_pid) {
        reaped = true;
        return true;
    }
    if (got < 0 && errno == ECHILD) {
        // Reaped elsewhere (SIGCHLD ignored, say): gone, its status unknown.
        reaped_elsewhere = true;
        return true;
    }
    if (!give_up_at) give_up_at = Clock::now() + k_kill_reap_bound;
    return false;
}

bool ChromiumProcess::Loop::turn() {
    TimePoint now = Clock::now();
    take_stop_request(now);
    if (wants_write()) write_pending(now);
    const bool want_write = wants_write();
    pollfd fds[4] = {
        {exited ? -1 : io.pidfd.get(), POLLIN, 0},
        {io.wake.get(), POLLIN, 0},
        {reading ? io.replies.get() : -1, POLLIN, 0},
        {want_write ? io.commands.get() : -1, POLLOUT, 0},
    };
    int ready = ::poll(fds, 4, poll_timeout_ms(now));
    if (ready < 0 && errno != EINTR) {
        log::error(k_process_log_target, "poll on the DevTools pipe failed: {}", process_errno_text(errno));
    }
    now = Clock::now();
    if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        ssize_t drained = ::read(io.wake.get(), &count, sizeof count);
        (void)drained;
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) read_available(now);
    if (((fds[0].revents & POLLIN) || exited) && reap_ended(now)) return false;
    if (kill_at && now >= *kill_at) kill_group();
    if (give_up_at && now >= *give_up_at) return false;
    if (p.m_handlers.on_tick) tick_at = p.m_handlers.on_tick(now);
    return true;
}

ChromiumEnd ChromiumProcess::Loop::end() const {
    ChromiumEnd end;
    if (reaped) {
        if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    } else if (killed && (!exited || killed_first)) {
        // Still running when SIGKILL came, which cannot be caught: that is
        // how it ends, whenever it is reaped.
        end.signal = SIGKILL;
    }
    if (stopping) {
        end.cause = ChromiumEndCause::Stopped;
        end.reason = killed && p.m_grace.count() > 0
                         ? fmt::format("stopped (killed after the {} ms grace)", p.m_grace.count())
                         : "stopped";
    } else if (fault && killed) {
        end.cause = ChromiumEndCause::Fault;
        end.reason = *fault;
    } else {
        end.cause = ChromiumEndCause::Exited;
        end.reason = reaped ? end_status_text(status) : "Chromium could not be reaped";
    }
    return end;
}

void ChromiumProcess::run_loop() {
    Loop loop(*this);
    while (loop.turn()) {}
    ChromiumEnd end = loop.end();
    const bool reaped = loop.reaped || loop.reaped_elsewhere;
    if (!reaped) {
        log::error(k_process_log_target, "Chromium (pid {}) was not reaped within {} ms of SIGKILL; reaping it later",
                   m_pid, k_kill_reap_bound.count());
        reap_later(std::move(m_io->pidfd), m_pid);
    }
    finish(std::move(end), reaped);
}

void ChromiumProcess::finish(ChromiumEnd end, bool reaped) {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_outbox.clear();
    }
    m_io->writing.clear();
    if (reaped) --g_live_processes;
    if (end.crashed()) {
        log::warn(k_process_log_target, "Chromium (pid {}) on {} ended: {}", m_pid, m_user_data_dir.string(),
                  end.reason);
    }
    if (m_handlers.on_end) m_handlers.on_end(end);
    m_ended = true;
}

bool ChromiumProcess::closed() const {
    std::lock_guard lock(m_mutex);
    return m_closed;
}

bool ChromiumProcess::on_process_thread() const {
    return m_thread.joinable() && ::pthread_equal(::pthread_self(), m_thread.native_handle()) != 0;
}

int live_chromium_processes() { return g_live_processes.load(); }

}  // namespace bc::platform::cef::chromium
