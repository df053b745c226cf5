#include "platform/os/file_dialog/testing/test_portal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace bc::platform::os::file_dialog::testing {
namespace {

constexpr const char* dbus_daemon_program = "/usr/bin/dbus-daemon";

// Spawns `argv` with `env`, stdout to `out_fd` (else /dev/null), stdin and
// stderr from and to /dev/null.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("failed to start {}: {}", argv[0], std::strerror(rc));
    return pid;
}

// One line from `fd`, waiting at most 10 s in all.
Result<std::string> read_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.size() < 4096) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("no line within 10 s");
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) return fail("the program ended before its line");
        if (c == '\n') return line;
        line += c;
    }
    return fail("line too long");
}

void end_child(pid_t pid, int signal_number) {
    if (pid <= 0) return;
    kill(pid, signal_number);
    waitpid(pid, nullptr, 0);
}

}  // namespace

bool TestPortal::available() { return access(dbus_daemon_program, X_OK) == 0; }

Result<std::unique_ptr<TestPortal>> TestPortal::start(const std::vector<std::string>& answers, bool with_portal) {
    std::unique_ptr<TestPortal> portal(new TestPortal());
    char folder_template[] = "/tmp/bc-portal-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the portal folder: {}", std::strerror(errno));
    portal->m_folder = folder_template;
    {
        std::ofstream out(portal->m_folder + "/answers");
        for (const auto& a : answers) out << a << "\n";
    }
    const std::vector<std::string> env = {"HOME=" + portal->m_folder, "PATH=/usr/bin:/bin"};
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    auto bus = spawn_program({dbus_daemon_program, "--session", "--nofork", "--nopidfile",
                              "--address=unix:path=" + portal->m_folder + "/bus", "--print-address=1"},
                             env, address_pipe[1]);
    close(address_pipe[1]);
    if (!bus) {
        close(address_pipe[0]);
        return fail(std::move(bus.error()));
    }
    portal->m_bus_pid = *bus;
    auto address = read_line(address_pipe[0]);
    close(address_pipe[0]);
    if (!address || address->empty()) return fail("dbus-daemon printed no address");
    portal->m_bus_address = *address;
    if (!with_portal) return portal;

    int ready_pipe[2];
    if (pipe2(ready_pipe, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    auto program = spawn_program({BC_TEST_FILE_PORTAL, "--answers", portal->m_folder + "/answers", "--log",
                                  portal->m_folder + "/calls"},
                                 {"HOME=" + portal->m_folder, "DBUS_SESSION_BUS_ADDRESS=" + portal->m_bus_address},
                                 ready_pipe[1]);
    close(ready_pipe[1]);
    if (!program) {
        close(ready_pipe[0]);
        return fail(std::move(program.error()));
    }
    portal->m_portal_pid = *program;
    auto ready = read_line(ready_pipe[0]);
    close(ready_pipe[0]);
    if (!ready || *ready != "ready") return fail("the test portal did not get ready");
    return portal;
}

std::vector<Json> TestPortal::calls() const {
    std::vector<Json> out;
    std::ifstream in(m_folder + "/calls");
    std::string line;
    while (std::getline(in, line)) {
        auto parsed = Json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
}

bool TestPortal::portal_running() {
    if (m_portal_pid <= 0) return false;
    int status = 0;
    if (waitpid(m_portal_pid, &status, WNOHANG) == m_portal_pid) {
        m_portal_pid = -1;
        return false;
    }
    return true;
}

void TestPortal::kill_portal() {
    end_child(m_portal_pid, SIGKILL);
    m_portal_pid = -1;
}

void TestPortal::kill_bus() {
    end_child(m_bus_pid, SIGKILL);
    m_bus_pid = -1;
}

TestPortal::~TestPortal() {
    end_child(m_portal_pid, SIGTERM);
    end_child(m_bus_pid, SIGTERM);
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

SessionBusScope::SessionBusScope(const std::string& address) {
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) m_old = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

SessionBusScope::~SessionBusScope() {
    if (m_old) {
        setenv("DBUS_SESSION_BUS_ADDRESS", m_old->c_str(), 1);
    } else {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace bc::platform::os::file_dialog::testing
