/*
 * Runs extract_readable in a new process for each call and carries the request and the answer over
 * pipes. In the application, parse_in_child waits for a slot, forks, starts the program with
 * child_role_argument, and leaves the pipes to exchange and the verdict to child_outcome. In the
 * new process, child_main reads the request from descriptor 0, parses, and writes the answer to
 * descriptor 1. The two sides share one byte layout: child_request_head must match what child_main
 * reads, and decode what it writes. Processor time and address space are limited in the child,
 * elapsed time by the parent.
 */
#include "plugins/agent/tools/page_extraction/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/fair_semaphore.hpp"
#include "util/child_exec.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace bc::plugins::agent::tools::page_extraction {
namespace {

constexpr std::size_t max_address_bytes = 1u << 20;
// The child cuts the title and the error to this. With 21 bytes of framing and content within its
// limit, an answer therefore stays below max_answer_bytes, and overflow means the other side did
// not follow the format.
constexpr std::size_t max_text_bytes = 64u << 10;
// The title, the content up to its limit and an error text, with room.
constexpr std::size_t max_answer_bytes = max_content_bytes + (256u << 10);
// Both limits are set between fork and exec, and exec keeps them. Processor time does not advance
// while a process sleeps, so a child that merely hangs is caught by the deadline instead.
constexpr rlim_t cpu_seconds = 10;
constexpr rlim_t address_space_bytes = rlim_t{2} << 30;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool limit_address_space = false;  // their shadow memory alone passes any such limit
#else
constexpr bool limit_address_space = true;
#endif

struct Settings {
    // Guards the three fields below; child_launch copies them under it, so a change affects later
    // launches only.
    std::mutex mutex;
    // Empty means the running program itself.
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds deadline{10'000};
};

Settings& settings() {
    static Settings* s = new Settings();  // leaked: children may start during exit
    return *s;
}

// Bounds the children running at once across the whole process. The number of slots is read once,
// at the first call.
runtime::FairSemaphore& slots() {
    static auto* semaphore = new runtime::FairSemaphore(testing::child_slots());
    return *semaphore;
}

std::atomic<std::size_t> g_running{0};
std::atomic<std::size_t> g_peak{0};

// ---- Framing -------------------------------------------------------------------------

void put_u32(std::string& out, std::uint32_t value) {
    // Low byte first whatever the machine's own order: 258 is sent as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A cursor over received bytes. A read that does not fit returns nothing and leaves the cursor
// where it was, so "at" never passes data.size() and the subtractions below cannot wrap.
struct Reader {
    std::string_view data;
    std::size_t at = 0;
    template <class T>
    std::optional<T> number() {
        if (data.size() - at < sizeof(T)) return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value |= static_cast<T>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += sizeof(T);
        return value;
    }
    std::optional<std::string_view> bytes(std::uint64_t size) {
        // The size comes from the other process. Comparing it with what is left, instead of adding
        // it to "at", keeps a value near 2^64 from wrapping past the check.
        if (data.size() - at < size) return std::nullopt;
        const auto text = data.substr(at, static_cast<std::size_t>(size));
        at += static_cast<std::size_t>(size);
        return text;
    }
};

std::string system_text(int error) { return std::strerror(error); }

// ---- In the child --------------------------------------------------------------------

bool read_exact(int fd, char* into, std::size_t size) {
    // The other side closing before size bytes have come is a failure; a size of zero succeeds
    // without a read.
    while (size > 0) {
        const ssize_t got = ::read(fd, into, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

template <class T>
std::optional<T> read_number(int fd) {
    char bytes[sizeof(T)];
    if (!read_exact(fd, bytes, sizeof(T))) return std::nullopt;
    Reader reader{std::string_view(bytes, sizeof(T))};
    return reader.number<T>();
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// ---- In the parent -------------------------------------------------------------------

std::string signal_text(int signal) {
    const char* name = sigabbrev_np(signal);
    return name ? fmt::format("SIG{}", name) : fmt::format("signal {}", signal);
}

// At most one of timed_out, overflow and failure is set, since each ends the loop in exchange. The
// child is then killed there, so status shows that kill and not the cause.
struct Exchange {
    std::string answer;
    bool timed_out = false;
    bool overflow = false;
    int status = 0;
    std::string failure;  // the pipes failed
};

// Writes the request and reads the answer until the child closes its side,
// the answer grows past its bound or the deadline passes; then makes sure
// the child is gone and reaps it.
Exchange exchange(pid_t pid, util::UniqueFd request, util::UniqueFd answer, std::string_view head,
                  std::string_view html, std::chrono::steady_clock::time_point deadline) {
    // Both pipes are made non-blocking because one thread serves both directions: a write of a
    // large page that blocked on a full pipe could neither read the answer nor notice the
    // deadline.
    Exchange result;
    (void)::fcntl(request.get(), F_SETFL, O_NONBLOCK);
    (void)::fcntl(answer.get(), F_SETFL, O_NONBLOCK);
    // Where the kernel has no such call this is -1, which poll ignores, and the loop looks for the
    // exit every 20 ms instead.
    util::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::size_t sent = 0;
    const std::size_t total = head.size() + html.size();
    std::vector<char> buffer(1 << 16);
    bool answer_open = true;
    bool reaped = false;
    while (!reaped) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // Once the answer has ended, only the exit is waited for (by its
        // process descriptor, or by looking every 20 ms without one).
        pollfd waiting[3] = {{request.get(), POLLOUT, 0},
                             {answer_open ? answer.get() : -1, POLLIN, 0},
                             {answer_open ? -1 : exited.get(), POLLIN, 0}};
        const int timeout =
            answer_open || exited.get() >= 0 ? static_cast<int>(std::min<long long>(left.count(), 60'000)) : 20;
        const int ready = ::poll(waiting, 3, timeout);
        // An interrupted poll leaves every revents at zero, so the round does nothing and the time
        // left is worked out again.
        if (ready < 0 && errno != EINTR) {
            result.failure = system_text(errno);
            break;
        }
        if (request.get() >= 0 && waiting[0].revents != 0) {
            if ((waiting[0].revents & POLLOUT) != 0) {
                // "sent" counts through head and HTML as if they were joined, without copying them
                // together: with a head of 13 bytes and 20 sent, the next write starts at byte 7
                // of the HTML.
                const std::string_view part = sent < head.size() ? head.substr(sent) : html.substr(sent - head.size());
                const ssize_t wrote = ::write(request.get(), part.data(), part.size());
                if (wrote > 0) sent += static_cast<std::size_t>(wrote);
                // A broken pipe only ends the sending. The child may have stopped reading for a
                // reason that its exit status tells, so the loop goes on.
                if (wrote < 0 && errno != EAGAIN && errno != EINTR) request.reset();
            } else {
                request.reset();  // the child closed its side
            }
            if (sent == total) request.reset();
        }
        if (answer_open && waiting[1].revents != 0) {
            const ssize_t got = ::read(answer.get(), buffer.data(), buffer.size());
            if (got > 0) {
                result.answer.append(buffer.data(), static_cast<std::size_t>(got));
                if (result.answer.size() > max_answer_bytes) {
                    result.overflow = true;
                    break;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                answer_open = false;
            }
        }
        if (!answer_open) {
            // The answer can end a moment before the process does, so this must not block: a child
            // that closes its output and lingers still meets the deadline.
            const pid_t done = ::waitpid(pid, &result.status, WNOHANG);
            if (done == pid) reaped = true;
        }
    }
    // Reached on a timeout, an overflow or a failed poll. The child has not been reaped, so its
    // pid cannot have passed to another process, and the blocking wait keeps it from staying a
    // zombie.
    if (!reaped) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {}
    }
    return result;
}

// Writing to a child that has died raises SIGPIPE: it is blocked on this
// thread for the exchange, and one left pending is taken before unblocking.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~SigpipeBlock() {
        // A SIGPIPE that was already pending before the block belongs to someone else and is left
        // in place. Otherwise the zero timeout takes what is there without waiting for more.
        if (!m_was_pending) {
            const timespec zero{0, 0};
            while (sigtimedwait(&m_pipe, nullptr, &zero) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_pipe{};
    sigset_t m_old{};
    bool m_was_pending = false;
};

std::expected<ParseResult, std::string> decode(std::string_view answer) {
    Reader reader{answer};
    const auto outcome = reader.number<std::uint8_t>();
    const auto content_bytes = reader.number<std::uint64_t>();
    // The outcome is checked before the cast, so no value outside the enum gets through. The error
    // text stays empty for any malformed answer because child_outcome words the message itself.
    if (!outcome || !content_bytes || *outcome > static_cast<std::uint8_t>(ParseOutcome::Failed))
        return std::unexpected(std::string());
    ParseResult result;
    result.outcome = static_cast<ParseOutcome>(*outcome);
    result.article.content_bytes = static_cast<std::size_t>(*content_bytes);
    std::string* fields[] = {&result.article.title, &result.article.content, &result.error};
    for (std::string* field : fields) {
        const auto size = reader.number<std::uint32_t>();
        if (!size) return std::unexpected(std::string());
        const auto text = reader.bytes(*size);
        if (!text) return std::unexpected(std::string());
        field->assign(*text);
    }
    // Bytes left over mean the two sides disagree on the layout, so the answer is refused as a
    // whole.
    if (reader.at != answer.size()) return std::unexpected(std::string());
    return result;
}

// What the child's exchange came to: its answer, or why there is none.
std::expected<ParseResult, std::string> child_outcome(const Exchange& done, std::chrono::milliseconds allowed) {
    if (done.timed_out) {
        return std::unexpected(
            fmt::format("the extraction process was killed after {} ms without an answer", allowed.count()));
    }
    if (done.overflow)
        return std::unexpected(fmt::format("the extraction process answered more than {} bytes", max_answer_bytes));
    if (!done.failure.empty())
        return std::unexpected(fmt::format("the extraction process could not be read: {}", done.failure));
    if (WIFSIGNALED(done.status)) {
        const int signal = WTERMSIG(done.status);
        return std::unexpected(signal == SIGXCPU
                                   ? std::string("the extraction process used up its processor time (SIGXCPU)")
                                   : fmt::format("the extraction process was killed by {}", signal_text(signal)));
    }
    // A nonzero exit code is reported even if the answer decodes; the short answer message is for
    // a child that exited with 0.
    const int code = WIFEXITED(done.status) ? WEXITSTATUS(done.status) : -1;
    auto decoded = decode(done.answer);
    if (!decoded) {
        if (code != 0) return std::unexpected(fmt::format("the extraction process exited with code {}", code));
        return std::unexpected(
            fmt::format("the extraction process gave a short answer ({} bytes)", done.answer.size()));
    }
    if (code != 0) return std::unexpected(fmt::format("the extraction process exited with code {}", code));
    return decoded;
}

// The program to start (this one unless a test set another), its arguments
// and the time it is given.
struct ChildLaunch {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::chrono::milliseconds allowed;
};

ChildLaunch child_launch() {
    auto& s = settings();
    const std::lock_guard lock(s.mutex);
    return ChildLaunch{s.program.empty() ? std::filesystem::path("/proc/self/exe") : s.program, s.arguments,
                       s.deadline};
}

// The request's head: whether an address follows, the address, the HTML's length.
std::string child_request_head(std::optional<std::string_view> address, std::size_t html_size) {
    std::string head;
    // The flag tells a missing address from an empty one, as both have size 0. An address of 8
    // bytes gives a head of 21: 1 for the flag, 4 for the size, 8 of address and 8 for the HTML's
    // length.
    head.push_back(address ? 1 : 0);
    put_u32(head, static_cast<std::uint32_t>(address ? address->size() : 0));
    if (address) head += *address;
    put_u64(head, html_size);
    return head;
}

}  // namespace

// Returns the exit code: 2 for a request that is cut short or over a limit, 3 for an answer that
// could not be written. Sizes are checked before memory is taken for them.
int child_main() {
    const auto has_address = read_number<std::uint8_t>(0);
    const auto address_size = read_number<std::uint32_t>(0);
    if (!has_address || !address_size || *address_size > max_address_bytes) return 2;
    std::string address(*address_size, '\0');
    if (!read_exact(0, address.data(), address.size())) return 2;
    const auto html_size = read_number<std::uint64_t>(0);
    if (!html_size || *html_size > max_source_bytes) return 2;
    std::string html(static_cast<std::size_t>(*html_size), '\0');
    if (!read_exact(0, html.data(), html.size())) return 2;
    ::close(0);

    const ParseResult result =
        extract_readable(html, *has_address ? std::optional<std::string_view>(address) : std::nullopt);
    std::string answer;
    answer.push_back(static_cast<char>(result.outcome));
    put_u64(answer, result.article.content_bytes);
    // The content is bounded by its own limit; the texts are cut short.
    const std::string_view fields[] = {std::string_view(result.article.title).substr(0, max_text_bytes),
                                       result.article.content,
                                       std::string_view(result.error).substr(0, max_text_bytes)};
    // The order title, content, error must match the fields in decode.
    for (const std::string_view text : fields) {
        put_u32(answer, static_cast<std::uint32_t>(text.size()));
        answer += text;
    }
    return write_all(1, answer) ? 0 : 3;
}

std::expected<ParseResult, std::string> parse_in_child(std::string_view html, std::optional<std::string_view> address) {
    if (html.size() > max_source_bytes) {
        return std::unexpected(
            fmt::format("the page's {} bytes of HTML pass the limit of {} bytes", html.size(), max_source_bytes));
    }
    if (address && address->size() > max_address_bytes)
        return std::unexpected(std::string("the page's address is too long"));
    const auto [program, arguments, allowed] = child_launch();
    // The permit lives until the function returns, after the child has been reaped. The deadline
    // is counted from "started" below, so waiting here does not use up the child's time.
    auto permit = slots().acquire_oneshot().wait();
    if (!permit) return std::unexpected(std::string("the extraction slots are gone"));

    std::vector<std::string> args = {program.string(), std::string(child_role_argument)};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // Built before the fork because the child must not allocate. The pointers lead into args,
    // which must not change from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int request_pipe[2];
    // O_CLOEXEC keeps these ends out of programs that other threads start meanwhile; a stray copy
    // of the answer's write end would hold back the end of the answer.
    if (::pipe2(request_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    util::UniqueFd request_read(request_pipe[0]);
    util::UniqueFd request_write(request_pipe[1]);
    int answer_pipe[2];
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    util::UniqueFd answer_read(answer_pipe[0]);
    util::UniqueFd answer_write(answer_pipe[1]);
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    util::UniqueFd report_read(report_pipe[0]);
    util::UniqueFd report_write(report_pipe[1]);
    // Taken before the fork: if the parent died early, getppid in the child would already name
    // another process.
    const pid_t parent = ::getpid();

    const SigpipeBlock sigpipe;
    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(system_text(errno));
    if (pid == 0) {
        // The fork copies only this thread, and a lock held by another one stays locked here for
        // good, so allocation and locks must stay out of this branch.
        util::child_reset_signals();
        const int sources[] = {request_read.get(), answer_write.get(), report_write.get()};
        int report = report_write.get();
        int error = util::child_place_fds(sources, report);
        if (error == 0) {
            util::child_set_death_signal(SIGKILL, parent);
            const rlimit cpu{cpu_seconds, cpu_seconds};
            const rlimit core{0, 0};
            const rlimit space{address_space_bytes, address_space_bytes};
            if (::setrlimit(RLIMIT_CPU, &cpu) != 0 || ::setrlimit(RLIMIT_CORE, &core) != 0 ||
                (limit_address_space && ::setrlimit(RLIMIT_AS, &space) != 0)) {
                error = errno;
            }
        }
        util::child_exec_or_report(report, error, argv.data(), environ);
    }
    const std::size_t running = g_running.fetch_add(1) + 1;
    std::size_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once another thread has stored a value at
    // least as high.
    while (running > peak && !g_peak.compare_exchange_weak(peak, running)) {}
    // Destroyed before the permit, so the count drops before the slot is free and the peak cannot
    // pass the number of slots.
    struct Count {
        ~Count() { g_running.fetch_sub(1); }
    } count;
    // The parent's copies of the child's ends must go before anything is read: with answer_write
    // open the answer would never end, and with request_read open a dead child would not show as a
    // broken pipe.
    request_read.reset();
    answer_write.reset();
    report_write.reset();
    const int exec_error = util::read_exec_report(report_read.get());
    if (exec_error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::unexpected(fmt::format("the extraction process could not start: {}", system_text(exec_error)));
    }

    const std::string head = child_request_head(address, html.size());
    const Exchange done =
        exchange(pid, std::move(request_write), std::move(answer_read), head, html, started + allowed);
    return child_outcome(done, allowed);
}

namespace testing {

void set_child_program(std::filesystem::path program, std::vector<std::string> arguments) {
    auto& s = settings();
    const std::lock_guard lock(s.mutex);
    s.program = std::move(program);
    s.arguments = std::move(arguments);
}

void set_child_deadline(std::chrono::milliseconds deadline) {
    auto& s = settings();
    const std::lock_guard lock(s.mutex);
    s.deadline = deadline;
}

std::size_t peak_children() { return g_peak.load(); }
// Starts from the children still running, not from zero, so they count towards the new peak.
void reset_peak_children() { g_peak.store(g_running.load()); }

std::size_t child_slots() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // One processor, or a failed query, still gives two slots; eight processors give eight.
    return std::max<std::size_t>(2, online > 0 ? static_cast<std::size_t>(online) : 0);
}

}  // namespace testing
}  // namespace bc::plugins::agent::tools::page_extraction
