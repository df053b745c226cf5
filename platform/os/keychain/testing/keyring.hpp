#pragma once

// For tests: a Secret Service of its own, gnome-keyring's secrets component
// under a private dbus-daemon, with its keyrings, data and runtime folders in
// a temporary folder. The "login" collection is created (and unlocked) with
// the given password on the first start.

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/failure.hpp"

namespace bc::platform::os::keychain::testing {

class TestKeyring {
public:
    // Whether dbus-daemon and gnome-keyring-daemon are installed.
    static bool available();
    static Result<std::unique_ptr<TestKeyring>> start(std::string_view password = "brindlecourt-test");
    TestKeyring(const TestKeyring&) = delete;
    TestKeyring& operator=(const TestKeyring&) = delete;
    // Ends the keyring daemon and the bus, and removes the folder.
    ~TestKeyring();

    const std::string& bus_address() const { return m_bus_address; }
    const std::string& folder() const { return m_folder; }

    // Replaces the keyring daemon with a new one, unlocking with `password`;
    // a wrong one leaves "login" locked.
    Result<void> restart(std::string_view password);
    // SIGKILLs the keyring daemon, leaving the bus, and waits (10 s) until
    // the process is gone.
    Result<void> kill_keyring();

private:
    TestKeyring() = default;
    Result<void> start_keyring(std::string_view password, bool replace);

    std::string m_folder;
    std::string m_bus_address;
    pid_t m_bus_pid = -1;
    pid_t m_keyring_pid = -1;
};

}  // namespace bc::platform::os::keychain::testing
