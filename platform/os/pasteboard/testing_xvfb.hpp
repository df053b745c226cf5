#pragma once

// For tests: a private Xvfb on a free display (-displayfd, -nolisten tcp),
// and xclip as the other application. Each process is ended by its pid.
// The server runs with -noreset: by default it resets when its last client
// leaves and closes connections made during the reset, so a pasteboard
// opened right after another one closed would fail to connect.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bc::platform::os::pasteboard::testing {

// Starts `argv` with stdin from `input_fd` (or /dev/null when -1) and stdout
// to `output_fd` (or inherited when -1); returns its pid or -1.
inline pid_t spawn_process(const std::vector<std::string>& argv, int input_fd = -1, int output_fd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (output_fd >= 0) posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void end_process(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

class Xvfb {
public:
    // `screen`: the first screen's WIDTHxHEIGHTxDEPTH.
    explicit Xvfb(const std::string& screen = "64x64x24") {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // The child's copy of the write end must survive exec.
        const int child_fd = ::dup(fds[1]);
        m_pid = spawn_process(
            {"Xvfb", "-displayfd", std::to_string(child_fd), "-nolisten", "tcp", "-noreset", "-screen", "0", screen});
        ::close(child_fd);
        ::close(fds[1]);
        std::string number;
        pollfd pfd{fds[0], POLLIN, 0};
        while (m_pid > 0 && ::poll(&pfd, 1, 20000) > 0) {
            char c = 0;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (!number.empty()) m_display = ":" + number;
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb() { end_process(m_pid); }

    // ":N", or empty when the server did not start.
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// xclip serving `data` as `type` on the CLIPBOARD of `display`, in the
// foreground so that it can be ended by its pid.
class XclipOwner {
public:
    XclipOwner(const std::string& display, const std::string& type, const std::string& data) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // -quiet keeps it in the foreground, talking on stdout.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        m_pid = spawn_process({"xclip", "-display", display, "-selection", "clipboard", "-quiet", "-t", type, "-i"},
                              fds[0], quiet);
        ::close(quiet);
        ::close(fds[0]);
        std::thread writer([fd = fds[1], data] {
            std::size_t at = 0;
            while (at < data.size()) {
                const auto n = ::write(fd, data.data() + at, data.size() - at);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        writer.join();
    }
    XclipOwner(const XclipOwner&) = delete;
    XclipOwner& operator=(const XclipOwner&) = delete;
    ~XclipOwner() { end_process(m_pid); }

private:
    pid_t m_pid = -1;
};

// What `xclip -o -t type` prints (the selection converted to `type`), or
// none when it fails.
inline std::optional<std::string> xclip_read(const std::string& display, const std::string& type) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = spawn_process({"xclip", "-display", display, "-selection", "clipboard", "-t", type, "-o"}, -1, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buffer[65536];
    for (;;) {
        const auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace bc::platform::os::pasteboard::testing
