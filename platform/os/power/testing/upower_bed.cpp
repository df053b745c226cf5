/*
 * Sets up a private power environment for tests: a temporary folder, mocked devices from umockdev,
 * a dbus-daemon in the role of the system bus and, on request, a real upowerd. `start` must come
 * first, since upowerd needs the bus address and the mock folder it leaves behind. Changes are
 * then written to the mocked devices and announced by a uevent, which upowerd handles in its own
 * time. The destructor ends the processes and removes the folder. The bus address is set in the
 * environment of the whole process, so only one bed can be in use at a time.
 */
#include "platform/os/power/testing/upower_bed.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/os/notifications/testing/bus/private_bus.hpp"

namespace bc::platform::os::power::testing {
namespace {

namespace bus_testing = notifications::testing;
constexpr const char* dbus_daemon = "/usr/bin/dbus-daemon";
constexpr const char* upowerd = "/usr/libexec/upowerd";
// No folder: the dynamic loader searches for it, while `missing` looks through the usual folders
// itself.
constexpr const char* preload = "libumockdev-preload.so.0";

}  // namespace

std::string laptop_devices() {
    // umockdev's P: lines want the device path without "/sys", hence the 4 characters skipped;
    // `change` passes the full path. The empty line ends the battery's block. Charge and capacity
    // agree: 48000000 of 60000000 is 80 %.
    return std::string("P: ") + (battery_path + 4) +
           "\nE: SUBSYSTEM=power_supply\nE: POWER_SUPPLY_NAME=BAT0\nA: type=Battery\nA: present=1\n"
           "A: status=Discharging\nA: energy_full=60000000\nA: energy_full_design=60000000\n"
           "A: energy_now=48000000\nA: voltage_now=12000000\nA: power_now=10000000\nA: capacity=80\n"
           "A: technology=Li-ion\n\n"
           "P: " +
           (mains_path + 4) + "\nE: SUBSYSTEM=power_supply\nE: POWER_SUPPLY_NAME=AC\nA: type=Mains\nA: online=0\n";
}

std::string UPowerBed::missing() {
    if (access(dbus_daemon, X_OK) != 0) return "dbus-daemon is not installed";
    if (access(upowerd, X_OK) != 0) return "upowerd is not installed (the Debian package upower)";
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu/", "/usr/lib/aarch64-linux-gnu/", "/usr/lib/"}) {
        if (access((std::string(folder) + preload).c_str(), R_OK) == 0) return "";
    }
    return "umockdev's preload library is not installed (the Debian package umockdev)";
}

bool UPowerBed::can_change() {
    // Looks at this process's own environment, not at the LD_PRELOAD that `start_upowerd` hands to
    // upowerd.
    const char* loaded = std::getenv("LD_PRELOAD");
    return loaded != nullptr && std::strstr(loaded, "libumockdev-preload") != nullptr;
}

Result<std::unique_ptr<UPowerBed>> UPowerBed::start(const std::string& devices) {
    // Folder, testbed and process are stored in the bed as soon as they exist, so an early return
    // leaves their cleanup to the destructor.
    std::unique_ptr<UPowerBed> bed(new UPowerBed());
    // A writable array, because mkdtemp puts the real name in place of the X's.
    char folder_template[] = "/tmp/bc-upower-XXXXXX";
    if (mkdtemp(folder_template) == nullptr) return fail("failed to make the folder: {}", std::strerror(errno));
    bed->m_folder = folder_template;
    const std::string socket = bed->m_folder + "/system_bus";
    bed->m_address = "unix:path=" + socket;
    // Before the testbed starts its threads, which read the environment: a
    // variable added while another thread reads it can free what that thread reads.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bed->m_address.c_str(), 1);
    // The testbed sets UMOCKDEV_DIR for this process; only upowerd loads the preload library.
    auto* testbed = umockdev_testbed_new();
    bed->m_testbed = testbed;
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, devices.c_str(), &error)) {
        // Copied before g_error_free releases the message.
        std::string text = error ? error->message : "unknown";
        if (error) g_error_free(error);
        return fail("umockdev refused the devices: {}", text);
    }
    int address_pipe[2];
    if (pipe2(address_pipe, O_CLOEXEC) != 0) return fail("failed to make a pipe: {}", std::strerror(errno));
    auto pid = bus_testing::spawn_program({dbus_daemon, "--nofork", "--nopidfile",
                                           std::string("--config-file=") + BC_TEST_SYSTEM_BUS_CONFIG,
                                           "--address=unix:path=" + socket, "--print-address=1"},
                                          {"HOME=" + bed->m_folder, "PATH=/usr/bin:/bin"}, address_pipe[1]);
    // With our copy of the write end closed, a dbus-daemon that dies early gives end of file on
    // the pipe instead of silence.
    close(address_pipe[1]);
    if (!pid) {
        close(address_pipe[0]);
        return fail(std::move(pid.error()));
    }
    bed->m_bus = *pid;
    // The address is known already; the line matters as the sign that the daemon is listening.
    auto line = bus_testing::read_line(address_pipe[0], 10'000);
    close(address_pipe[0]);
    if (!line) return fail(std::move(line.error()).context("dbus-daemon gave no address"));
    return bed;
}

Result<bool> UPowerBed::upower_owned() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return fail("sd_bus_new failed");
    sd_bus_set_address(bus, m_address.c_str());
    // Makes sd-bus greet the daemon with Hello, without which a bus takes no other call.
    sd_bus_set_bus_client(bus, 1);
    int owned = 0;
    int r = sd_bus_start(bus);
    if (r >= 0) {
        sd_bus_message* reply = nullptr;
        // NameHasOwner is answered by the bus itself and does not start a service, so asking has
        // no effect on UPower.
        r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", nullptr, &reply, "s", "org.freedesktop.UPower");
        if (r >= 0) sd_bus_message_read(reply, "b", &owned);
        // After a failed call `reply` is still null, which sd-bus accepts here.
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    // sd-bus returns negative errno values: -2 becomes "No such file or directory".
    if (r < 0) return fail("the private bus does not answer: {}", std::strerror(-r));
    return owned != 0;
}

Result<void> UPowerBed::start_upowerd() {
    // Set by the testbed in `start`; it leads upowerd to the mocked devices instead of the
    // machine's own.
    const char* dir = std::getenv("UMOCKDEV_DIR");
    auto pid = bus_testing::spawn_program(
        {upowerd}, {"HOME=" + m_folder, "PATH=/usr/bin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + m_address,
                    std::string("UMOCKDEV_DIR=") + (dir ? dir : ""), std::string("LD_PRELOAD=") + preload,
                    "UPOWER_HISTORY_DIR=" + m_folder + "/history/"});
    if (!pid) return fail(std::move(pid.error()));
    // Stored before the wait, so that the destructor also ends an upowerd that never takes its
    // name.
    m_upowerd = *pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        auto owned = upower_owned();
        // A bus that does not answer ends the wait at once; only a name without an owner is worth
        // another try.
        if (!owned) return fail(std::move(owned.error()));
        if (*owned) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // upowerd takes its name when ready
    }
    return fail("upowerd did not take its name within 10 s");
}

void UPowerBed::stop_upowerd() {
    bus_testing::end_program(m_upowerd);
    // The destructor calls this again; a forgotten pid could by then belong to another process.
    m_upowerd = -1;
}

void UPowerBed::change(const std::string& path, const std::string& attribute, const std::string& value) {
    auto* testbed = static_cast<UMockdevTestbed*>(m_testbed);
    // The value is written before the uevent, because upowerd reads the attributes when the event
    // arrives. The call does not wait for that, so callers poll or wait for a wake.
    umockdev_testbed_set_attribute(testbed, path.c_str(), attribute.c_str(), value.c_str());
    umockdev_testbed_uevent(testbed, path.c_str(), "change");
}

void UPowerBed::stop_bus() {
    bus_testing::end_program(m_bus);
    m_bus = -1;
}

UPowerBed::~UPowerBed() {
    // upowerd goes before the bus it talks to, and both before the testbed they were started with.
    // The folder is last, as the socket and upowerd's history lie in it.
    stop_upowerd();
    stop_bus();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (m_testbed) g_object_unref(m_testbed);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(m_folder, ignored);
}

}  // namespace bc::platform::os::power::testing
