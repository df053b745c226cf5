/*
 * Stands in for the desktop's server in tests: code under test makes its calls, and the test
 * compares the record that calls() returns.
 */
#pragma once

// A backend for tests: it keeps every call instead of showing anything.

#include <mutex>
#include <string>
#include <vector>

#include "platform/os/notifications/toast_backend.hpp"

namespace bc::platform::os::notifications::testing {

class RecordingBackend final : public ToastBackend {
public:
    struct Calls {
        std::vector<Toast> shown;
        // One entry per call, so closing two identifiers together differs from closing them one by
        // one.
        std::vector<std::vector<std::string>> closed;
        std::vector<std::vector<std::string>> retained;
    };

    void show(Toast toast) override;
    void close(std::vector<std::string> identifiers) override;
    void retain(std::vector<std::string> kept_groups) override;
    // Nothing is queued here, so there is nothing to wait for.
    void flush(std::chrono::milliseconds) override {}
    bool available() const override;

    void set_available(bool available);
    Calls calls() const;
    void clear();

private:
    mutable std::mutex m_lock;
    Calls m_calls;
    bool m_available = true;
};

}  // namespace bc::platform::os::notifications::testing
