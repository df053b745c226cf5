#pragma once

// For tests: starts a program with posix_spawn. A test process has threads
// (earlier tests leave pools behind), so a forked child of it may call only
// async-signal-safe functions before exec; posix_spawn does none of that.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace bc::testing {

struct SpawnSpec {
    std::vector<std::string> argv;
    // The program's path; empty: argv[0].
    std::filesystem::path program;
    // "NAME=value" entries; nullopt: this process's environment.
    std::optional<std::vector<std::string>> environment;
    // Empty paths leave the stream as it is; stderr_path equal to stdout_path
    // writes both to the one file.
    std::filesystem::path stdin_path = "/dev/null";
    std::filesystem::path stdout_path;
    std::filesystem::path stderr_path;
    std::filesystem::path cwd;
};

// The child's pid, or -1 when it could not start. It starts with no signal
// blocked, whatever the calling thread blocks.
inline pid_t spawn_process(const SpawnSpec& spec) {
    if (spec.argv.empty()) return -1;
    std::vector<std::string> args = spec.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = spec.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (!spec.stdin_path.empty())
        ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, spec.stdin_path.c_str(), O_RDONLY, 0);
    if (!spec.stdout_path.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spec.stdout_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!spec.stderr_path.empty() && spec.stderr_path == spec.stdout_path) {
        ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else if (!spec.stderr_path.empty()) {
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spec.stderr_path.c_str(),
                                           O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (!spec.cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int started = ::posix_spawn(&pid, spec.program.empty() ? argv[0] : spec.program.c_str(), &actions, &attr,
                                      argv.data(), spec.environment ? envp.data() : environ);
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? pid : -1;
}

}  // namespace bc::testing
