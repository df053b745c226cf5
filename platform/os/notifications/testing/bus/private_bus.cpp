/*
 * Starts a program with a chosen environment, reads a line from it and ends it, and builds a
 * throwaway dbus-daemon on top of those steps. Both factories make a temporary folder, fix the
 * socket path and the configuration, and hand over to launch, which spawns the daemon and takes
 * the address it prints as the sign that it is up. m_pid holds the running state: -1 means no
 * daemon, and stop and crash both set it back. The socket path stays the same for the object's
 * life, so restart brings up the new daemon where clients knew the old one.
 */
#include "platform/os/notifications/testing/bus/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "util/child_exec.hpp"
#include "util/unique_fd.hpp"

namespace bc::platform::os::notifications::testing {
namespace {

constexpr const char* dbus_daemon_program = "/usr/bin/dbus-daemon";

}  // namespace

// The report pipe tells a started program from a failed one: a successful exec closes the child's
// close-on-exec end, so the parent reads end-of-file, while a failure sends an error number
// through it.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
    util::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    util::UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    int report_pipe[2];
    if (null_in.get() < 0 || null_out.get() < 0 || pipe2(report_pipe, O_CLOEXEC) != 0) {
        return fail("failed to start {}: {}", argv[0], std::strerror(errno));
    }
    util::UniqueFd report_read(report_pipe[0]);
    util::UniqueFd report_write(report_pipe[1]);
    // Both pointer arrays are built before the fork: in a process with threads, the child may not
    // allocate memory between fork and exec. They point into argv and env, which outlive the call
    // to exec.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // Taken before the fork, because getpid in the child would give the child's own number.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return fail("failed to start {}: {}", argv[0], std::strerror(errno));
    if (pid == 0) {
        // The test's children die with it, so a crashed test leaves no daemon behind.
        util::child_reset_signals();
        // In the order stdin, stdout, stderr, report pipe.
        const int sources[] = {null_in.get(), out_fd >= 0 ? out_fd : null_out.get(), null_out.get(),
                               report_write.get()};
        int report = report_write.get();
        const int error = util::child_place_fds(sources, report);
        if (error == 0) util::child_set_death_signal(SIGKILL, parent);
        util::child_exec_or_report(report, error, args.data(), envp.data());
    }
    // The parent's copy has to go first: while it is open, the read end never reaches end-of-file
    // and a good start would look like a hang.
    report_write.reset();
    // A child that neither execs nor reports would hold the test up until its run's time-out.
    pollfd ready{report_read.get(), POLLIN, 0};
    int polled = 0;
    do {
        polled = poll(&ready, 1, 10'000);
    } while (polled < 0 && errno == EINTR);
    // 0 is the time-out and -1 a failed poll; either way the child is killed and reaped, so the
    // caller has no pid to look after.
    if (polled != 1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return fail("{} did not start within 10 s", argv[0]);
    }
    if (const int error = util::read_exec_report(report_read.get()); error != 0) {
        // The child could not exec and ends by itself; this reaps it so that no zombie stays.
        waitpid(pid, nullptr, 0);
        return fail("failed to start {}: {}", argv[0], std::strerror(error));
    }
    return pid;
}

void end_program(pid_t pid) {
    // To kill, 0 or a negative pid means a whole process group or every process it may signal. A
    // bus without a daemon passes -1 and must stop here.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG returns 0 while the child still runs, so the loop can watch the deadline as
        // well.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // waiting for the child to end
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

Result<std::string> read_line(int fd, int limit_ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (line.size() < 4096) {
        // Worked out anew for each byte, so limit_ms bounds the whole line and not each wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("no line within {} ms", limit_ms);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // One byte at a time, so that whatever follows the newline stays in the descriptor for a
        // later reader.
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n == 0) return fail("the program ended before it wrote a line");
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("failed to read: {}", std::strerror(errno));
        }
        if (c == '\n') return line;
        line.push_back(c);
    }
    return fail("the line is longer than 4096 bytes");
}

bool PrivateBus::available() { return access(dbus_daemon_program, X_OK) == 0; }

Result<std::unique_ptr<PrivateBus>> PrivateBus::start() {
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char folder_template[] = "/tmp/bc-notify-bus-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the bus folder: {}", std::strerror(errno));
    // From here on the destructor removes the folder, also when launch fails.
    bus->m_folder = folder_template;
    bus->m_socket = bus->m_folder + "/bus";
    bus->m_config = BC_TEST_BUS_CONFIG;
    BC_TRY(bus->launch());
    return bus;
}

Result<std::unique_ptr<PrivateBus>> PrivateBus::start_activating(const std::string& exec_line,
                                                                 std::vector<std::string> env) {
    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    char folder_template[] = "/tmp/bc-notify-bus-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the bus folder: {}", std::strerror(errno));
    bus->m_folder = folder_template;
    bus->m_socket = bus->m_folder + "/bus";
    const std::string services = bus->m_folder + "/services";
    std::error_code ec;
    std::filesystem::create_directory(services, ec);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the daemon is started.
    std::ofstream(services + "/org.freedesktop.Notifications.service")
        << "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=" << exec_line << "\n";
    // The repo's configuration plus this one service folder.
    bus->m_config = bus->m_folder + "/session.conf";
    std::ofstream(bus->m_config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <include>" BC_TEST_BUS_CONFIG "</include>\n  <servicedir>"
        << services << "</servicedir>\n</busconfig>\n";
    // Set before launch, which reads it; it is kept in the object so that a restart passes the
    // same variables.
    bus->m_env = std::move(env);
    BC_TRY(bus->launch());
    return bus;
}

Result<void> PrivateBus::launch() {
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    std::vector<std::string> env = {"HOME=" + m_folder, "PATH=/usr/bin:/bin",
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + m_socket};
    env.insert(env.end(), m_env.begin(), m_env.end());
    auto pid = spawn_program({dbus_daemon_program, "--nofork", "--nopidfile", "--config-file=" + m_config,
                              "--address=unix:path=" + m_socket, "--print-address=1"},
                             env, address_pipe[1]);
    // With the parent's write end closed, a daemon that dies early gives end-of-file at once
    // instead of using up the 10 s.
    close(address_pipe[1]);
    if (!pid) {
        close(address_pipe[0]);
        return fail(std::move(pid.error()));
    }
    // Stored before the address is read, so that stop can end the daemon on the failures below.
    m_pid = *pid;
    auto line = read_line(address_pipe[0], 10'000);
    close(address_pipe[0]);
    if (!line) {
        stop();
        return fail(std::move(line.error()).context("dbus-daemon gave no address"));
    }
    // Without the daemon's guid, so that the address still holds after a restart.
    if (line->rfind("unix:path=" + m_socket, 0) != 0) {
        stop();
        return fail("dbus-daemon listens on {} instead of {}", *line, m_socket);
    }
    m_address = "unix:path=" + m_socket;
    return {};
}

void PrivateBus::stop() {
    end_program(m_pid);
    m_pid = -1;
}

// Unlike stop, it gives the daemon no chance to tidy up. The pid is reaped and forgotten, so a
// later stop or restart finds nothing to end.
void PrivateBus::crash() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

Result<void> PrivateBus::restart() {
    stop();
    std::error_code ignored;
    // A killed daemon leaves its socket file behind; a file that is already gone is no error.
    std::filesystem::remove(m_socket, ignored);
    return launch();
}

PrivateBus::~PrivateBus() {
    // The daemon ends first, since its socket and perhaps its configuration lie in the folder.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

}  // namespace bc::platform::os::notifications::testing
