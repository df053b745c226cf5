/*
 * Runs a private pulseaudio out of a fresh temporary folder that holds its start script, its
 * socket and its home. Starting writes the script, spawns the server and polls with pactl until it
 * answers; a restart repeats the spawn and the poll with the same script and socket path, so
 * PULSE_SERVER stays valid across it.
 */
#include "platform/os/audio/testing/pulse_bed.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/notifications/testing/bus/private_bus.hpp"

namespace bc::platform::os::audio::testing {
namespace {

namespace bus_testing = notifications::testing;
constexpr const char* pulseaudio = "/usr/bin/pulseaudio";
constexpr const char* pactl_program = "/usr/bin/pactl";

}  // namespace

std::string PulseBed::missing() {
    if (access(pulseaudio, X_OK) != 0) return "pulseaudio is not installed (the Debian package pulseaudio)";
    if (access(pactl_program, X_OK) != 0) return "pactl is not installed (the Debian package pulseaudio-utils)";
    return "";
}

Result<std::unique_ptr<PulseBed>> PulseBed::start() {
    // Owned from the start, so an early return below still runs the destructor.
    std::unique_ptr<PulseBed> bed(new PulseBed());
    char folder_template[] = "/tmp/bc-pulse-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the folder: {}", std::strerror(errno));
    bed->m_folder = folder_template;
    bed->m_server = "unix:" + bed->m_folder + "/native";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the server reads it.
    std::ofstream(bed->m_folder + "/server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << bed->m_folder << "/native\n"
        << "load-module module-null-sink sink_name=first\n"
        << "load-module module-null-sink sink_name=second\n"
        << "set-default-sink first\n";
    BC_TRY(bed->launch());
    setenv("PULSE_SERVER", bed->m_server.c_str(), 1);
    return bed;
}

Result<void> PulseBed::launch() {
    std::error_code ignored;
    // A server ended by SIGKILL leaves its socket file behind; removed, its reappearance below
    // means the new server made it.
    std::filesystem::remove(m_folder + "/native", ignored);
    // Not daemonized, so the pid is the server's own, which kill() needs. -n leaves out the
    // default script, and the idle time of -1 keeps the server up without clients.
    auto pid = bus_testing::spawn_program({pulseaudio, "-n", "--daemonize=no", "--exit-idle-time=-1",
                                           "--use-pid-file=no", "--disable-shm=yes", "-F", m_folder + "/server.pa"},
                                          {"HOME=" + m_folder, "XDG_RUNTIME_DIR=" + m_folder, "PATH=/usr/bin:/bin"});
    if (!pid) return fail(std::move(pid.error()));
    // Stored before the wait, so the destructor can end a server that never answered.
    m_pid = *pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(m_folder + "/native") && pactl({"info"})) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server loads its modules first
    }
    return fail("pulseaudio did not answer within 10 s");
}

Result<void> PulseBed::pactl(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {pactl_program, "-s", m_server};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = bus_testing::spawn_program(argv, {"HOME=" + m_folder, "XDG_RUNTIME_DIR=" + m_folder});
    if (!pid) return fail(std::move(pid.error()));
    int status = 0;
    if (waitpid(*pid, &status, 0) != *pid) return fail("pactl could not be waited for");
    // The exit status has a meaning only after a normal exit, hence the order of the two tests.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("pactl {} failed", args.empty() ? "" : args[0]);
    return {};
}

void PulseBed::kill() {
    // kill(2) with -1 would signal every process it may reach; the guard also makes a second call
    // do nothing.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        // Reaps the child, so the old server is gone before restart() launches the next.
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
}

Result<void> PulseBed::restart() {
    kill();
    return launch();
}

PulseBed::~PulseBed() {
    bus_testing::end_program(m_pid);
    unsetenv("PULSE_SERVER");
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

}  // namespace bc::platform::os::audio::testing
