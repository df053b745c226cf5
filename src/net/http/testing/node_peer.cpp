/*
 * Spawns a Node child with its standard output on a pipe, learns its port from the first line
 * there, and later ends the child and deletes its folder. A start passes through one attempt
 * function that either returns a running process with a valid port or leaves no child behind, so
 * the retry around it needs no cleanup. The caller keeps the returned pid and must hand it to the
 * stop function, which also reaps it.
 */
#include "net/http/testing/node_peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace bc::net::http::testing {

namespace {

// How long a peer may take to print its port; a loaded machine needs a few
// seconds, a start that hangs is killed and tried once more.
constexpr int node_peer_port_wait_ms = 60000;
constexpr int node_peer_attempts = 2;

// The first line of `fd` within the deadline; empty when none came.
std::string node_peer_read_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(node_peer_port_wait_ms);
    while (line.size() < 16) {
        // Recomputed on each turn, so neither a signal nor a slow trickle of bytes extends the
        // wait. Stopping at zero also keeps a negative timeout, which means "wait forever", from
        // reaching poll.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char c = 0;
        // One byte at a time, so nothing past the newline is consumed. End of file also breaks out
        // and returns what came so far, while a timeout drops it.
        if (read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    return line;
}

Result<NodePeerProcess> start_node_peer_once(const std::string& node_program, const std::string& script,
                                             const std::vector<std::string>& args, const std::string& log_path) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 action gives it a standard
    // output without that flag.
    if (pipe2(out, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The array borrows the strings' memory, so they must outlive the spawn. posix_spawn does not
    // search PATH, so node_program has to be a path.
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    NodePeerProcess process;
    const int rc = posix_spawn(&process.pid, node_program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our write end still open, a child that dies early would not give end of file, and the
    // read would last until the deadline.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return fail("failed to start node: {}", std::strerror(rc));
    }
    const std::string line = node_peer_read_line(out[0]);
    close(out[0]);
    const int port = std::atoi(line.c_str());
    // atoi gives 0 for an empty line or for text, so this one range check covers timeout, early
    // exit and bad output.
    if (port <= 0 || port > 65535) {
        kill(process.pid, SIGKILL);
        waitpid(process.pid, nullptr, 0);
        return fail("the peer {} printed no port (see {})", script, log_path);
    }
    process.port = static_cast<std::uint16_t>(port);
    return process;
}

}  // namespace

Result<NodePeerProcess> start_node_peer(const std::string& node_program, const std::string& script,
                                        const std::vector<std::string>& args, const std::string& log_path) {
    auto started = start_node_peer_once(node_program, script, args, log_path);
    // Counts from 1 because the first try is already made: with a limit of 2 there is a single
    // retry.
    for (int attempt = 1; !started && attempt < node_peer_attempts; ++attempt) {
        started = start_node_peer_once(node_program, script, args, log_path);
    }
    return started;
}

void stop_node_peer(pid_t pid, const std::string& folder) {
    // The default pid of -1 must not reach kill, where it addresses every process we may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (!folder.empty() && std::getenv("BC_KEEP_PEER_LOG") == nullptr) {
        // The error_code overload keeps a failed removal from throwing during teardown.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
}

}  // namespace bc::net::http::testing
