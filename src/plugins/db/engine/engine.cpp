#include "plugins/db/engine/engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "util/atomic_file.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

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
    bool as_root = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // The OS user that connects (peer authentication maps it to database_user).
    std::string client_user;
};

Result<EngineAccount> engine_account() {
    EngineAccount account;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    uid_t self = ::geteuid();
    if (::getpwuid_r(self, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return fail("no account name for user id {}", self);
    }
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
    if (::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count);
    }
    account.groups.resize(static_cast<std::size_t>(count));
    return account;
}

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
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("{} is not a folder", path.string());
    }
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
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) {
        return fail("failed to inspect {}: {}", root.string(), engine_errno_text(errno));
    }
    if ((st.st_mode & S_IXOTH) == 0 && ::chmod(root.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) {
        return fail("failed to set the mode of {}: {}", root.string(), engine_errno_text(errno));
    }
    return {};
}

Result<void> engine_check_reachable(const EngineAccount& account, const fs::path& folder) {
    if (!account.as_root) return {};
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        struct stat st{};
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
    if (text.size() > keep) {
        text = text.substr(text.size() - keep);
        auto nl = text.find('\n');
        if (nl != std::string::npos) text = text.substr(nl + 1);
    }
    for (auto& c : text) {
        if (c == '\n') c = ' ';
    }
    return text.empty() ? std::string("(no output)") : text;
}

Result<void> engine_write_file(const EngineAccount& account, const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("failed to write {}: {}", path.string(), engine_errno_text(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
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
    std::vector<std::string> argv;
    fs::path log;
    int death_signal = 0;  // 0: none
};

Result<pid_t> engine_spawn(const EngineAccount& account, const ForkExecutor& fork_on, const EngineSpawn& spawn) {
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls are allowed.
    std::vector<char*> argv;
    for (const auto& a : spawn.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    static char engine_env_path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {engine_env_path, nullptr};

    int log_fd = ::open(spawn.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return fail("failed to open {}: {}", spawn.log.string(), engine_errno_text(errno));
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2] = {-1, -1};
    if (null_fd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(log_fd);
        if (null_fd >= 0) ::close(null_fd);
        return fail("failed to prepare {}: {}", spawn.argv[0], engine_errno_text(error));
    }
    (void)engine_chown(account, spawn.log);  // best effort: the server writes through our descriptor

    pid_t pid = -1;
    int fork_error = 0;
    auto job = [&] {
        pid_t parent = ::getpid();
        pid = ::fork();
        if (pid < 0) {
            fork_error = errno;
            return;
        }
        if (pid > 0) return;

        // Child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        ::setpgid(0, 0);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        if (report[1] != 3) {
            ::dup2(report[1], 3);
            ::fcntl(3, F_SETFD, FD_CLOEXEC);
        }
        // An inherited descriptor (the folder's flock above all) must not outlive us.
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        ::umask(077);
        int error = 0;
        if (account.as_root) {
            if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
                ::setuid(account.uid) != 0) {
                error = errno;
            }
        }
        // setuid clears the death signal, so it is set afterwards.
        if (error == 0 && spawn.death_signal != 0) {
            ::prctl(PR_SET_PDEATHSIG, spawn.death_signal);
            if (::getppid() != parent) ::_exit(1);
        }
        if (error == 0 && ::chdir("/") != 0) error = errno;
        if (error == 0) {
            ::execve(argv[0], argv.data(), envp);
            error = errno;
        }
        ssize_t ignored = ::write(3, &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    };
    if (fork_on) {
        fork_on(job);
    } else {
        job();
    }
    ::close(log_fd);
    ::close(null_fd);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fail("failed to start {}: {}", spawn.argv[0], engine_errno_text(fork_error));
    }
    int child_error = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return fail("failed to start {}: {}", spawn.argv[0], engine_errno_text(child_error));
    }
    return pid;
}

// Waits for a child of ours; nullopt when it still runs at the deadline.
std::optional<int> engine_wait_child(pid_t pid, std::chrono::milliseconds timeout) {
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
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

pid_t engine_parent_pid(pid_t pid) {
    std::string stat = engine_read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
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
        if (pid <= 0 || *end != '\0') continue;
        std::error_code ec;
        fs::path base = fs::path("/proc") / entry->d_name;
        fs::path cwd = fs::read_symlink(base / "cwd", ec);
        if (ec || cwd != data_dir) continue;
        std::string exe = fs::read_symlink(base / "exe", ec).filename().string();
        if (ec || exe.rfind("postgres", 0) != 0) continue;
        if (engine_process_alive(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
}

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

std::vector<std::string> engine_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void engine_remove_socket_files(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / engine_socket_name, ec);
    fs::remove(folder / (std::string(engine_socket_name) + ".lock"), ec);
}

// Clears what a crash left under our lock: an orphaned server is stopped, and a
// postmaster.pid (and socket lock) naming a dead or reused process is removed.
Result<void> engine_clear_stale(const fs::path& data_dir, const EngineOptions& options) {
    fs::path pid_file = data_dir / "postmaster.pid";
    std::vector<std::string> lines = engine_lines(engine_read_file(pid_file));
    std::vector<pid_t> servers = engine_servers_in(data_dir);
    if (!servers.empty()) {
        pid_t recorded = lines.empty() ? 0 : static_cast<pid_t>(std::atol(lines[0].c_str()));
        std::vector<pid_t> postmasters;
        for (pid_t p : servers) {
            bool child = false;
            for (pid_t q : servers) child = child || engine_parent_pid(p) == q;
            if (p == recorded || !child) postmasters.push_back(p);
        }
        log::warn(engine_log_target, "stopping an orphaned database server (pid {})",
                  postmasters.empty() ? 0 : postmasters.front());
        for (int sig : {SIGINT, SIGQUIT, SIGKILL}) {
            for (pid_t p : (sig == SIGKILL ? servers : postmasters)) ::kill(p, sig);
            if (engine_all_gone(servers, options.stop_timeout)) break;
            if (sig == SIGKILL) return fail("an orphaned database server in {} does not stop", data_dir.string());
        }
        lines = engine_lines(engine_read_file(pid_file));
    }
    std::error_code ec;
    if (fs::exists(pid_file, ec)) {
        log::warn(engine_log_target, "removing a stale postmaster.pid from {}", data_dir.string());
        if (lines.size() >= 5) {
            std::string socket_dir(util::text::trim(lines[4]));
            if (socket_dir.rfind(engine_fallback_socket_prefix, 0) == 0) {
                engine_remove_socket_files(socket_dir);
                ::rmdir(socket_dir.c_str());
            }
        }
        if (!fs::remove(pid_file, ec) && ec) {
            return fail("failed to remove the stale {}: {}", pid_file.string(), ec.message());
        }
    }
    return {};
}

Result<void> engine_initdb(const EngineAccount& account, const EngineOptions& options, const fs::path& db_dir,
                           const fs::path& data_dir) {
    fs::path tmp = db_dir / "data.initdb-tmp";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    if (ec) return fail("failed to remove {}: {}", tmp.string(), ec.message());
    fs::path log = db_dir / "initdb.log";
    EngineSpawn spawn;
    spawn.argv = {(options.bin_dir / "initdb").string(),
                 "-D",
                 tmp.string(),
                 "-U",
                 std::string(database_user),
                 "-E",
                 "UTF8",
                 "--locale=C",
                 "--lc-ctype=C.UTF-8",
                 "--auth-local=peer",
                 "--auth-host=reject",
                 "--no-instructions"};
    spawn.log = log;
    spawn.death_signal = SIGKILL;
    pid_t pid = BC_TRY(engine_spawn(account, options.fork_on, spawn));
    std::optional<int> status = engine_wait_child(pid, options.start_timeout);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail("initdb did not finish within {} ms", options.start_timeout.count());
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return fail("initdb failed: {}", engine_log_tail(log));
    }
    // Peer authentication on the socket only: no password exists anywhere.
    BC_TRY(engine_write_file(account, tmp / "pg_hba.conf", hba_conf_text()));
    BC_TRY(engine_write_file(account, tmp / "pg_ident.conf", ident_conf_text(account.client_user)));
    if (::rename(tmp.c_str(), data_dir.c_str()) != 0) {
        return fail("failed to rename {} to {}: {}", tmp.string(), data_dir.string(), engine_errno_text(errno));
    }
    int dir_fd = ::open(db_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    log::info(engine_log_target, "created the database cluster in {}", data_dir.string());
    return {};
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

std::string engine_conninfo_value(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
    return out;
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::open(EngineOptions options) {
    if (options.data_root.empty() || !options.data_root.is_absolute()) {
        return fail("the data root must be an absolute path: \"{}\"", options.data_root.string());
    }
    EngineAccount account = BC_TRY(engine_account());
    std::unique_ptr<Engine> engine(new Engine());
    Engine& e = *engine;
    e.m_options = std::move(options);
    const EngineOptions& opts = e.m_options;

    BC_TRY(engine_create_data_root(account, opts.data_root));
    std::error_code ec;
    fs::path root = fs::canonical(opts.data_root, ec);
    if (ec) return fail("failed to resolve {}: {}", opts.data_root.string(), ec.message());
    e.m_db_dir = root / "db";
    e.m_data_dir = e.m_db_dir / "data";
    e.m_lib_dir = e.m_db_dir / "lib";
    BC_TRY(engine_private_dir(account, e.m_db_dir));
    BC_TRY(engine_check_reachable(account, e.m_db_dir));

    fs::path lock_path = e.m_db_dir / "engine.lock";
    e.m_lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (e.m_lock_fd < 0) return fail("failed to open {}: {}", lock_path.string(), engine_errno_text(errno));
    if (::flock(e.m_lock_fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return fail("database folder {} is in use by another instance", e.m_db_dir.string());
        }
        return fail("failed to lock {}: {}", lock_path.string(), engine_errno_text(errno));
    }

    if (!fs::exists(e.m_data_dir / "PG_VERSION", ec)) {
        if (fs::exists(e.m_data_dir, ec)) {
            return fail("{} exists but holds no database cluster", e.m_data_dir.string());
        }
        BC_TRY(engine_initdb(account, opts, e.m_db_dir, e.m_data_dir));
    }
    BC_TRY(engine_clear_stale(e.m_data_dir, opts));
    BC_TRY(engine_update_access_files(account, e.m_data_dir));

    fs::path run_dir = e.m_db_dir / "run";
    BC_TRY(engine_private_dir(account, run_dir));
    engine_remove_socket_files(run_dir);
    if ((run_dir / engine_socket_name).string().size() <= engine_socket_path_limit) {
        e.m_socket_dir = run_dir;
    } else {
        std::string pattern = std::string(engine_fallback_socket_prefix) + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return fail("failed to create a socket folder in /tmp: {}", engine_errno_text(errno));
        }
        e.m_socket_dir = pattern;
        e.m_socket_dir_is_fallback = true;
        BC_TRY(engine_chown(account, e.m_socket_dir));
        log::info(engine_log_target, "socket path under {} is too long; using {}", run_dir.string(),
                  e.m_socket_dir.string());
    }

    std::string library_path = "$libdir";
    if (!opts.module_dir.empty()) {
        BC_TRY(engine_private_dir(account, e.m_lib_dir));
        BC_TRY(engine_copy_module(account, opts.module_dir, e.m_lib_dir));
        library_path = e.m_lib_dir.string() + ":$libdir";
    }

    fs::path log = e.m_db_dir / "server.log";
    fs::rename(log, e.m_db_dir / "server.previous.log", ec);
    EngineSpawn spawn;
    spawn.argv = {(opts.bin_dir / "postgres").string(),
                 "-D",
                 e.m_data_dir.string(),
                 "-k",
                 e.m_socket_dir.string(),
                 "-c",
                 "listen_addresses=",
                 "-c",
                 "unix_socket_permissions=0700",
                 "-c",
                 "max_connections=20",
                 "-c",
                 "shared_buffers=32MB",
                 "-c",
                 "huge_pages=off",
                 "-c",
                 "max_worker_processes=4",
                 "-c",
                 "max_parallel_workers_per_gather=0",
                 "-c",
                 "autovacuum_max_workers=2",
                 "-c",
                 "wal_level=minimal",
                 "-c",
                 "max_wal_senders=0",
                 "-c",
                 "jit=off",
                 "-c",
                 "fsync=on",
                 "-c",
                 "synchronous_commit=on",
                 "-c",
                 "full_page_writes=on",
                 "-c",
                 "dynamic_library_path=" + library_path};
    spawn.log = log;
    spawn.death_signal = opts.death_signal == DeathSignal::Set ? SIGINT : 0;
    e.m_pid = BC_TRY(engine_spawn(account, opts.fork_on, spawn));

    // Ready once postmaster.pid says so and a ping gets through (pinging earlier
    // only fills the log with "starting up" lines).
    std::string info = e.conninfo();
    auto deadline = std::chrono::steady_clock::now() + opts.start_timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(e.m_pid, &status, WNOHANG) == e.m_pid) {
            e.m_pid = 0;
            return fail("the database server exited during start-up: {}", engine_log_tail(log));
        }
        auto lines = engine_lines(engine_read_file(e.m_data_dir / "postmaster.pid"));
        if (lines.size() >= 8 && util::text::trim(lines[7]) == "ready" && ::PQping(info.c_str()) == PQPING_OK) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            (void)e.stop();  // the time-out is the failure to report
            return fail("the database server was not ready within {} ms: {}", opts.start_timeout.count(),
                        engine_log_tail(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    PGconn* conn = ::PQconnectdb(info.c_str());
    if (::PQstatus(conn) != CONNECTION_OK) {
        std::string message(util::text::trim(::PQerrorMessage(conn)));
        ::PQfinish(conn);
        return fail("failed to connect to the database server: {}", message);
    }
    PGresult* version = ::PQexec(conn, "SELECT version()");
    if (::PQresultStatus(version) == PGRES_TUPLES_OK && ::PQntuples(version) == 1) {
        e.m_version_text = ::PQgetvalue(version, 0, 0);
    }
    std::string message(util::text::trim(::PQerrorMessage(conn)));
    ::PQclear(version);
    ::PQfinish(conn);
    if (e.m_version_text.empty()) return fail("failed to read the database server's version: {}", message);
    log::info(engine_log_target, "database server ready (pid {}) in {}", e.m_pid, e.m_data_dir.string());
    return engine;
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
    std::string out = fmt::format("host={} ", engine_conninfo_value(host));
    if (!port.empty()) out += fmt::format("port={} ", engine_conninfo_value(port));
    out += fmt::format("dbname={} user={} options='' client_encoding=UTF8", engine_conninfo_value(dbname),
                       engine_conninfo_value(user));
    return out;
}

std::string hba_conf_text() { return "local all all peer map=brindlecourt\n"; }

std::string ident_conf_text(std::string_view client_user) {
    return fmt::format("brindlecourt {0} {1}\nbrindlecourt {0} {2}\n", client_user, database_user, reader_user);
}

bool Engine::is_ready() {
    if (m_pid == 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        log::warn(engine_log_target, "the database server (pid {}) has exited", m_pid);
        m_pid = 0;
        return false;
    }
    return ::PQping(conninfo().c_str()) == PQPING_OK;
}

Result<void> Engine::stop() {
    Result<void> result;
    if (m_pid != 0) {
        // Fast shutdown first; an immediate one, then a kill, when it hangs.
        bool stopped = false;
        for (int sig : {SIGINT, SIGQUIT}) {
            ::kill(m_pid, sig);
            if (engine_wait_child(m_pid, m_options.stop_timeout)) {
                stopped = true;
                break;
            }
        }
        if (!stopped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            result = fail("the database server (pid {}) did not shut down and was killed", m_pid);
        }
        m_pid = 0;
    }
    if (m_socket_dir_is_fallback) {
        engine_remove_socket_files(m_socket_dir);
        ::rmdir(m_socket_dir.c_str());
        m_socket_dir_is_fallback = false;
    }
    if (m_lock_fd >= 0) {
        ::close(m_lock_fd);
        m_lock_fd = -1;
    }
    return result;
}

}  // namespace bc::plugins::db::engine
