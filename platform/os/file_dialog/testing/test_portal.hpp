#pragma once

// For tests: our file chooser portal (bc_test_file_portal) on a private
// dbus-daemon, with its answers and its log in a temporary folder.

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

#include "platform/os/notifications/testing/bus/private_bus.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::platform::os::file_dialog::testing {

class TestPortal {
public:
    // Whether dbus-daemon is installed.
    static bool available();
    // A bus with the portal answering `answers` (one line per call, see the
    // program); with `with_portal` false only the bus.
    static Result<std::unique_ptr<TestPortal>> start(const std::vector<std::string>& answers, bool with_portal = true);
    // The portal alone on a bus that another test helper owns (a test
    // keyring's), so that one application finds both there.
    static Result<std::unique_ptr<TestPortal>> start_on(const std::string& bus_address,
                                                        const std::vector<std::string>& answers);
    TestPortal(const TestPortal&) = delete;
    TestPortal& operator=(const TestPortal&) = delete;
    // Ends the portal and the bus, and removes the folder.
    ~TestPortal();

    const std::string& bus_address() const { return m_bus_address; }
    const std::string& folder() const { return m_folder; }
    // The calls the portal logged so far, one JSON object each.
    std::vector<Json> calls() const;
    // Whether the portal process is still running (a "crash" answer ends it).
    bool portal_running();
    // Ends the portal (SIGKILL), as a crash would.
    void kill_portal();
    // Ends the bus (SIGKILL): every connection to it closes.
    void kill_bus();

private:
    TestPortal() = default;
    static Result<std::unique_ptr<TestPortal>> make(const std::vector<std::string>& answers);
    Result<void> start_portal();

    std::string m_folder;
    std::string m_bus_address;
    std::unique_ptr<notifications::testing::PrivateBus> m_bus;
    pid_t m_portal_pid = -1;
};

// Sets DBUS_SESSION_BUS_ADDRESS for its life time and puts the old value back.
class SessionBusScope {
public:
    explicit SessionBusScope(const std::string& address);
    SessionBusScope(const SessionBusScope&) = delete;
    SessionBusScope& operator=(const SessionBusScope&) = delete;
    ~SessionBusScope();

private:
    std::optional<std::string> m_old;
};

}  // namespace bc::platform::os::file_dialog::testing
