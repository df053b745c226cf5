/*
 * Runs the test portal program as a child process, on a bus of its own or on one given by address,
 * and cleans up after it. A start first makes a temporary folder with the answers file, then
 * settles the bus address, then spawns the program and waits until it prints "ready". The program
 * appends its calls to a file in the same folder, which is read back on request. The child's pid
 * is the shared state: it is -1 whenever there is no child left to signal or reap.
 */
#include "platform/os/file_dialog/testing/test_portal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace bc::platform::os::file_dialog::testing {

namespace bus_testing = notifications::testing;

bool TestPortal::available() { return bus_testing::PrivateBus::available(); }

Result<std::unique_ptr<TestPortal>> TestPortal::make(const std::vector<std::string>& answers) {
    // Owned from the start, so when a later step fails the destructor removes whatever exists by
    // then.
    std::unique_ptr<TestPortal> portal(new TestPortal());
    char folder_template[] = "/tmp/bc-portal-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the portal folder: {}", std::strerror(errno));
    portal->m_folder = folder_template;
    {
        // The block closes the file, so all the answers are on disk before the program reads them.
        std::ofstream out(portal->m_folder + "/answers");
        for (const auto& a : answers) out << a << "\n";
    }
    return portal;
}

Result<void> TestPortal::start_portal() {
    int ready_pipe[2];
    if (pipe2(ready_pipe, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    auto program = bus_testing::spawn_program(
        {BC_TEST_FILE_PORTAL, "--answers", m_folder + "/answers", "--log", m_folder + "/calls"},
        {"HOME=" + m_folder, "DBUS_SESSION_BUS_ADDRESS=" + m_bus_address}, ready_pipe[1]);
    // With the parent's copy of the write end closed, the pipe reaches its end if the child dies
    // before it is ready.
    close(ready_pipe[1]);
    if (!program) {
        close(ready_pipe[0]);
        return fail(std::move(program.error()));
    }
    // Stored before the wait, so the destructor also ends a program that never got ready.
    m_portal_pid = *program;
    auto ready = bus_testing::read_line(ready_pipe[0], 10000);
    close(ready_pipe[0]);
    if (!ready || *ready != "ready") return fail("the test portal did not get ready");
    return {};
}

Result<std::unique_ptr<TestPortal>> TestPortal::start(const std::vector<std::string>& answers, bool with_portal) {
    auto portal = BC_TRY(make(answers));
    portal->m_bus = BC_TRY(bus_testing::PrivateBus::start());
    portal->m_bus_address = portal->m_bus->address();
    if (!with_portal) return portal;
    BC_TRY(portal->start_portal());
    return portal;
}

Result<std::unique_ptr<TestPortal>> TestPortal::start_on(const std::string& bus_address,
                                                         const std::vector<std::string>& answers) {
    auto portal = BC_TRY(make(answers));
    portal->m_bus_address = bus_address;
    BC_TRY(portal->start_portal());
    return portal;
}

std::vector<Json> TestPortal::calls() const {
    std::vector<Json> out;
    std::ifstream in(m_folder + "/calls");
    std::string line;
    while (std::getline(in, line)) {
        // Parses without exceptions; a line that isn't complete JSON, as when the portal is still
        // writing it, is skipped. A log that doesn't exist yet gives an empty list.
        auto parsed = Json::parse(line, nullptr, false);
        if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
    return out;
}

bool TestPortal::portal_running() {
    if (m_portal_pid <= 0) return false;
    int status = 0;
    // WNOHANG makes this a poll. It also reaps an ended child, after which the pid may be reused,
    // so it is forgotten to keep later signals from hitting another process.
    if (waitpid(m_portal_pid, &status, WNOHANG) == m_portal_pid) {
        m_portal_pid = -1;
        return false;
    }
    return true;
}

void TestPortal::kill_portal() {
    if (m_portal_pid <= 0) return;
    kill(m_portal_pid, SIGKILL);
    // Waits for the end, so the portal is gone, not just signalled, when this returns.
    waitpid(m_portal_pid, nullptr, 0);
    m_portal_pid = -1;
}

void TestPortal::kill_bus() {
    if (m_bus) m_bus->crash();
}

TestPortal::~TestPortal() {
    // The portal ends before its bus does. `m_bus` is null after start_on, so a bus owned by
    // someone else is left running.
    if (m_portal_pid > 0) bus_testing::end_program(m_portal_pid);
    m_bus.reset();
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

SessionBusScope::SessionBusScope(const std::string& address) {
    // Copied, since setenv may invalidate the pointer from getenv. `m_old` stays empty if the
    // variable was not set, which lets the destructor tell unset from set to an empty text.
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
