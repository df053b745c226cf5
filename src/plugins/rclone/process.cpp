/*
 * Runs the packaged rclone as a child process with its remote control on a loopback port, and
 * stops it again. A start makes a session folder and a password, forks on one lasting thread, and
 * lets a detached thread read the chosen address from the child's stderr. Within the same deadline
 * it then polls until the daemon answers and checks that version and pid are those expected. Child
 * refers to the process by pidfd and remembers the exit status, because a child can be reaped only
 * once. Dropping a Child does not kill the process, so failed starts, stops and the RcloneProcess
 * destructor go through kill_and_wait.
 */
#include "plugins/rclone/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/oneshot.hpp"
#include "runtime/thread_name.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

#ifndef P_PIDFD
// The id type that makes waitid accept a pidfd, for C library headers that lack it; the number is
// part of the Linux ABI.
#define P_PIDFD 3
#endif

#ifndef BC_RCLONE_REQUIRED_VERSION
// A build may set another release. The text is compared whole with what the daemon reports, so the
// leading "v" belongs to it.
#define BC_RCLONE_REQUIRED_VERSION "v1.75.0"
#endif

namespace bc::plugins::rclone::process {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view log_target = "brindlecourt_lib::plugins::rclone::process";
// The text before the address in the log message that drain_rclone_stderr looks for.
constexpr std::string_view address_prefix = "Serving remote control on http://";
constexpr std::size_t max_stderr_line = 64 * 1024;
// One budget for address, readiness and identity together, counted from the moment the child has
// been started.
constexpr auto start_budget = std::chrono::seconds(10);
// Bounds the graceful part of a stop only; the forced kill comes after it.
constexpr auto stop_budget = std::chrono::seconds(5);
constexpr auto probe_interval = std::chrono::milliseconds(50);

Failure system_error(int err) { return Failure(::strerror(err)); }

Failure with_cause(std::string text, Failure cause) { return std::move(cause).context(std::move(text)); }

// The forks happen here: PR_SET_PDEATHSIG fires when the forking thread
// ends, so that thread lives as long as the process.
class Spawner {
public:
    static Spawner& instance() {
        static Spawner* spawner = new Spawner();  // never destroyed: the thread must outlive every daemon
        return *spawner;
    }

    // Blocks until the job has run on the spawner thread, so a job may capture the caller's locals
    // by reference. Calling it from within a job would wait forever, since the one thread that
    // could run the new job is busy.
    template <class F>
    auto run(F f) -> decltype(f()) {
        using R = decltype(f());
        // std::function needs a copyable callable and packaged_task can only be moved, hence the
        // shared pointer.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto future = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_queue.emplace_back([task] { (*task)(); });
        }
        m_cv.notify_one();
        // An exception thrown by the job comes out here, in the caller, and not on the spawner
        // thread.
        return future.get();
    }

private:
    Spawner() {
        std::thread([this] {
            runtime::set_current_thread_name("rclone-spawner");
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(m_mutex);
                    m_cv.wait(lock, [this] { return !m_queue.empty(); });
                    job = std::move(m_queue.front());
                    m_queue.pop_front();
                }
                // Runs without the lock, so other callers can queue jobs during a fork. Jobs run
                // one at a time, in the order queued.
                job();
            }
        }).detach();
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_queue;
};

// Called by number, so no C library wrapper is needed. Returns -1 with errno set on failure.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The signal goes to the process behind the descriptor, so it cannot hit a stranger that was given
// the same pid later.
int pidfd_send_signal(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// stderr_fd is a plain descriptor without an owner: whoever takes the result must close it.
// RcloneProcess::start hands it to the drain thread.
struct Spawned {
    Child child;
    int stderr_fd = -1;
};

std::string random_name_chars(std::size_t count) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < count) {
        unsigned char byte = 0;
        // A failed or interrupted draw is simply tried again.
        if (::getrandom(&byte, 1, 0) != 1) continue;
        // Bytes 0 to 247 hit each of the 62 characters four times: 61 and 247 both give '9', 62
        // gives 'A' again. Accepting 248 to 255 would favour 'A' to 'H'.
        if (byte >= 248) continue;  // 248 = 4 * 62: keeps the draw uniform
        out.push_back(alphabet[byte % alphabet.size()]);
    }
    return out;
}

// A folder that is deleted with its contents when dropped, unless released.
class OwnedFolder {
public:
    explicit OwnedFolder(fs::path path) : m_path(std::move(path)) {}
    // Two owners of one path would let the first drop delete a folder the other still uses.
    OwnedFolder(const OwnedFolder&) = delete;
    OwnedFolder& operator=(const OwnedFolder&) = delete;
    ~OwnedFolder() {
        if (m_path.empty()) return;
        std::error_code ec;
        fs::remove_all(m_path, ec);  // an error leaves a folder the next run sweeps
    }
    const fs::path& path() const { return m_path; }
    // Leaves the path empty, which tells the destructor that there is nothing to delete.
    fs::path release() { return std::exchange(m_path, {}); }

private:
    fs::path m_path;
};

// mkdir both tests and claims the name in one step, so two starts cannot end up with the same
// folder. Only a name already taken leads to another attempt; any other error ends the search at
// once. Mode 0700 keeps other users out, and the "session-" prefix is what SessionSweeps::sweep
// looks for.
Result<fs::path> make_session_folder(const fs::path& root) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = root / ("session-" + random_name_chars(6));
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST) return fail(with_cause("failed to create rclone runtime directory", system_error(errno)));
    }
    return fail(with_cause("failed to create rclone runtime directory", system_error(EEXIST)));
}

// The environment of the daemon: nothing inherited but TMPDIR, LANG, LC_ALL.
std::vector<std::string> daemon_environment(const Secret& password) {
    std::vector<std::string> env;
    env.emplace_back("RCLONE_RC_USER=brindlecourt");
    // The password travels in the environment because command line arguments can usually be read
    // by other users of the machine.
    env.emplace_back(fmt::format("RCLONE_RC_PASS={}", password.view()));
    for (const char* name : {"TMPDIR", "LANG", "LC_ALL"}) {
        // A variable that is not set here is left out rather than passed on empty.
        if (const char* value = std::getenv(name)) env.emplace_back(fmt::format("{}={}", name, value));
    }
    return env;
}

std::unexpected<Failure> daemon_start_failed(const std::string& program, int err) {
    return fail(with_cause(fmt::format("failed to start packaged rclone: {}", program), system_error(err)));
}

// The forked child: standard input and output on /dev/null, errors into the
// pipe, and the exec report kept as descriptor 3 until execve succeeds.
[[noreturn]] void exec_daemon_child(pid_t parent, int null_fd, int err_write, int exec_write, char** argv,
                                    char** envp) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after the prctl call. If it ended between
    // fork and prctl, the child has been given a new parent by now, and this comparison notices
    // it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(err_write, 2);
    // Every descriptor above 2 goes but the exec report, kept as 3
    // with close-on-exec.
    if (exec_write != 3) ::dup2(exec_write, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    // Descriptor 3 may have been one of the inherited ones, so it is overwritten only after the
    // dup2 calls for 0 to 2 have used theirs.
    const int keep = 3;
    // The signal mask survives execve; without this reset the daemon would keep signals blocked
    // that the forking thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    // Reached only when execve failed, since on success it does not return. The error number is
    // saved before write can change it.
    const int e = errno;
    (void)!::write(keep, &e, sizeof e);
    ::_exit(127);
}

// The started child's handle once the exec report closed empty, or the
// reason it did not start (the child is reaped then).
Result<Spawned> await_daemon_exec(const std::string& program, pid_t pid, int err_read, int exec_read) {
    // The child has not been reaped yet, so the pid cannot belong to another process when the
    // handle is opened.
    const int pidfd = pidfd_open(pid);
    int exec_errno = 0;
    ssize_t got = 0;
    do {
        // Blocks until the child's end of the pipe is closed. A successful execve closes it
        // through close-on-exec and yields 0 bytes; a failed one first sends its errno, a full
        // int.
        got = ::read(exec_read, &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    ::close(exec_read);
    if (pidfd < 0) {
        const int e = errno;
        ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still ours
        ::waitpid(pid, nullptr, 0);
        ::close(err_read);
        return daemon_start_failed(program, e);
    }
    // Owns the pidfd from here on, so the return paths below need not close it.
    Child child(pid, pidfd);
    // The child has reported its errno and is about to leave with 127, so the wait is short and
    // leaves no zombie.
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        (void)child.wait();
        ::close(err_read);
        return daemon_start_failed(program, exec_errno);
    }
    return Spawned{std::move(child), err_read};
}

Result<Spawned> fork_daemon(const fs::path& executable, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
    // Both pointer arrays are built before the fork: in a process with several threads the child
    // must not allocate, as another thread may have held the heap lock. They point into `program`,
    // `args` and `env`, which stay alive until execve or the return.
    std::vector<char*> argv;
    std::string program = executable.string();
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Close-on-exec is set as the descriptor is opened, leaving no moment in which a fork and exec
    // on another thread could pass it on. The pipes below do the same.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return daemon_start_failed(program, errno);
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(null_fd);
        return daemon_start_failed(program, e);
    }
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(null_fd), ::close(err_pipe[0]), ::close(err_pipe[1]);
        return daemon_start_failed(program, e);
    }
    // Taken before the fork, for the child's test that its parent is still the same.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // Does not return, so everything below runs in the parent only.
    if (pid == 0) exec_daemon_child(parent, null_fd, err_pipe[1], exec_pipe[1], argv.data(), envp.data());
    // Saved before the closes can change errno. The parent must give up its write ends: holding
    // the exec pipe's would make the read in await_daemon_exec wait forever, and holding the
    // stderr pipe's would hide the daemon's end from the drain.
    const int fork_errno = errno;
    ::close(null_fd);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    if (pid < 0) {
        ::close(err_pipe[0]), ::close(exec_pipe[0]);
        return daemon_start_failed(program, fork_errno);
    }
    return await_daemon_exec(program, pid, err_pipe[0], exec_pipe[0]);
}

using AddressResult = Result<client::RcAddress>;

// Accepts dotted IPv4 or a bracketed host, each with a port, and then only the one loopback host
// with a port other than 0. A bracketed host can therefore not succeed; parsing it merely decides
// between the syntax error and the non-loopback error.
AddressResult parse_published_address(std::string_view candidate) {
    std::string host;
    std::string_view port_text;
    if (!candidate.empty() && candidate.front() == '[') {
        const auto close = candidate.find(']');
        if (close == std::string_view::npos || close + 1 >= candidate.size() || candidate[close + 1] != ':') {
            return fail(with_cause("rclone published an invalid RC address", Failure("invalid socket address syntax")));
        }
        host = std::string(candidate.substr(0, close + 1));
        port_text = candidate.substr(close + 2);
    } else {
        const auto colon = candidate.rfind(':');
        if (colon == std::string_view::npos) {
            return fail(with_cause("rclone published an invalid RC address", Failure("invalid socket address syntax")));
        }
        host = std::string(candidate.substr(0, colon));
        port_text = candidate.substr(colon + 1);
        int parts = 0;
        bool ok = !host.empty();
        std::size_t at = 0;
        // `at` may equal the size so that a trailing dot is caught: for "127.0.0." the fourth part
        // starts at 8, the end of the text, and is refused as empty.
        while (ok && at <= host.size()) {
            const auto dot = host.find('.', at);
            const auto part =
                std::string_view(host).substr(at, dot == std::string::npos ? std::string::npos : dot - at);
            // The length and digit tests come first, so stoi sees at most three digits and cannot
            // throw.
            ok = !part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string_view::npos &&
                 std::stoi(std::string(part)) <= 255;
            ++parts;
            if (dot == std::string::npos) break;
            at = dot + 1;
        }
        if (!ok || parts != 4) {
            return fail(with_cause("rclone published an invalid RC address", Failure("invalid socket address syntax")));
        }
    }
    // Five digits at most keep stoul in range; "70000" gets as far as the comparison and fails
    // there.
    if (port_text.empty() || port_text.size() > 5 ||
        port_text.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port_text)) > 65535) {
        return fail(with_cause("rclone published an invalid RC address", Failure("invalid socket address syntax")));
    }
    const auto port = static_cast<std::uint16_t>(std::stoul(std::string(port_text)));
    // Stricter than the syntax check: another address of the loopback network is well formed, yet
    // refused here.
    if (host != "127.0.0.1" || port == 0) {
        return fail("rclone published a non-loopback RC address: {}", candidate);
    }
    return client::RcAddress{"127.0.0.1", port};
}

// Reads lines of at most 64 KiB; a longer line is skipped whole.
class LineReader {
public:
    // Borrows the descriptor; drain_rclone_stderr closes it.
    explicit LineReader(int fd) : m_fd(fd) {}
    enum class Kind { Line, TooLong, End, Error };
    // A line comes back with its newline, if it had one. `err` is written only for Error, and
    // after TooLong `line` is empty. Bytes read beyond the newline stay in the buffer for the next
    // call.
    Kind next(std::string& line, int& err) {
        line.clear();
        bool too_long = false;
        for (;;) {
            if (m_pos == m_len) {
                ssize_t n = 0;
                do {
                    n = ::read(m_fd, m_buffer.data(), m_buffer.size());
                } while (n < 0 && errno == EINTR);
                if (n < 0) {
                    err = errno;
                    return Kind::Error;
                }
                // Text without a final newline still counts as a line. The next call reads 0 bytes
                // again with nothing collected and returns End.
                if (n == 0) return line.empty() && !too_long ? Kind::End : (too_long ? Kind::TooLong : Kind::Line);
                m_pos = 0;
                m_len = static_cast<std::size_t>(n);
            }
            const auto* begin = m_buffer.data() + m_pos;
            const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', m_len - m_pos));
            // Takes up to and including the newline, or the rest of the buffer when there is none.
            const std::size_t take = nl ? static_cast<std::size_t>(nl - begin) + 1 : m_len - m_pos;
            if (!too_long) {
                // The extra one is room for the newline: 65536 bytes of text plus '\n' still fit.
                if (line.size() + take > max_stderr_line + 1) {
                    // Reading goes on to the newline with the bytes thrown away, so the next call
                    // starts at the beginning of a line and memory stays bounded.
                    too_long = true;
                    line.clear();
                } else {
                    line.append(begin, take);
                }
            }
            m_pos += take;
            if (nl) return too_long ? Kind::TooLong : Kind::Line;
        }
    }

private:
    int m_fd;
    std::array<char, 8192> m_buffer{};
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
};

// Works in two phases: it searches for the address and sends exactly one result, then reads on and
// discards until stderr closes. It owns `fd` and runs on its own thread for as long as the daemon
// keeps its stderr open.
void drain_rclone_stderr(int fd, runtime::OneShotSender<AddressResult> sender) {
    LineReader reader(fd);
    std::string line;
    std::optional<AddressResult> found;
    for (;;) {
        int err = 0;
        const auto kind = reader.next(line, err);
        if (kind == LineReader::Kind::Error) {
            found = fail(with_cause("failed to read rclone stderr", system_error(err)));
            break;
        }
        if (kind == LineReader::Kind::End) {
            found = fail("rclone stderr closed before publishing the RC address");
            break;
        }
        // An overlong line cannot stop the search; only a found address, a read error, bad UTF-8
        // or the end does.
        if (kind == LineReader::Kind::TooLong) continue;
        if (!util::text::is_valid_utf8(line)) {
            found = fail(with_cause("failed to read rclone stderr", Failure("stream did not contain valid UTF-8")));
            break;
        }
        nlohmann::json record;
        try {
            record = nlohmann::json::parse(line);
        } catch (const std::exception&) {
            // Output that is not JSON is passed over, since lines other than log records may
            // appear on stderr.
            continue;
        }
        if (!record.is_object()) continue;
        const auto msg = record.find("msg");
        if (msg == record.end() || !msg->is_string()) continue;
        const auto& text = msg->get_ref<const std::string&>();
        // The prefix itself ends in '/', so a message equal to it would pass the other two tests;
        // the size test keeps the subtraction below from wrapping around.
        if (text.size() <= address_prefix.size() || !text.starts_with(address_prefix) || !text.ends_with('/')) continue;
        // Cuts off the prefix and the closing slash, leaving host and port. A malformed address
        // ends the search too, with the parser's error as the result.
        found = parse_published_address(
            std::string_view(text).substr(address_prefix.size(), text.size() - address_prefix.size() - 1));
        break;
    }
    (void)std::move(sender).send(std::move(*found));  // the start may have given up
    // Without this loop the pipe would fill up and the daemon would block while writing its log;
    // closing the pipe early would make those writes fail.
    for (;;) {
        int err = 0;
        const auto kind = reader.next(line, err);
        if (kind == LineReader::Kind::End || kind == LineReader::Kind::Error) break;
    }
    ::close(fd);
}

}  // namespace

std::string_view required_release() { return BC_RCLONE_REQUIRED_VERSION; }

RcloneCapabilities capabilities_of_release(std::uint32_t major, std::uint32_t minor, std::uint32_t patch) {
    RcloneCapabilities out{major, minor, patch};
    // The patch number plays no part: 1.65.9 is false, 1.66.0 and 2.0.0 are true.
    const bool modern_bisync = major > 1 || (major == 1 && minor >= 66);
    out.bisync_options = modern_bisync;
    out.bisync_dry_run = modern_bisync;
    out.bisync_backup_dirs = modern_bisync;
    return out;
}

// Expects "decomposed" to hold at least three numbers, such as [1, 75, 0]. Anything else gives
// default capabilities instead of an error, so a strange reply does not fail the start here.
RcloneCapabilities capabilities_from_version_reply(std::string_view body) {
    try {
        const auto reply = nlohmann::json::parse(body);
        const auto& parts = reply.at("decomposed");
        if (!parts.is_array() || parts.size() < 3) return {};
        return capabilities_of_release(parts[0].get<std::uint32_t>(), parts[1].get<std::uint32_t>(),
                                       parts[2].get<std::uint32_t>());
    } catch (const std::exception&) {
        return {};
    }
}

std::string ExitStatus::to_string() const {
    if (!signalled) return fmt::format("exit status: {}", code);
    // The name is null for a number that is no known signal. Signal 9 prints as "signal: 9
    // (SIGKILL)".
    const char* name = sigabbrev_np(code);
    return name ? fmt::format("signal: {} (SIG{})", code, name) : fmt::format("signal: {}", code);
}

// The source is left with -1 for both, so its destructor closes nothing. A status already
// collected comes along, since it could not be fetched a second time.
Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::exchange(other.m_pidfd, -1)), m_status(other.m_status) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Closes the old handle only; a process still running behind it is neither killed nor
        // reaped.
        if (m_pidfd >= 0) ::close(m_pidfd);
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::exchange(other.m_pidfd, -1);
        m_status = other.m_status;
    }
    return *this;
}

// Gives up the handle without touching the process. Whoever owns a running child must call
// kill_and_wait before the drop.
Child::~Child() {
    if (m_pidfd >= 0) ::close(m_pidfd);
}

namespace {
ExitStatus status_of(const siginfo_t& info) {
    // waitid is asked for ended children only, so any other code means death by a signal, and
    // si_status then holds the signal number.
    if (info.si_code == CLD_EXITED) return ExitStatus{false, info.si_status};
    return ExitStatus{true, info.si_status};
}
}  // namespace

Result<std::optional<ExitStatus>> Child::try_wait() {
    // After the first successful wait the kernel has forgotten the child and another waitid would
    // fail, so later calls answer from here.
    if (m_status) return m_status;
    if (m_pidfd < 0) return fail(system_error(EBADF));
    // With WNOHANG a child that is still running also gives a return of 0. The zeroed si_pid is
    // what tells that case apart below.
    siginfo_t info{};
    int rc = 0;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(system_error(errno));
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    m_status = status_of(info);
    return m_status;
}

// A pidfd becomes readable when its process ends. True means that the exit can be collected, not
// that it was: the caller still has to call try_wait or wait.
bool Child::wait_exit_until(Clock::time_point deadline) const {
    if (m_status) return true;
    for (;;) {
        // Whole milliseconds, rounded down, so less than one left counts as expired.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{m_pidfd, POLLIN, 0};
        // Waits in slices of at most a second, which also fits the int: 2500 ms left become about
        // 1000, 1000 and 500. An interrupted poll goes round again with the time recomputed.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

// Only sends the signal; the child remains a zombie until it is waited for.
Result<void> Child::kill() {
    if (pidfd_send_signal(m_pidfd, SIGKILL) != 0) return fail(system_error(errno));
    return {};
}

// Blocks without a time limit, so it belongs after a kill or a known exit.
Result<ExitStatus> Child::wait() {
    if (m_status) return *m_status;
    siginfo_t info{};
    int rc = 0;
    do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(system_error(errno));
    m_status = status_of(info);
    return *m_status;
}

// Returns success when the child is gone and reaped, whether it was killed here or had ended
// before. An empty handle is a success too.
Result<void> kill_and_wait(Child& child) {
    if (!child.valid()) return {};
    auto exited = BC_TRY(child.try_wait());
    if (exited) return {};
    if (auto killed = child.kill(); !killed) {
        // The kill may have failed because the child ended just after the first look, so it is
        // inspected again before an error is reported.
        auto again = child.try_wait();
        if (!again) {
            return fail("failed to kill rclone process: {}; failed to inspect it afterward: {}",
                        killed.error().to_string(), again.error().to_string());
        }
        if (*again) return {};
        return fail(with_cause("failed to kill rclone process", killed.error()));
    }
    // SIGKILL can be neither caught nor ignored, which is why a wait without a deadline is
    // acceptable here.
    if (auto waited = child.wait(); !waited) return fail(with_cause("failed to reap rclone process", waited.error()));
    return {};
}

Result<fs::path> rclone_executable() {
    std::error_code ec;
    // The link names the running binary itself, so the packaged rclone is looked for beside it,
    // whatever the working directory or PATH.
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(with_cause("failed to resolve current executable", Failure(ec.message())));
    return self.parent_path() / "brindlecourt-rclone";
}

Result<Secret> generate_password() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for; the loop continues behind those already
    // there.
    while (got < bytes.size()) {
        const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(with_cause("failed to generate rclone RC password", system_error(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High half first: the byte 0xA7 becomes "a7", and 32 bytes fill the 64 characters.
        text[2 * i] = hex[bytes[i] >> 4];
        text[2 * i + 1] = hex[bytes[i] & 15];
    }
    // A plain memset on an array about to go out of scope could be optimised away.
    explicit_bzero(bytes.data(), bytes.size());
    return Secret(std::move(text));
}

void SessionSweeps::sweep(const fs::path& runtime_root) {
    std::lock_guard lock(m_mutex);
    // A root is marked before the work and swept once per SessionSweeps object. A second sweep
    // would find the folder of a daemon started since and delete it under the running process.
    if (!m_swept.insert(runtime_root).second) return;
    std::error_code ec;
    // A root that cannot be read, or an error while stepping, ends the loop quietly; the start
    // goes on.
    for (fs::directory_iterator it(runtime_root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!name.starts_with("session-")) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);  // what cannot go now is tried again next run
    }
}

namespace {

// The start's own deadline passed (not a probe's): said as one time-out.
constexpr std::string_view start_timed_out_code = "rclone start timed out";

// Address, readiness and identity, under the one start deadline.
Result<client::RcAddress> wait_for_rc_address(runtime::OneShotReceiver<AddressResult>& receiver, Child& child,
                                              Clock::time_point deadline) {
    auto value = receiver.wait_until(deadline);
    // The value may itself be an error the drain met, such as stderr closing early; it is passed
    // on as it is.
    if (value) return std::move(*value);
    if (value.error() == runtime::RecvError::Timeout) {
        return fail(Failure("rclone startup timed out").with_code(std::string(start_timed_out_code)));
    }
    // Here the sender was dropped without a result. A child that has exited explains that best, so
    // its status is preferred for the message.
    auto exited = child.try_wait();
    if (!exited) return fail(with_cause("failed to inspect rclone startup", exited.error()));
    if (*exited) return fail("rclone exited before publishing its RC address: {}", (*exited)->to_string());
    return fail("rclone stderr drain stopped before publishing the RC address");
}

Result<void> wait_until_ready(client::RcloneClient& rc, Child& child, Clock::time_point deadline) {
    // Kept so that running out of time reports what the last probe met, instead of a bare
    // time-out.
    std::optional<Failure> last;
    for (;;) {
        if (Clock::now() >= deadline) {
            if (last) return fail(std::move(*last));
            return fail(Failure("rclone readiness timed out").with_code(std::string(start_timed_out_code)));
        }
        // Looked at before each probe, so a daemon that died is reported at once with its status
        // and not probed until the deadline.
        auto exited = child.try_wait();
        if (!exited) return fail(with_cause("failed to inspect rclone startup", exited.error()));
        if (*exited) return fail("rclone exited before readiness: {}", (*exited)->to_string());
        auto reply = rc.post_raw(client::RcEndpoint::RcNoopauth, std::nullopt, deadline);
        if (!reply) {
            last = std::move(reply).error();
        } else if (reply->status >= 200 && reply->status <= 299) {
            return {};
        } else if (reply->status == 401) {
            // Trying again would send the same password, so this ends the wait at once, unlike the
            // other statuses.
            return fail("rclone RC rejected its generated credentials");
        } else {
            last = Failure(fmt::format("rclone RC returned HTTP {}", client::status_text(reply->status)));
        }
        // Capped by the deadline, so the last round does not sleep past it.
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + probe_interval));
    }
}

Result<RcloneCapabilities> verify_runtime(client::RcloneClient& rc, const Child& child, std::string_view required,
                                          Clock::time_point deadline) {
    auto version = BC_TRY(rc.post_raw(client::RcEndpoint::CoreVersion, std::nullopt, deadline));
    if (version.status < 200 || version.status > 299) {
        return fail("rclone version probe returned HTTP {}", client::status_text(version.status));
    }
    std::string reported;
    try {
        reported = nlohmann::json::parse(version.body).at("version").get<std::string>();
    } catch (const std::exception& e) {
        return fail(with_cause("failed to decode rclone version", Failure(e.what())));
    }
    // Any difference fails the start, a newer patch release included.
    if (reported != required) return fail("unexpected rclone runtime version: {}", reported);
    const auto capabilities = capabilities_from_version_reply(version.body);
    auto pid = BC_TRY(rc.post_raw(client::RcEndpoint::CorePid, std::nullopt, deadline));
    if (pid.status < 200 || pid.status > 299) {
        return fail("rclone PID probe returned HTTP {}", client::status_text(pid.status));
    }
    std::uint32_t reported_pid = 0;
    try {
        reported_pid = nlohmann::json::parse(pid.body).at("pid").get<std::uint32_t>();
    } catch (const std::exception& e) {
        return fail(with_cause("failed to decode rclone PID", Failure(e.what())));
    }
    // Shows that the process answering on the port is the child forked here and not some other
    // rclone.
    if (reported_pid != child.id()) return fail("rclone PID mismatch: child={}, rc={}", child.id(), reported_pid);
    return capabilities;
}

}  // namespace

// Hands back a daemon that has answered and passed the version and pid checks, or an error after
// trying to kill the child. The session folder changes owner at the very end, so each earlier
// return deletes it.
Result<std::unique_ptr<RcloneProcess>> RcloneProcess::start(const ProcessOptions& options, std::string owner_user_id) {
    std::error_code ec;
    if (!fs::is_regular_file(options.executable, ec)) {
        return fail("packaged binary is missing: {}", options.executable.string());
    }
    fs::create_directories(options.runtime_root, ec);
    if (ec) {
        return fail(with_cause(fmt::format("failed to create rclone runtime root: {}", options.runtime_root.string()),
                               Failure(ec.message())));
    }
    // Must come before the new session folder is made, as the sweep would take that one away too.
    if (options.sweeps) options.sweeps->sweep(options.runtime_root);
    OwnedFolder session(BC_TRY(make_session_folder(options.runtime_root)));
    const auto cache = session.path() / "cache";
    const auto tmp = session.path() / "tmp";
    if (fs::create_directories(cache, ec); ec) {
        return fail(with_cause("failed to create rclone cache directory", Failure(ec.message())));
    }
    if (fs::create_directories(tmp, ec); ec) {
        return fail(with_cause("failed to create rclone temp directory", Failure(ec.message())));
    }
    auto password = BC_TRY(generate_password());

    // Port 0 lets the kernel pick a free port, so the real one is known only from the log. The
    // JSON log format is required, since the drain ignores other lines.
    const std::vector<std::string> args = {
        "rcd",        "--rc-addr",  "127.0.0.1:0",          "--config=",          "--cache-dir",   cache.string(),
        "--temp-dir", tmp.string(), "--ask-password=false", "--log-level=NOTICE", "--use-json-log"};
    auto env = daemon_environment(password);
    // The forking thread must not end before the daemon, so the fork is not done on the caller's
    // thread. run blocks, which keeps the captured references valid.
    auto spawned = Spawner::instance().run([&] { return fork_daemon(options.executable, args, env); });
    // Clears the copies of the password, after a failed fork as well; the child received its own
    // environment.
    for (auto& e : env) wipe_string(e);
    if (!spawned) return std::unexpected(std::move(spawned).error());
    // A dropped Child leaves its process running, so the error paths from here on call
    // kill_and_wait.
    Child child = std::move(spawned->child);
    const auto deadline = Clock::now() + start_budget;

    auto [sender, receiver] = runtime::oneshot<AddressResult>();
    const int fd = spawned->stderr_fd;
    try {
        std::thread([fd, sender = std::move(sender)]() mutable {
            runtime::set_current_thread_name("rclone-stderr");
            drain_rclone_stderr(fd, std::move(sender));
        }).detach();
    } catch (const std::system_error& e) {
        ::close(fd);
        // No drain thread exists, so the descriptor is closed here and the child, whose address
        // could not be learned, is ended.
        if (auto cleaned = kill_and_wait(child); !cleaned) {
            return fail("failed to start rclone stderr drain: {}; failed to clean up rclone: {}", e.what(),
                        cleaned.error().to_string());
        }
        return fail(with_cause("failed to start rclone stderr drain", Failure(e.what())));
    }

    RcloneCapabilities capabilities;
    // The lambda catches the early returns of BC_TRY, so all three steps share the one clean-up
    // below.
    auto probed = [&]() -> Result<client::RcAddress> {
        auto addr = BC_TRY(wait_for_rc_address(receiver, child, deadline));
        auto rc = client::RcloneClient::make(addr, password);
        if (!rc) return fail(with_cause("failed to build rclone RC client", rc.error()));
        BC_TRY(wait_until_ready(**rc, child, deadline));
        capabilities = BC_TRY(verify_runtime(**rc, child, options.required_version, deadline));
        return addr;
    }();
    if (!probed) {
        auto error = std::move(probed).error();
        // Replaces the start's own time-outs, from the address or the readiness step, with one
        // message that no longer carries the code. An error kept from the last probe passes
        // unchanged, even after the deadline.
        if (Clock::now() >= deadline && error.code() == start_timed_out_code) {
            error = Failure("rclone startup timed out");
        }
        if (auto cleaned = kill_and_wait(child); !cleaned) {
            // Takes the place of the original error, since a daemon may still be running.
            return fail(with_cause("failed to clean up unsuccessful rclone process", cleaned.error()));
        }
        return fail(std::move(error));
    }
    auto made = std::unique_ptr<RcloneProcess>(
        new RcloneProcess(std::move(owner_user_id), std::move(password), std::move(child), *probed, session.release()));
    made->m_capabilities = capabilities;
    return made;
}

RcloneProcess::~RcloneProcess() {
    (void)kill_and_wait(m_child);  // a failed kill leaves nothing more to try here
    // The child is ended and its handle closed before the folder goes, as a live daemon could
    // still write into its cache there.
    m_child = Child();
    if (!m_runtime_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_runtime_dir, ec);  // a left-over is swept next run
    }
}

// Asking also reaps: an exited child is collected by this call and its status kept for later ones.
Result<bool> RcloneProcess::is_running() {
    auto exited = BC_TRY(m_child.try_wait());
    return !exited.has_value();
}

// Asks the daemon to quit, waits out the rest of the budget, then kills it. The process must not
// be null; it is destroyed on return, which also removes its runtime folder.
Result<void> RcloneProcess::stop(std::unique_ptr<RcloneProcess> process) {
    const auto deadline = Clock::now() + stop_budget;
    // If no client can be built, no request is sent, but the wait below still runs until the
    // deadline.
    if (auto rc = client::RcloneClient::make(process->m_rc_addr, process->m_password)) {
        (void)(*rc)->post_raw(client::RcEndpoint::CoreQuit, std::nullopt, deadline);  // its outcome does not matter
    }
    bool exited = false;
    for (;;) {
        auto status = process->m_child.try_wait();
        if (!status) {
            log::warn(log_target, "[rclone] failed to await graceful shutdown: {}", status.error().message());
            break;
        }
        if (*status) {
            exited = true;
            break;
        }
        // True sends the loop back to try_wait, which reaps the child and ends the loop. False,
        // for an expired deadline or a failed poll, leads to the forced kill.
        if (!process->m_child.wait_exit_until(deadline)) break;
    }
    if (exited) {
        log::info(log_target, "[rclone] process stopped");
        return {};
    }
    // Also reached when the child could not be inspected above; kill_and_wait looks once more
    // before it sends the signal.
    if (auto killed = kill_and_wait(process->m_child); !killed) {
        return fail(with_cause("failed to force-stop rclone", killed.error()));
    }
    log::warn(log_target, "[rclone] process required force-stop");
    return {};
}

}  // namespace bc::plugins::rclone::process
