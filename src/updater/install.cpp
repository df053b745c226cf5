/*
 * Checks a staged bundle, exchanges it with the installed one and starts the result, with the file
 * and process helpers this needs. install_prepared drives the sequence and undoes an exchange
 * whose start failed; restart_if_version starts the bundle already in place. Both build their
 * child through restart_command and spawn. Failures travel as values, with the system's error text
 * where there is one. Between the stages step() calls a process-wide hook, kept behind a mutex and
 * an atomic flag, which can observe or fail a named point.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "updater/download.hpp"
#include "updater/installation.hpp"
#include "updater/staging.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/unique_fd.hpp"

extern char** environ;

namespace bc::updater::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view success_target = "updater::macos";

std::unexpected<Failure> os_error(int error) { return fail(std::string(std::strerror(error))); }

// c_str() ends at the first NUL, so "a\0b" would reach the kernel as "a", which is another file.
bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Set once a hook was installed: without one a step costs one load.
std::atomic<bool> hooked{false};

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}
testing::StepHook& hook() {
    static testing::StepHook h;
    return h;
}

// "{}: {}" of a fixed text and the cause.
Failure context(std::string_view text, const Failure& cause) {
    return Failure(fmt::format("{}: {}", text, cause.to_string()));
}

// A rename changes the folder's entries, so the folder itself is synced to make it last through a
// power loss.
Result<void> sync_folder(const fs::path& folder) {
    util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail("{}: {}", folder.string(), std::strerror(errno));
    return {};
}

Result<void> swap_step(std::string_view name, const fs::path& a, const fs::path& b) {
    if (auto injected = step(name)) return os_error(*injected);
    return swap(a, b);
}

}  // namespace

std::string write_result(const InstallResult& result) { return json::dump(json::write(result)); }

Result<InstallResult> read_result(std::string_view text) { return json::read_text<InstallResult>(text); }

Result<std::optional<std::string>> read_bounded(const fs::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return fail("{}: {}", path.string(), std::strerror(errno));
    }
    std::string text;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("{}: {}", path.string(), std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The limit is tested on what was read and not on a size asked beforehand, so a file that
        // grows meanwhile is bounded too. Four full reads of 16 KiB reach 65536 bytes and pass;
        // one byte more fails.
        if (text.size() > max_record_bytes) return fail("{}: larger than {} bytes", path.string(), max_record_bytes);
    }
    return std::optional<std::string>(std::move(text));
}

Result<void> swap(const fs::path& a, const fs::path& b) {
    if (has_nul(a) || has_nul(b)) return fail("path contains a NUL byte");
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return os_error(errno);
    return {};
}

RestartCommand restart_command(const fs::path& executable) {
    RestartCommand command{executable, {}};
    // The prefix ends in '=', so a variable whose name merely begins the same way is kept. An
    // entry inherited from an earlier restart is dropped, which leaves exactly one, with our pid.
    const std::string prefix = fmt::format("{}=", parent_pid_variable);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix)) command.environment.emplace_back(*entry);
    }
    command.environment.push_back(fmt::format("{}{}", prefix, ::getpid()));
    return command;
}

Result<pid_t> spawn(const RestartCommand& command) {
    if (has_nul(command.program)) return fail("path contains a NUL byte");
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // The posix_spawn functions return their error number, hence e and not errno. Whatever was
    // initialised has to be destroyed on every way out.
    if (int e = posix_spawnattr_init(&attr); e != 0) return os_error(e);
    if (int e = posix_spawn_file_actions_init(&actions); e != 0) {
        posix_spawnattr_destroy(&attr);
        return os_error(e);
    }
    // The new build must not keep our bridge socket, lock file, database
    // socket, blocked signals or session.
    sigset_t empty;
    sigset_t all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    int e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (e == 0) e = posix_spawnattr_setsigmask(&attr, &empty);
    if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    if (e == 0) {
        std::string program = command.program.string();
        std::vector<char*> argv{program.data(), nullptr};
        // posix_spawn wants arrays of writable char pointers ended by a null one. The pointers
        // reach into these local strings, which have to live until the call returns.
        std::vector<std::string> env = command.environment;
        std::vector<char*> envp;
        envp.reserve(env.size() + 1);
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        e = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (e != 0) return os_error(e);
    return pid;
}

Result<void> restart_if_version(const fs::path& bundle, std::string_view version) {
    auto text = BC_TRY(read_bounded(bundle / "bundle.json"));
    if (!text) return fail("{}: {}", (bundle / "bundle.json").string(), std::strerror(ENOENT));
    auto parsed = BC_TRY(json::parse_keep_duplicates(*text));
    if (!parsed.is_object()) return fail("Invalid installed bundle.json");
    const auto found = parsed.find("version");
    if (found == parsed.end() || !found->is_string() || found->get<std::string>() != version) {
        return fail("The previous version was not restored; restart skipped");
    }
    const std::string executable = BC_TRY(bundle_executable(bundle, parsed));
    BC_TRY(spawn(restart_command(bundle / "bin" / executable)));
    return {};
}

std::expected<void, InstallFailure> install_prepared(PreparedUpdate& prepared, std::string_view update_version,
                                                     const app::Installation* installation) {
    // For failures that leave the old bundle at the installed path, so there is no backup to
    // report.
    const auto failed = [](Failure f) { return std::unexpected(InstallFailure{std::move(f), std::nullopt}); };
    const fs::path& staged = prepared.staged_bundle;
    const fs::path& installed = prepared.installed_bundle;
    const fs::path folder = prepared.staging();
    // Its sender is gone: the installation cannot be cancelled once begun.
    const common::CancelSignal never;

    auto executable = validate_bundle(staged, prepared.version, prepared.identifier, never);
    if (!executable) return failed(executable.error());
    step("validated");
    // Taken again because a bundle altered since the preparation could still pass the validation.
    auto fingerprint = bundle_fingerprint(staged, never);
    if (!fingerprint) return failed(fingerprint.error());
    if (*fingerprint != prepared.fingerprint)
        return failed(Failure("Prepared application changed before installation"));
    step("fingerprinted");
    // Linux has no quarantine attribute to remove.
    const std::string backup = folder.filename().string();
    if (backup.empty()) return failed(Failure("Invalid update backup name"));

    // Saved before the exchange, so that a process killed right after it leaves the next start a
    // record naming the backup folder.
    if (auto saved = app::save_result(installation, {std::string(update_version), backup, std::nullopt}); !saved) {
        return failed(saved.error());
    }
    step("recorded");
    // Renaming the owner file turns the folder from one in preparation into a backup. The sync
    // must come before the exchange, or a crash could leave the exchange on disk without the mark.
    if (::rename((folder / owner_file).c_str(), (folder / backup_file).c_str()) != 0) {
        return failed(Failure(fmt::format("{}: {}", (folder / owner_file).string(), std::strerror(errno))));
    }
    step("marked");
    if (auto synced = sync_folder(folder); !synced) return failed(synced.error());
    step("synced");
    // From here on a failure that leaves the old bundle in place removes the folder explicitly.
    prepared.keep();
    step("kept");

    if (auto swapped = swap_step("swap", staged, installed); !swapped) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return failed(context("Atomic bundle replacement failed", swapped.error()));
    }
    step("swapped");
    auto started = [&]() -> Result<pid_t> {
        if (auto injected = step("spawn")) return os_error(*injected);
        return spawn(restart_command(installed / "bin" / *executable));
    }();
    if (!started) {
        // Exchanging the same two paths again undoes the first exchange: the old bundle returns to
        // the installed path and the new one to staging. If that fails, the folder holds the old
        // bundle and must not be removed.
        if (auto back = swap_step("rollback", staged, installed); !back) {
            return std::unexpected(InstallFailure{
                Failure(fmt::format("Restart failed ({}); rollback failed ({}); backup: {}",
                                    started.error().to_string(), back.error().to_string(), folder.string())),
                folder});
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return failed(context("Failed to start the updated application; restored old bundle", started.error()));
    }
    // After the exchange the staged path holds the previous bundle, hence its use here.
    log::info(success_target, "[updater] bundle replaced, awaiting frontend readiness; previous application: {}",
              staged.string());
    return {};
}

namespace testing {
void set_step_hook(StepHook h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
    // Stored after the hook, so a step that sees the flag finds the hook; an empty hook turns it
    // off.
    hooked.store(static_cast<bool>(hook()), std::memory_order_release);
}
}  // namespace testing

std::optional<int> step(std::string_view name) {
    if (!hooked.load(std::memory_order_acquire)) return std::nullopt;
    testing::StepHook h;
    {
        // The hook is copied and then called without the lock, so it may block or set another
        // hook. It can have been cleared since the flag was read, and calling an empty
        // std::function throws, hence the test below.
        std::lock_guard lock(hook_mutex());
        h = hook();
    }
    if (!h) return std::nullopt;
    return h(name);
}

}  // namespace bc::updater::installer
