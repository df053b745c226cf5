/*
 * Ties a profile folder to one Chromium through an exclusive flock and settles conflicts over it.
 * Taking the lock is tried without blocking; on a conflict the holder's text is read through the
 * same descriptor and the process it names is judged by its /proc files, which decides between
 * failing at once and waiting. The text is written separately, after the lock is taken, and a
 * later contender parses it back, so writer and parser must agree on its form.
 */
#include "platform/cef/chromium/profile_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <system_error>
#include <thread>

#include "util/log.hpp"

namespace bc::platform::cef::chromium {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_lock_log_target = "brindlecourt_lib::platform::cef::chromium";
// The holder text is short; anything longer is not ours.
constexpr std::size_t k_lock_text_limit = 512;

// Fields of /proc/<pid>/stat after the command name.
struct ProcStat {
    char state = 0;
    pid_t ppid = 0;
    pid_t session = 0;
};

// The command name may itself hold spaces and parentheses, so the fields are counted from the last
// ')'. From "42 (a) b) S 1 42 42 ..." this reads state S, parent 1 and session 42. A process that
// is gone gives empty text and so nothing.
std::optional<ProcStat> lock_proc_stat(pid_t pid) {
    std::string stat = read_proc_text(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    ProcStat out;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(rest >> out.state >> ppid >> pgrp >> session)) return std::nullopt;
    out.ppid = static_cast<pid_t>(ppid);
    out.session = static_cast<pid_t>(session);
    return out;
}

// An empty path means the link could not be read, so callers must not take two empty results for
// the same program.
fs::path lock_exe(pid_t pid) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    return ec ? fs::path() : exe;
}

std::string lock_host_name() {
    // Zero-filled and passed one byte short, so the name ends in a null even when it is cut.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::string lock_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

std::optional<ProfileLockHolder> lock_holder(int fd) {
    char text[k_lock_text_limit];
    ssize_t n = ::pread(fd, text, sizeof text, 0);
    // An empty file is normal between taking the lock and recording the holder; the contender then
    // reports the holder as unknown.
    if (n <= 0) return std::nullopt;
    return parse_lock_holder(std::string_view(text, static_cast<std::size_t>(n)));
}

}  // namespace

std::string read_proc_text(const fs::path& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    std::string text;
    char buffer[4096];
    while (text.size() < limit) {
        // Reads go on until one returns nothing, as /proc files do not state their size up front;
        // the min keeps the text from passing the limit.
        const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size()));
        if (n < 0 && errno == EINTR) continue;
        // An error part way drops what was read, so a caller does not parse half a file.
        if (n < 0) return {};
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

bool process_running(pid_t pid) {
    auto stat = lock_proc_stat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

std::optional<ProfileLockHolder> parse_lock_holder(std::string_view text) {
    // The last dash splits the text: "my-host-123" gives host "my-host" and pid 123. An empty
    // host, an empty number, or anything after the digits, even a newline, gives nothing.
    auto dash = text.rfind('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 >= text.size()) return std::nullopt;
    long pid = 0;
    auto [end, err] = std::from_chars(text.data() + dash + 1, text.data() + text.size(), pid);
    if (err != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return ProfileLockHolder{std::string(text.substr(0, dash)), static_cast<pid_t>(pid)};
}

bool is_orphaned_chromium(pid_t pid, const fs::path& folder) {
    auto stat = lock_proc_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->session != pid) return false;
    if (stat->ppid == ::getpid()) return false;
    fs::path own_exe = lock_exe(::getpid());
    // A parent running the same executable still drives this Chromium. The check for an empty own
    // path keeps two unreadable links from counting as a match.
    if (stat->ppid > 1 && !own_exe.empty() && lock_exe(stat->ppid) == own_exe) return false;
    std::string cmdline = read_proc_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::error_code ec;
    // Compared as text: the path is made absolute and normalized, but symlinks in it are not
    // resolved.
    const std::string folder_arg = "--user-data-dir=" + fs::absolute(folder, ec).lexically_normal().string();
    bool pipe = false;
    bool ours = false;
    std::size_t at = 0;
    // Arguments are separated by null bytes and compared whole, so a folder "/p/1" does not match
    // a process on "/p/10". The last one may lack its null.
    while (at < cmdline.size()) {
        std::size_t end = cmdline.find('\0', at);
        if (end == std::string::npos) end = cmdline.size();
        std::string_view arg(cmdline.data() + at, end - at);
        pipe = pipe || arg == "--remote-debugging-pipe";
        ours = ours || arg == folder_arg;
        at = end + 1;
    }
    return pipe && ours;
}

Result<UniqueFd> take_profile_lock(const fs::path& folder, std::chrono::milliseconds orphan_bound) {
    const fs::path path = folder / k_profile_lock_file;
    // No O_TRUNC, as the text of a present holder must survive this open. O_NOFOLLOW makes the
    // open fail when the lock file's name is a symlink.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return fail("failed to lock {}: {}", path.string(), lock_errno_text(errno));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK) return fail("failed to lock {}: {}", path.string(), lock_errno_text(errno));

    auto holder = lock_holder(fd.get());
    if (!holder) return fail("the profile is in use by another Chromium (holder unknown)");
    // A pid means something on its own host only; looking up another host's number in the local
    // /proc would judge an unrelated process.
    if (holder->host != lock_host_name()) {
        return fail("the profile is in use by another Chromium (pid {})", holder->pid);
    }
    // The Chromium it names may have ended while a helper it forked still
    // holds a copy as it dies (a stop during the start, say): that one goes
    // on its own, so the lock is only waited for. Its group is not signalled:
    // the ended leader's number may be another process's by now.
    if (process_running(holder->pid)) {
        if (!is_orphaned_chromium(holder->pid, folder)) {
            return fail("the profile is in use by another Chromium (pid {})", holder->pid);
        }
        // A session leader leads its process group too: the group takes its helpers.
        ::kill(-holder->pid, SIGKILL);
        log::warn(k_lock_log_target, "stopped an orphaned Chromium (pid {}) on {}", holder->pid, folder.string());
    }
    auto deadline = std::chrono::steady_clock::now() + orphan_bound;
    for (;;) {
        // Tried before the deadline is checked, so even a bound of zero gets one more attempt.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("the profile is in use by another Chromium (pid {})", holder->pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Result<void> record_lock_holder(int lock_fd, pid_t pid) {
    const std::string text = lock_host_name() + "-" + std::to_string(pid);
    // Truncated first, or a shorter text would keep the tail of a longer one: "host-7" written
    // over "host-12345" would read "host-72345", a valid but wrong pid.
    if (::ftruncate(lock_fd, 0) != 0 ||
        ::pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        return fail("failed to write the profile lock: {}", lock_errno_text(errno));
    }
    return {};
}

}  // namespace bc::platform::cef::chromium
