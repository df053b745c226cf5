#pragma once

// For tests: a dbus-daemon of the test's own, in a temporary folder, with a
// configuration that activates nothing. Its address is handed to whoever
// needs it; nothing reads it from the environment.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::os::notifications::testing {

class PrivateBus {
public:
    // Whether dbus-daemon is installed.
    static bool available();
    // Starts the daemon and waits (at most 10 s) for its address.
    static Result<std::unique_ptr<PrivateBus>> start();
    // The same, with org.freedesktop.Notifications activatable: the daemon
    // runs `exec_line` (a service file's Exec=) with `env` added to its own.
    static Result<std::unique_ptr<PrivateBus>> start_activating(const std::string& exec_line,
                                                                std::vector<std::string> env);
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Ends the daemon (SIGTERM, reaped) and removes the folder.
    ~PrivateBus();

    const std::string& address() const { return m_address; }
    const std::string& folder() const { return m_folder; }

    // Ends the daemon; every connection to it drops.
    void stop();
    // Kills the daemon (SIGKILL): connections drop without a last word.
    void crash();
    // Starts a new daemon on the same address (after stop).
    Result<void> restart();

private:
    PrivateBus() = default;
    Result<void> launch();

    std::string m_folder;
    std::string m_socket;
    std::string m_address;
    std::string m_config;
    std::vector<std::string> m_env;
    pid_t m_pid = -1;
};

// Spawns `argv` with exactly `env`, stdin and stderr on /dev/null and stdout
// on `out_fd` (or /dev/null for -1). A child that has not exec'd within 10 s
// is killed and the spawn fails.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd = -1);
// SIGTERM, then reaped; SIGKILL when it has not ended within 5 s.
void end_program(pid_t pid);
// Reads one line from `fd` within `limit_ms` (without the newline).
Result<std::string> read_line(int fd, int limit_ms);

}  // namespace bc::platform::os::notifications::testing
