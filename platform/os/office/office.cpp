/*
 * Turns a document into PDF bytes by running LibreOffice on a copy of it. convert_to_pdf waits for
 * a slot, copies the source into the work folder, runs the converter under one deadline and reads
 * the PDF back. Each run is split in two: start_converter forks and learns whether the exec
 * worked, then watch_converter drains the output, waits for the end and kills what is left of the
 * process group. The slots are the state that conversions share; files, profile and environment
 * belong to the one conversion.
 */
#include "platform/os/office/office.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/os/fs/fs.hpp"
#include "platform/os/fs/remove_tree.hpp"
#include "util/child_exec.hpp"
#include "util/failure.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::platform::os::office {

namespace {

// LibreOffice asks to be started again once it has made a fresh profile.
constexpr int restart_requested = 81;

std::string system_text(int error) { return fs::OsError::from_errno(error).message; }

// Removes the work folder on every way out of a conversion.
class FolderCleanup {
public:
    explicit FolderCleanup(std::filesystem::path folder) : m_folder(std::move(folder)) {}
    FolderCleanup(const FolderCleanup&) = delete;
    FolderCleanup& operator=(const FolderCleanup&) = delete;
    ~FolderCleanup() {
        // An empty path means there is no folder to remove. The result is dropped, since a
        // destructor has nobody to tell.
        if (!m_folder.empty()) (void)fs::remove_tree(m_folder);
    }

private:
    std::filesystem::path m_folder;
};

// Copies at most `limit` bytes from `fd` (from its start) to a new file.
std::expected<void, std::string> copy_source(int fd, const std::filesystem::path& target, std::size_t limit) {
    // O_EXCL and O_NOFOLLOW make this fail if the name already exists, even as a symbolic link, so
    // nothing is overwritten.
    util::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return std::unexpected(system_text(errno));
    std::vector<char> buffer(1 << 16);
    std::size_t copied = 0;
    for (;;) {
        // pread takes its own offset: the copy begins at byte 0 wherever the caller's descriptor
        // stands, and leaves that position unchanged.
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(copied));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (got == 0) break;
        copied += static_cast<std::size_t>(got);
        // Checked before the write, so the block that crosses the limit never reaches the disk. A
        // document of exactly `limit` bytes passes.
        if (copied > limit) return std::unexpected(fmt::format("the document is larger than {} bytes", limit));
        // write may take less than it was given, so the rest is offered again until the block is
        // out.
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(got - written));
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(system_text(errno));
            }
            written += n;
        }
    }
    return {};
}

struct RunOutcome {
    // As waitpid gives it; read it with WIFEXITED, WIFSIGNALED and their like.
    int status = 0;
    bool timed_out = false;
    std::string output;  // the last kept_output_bytes
};

// The converter started in a group of its own, its output and error going to
// one pipe; an exec that failed is reaped and told.
struct ConverterChild {
    pid_t pid;
    util::UniqueFd output;
};

std::expected<ConverterChild, std::string> start_converter(const std::vector<std::string>& args,
                                                           const std::vector<std::string>& env) {
    // Prepared before the fork, since the child of a process with threads may not allocate before
    // its exec.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int output_pipe[2];
    if (::pipe2(output_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    util::UniqueFd output_read(output_pipe[0]);
    util::UniqueFd output_write(output_pipe[1]);
    int report_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    util::UniqueFd report_read(report_pipe[0]);
    util::UniqueFd report_write(report_pipe[1]);
    util::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return std::unexpected(system_text(errno));
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(system_text(errno));
    if (pid == 0) {
        util::child_reset_signals();
        ::setpgid(0, 0);
        // The output pipe stands twice, for stdout and for stderr, so both arrive in the order
        // they were written.
        const int sources[] = {null_in.get(), output_write.get(), output_write.get(), report_write.get()};
        int report = report_write.get();
        int error = util::child_place_fds(sources, report);
        if (error == 0) {
            util::child_set_death_signal(SIGKILL, parent);
            // Soft and hard limit are equal, so the converter cannot raise its own. The limit
            // holds for each file, and a write past it brings SIGXFSZ, which by default kills the
            // process.
            const rlimit size{max_written_bytes, max_written_bytes};
            // A failure here travels through the report pipe like a failed exec, so the converter
            // never runs without its limit.
            if (::setrlimit(RLIMIT_FSIZE, &size) != 0) error = errno;
        }
        util::child_exec_or_report(report, error, argv.data(), envp.data());
    }
    // Our side too, so that the group is set before anything signals it.
    (void)::setpgid(pid, pid);
    // Both write ends must be closed on our side, or neither pipe would ever show end-of-file and
    // the next read would block for good.
    output_write.reset();
    report_write.reset();
    // Waits until the exec has happened, which closes the pipe and gives 0, or until an error
    // number arrives.
    const int exec_error = util::read_exec_report(report_read.get());
    if (exec_error != 0) {
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(exec_error == ENOENT
                                   ? fmt::format("LibreOffice is not installed ({} was not found)", args[0])
                                   : system_text(exec_error));
    }
    return ConverterChild{pid, std::move(output_read)};
}

// Keeps the last of the converter's output until it ends or the deadline
// passes; the group is killed and the child reaped either way.
RunOutcome watch_converter(pid_t pid, int output, std::chrono::steady_clock::time_point deadline) {
    RunOutcome outcome;
    std::vector<char> buffer(1 << 16);
    bool reaped = false;
    int status = 0;
    // Readable once the child has ended, even while a helper of it still
    // holds the output pipe.
    util::UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool output_open = true;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            outcome.timed_out = true;
            break;
        }
        // poll passes over a negative descriptor, so a closed output pipe no longer wakes the
        // loop.
        pollfd waiting[2] = {{output_open ? output : -1, POLLIN, 0}, {exited.get(), POLLIN, 0}};
        // At most 100 ms per wait, which bounds how late an exit is noticed when there is no
        // process descriptor.
        const int ready = ::poll(waiting, 2, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) break;
        // Output comes first: when the child has ended but the pipe still holds data, this is
        // skipped and the data is read, so the converter's last words are not lost.
        if (ready <= 0 || (waiting[0].revents == 0 && waiting[1].revents != 0)) {
            // Without a process descriptor the exit is looked for at each tick.
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                break;
            }
            continue;
        }
        if (waiting[0].revents == 0) continue;
        const ssize_t got = ::read(output, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Every writer is gone; the exit itself is waited for below.
            output_open = false;
            if (exited.get() < 0) break;
            continue;
        }
        outcome.output.append(buffer.data(), static_cast<std::size_t>(got));
        // Trimmed only past twice the kept size, so that the text is not moved at every read:
        // above 131072 bytes it is cut back to the last 65536. The cut after the loop brings
        // anything in between down to that size.
        if (outcome.output.size() > 2 * kept_output_bytes) {
            outcome.output.erase(0, outcome.output.size() - kept_output_bytes);
        }
    }
    if (outcome.output.size() > kept_output_bytes) outcome.output.erase(0, outcome.output.size() - kept_output_bytes);
    // Must come before the wait below, which would otherwise last as long as the hanging
    // converter. The negative pid addresses the whole group.
    if (outcome.timed_out) ::kill(-pid, SIGKILL);
    // Skipped when the loop has already reaped the child; a wait broken off by a signal is taken
    // up again.
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // Whatever the converter left behind in its group goes with it.
    ::kill(-pid, SIGKILL);
    outcome.status = status;
    return outcome;
}

// Runs the converter once; the group is killed and reaped on every path.
std::expected<RunOutcome, std::string> run_once(const std::vector<std::string>& args,
                                                const std::vector<std::string>& env,
                                                std::chrono::steady_clock::time_point deadline) {
    auto child = start_converter(args, env);
    if (!child) return std::unexpected(std::move(child).error());
    return watch_converter(child->pid, child->output.get(), deadline);
}

std::string last_bytes(const std::string& output) {
    // With 600 bytes of output, `from` is 100 and the last 500 are shown. The cut may fall inside
    // a multi-byte character, hence the repair to valid UTF-8.
    const std::size_t from = output.size() > shown_output_bytes ? output.size() - shown_output_bytes : 0;
    return util::text::to_valid_utf8(std::string_view(output).substr(from));
}

}  // namespace

const std::shared_ptr<runtime::FairSemaphore>& default_slots() {
    // Made once, at the first call, even if several threads arrive together.
    static const auto slots = std::make_shared<runtime::FairSemaphore>(2);
    return slots;
}

std::expected<std::string, std::string> convert_to_pdf(int source_fd, std::string_view extension,
                                                       const ConvertOptions& options) {
    // Declared before the first return, so the folder goes even when no slot or no copy is had.
    const FolderCleanup cleanup(options.work_folder);
    const auto& slots = options.slots ? options.slots : default_slots();
    // Held until the function returns. The wait does not count against the time limit, because the
    // deadline is set further down.
    auto permit = slots->acquire_oneshot().wait();
    if (!permit) return std::unexpected(std::string("the conversion slots are gone"));

    const auto& folder = options.work_folder;
    const auto source = folder / fmt::format("in.{}", extension);
    if (auto copied = copy_source(source_fd, source, options.max_source_bytes); !copied) {
        return std::unexpected(std::move(copied).error());
    }
    // Only a missing program is answered here; any other obstacle is left for the exec to report.
    if (::access(options.program.c_str(), X_OK) != 0 && errno == ENOENT) {
        return std::unexpected(
            fmt::format("LibreOffice is not installed ({} was not found)", options.program.string()));
    }
    // The order matters to the tests' fake converters, which find the output folder as argument 11
    // and the source as argument 12.
    const std::vector<std::string> args{options.program.string(),
                                        fmt::format("-env:UserInstallation=file://{}/profile", folder.string()),
                                        "--headless",
                                        "--invisible",
                                        "--norestore",
                                        "--nolockcheck",
                                        "--nologo",
                                        "--nodefault",
                                        "--convert-to",
                                        "pdf",
                                        "--outdir",
                                        (folder / "out").string(),
                                        source.string()};
    // The converter's whole environment: nothing is inherited from this process.
    const std::vector<std::string> env{"HOME=" + folder.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                       "TMPDIR=" + folder.string()};
    // One deadline for both attempts, so a restart gets only the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    const auto timed_out = [&] {
        return fmt::format("timed out after {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(options.timeout).count());
    };
    RunOutcome outcome;
    // A second attempt follows only the restart status. If that comes twice, the loop ends and 81
    // is reported below like any other failing status.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto run = BC_TRY(run_once(args, env, deadline));
        outcome = std::move(run);
        if (outcome.timed_out) return std::unexpected(timed_out());
        if (!(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == restart_requested)) break;
    }
    if (WIFSIGNALED(outcome.status)) {
        return std::unexpected(fmt::format("the converter was killed by signal {}", WTERMSIG(outcome.status)));
    }
    if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) != 0) {
        return std::unexpected(fmt::format("the converter exited with status {}: {}", WEXITSTATUS(outcome.status),
                                           last_bytes(outcome.output)));
    }
    // The name follows from the source's, \"in\" plus the extension. A symbolic link in its place
    // is refused, and O_NONBLOCK keeps a named pipe from blocking the open.
    util::UniqueFd pdf(::open((folder / "out" / "in.pdf").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (pdf.get() < 0) {
        if (errno == ENOENT) return std::unexpected(std::string("the converter wrote no PDF"));
        return std::unexpected(system_text(errno));
    }
    std::string bytes;
    // With the default of 20971520 the reading stops at 20971521 bytes, so the caller can tell a
    // PDF that is too large from one that just fits.
    const std::size_t limit = options.max_pdf_bytes + 1;
    std::vector<char> buffer(1 << 16);
    while (bytes.size() < limit) {
        const ssize_t got = ::read(pdf.get(), buffer.data(), std::min(buffer.size(), limit - bytes.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(system_text(errno));
        }
        if (got == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

}  // namespace bc::platform::os::office
