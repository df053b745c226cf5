/*
 * Runs a private PostgreSQL server as a child process for one data root, reached through a Unix
 * socket. Opening follows a fixed order: account, folders, folder lock, cluster, crash clean-up,
 * access files, socket folder, server, first connection. The lock precedes all work on the
 * cluster, because the later steps delete files and signal processes on the assumption that no
 * other instance uses the folder. Stopping ends the server first and gives the lock back last. The
 * template function builds a reusable cluster through the same initdb path, under a lock of its
 * own.
 */
#include "plugins/db/engine/engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "util/atomic_file.hpp"
#include "util/child_exec.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace bc::plugins::db::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view engine_log_target = "brindlecourt_lib::plugins::db::engine";
constexpr std::string_view engine_socket_name = ".s.PGSQL.5432";
// sun_path holds 108 bytes with the terminating NUL.
constexpr std::size_t engine_socket_path_limit = 107;
constexpr std::string_view engine_fallback_socket_prefix = "/tmp/bc-pg-";

std::string engine_errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Who runs initdb and the server: ourselves, or the postgres account when root.
struct EngineAccount {
    // Set when our effective user id is 0; only then do files change owner and the child change
    // identity.
    bool as_root = false;
    uid_t uid = 0;
    gid_t gid = 0;
    // Supplementary groups of the postgres account, filled only as root. The child applies them,
    // and the reachability check reads them.
    std::vector<gid_t> groups;
    // The OS user that connects (peer authentication maps it to database_user).
    std::string client_user;
};

// Looks up our own account first and, as root, postgres second: client_user stays the name of the
// process that connects, while uid and gid become those the server runs under. Without root both
// describe the same user.
Result<EngineAccount> engine_account() {
    EngineAccount account;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    uid_t self = ::geteuid();
    if (::getpwuid_r(self, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return fail("no account name for user id {}", self);
    }
    // Copied into a string here because pw_name points into `buffer`, which the second lookup
    // overwrites.
    account.client_user = entry.pw_name;
    account.uid = self;
    account.gid = ::getegid();
    if (self != 0) return account;

    account.as_root = true;
    if (::getpwnam_r("postgres", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return fail("the postgres account is missing (the database server cannot run as root)");
    }
    account.uid = entry.pw_uid;
    account.gid = entry.pw_gid;
    int count = 64;
    account.groups.resize(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist returns -1 and stores the needed number in
    // `count`: an account in 70 groups gets a second call with 70 slots. On success `count` is the
    // number found, and the last resize drops the unused slots.
    if (::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count);
    }
    account.groups.resize(static_cast<std::size_t>(count));
    return account;
}

// Does nothing without root, so callers need not ask first. lchown changes a symbolic link itself
// and not its target, which matters for trees that contain links.
Result<void> engine_chown(const EngineAccount& account, const fs::path& path) {
    if (!account.as_root) return {};
    if (::lchown(path.c_str(), account.uid, account.gid) != 0) {
        return fail("failed to hand {} to the postgres account: {}", path.string(), engine_errno_text(errno));
    }
    return {};
}

// Creates `path` (mode 0700) when missing and makes it 0700 when it exists.
Result<void> engine_private_dir(const EngineAccount& account, const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("failed to create {}: {}", path.string(), engine_errno_text(errno));
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path is refused even when it points
    // to a folder. The check has to precede chmod, which would follow the link.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("{} is not a folder", path.string());
    }
    // mkdir's mode is cut by the umask and has no effect on a folder that already exists, so the
    // mode is set separately.
    if (::chmod(path.c_str(), 0700) != 0) {
        return fail("failed to set the mode of {}: {}", path.string(), engine_errno_text(errno));
    }
    return engine_chown(account, path);
}

Result<void> engine_create_data_root(const EngineAccount& account, const fs::path& root) {
    std::error_code ec;
    if (!fs::exists(root, ec)) {
        // Missing parents are made private as well; as root they keep the search
        // bit for others, or the postgres account could not pass through them.
        mode_t mode = account.as_root ? 0701 : 0700;
        fs::path partial;
        // An absolute path yields "/" first and then each name: /a/b is tried as "/", "/a" and
        // "/a/b". Parts that exist answer EEXIST and keep their mode.
        for (const auto& part : root) {
            partial /= part;
            if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
                return fail("failed to create {}: {}", partial.string(), engine_errno_text(errno));
            }
        }
    }
    if (!account.as_root) return {};
    // The postgres account must pass through the data root to reach `db`; search
    // without listing is all it gets.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) {
        return fail("failed to inspect {}: {}", root.string(), engine_errno_text(errno));
    }
    // Adds the one bit and keeps the rest, so 0750 becomes 0751; the mask 07777 carries set-id and
    // sticky bits over. A root that already has the bit is not touched.
    if ((st.st_mode & S_IXOTH) == 0 && ::chmod(root.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) {
        return fail("failed to set the mode of {}: {}", root.string(), engine_errno_text(errno));
    }
    return {};
}

// Walks from "/" down and asks at each component whether the postgres account may search it, as
// others, as owner or through a group. A closed parent is then reported by name here, before a
// child process fails on it with a less telling message.
Result<void> engine_check_reachable(const EngineAccount& account, const fs::path& folder) {
    if (!account.as_root) return {};
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        struct stat st {};
        if (::stat(partial.c_str(), &st) != 0) {
            return fail("failed to inspect {}: {}", partial.string(), engine_errno_text(errno));
        }
        bool in_group = st.st_gid == account.gid;
        for (gid_t g : account.groups) in_group = in_group || g == st.st_gid;
        bool searchable = (st.st_mode & S_IXOTH) != 0 || (st.st_uid == account.uid && (st.st_mode & S_IXUSR) != 0) ||
                          (in_group && (st.st_mode & S_IXGRP) != 0);
        if (!searchable) {
            return fail("the postgres account cannot reach {}: {} is not searchable by it", folder.string(),
                        partial.string());
        }
    }
    return {};
}

// A file that is missing or cannot be opened gives an empty string and no error. Callers rely on
// that for processes that vanish from /proc and for a postmaster.pid that is not there yet.
std::string engine_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The last lines of a log, for failure texts.
std::string engine_log_tail(const fs::path& log) {
    std::string text = engine_read_file(log);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    constexpr std::size_t keep = 600;
    // Keeps the last 600 bytes and then drops everything up to the first newline among them, since
    // the cut tends to fall inside a line. When those bytes hold no newline, the cut line is kept
    // as it is.
    if (text.size() > keep) {
        text = text.substr(text.size() - keep);
        auto nl = text.find('\n');
        if (nl != std::string::npos) text = text.substr(nl + 1);
    }
    // Newlines become blanks so that the tail fits into a one-line failure text.
    for (auto& c : text) {
        if (c == '\n') c = ' ';
    }
    return text.empty() ? std::string("(no output)") : text;
}

// Writes in place, which is enough here because its targets lie in a staged cluster that no server
// reads yet. The bytes are synced before the caller's rename makes the cluster visible.
Result<void> engine_write_file(const EngineAccount& account, const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("failed to write {}: {}", path.string(), engine_errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A signal may interrupt the write, and a write may take fewer bytes than offered; in both
        // cases the loop goes on from `done`.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may change errno.
            int error = errno;
            ::close(fd);
            return fail("failed to write {}: {}", path.string(), engine_errno_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        return fail("failed to write {}: {}", path.string(), engine_errno_text(errno));
    }
    return engine_chown(account, path);
}

// A process started by fork and exec, with its output in a log file.
struct EngineSpawn {
    // The first element is the path of the program, and it also names the program in failure
    // texts.
    std::vector<std::string> argv;
    fs::path log;
    // The signal the child asks for in case its parent dies: SIGKILL for initdb, SIGINT or none
    // for the server.
    int death_signal = 0;  // 0: none
};

// The child's descriptors: its output, its input, and a close-on-exec pipe on
// which it reports a failed exec.
struct EngineSpawnFds {
    util::UniqueFd log;
    util::UniqueFd null;
    util::UniqueFd report_read;
    util::UniqueFd report_write;
};

// Opens everything the child needs while failures can still be returned as ordinary errors. All
// descriptors are close-on-exec, so a program that another thread starts meanwhile does not keep
// them. The log is truncated and thus holds the output of one run.
Result<EngineSpawnFds> engine_spawn_fds(const EngineAccount& account, const EngineSpawn& spawn) {
    EngineSpawnFds fds;
    fds.log = util::UniqueFd(::open(spawn.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fds.log.get() < 0) return fail("failed to open {}: {}", spawn.log.string(), engine_errno_text(errno));
    fds.null = util::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int report[2] = {-1, -1};
    if (fds.null.get() < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        return fail("failed to prepare {}: {}", spawn.argv[0], engine_errno_text(errno));
    }
    fds.report_read = util::UniqueFd(report[0]);
    fds.report_write = util::UniqueFd(report[1]);
    // The log stays readable for us either way; the server only needs to write it.
    (void)engine_chown(account, spawn.log);  // best effort: the server writes through our descriptor
    return fds;
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed.
struct EngineChildPlan {
    // Points into the strings of EngineSpawn::argv and ends with a null pointer, so that spawn
    // must outlive the plan.
    std::vector<char*> argv;
    char** envp = nullptr;
    int null_fd = -1;
    int log_fd = -1;
    int report_fd = -1;
    // Recorded before the fork, so it names the real parent even if that process is gone by the
    // time the child runs.
    pid_t parent = 0;
    int death_signal = 0;
    const EngineAccount* account = nullptr;
};

// In the forked child: a clean signal state, its own process group, the log as
// output, no inherited descriptors (the folder's flock above all), the
// account's identity, the death signal, then exec. A failure is written to
// the report pipe as an errno.
[[noreturn]] void engine_child_exec(const EngineChildPlan& plan) {
    util::child_reset_signals();
    ::setpgid(0, 0);
    const int sources[] = {plan.null_fd, plan.log_fd, plan.log_fd, plan.report_fd};
    int report = plan.report_fd;
    int error = util::child_place_fds(sources, report);
    ::umask(077);
    const EngineAccount& account = *plan.account;
    if (error == 0 && account.as_root) {
        // The order matters: after setuid has given up root, setgroups and setgid would be
        // refused. The chain ends at the first failure, so errno belongs to the call that failed.
        if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0) {
            error = errno;
        }
    }
    // setuid clears the death signal, so it is set afterwards.
    if (error == 0) util::child_set_death_signal(plan.death_signal, plan.parent);
    util::child_exec_or_report(report, error, plan.argv.data(), plan.envp);
}

// Returns the pid only after the report pipe has shown that the exec went through. If a step in
// the child failed, the child is reaped here and its errno becomes the error, so a caller that
// gets an error has no process to clean up.
Result<pid_t> engine_spawn(const EngineAccount& account, const ForkExecutor& fork_on, const EngineSpawn& spawn) {
    EngineSpawnFds fds = BC_TRY(engine_spawn_fds(account, spawn));
    // This is the child's whole environment. Variables of ours such as PGDATA or LANG therefore
    // cannot change what initdb or the server does. It is a writable array because envp takes
    // char*.
    static char engine_env_path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {engine_env_path, nullptr};
    EngineChildPlan plan;
    for (const auto& a : spawn.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
    plan.argv.push_back(nullptr);
    plan.envp = envp;
    plan.null_fd = fds.null.get();
    plan.log_fd = fds.log.get();
    plan.report_fd = fds.report_write.get();
    plan.parent = ::getpid();
    plan.death_signal = spawn.death_signal;
    plan.account = &account;

    pid_t pid = -1;
    int fork_error = 0;
    // Captures locals by reference, and `pid` is read as soon as the executor returns, so an
    // executor must have run the job to its end by then.
    auto job = [&] {
        pid = ::fork();
        if (pid == 0) engine_child_exec(plan);
        if (pid < 0) fork_error = errno;
    };
    // On Linux the parent-death signal fires when the forking thread ends, not only when the whole
    // process does. An executor lets the caller fork on a thread that lives long enough.
    if (fork_on) {
        fork_on(job);
    } else {
        job();
    }
    // Only the child's copies of these stay open, so the report pipe ends with its exec.
    fds.log.reset();
    fds.null.reset();
    fds.report_write.reset();
    if (pid < 0) return fail("failed to start {}: {}", spawn.argv[0], engine_errno_text(fork_error));
    if (const int child_error = util::read_exec_report(fds.report_read.get()); child_error != 0) {
        ::waitpid(pid, nullptr, 0);
        return fail("failed to start {}: {}", spawn.argv[0], engine_errno_text(child_error));
    }
    return pid;
}

// Waits for a child of ours; nullopt when it still runs at the deadline.
std::optional<int> engine_wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    // The deadline is tested after waitpid, so even a zero timeout looks at the child once.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return 0;  // not ours any more: nothing to wait for
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Whether a process exists and has not exited (a zombie has exited).
bool engine_process_alive(pid_t pid) {
    std::string stat = engine_read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    // The second field of stat is the command name in parentheses, which may itself contain blanks
    // or ')', so the last ')' is taken. In "123 (postgres) S 1" the state letter S stands two
    // characters after it. A process that is gone reads as empty text and counts as not alive.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

pid_t engine_parent_pid(pid_t pid) {
    std::string stat = engine_read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // What follows the name starts with the state and the parent: "S 1" gives parent 1. A vanished
    // process has returned 0 above, which matches no pid in the caller's list.
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    return static_cast<pid_t>(ppid);
}

// Live postgres processes whose working folder is the cluster: a server left
// behind by a crash (the postmaster and its children all chdir there).
std::vector<pid_t> engine_servers_in(const fs::path& data_dir) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries of /proc that are not processes: for "self" strtol converts nothing and
        // gives 0, and a name with trailing letters leaves `end` before the terminator.
        if (pid <= 0 || *end != '\0') continue;
        std::error_code ec;
        fs::path base = fs::path("/proc") / entry->d_name;
        fs::path cwd = fs::read_symlink(base / "cwd", ec);
        // Compared as plain paths, which works because the data folder is derived from the
        // canonical data root and the kernel also reports a resolved path. Processes that ended
        // meanwhile, or whose link we may not read, are skipped.
        if (ec || cwd != data_dir) continue;
        std::string exe = fs::read_symlink(base / "exe", ec).filename().string();
        // Tests the prefix only, since the link of a running program whose file was replaced reads
        // "postgres (deleted)".
        if (ec || exe.rfind("postgres", 0) != 0) continue;
        if (engine_process_alive(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

// Polls /proc instead of calling waitpid, because an orphaned server need not be a child of this
// process. An empty list counts as gone at once.
bool engine_all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool any = false;
        for (pid_t p : pids) any = any || engine_process_alive(p);
        if (!any) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Line n of the file is element n-1, without its newline; empty text gives an empty list. Callers
// check the size before they index.
std::vector<std::string> engine_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Removes the server's socket and the lock file beside it. Errors are dropped, as either file may
// well be missing.
void engine_remove_socket_files(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / engine_socket_name, ec);
    fs::remove(folder / (std::string(engine_socket_name) + ".lock"), ec);
}

// Clears what a crash left under our lock: an orphaned server is stopped, and a
// postmaster.pid (and socket lock) naming a dead or reused process is removed.
Result<void> engine_clear_stale(const fs::path& data_dir, const EngineOptions& options) {
    // The caller must hold the folder lock: only then is a server found in this folder an orphan
    // and not one in use by another instance.
    fs::path pid_file = data_dir / "postmaster.pid";
    std::vector<std::string> lines = engine_lines(engine_read_file(pid_file));
    std::vector<pid_t> servers = engine_servers_in(data_dir);
    if (!servers.empty()) {
        // The first line of postmaster.pid is the postmaster's pid. Without the file 0 is used,
        // which equals no listed process.
        pid_t recorded = lines.empty() ? 0 : static_cast<pid_t>(std::atol(lines[0].c_str()));
        std::vector<pid_t> postmasters;
        for (pid_t p : servers) {
            bool child = false;
            // A process whose parent is also in the list is a helper of that server. With 100
            // (parent 1), 101 and 102 (both parent 100), only 100 is kept. If 100 has died, the
            // parents of 101 and 102 are no longer listed, so both are signalled directly.
            for (pid_t q : servers) child = child || engine_parent_pid(p) == q;
            if (p == recorded || !child) postmasters.push_back(p);
        }
        log::warn(engine_log_target, "stopping an orphaned database server (pid {})",
                  postmasters.empty() ? 0 : postmasters.front());
        // SIGINT asks for a fast shutdown and SIGQUIT for an immediate one; a postmaster passes
        // both on to its children. It cannot pass on SIGKILL, so that goes to each process found.
        // Every step waits up to stop_timeout for the whole list.
        for (int sig : {SIGINT, SIGQUIT, SIGKILL}) {
            for (pid_t p : (sig == SIGKILL ? servers : postmasters)) ::kill(p, sig);
            if (engine_all_gone(servers, options.stop_timeout)) break;
            if (sig == SIGKILL) return fail("an orphaned database server in {} does not stop", data_dir.string());
        }
        // Read again because a server that shut down in order has removed the file itself.
        lines = engine_lines(engine_read_file(pid_file));
    }
    std::error_code ec;
    if (fs::exists(pid_file, ec)) {
        log::warn(engine_log_target, "removing a stale postmaster.pid from {}", data_dir.string());
        // The fifth line names the socket folder. It is removed only if it carries our own /tmp
        // prefix; run/ inside the database folder is emptied later by engine_socket_dir.
        if (lines.size() >= 5) {
            std::string socket_dir(util::text::trim(lines[4]));
            if (socket_dir.rfind(engine_fallback_socket_prefix, 0) == 0) {
                engine_remove_socket_files(socket_dir);
                ::rmdir(socket_dir.c_str());
            }
        }
        // fs::remove also returns false, without an error, when the file is already gone; that is
        // no failure.
        if (!fs::remove(pid_file, ec) && ec) {
            return fail("failed to remove the stale {}: {}", pid_file.string(), ec.message());
        }
    }
    return {};
}

// initdb's flags after the program and the folder; a cluster template records
// them, so a build that changes them makes a new one.
std::vector<std::string> engine_initdb_flags() {
    // The C locale sorts text by its bytes, so index order does not depend on the system's locale
    // data, while C.UTF-8 still classifies letters beyond ASCII.
    return {"-U",
            std::string(database_user),
            "-E",
            "UTF8",
            "--locale=C",
            "--lc-ctype=C.UTF-8",
            "--auth-local=peer",
            "--auth-host=reject",
            "--no-instructions"};
}

// fsyncs a folder so that a rename inside it survives a crash.
void engine_sync_dir(const fs::path& dir) {
    // Best effort: a folder that cannot be opened is left unsynced, and the caller is not told.
    util::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
}

// Gives `staged` (a complete cluster) its access files and renames it to `data_dir`.
Result<void> engine_publish_cluster(const EngineAccount& account, const fs::path& staged, const fs::path& data_dir) {
    // Peer authentication on the socket only: no password exists anywhere.
    BC_TRY(engine_write_file(account, staged / "pg_hba.conf", hba_conf_text()));
    BC_TRY(engine_write_file(account, staged / "pg_ident.conf", ident_conf_text(account.client_user)));
    // Comes last, so that `data_dir` is either absent or complete; engine_ensure_cluster relies on
    // this when it takes PG_VERSION as proof of a finished cluster. Both folders must lie on the
    // same file system, or the rename fails.
    if (::rename(staged.c_str(), data_dir.c_str()) != 0) {
        return fail("failed to rename {} to {}: {}", staged.string(), data_dir.string(), engine_errno_text(errno));
    }
    engine_sync_dir(data_dir.parent_path());
    return {};
}

Result<void> engine_initdb(const EngineAccount& account, const EngineOptions& options, const fs::path& db_dir,
                           const fs::path& data_dir, const std::vector<std::string>& extra_flags = {}) {
    fs::path tmp = db_dir / "data.initdb-tmp";
    std::error_code ec;
    // Clears what an interrupted run left, because initdb refuses a folder that is not empty. A
    // missing folder is no error for remove_all.
    fs::remove_all(tmp, ec);
    if (ec) return fail("failed to remove {}: {}", tmp.string(), ec.message());
    fs::path log = db_dir / "initdb.log";
    EngineSpawn spawn;
    spawn.argv = {(options.bin_dir / "initdb").string(), "-D", tmp.string()};
    for (auto& flag : engine_initdb_flags()) spawn.argv.push_back(std::move(flag));
    for (const auto& flag : extra_flags) spawn.argv.push_back(flag);
    spawn.log = log;
    // An abrupt kill does no harm here, as the half-made folder is thrown away by the next run.
    spawn.death_signal = SIGKILL;
    pid_t pid = BC_TRY(engine_spawn(account, options.fork_on, spawn));
    std::optional<int> status = engine_wait_child(pid, options.start_timeout);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail("initdb did not finish within {} ms", options.start_timeout.count());
    }
    // A death by signal counts as a failure just like a nonzero exit code; the reason is taken
    // from the end of the log.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return fail("initdb failed: {}", engine_log_tail(log));
    }
    BC_TRY(engine_publish_cluster(account, tmp, data_dir));
    log::info(engine_log_target, "created the database cluster in {}", data_dir.string());
    return {};
}

// Copies a shut-down cluster file by file (modes kept) and hands every entry
// to the account; as root the template may belong to anyone.
Result<void> engine_copy_tree(const EngineAccount& account, const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Links are recreated as links; without copy_symlinks their targets would be copied in their
    // place.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return fail("failed to copy {} to {}: {}", from.string(), to.string(), ec.message());
    // The iterator below visits what lies inside `to` but not `to` itself, so the top folder is
    // handed over separately.
    BC_TRY(engine_chown(account, to));
    for (auto it = fs::recursive_directory_iterator(to, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        BC_TRY(engine_chown(account, it->path()));
    }
    if (ec) return fail("failed to list {}: {}", to.string(), ec.message());
    return {};
}

// A first open that names a template copies it instead of running initdb.
Result<void> engine_copy_template(const EngineAccount& account, const fs::path& cluster_template,
                                  const fs::path& db_dir, const fs::path& data_dir) {
    std::error_code ec;
    if (!fs::exists(cluster_template / "PG_VERSION", ec)) {
        return fail("{} holds no database cluster to copy", cluster_template.string());
    }
    fs::path tmp = db_dir / "data.initdb-tmp";
    fs::remove_all(tmp, ec);
    if (ec) return fail("failed to remove {}: {}", tmp.string(), ec.message());
    // Goes through the same side folder as initdb, so a crash halfway leaves no `data_dir`.
    // Publishing then replaces the template's access files with ones for the present client user.
    BC_TRY(engine_copy_tree(account, cluster_template, tmp));
    BC_TRY(engine_publish_cluster(account, tmp, data_dir));
    log::info(engine_log_target, "copied the database cluster {} to {}", cluster_template.string(), data_dir.string());
    return {};
}

// The cluster exists after this: made on first open, or found complete.
Result<void> engine_ensure_cluster(const EngineAccount& account, const EngineOptions& options, const fs::path& db_dir,
                                   const fs::path& data_dir) {
    std::error_code ec;
    if (fs::exists(data_dir / "PG_VERSION", ec)) return {};
    // A finished cluster arrives by rename, so a folder without PG_VERSION did not come from here.
    // It is refused and left alone, since it may hold someone's data.
    if (fs::exists(data_dir, ec)) return fail("{} exists but holds no database cluster", data_dir.string());
    if (!options.cluster_template.empty()) {
        return engine_copy_template(account, options.cluster_template, db_dir, data_dir);
    }
    return engine_initdb(account, options, db_dir, data_dir);
}

// Folders made by an older build carry older access files; the server reads
// them only at start, so they are brought up to date before it starts.
Result<void> engine_update_access_files(const EngineAccount& account, const fs::path& data_dir) {
    const std::pair<const char*, std::string> files[] = {
        {"pg_hba.conf", hba_conf_text()},
        {"pg_ident.conf", ident_conf_text(account.client_user)},
    };
    for (const auto& [name, text] : files) {
        const fs::path path = data_dir / name;
        // An up-to-date file is not written again. One that cannot be read counts as empty text,
        // differs and is replaced.
        if (engine_read_file(path) != text) {
            BC_TRY(write_file_atomic(path, text, 0600));
            log::info(engine_log_target, "updated {}", path.string());
        }
        // Also after a crash between the rename and the hand-over.
        BC_TRY(engine_chown(account, path));
    }
    return {};
}

Result<void> engine_copy_module(const EngineAccount& account, const fs::path& module_dir, const fs::path& lib_dir) {
    std::string file = std::string(vector_module_name) + ".so";
    fs::path source = module_dir / file;
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail("the vector module is missing at {}", source.string());
    // Copied under a temporary name and then renamed over the target, so the module under its
    // final name is always a whole file and an existing one is not overwritten in place.
    fs::path tmp = lib_dir / (file + ".tmp");
    fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("failed to copy {}: {}", source.string(), ec.message());
    ::chmod(tmp.c_str(), 0700);
    BC_TRY(engine_chown(account, tmp));
    if (::rename(tmp.c_str(), (lib_dir / file).c_str()) != 0) {
        return fail("failed to install {}: {}", (lib_dir / file).string(), engine_errno_text(errno));
    }
    return {};
}

// Quotes a value for a libpq connection string, where a quote and a backslash inside single quotes
// each need a backslash before them: a'b becomes 'a\'b'. Without this a folder name with a blank
// or a quote would break the string apart.
std::string engine_conninfo_value(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

struct EngineFolders {
    fs::path db_dir;
    fs::path data_dir;
    fs::path lib_dir;
};

// The data root and `db` inside it, private, reachable by the server's account.
Result<EngineFolders> engine_prepare_folders(const EngineAccount& account, const fs::path& data_root) {
    BC_TRY(engine_create_data_root(account, data_root));
    std::error_code ec;
    // canonical needs an existing path, which is why the root is created first. The resolved form
    // is also what /proc shows as a server's working folder, so engine_servers_in can compare the
    // two.
    fs::path root = fs::canonical(data_root, ec);
    if (ec) return fail("failed to resolve {}: {}", data_root.string(), ec.message());
    EngineFolders folders{root / "db", root / "db" / "data", root / "db" / "lib"};
    BC_TRY(engine_private_dir(account, folders.db_dir));
    BC_TRY(engine_check_reachable(account, folders.db_dir));
    return folders;
}

// The folder's own lock, held for the Engine's life; a second holder is refused.
Result<util::UniqueFd> engine_lock_folder(const fs::path& db_dir) {
    fs::path lock_path = db_dir / "engine.lock";
    util::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("failed to open {}: {}", lock_path.string(), engine_errno_text(errno));
    // A flock belongs to the opened file, so a second Engine in this same process is refused too,
    // and the kernel frees the lock when the process dies. The file itself stays: if it were
    // deleted, another instance could lock a new file of the same name while the old one is still
    // held.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return fail("database folder {} is in use by another instance", db_dir.string());
        return fail("failed to lock {}: {}", lock_path.string(), engine_errno_text(errno));
    }
    return fd;
}

struct EngineSocketDir {
    fs::path path;
    // Set for a folder made in /tmp, which Engine::stop has to remove; run/ stays where it is.
    bool fallback = false;
};

// run/ inside the database folder, or a short private folder in /tmp when the
// socket's path would not fit in sun_path.
Result<EngineSocketDir> engine_socket_dir(const EngineAccount& account, const fs::path& db_dir) {
    fs::path run_dir = db_dir / "run";
    BC_TRY(engine_private_dir(account, run_dir));
    engine_remove_socket_files(run_dir);
    // The socket name has 13 characters and the slash is one more, so a run folder of up to 93
    // characters fits into 107.
    if ((run_dir / engine_socket_name).string().size() <= engine_socket_path_limit) return EngineSocketDir{run_dir};
    std::string pattern = std::string(engine_fallback_socket_prefix) + "XXXXXX";
    // mkdtemp replaces the six X in place and creates the folder with mode 0700, so `pattern`
    // holds the real name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail("failed to create a socket folder in /tmp: {}", engine_errno_text(errno));
    }
    EngineSocketDir dir{pattern, true};
    BC_TRY(engine_chown(account, dir.path));
    log::info(engine_log_target, "socket path under {} is too long; using {}", run_dir.string(), dir.path.string());
    return dir;
}

// The server's dynamic_library_path: our module's copy first when there is one.
Result<std::string> engine_library_path(const EngineAccount& account, const fs::path& module_dir,
                                        const fs::path& lib_dir) {
    // $libdir is the server's own library folder. It also stays in the path built below, after our
    // copy, so the server's bundled modules are still found.
    if (module_dir.empty()) return std::string("$libdir");
    BC_TRY(engine_private_dir(account, lib_dir));
    BC_TRY(engine_copy_module(account, module_dir, lib_dir));
    return lib_dir.string() + ":$libdir";
}

std::vector<std::string> engine_server_argv(const EngineOptions& options, const fs::path& data_dir,
                                            const fs::path& socket_dir, const std::string& library_path) {
    std::vector<std::string> argv = {(options.bin_dir / "postgres").string(), "-D", data_dir.string(), "-k",
                                     socket_dir.string()};
    // An empty listen_addresses switches TCP off and leaves the socket folder given with -k as the
    // way in. wal_level=minimal and max_wal_senders=0 belong together: the server refuses to start
    // with minimal WAL and senders enabled.
    const std::string settings[] = {"listen_addresses=",
                                    "unix_socket_permissions=0700",
                                    "max_connections=20",
                                    "shared_buffers=32MB",
                                    "huge_pages=off",
                                    "max_worker_processes=4",
                                    "max_parallel_workers_per_gather=0",
                                    "autovacuum_max_workers=2",
                                    "wal_level=minimal",
                                    "max_wal_senders=0",
                                    "jit=off",
                                    "dynamic_library_path=" + library_path};
    // Any other durability turns all three settings off together. That is faster, but a crash of
    // the operating system can then leave the cluster corrupt, so it suits only data that can be
    // made again.
    const bool full = options.durability == Durability::Full;
    const std::string durability[] = {full ? "fsync=on" : "fsync=off",
                                      full ? "synchronous_commit=on" : "synchronous_commit=off",
                                      full ? "full_page_writes=on" : "full_page_writes=off"};
    for (const auto& setting : settings) {
        argv.push_back("-c");
        argv.push_back(setting);
    }
    for (const auto& setting : durability) {
        argv.push_back("-c");
        argv.push_back(setting);
    }
    // Last on purpose: when a setting is given twice, the server takes the later one, so callers
    // can override the defaults above.
    for (const auto& setting : options.server_settings) {
        argv.push_back("-c");
        argv.push_back(setting);
    }
    return argv;
}

struct EngineConnCloser {
    void operator()(PGconn* conn) const { ::PQfinish(conn); }
};
using EngineConn = std::unique_ptr<PGconn, EngineConnCloser>;

// Ready says that the server accepts connections, not that ours succeeded: if it turned our login
// down, the connection stays empty and `refusal` holds libpq's message.
enum class EngineWait { Ready, Exited, TimedOut };

// Polls until postmaster.pid says "ready" and a connection gets through
// (connecting earlier only fills the log with "starting up" lines). Exited
// means the server ended (reaped); `conn` is the first connection when Ready.
EngineWait engine_wait_ready(pid_t pid, const fs::path& data_dir, const std::string& conninfo,
                             std::chrono::milliseconds timeout, EngineConn& conn, std::string& refusal) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return EngineWait::Exited;
        auto lines = engine_lines(engine_read_file(data_dir / "postmaster.pid"));
        // The server adds lines to the file while it starts, and the eighth is its status, so a
        // shorter file means it is too early. The status word is padded with blanks, hence the
        // trim.
        if (lines.size() >= 8 && util::text::trim(lines[7]) == "ready") {
            // PQconnectdb gives back an object even when connecting failed; it carries the error
            // text and must be freed, which `conn` takes care of.
            conn.reset(::PQconnectdb(conninfo.c_str()));
            if (::PQstatus(conn.get()) == CONNECTION_OK) return EngineWait::Ready;
            // A server that answers but refuses us will not change its mind.
            refusal = util::text::trim(::PQerrorMessage(conn.get()));
            conn.reset();
            // PQping also answers OK when a login would be refused, because it only asks whether
            // the server takes connections. That tells a final refusal from a server still
            // starting, which is polled again until the deadline.
            if (::PQping(conninfo.c_str()) == PQPING_OK) return EngineWait::Ready;
        }
        if (std::chrono::steady_clock::now() >= deadline) return EngineWait::TimedOut;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

Result<std::string> engine_read_version(PGconn* conn) {
    PgResult version(::PQexec(conn, "SELECT version()"));
    if (::PQresultStatus(version.get()) != PGRES_TUPLES_OK || ::PQntuples(version.get()) != 1) {
        return fail("failed to read the database server's version: {}", util::text::trim(::PQerrorMessage(conn)));
    }
    return std::string(::PQgetvalue(version.get(), 0, 0));
}

}  // namespace

void PgResultCloser::operator()(pg_result* result) const { ::PQclear(result); }

Result<std::unique_ptr<Engine>> Engine::open(EngineOptions options) {
    if (options.data_root.empty() || !options.data_root.is_absolute()) {
        return fail("the data root must be an absolute path: \"{}\"", options.data_root.string());
    }
    EngineAccount account = BC_TRY(engine_account());
    // From here on an early return destroys the half-built Engine, and its destructor calls
    // stop(). Each resource is therefore stored in a member as soon as a helper hands it over,
    // with a default that stop() skips until then.
    std::unique_ptr<Engine> engine(new Engine());
    Engine& e = *engine;
    e.m_options = std::move(options);
    // Refers to the member, since `options` has been moved from and must not be read any more.
    const EngineOptions& opts = e.m_options;

    EngineFolders folders = BC_TRY(engine_prepare_folders(account, opts.data_root));
    e.m_db_dir = folders.db_dir;
    e.m_data_dir = folders.data_dir;
    e.m_lib_dir = folders.lib_dir;
    // release() passes the descriptor on to the Engine, and stop() closes it.
    e.m_lock_fd = BC_TRY(engine_lock_folder(e.m_db_dir)).release();

    BC_TRY(engine_ensure_cluster(account, opts, e.m_db_dir, e.m_data_dir));
    // Has to precede the steps below, so that no orphaned server still uses the access files and
    // the socket that they replace.
    BC_TRY(engine_clear_stale(e.m_data_dir, opts));
    BC_TRY(engine_update_access_files(account, e.m_data_dir));
    EngineSocketDir socket = BC_TRY(engine_socket_dir(account, e.m_db_dir));
    e.m_socket_dir = socket.path;
    e.m_socket_dir_is_fallback = socket.fallback;
    const std::string library_path = BC_TRY(engine_library_path(account, opts.module_dir, e.m_lib_dir));

    fs::path log = e.m_db_dir / "server.log";
    std::error_code ec;
    // Keeps the log of the previous run and ignores the error when there is none. It must happen
    // before the spawn, which truncates server.log.
    fs::rename(log, e.m_db_dir / "server.previous.log", ec);
    EngineSpawn spawn;
    spawn.argv = engine_server_argv(opts, e.m_data_dir, e.m_socket_dir, library_path);
    spawn.log = log;
    // SIGINT is PostgreSQL's fast shutdown, so the server closes the cluster in order if this
    // process dies.
    spawn.death_signal = opts.death_signal == DeathSignal::Set ? SIGINT : 0;
    e.m_pid = BC_TRY(engine_spawn(account, opts.fork_on, spawn));

    EngineConn conn;
    std::string refusal;
    switch (engine_wait_ready(e.m_pid, e.m_data_dir, e.conninfo(), opts.start_timeout, conn, refusal)) {
        case EngineWait::Ready: break;
        case EngineWait::Exited:
            // The child has been reaped already. Zero keeps stop() from signalling a pid that the
            // system may have given to another process.
            e.m_pid = 0;
            return fail("the database server exited during start-up: {}", engine_log_tail(log));
        case EngineWait::TimedOut:
            (void)e.stop();  // the time-out is the failure to report
            return fail("the database server was not ready within {} ms: {}", opts.start_timeout.count(),
                        engine_log_tail(log));
    }
    // The server is up but refused our login; returning destroys the Engine, which stops it again.
    if (!conn) return fail("failed to connect to the database server: {}", refusal);
    e.m_version_text = BC_TRY(engine_read_version(conn.get()));
    // The Engine owns the connection until take_first_connection hands it out; otherwise stop()
    // closes it.
    e.m_first_conn = conn.release();
    log::info(engine_log_target, "database server ready (pid {}) in {}", e.m_pid, e.m_data_dir.string());
    return engine;
}

namespace {

// Waits for an exclusive flock on `path`, at most `timeout`.
Result<util::UniqueFd> engine_wait_lock(const fs::path& path, std::chrono::milliseconds timeout) {
    // Waits for the holder, unlike engine_lock_folder, because another process at work on the same
    // template is expected to finish and leave a usable result.
    util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail("failed to open {}: {}", path.string(), engine_errno_text(errno));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere and an interrupted call are both tried again; any other error will
        // not go away by waiting.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return fail("failed to lock {}: {}", path.string(), engine_errno_text(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("{} stayed locked for {} ms", path.string(), timeout.count());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fd;
}

// A folder removed with everything in it when it goes out of scope.
struct EngineScratchDir {
    fs::path path;
    ~EngineScratchDir() {
        std::error_code ignored;
        // An empty path means that no folder was made, so there is nothing to remove.
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

}  // namespace

// Returns the cluster inside `folder` and builds it only when there is none or its stamp differs.
// The lock is held until the return, so of several processes that start together one builds and
// the others find the result.
Result<fs::path> prepare_cluster_template(const EngineOptions& options, const fs::path& folder) {
    EngineAccount account = BC_TRY(engine_account());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("failed to create {}: {}", folder.string(), ec.message());
    util::UniqueFd lock = BC_TRY(engine_wait_lock(folder / "template.lock", options.start_timeout));

    const fs::path data = folder / "data";
    const fs::path stamp_path = folder / "initdb.flags";
    // The stamp lists the path of initdb and then each flag on its own line; a different program
    // path or a changed flag makes it differ and leads to a new cluster.
    std::string stamp = (options.bin_dir / "initdb").string();
    // Every test process copies this cluster: 1 MiB WAL segments keep the
    // copy small (the default segment alone is 16 MiB).
    const std::vector<std::string> template_flags = {"--wal-segsize=1"};
    for (const auto& flag : engine_initdb_flags()) stamp += "\n" + flag;
    for (const auto& flag : template_flags) stamp += "\n" + flag;
    if (fs::exists(data / "PG_VERSION", ec) && engine_read_file(stamp_path) == stamp) return data;
    // The stamp is removed first and written last, so a run that breaks off in between leaves none
    // and the next call starts over.
    fs::remove(stamp_path, ec);
    fs::remove_all(data, ec);
    if (ec) return fail("failed to remove {}: {}", data.string(), ec.message());

    // As root initdb runs as postgres, which may not reach `folder` (a build
    // folder in a clone under /root): the cluster is made in /tmp and copied.
    EngineScratchDir scratch;
    // Without root the cluster is made in `folder` itself, and the rename inside engine_initdb
    // already puts it at `data`; `scratch` stays empty.
    fs::path staging = folder;
    if (account.as_root) {
        std::string pattern = "/tmp/bc-cluster-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return fail("failed to create a folder in /tmp: {}", engine_errno_text(errno));
        }
        scratch.path = staging = pattern;
        BC_TRY(engine_chown(account, staging));
    }
    BC_TRY(engine_initdb(account, options, staging, staging / "data", template_flags));
    if (staging != folder) {
        // /tmp may be another file system, which rename cannot cross, so the tree is first copied
        // next to its target and then renamed within `folder`.
        const fs::path copied = folder / "data.copy-tmp";
        fs::remove_all(copied, ec);
        BC_TRY(engine_copy_tree(account, staging / "data", copied));
        if (::rename(copied.c_str(), data.c_str()) != 0) {
            return fail("failed to rename {} to {}: {}", copied.string(), data.string(), engine_errno_text(errno));
        }
    }
    BC_TRY(write_file_atomic(stamp_path, stamp, 0600));
    return data;
}

Engine::~Engine() {
    // Nobody is left to return it to: a server that would not stop is logged.
    if (auto stopped = stop(); !stopped) log::warn(engine_log_target, "{}", stopped.error().to_string());
}

std::string Engine::conninfo(std::string_view dbname, std::string_view user) const {
    return socket_conninfo(m_socket_dir.string(), "", dbname, user);
}

std::string socket_conninfo(std::string_view host, std::string_view port, std::string_view dbname,
                            std::string_view user) {
    // libpq takes a host that begins with a slash as the folder of a Unix socket and not as a host
    // name.
    std::string out = fmt::format("host={} ", engine_conninfo_value(host));
    // An empty port is left out, and libpq falls back to its default.
    if (!port.empty()) out += fmt::format("port={} ", engine_conninfo_value(port));
    out += fmt::format("dbname={} user={} options='' client_encoding=UTF8", engine_conninfo_value(dbname),
                       engine_conninfo_value(user));
    return out;
}

// The map name must match the first word of the lines in ident_conf_text, or no login would be
// mapped.
std::string hba_conf_text() { return "local all all peer map=brindlecourt\n"; }

std::string ident_conf_text(std::string_view client_user) {
    // Gives the client's OS user two roles: for a user u the lines are "brindlecourt u" followed
    // by database_user and by reader_user. OS users without a line are refused by peer
    // authentication.
    return fmt::format("brindlecourt {0} {1}\nbrindlecourt {0} {2}\n", client_user, database_user, reader_user);
}

std::unique_ptr<pg_conn, void (*)(pg_conn*)> Engine::take_first_connection() {
    // Ownership is handed over once: a second call, or one after stop(), gives a null pointer, for
    // which unique_ptr does not run the deleter.
    return {std::exchange(m_first_conn, nullptr), [](pg_conn* conn) { ::PQfinish(conn); }};
}

bool Engine::is_ready() {
    if (m_pid == 0) return false;
    int status = 0;
    // Reaps the server if it has ended and forgets its pid, so that neither a later call nor
    // stop() acts on a number the system may use again.
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        log::warn(engine_log_target, "the database server (pid {}) has exited", m_pid);
        m_pid = 0;
        return false;
    }
    return ::PQping(conninfo().c_str()) == PQPING_OK;
}

Result<void> Engine::stop() {
    // Each part below resets its member when done, so a second call, such as the destructor's
    // after an explicit stop, finds nothing left and succeeds.
    Result<void> result;
    if (m_first_conn != nullptr) {
        ::PQfinish(m_first_conn);
        m_first_conn = nullptr;
    }
    if (m_pid != 0) {
        // Fast shutdown first; an immediate one, then a kill, when it hangs.
        bool stopped = false;
        for (int sig : {SIGINT, SIGQUIT}) {
            ::kill(m_pid, sig);
            // Any exit status counts as stopped. Each signal gets the full stop_timeout, so a
            // hanging server is killed after about twice that time.
            if (engine_wait_child(m_pid, m_options.stop_timeout)) {
                stopped = true;
                break;
            }
        }
        if (!stopped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            // Kept for the end instead of returned here, because the socket folder and the lock
            // must be released in this case too.
            result = fail("the database server (pid {}) did not shut down and was killed", m_pid);
        }
        m_pid = 0;
    }
    if (m_socket_dir_is_fallback) {
        engine_remove_socket_files(m_socket_dir);
        ::rmdir(m_socket_dir.c_str());
        m_socket_dir_is_fallback = false;
    }
    // Released last, when the server is gone and the socket files are cleared, so the next holder
    // finds the folder at rest.
    if (m_lock_fd >= 0) {
        ::close(m_lock_fd);
        m_lock_fd = -1;
    }
    return result;
}

}  // namespace bc::plugins::db::engine
