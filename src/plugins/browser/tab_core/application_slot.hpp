#pragma once

// The application a tab registry's tabs belong to, held weakly so that the
// registry never keeps the shell alive. Whoever makes the application sets it
// once it is built (the composition root through the browser's services
// record; a test's start likewise). Any thread.

#include <mutex>
#include <optional>

#include "platform/shell/app_handle.hpp"

namespace bc::plugins::browser::store {

class ApplicationSlot {
public:
    void set(const platform::shell::AppHandle& app);
    // The application while it lives; nothing before it was set or once it
    // is gone.
    std::optional<platform::shell::AppHandle> get() const;

private:
    mutable std::mutex m_mutex;
    platform::shell::WeakAppHandle m_app;
};

}  // namespace bc::plugins::browser::store
