#pragma once

// The benchmarks' one gnome-keyring on a private bus, started on first use
// and shared by every run of the program (link
// bc_platform_os_keychain_testing). Null when it did not start.

#include <memory>

#include "platform/os/keychain/testing/keyring.hpp"

namespace bc::bench {

inline platform::os::keychain::testing::TestKeyring* shared_keyring() {
    static std::unique_ptr<platform::os::keychain::testing::TestKeyring> keyring = [] {
        std::unique_ptr<platform::os::keychain::testing::TestKeyring> started;
        if (auto made = platform::os::keychain::testing::TestKeyring::start()) started = std::move(*made);
        return started;
    }();
    return keyring.get();
}

}  // namespace bc::bench
