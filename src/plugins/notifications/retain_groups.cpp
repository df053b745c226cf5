#include "plugins/notifications/retain_groups.hpp"

#include <chrono>

#include "platform/os/notifications/toast_backend.hpp"

namespace bc::plugins::notifications {

void retain_groups() {
    const auto backend = platform::os::notifications::backend();
    if (!backend) return;
    backend->retain({});
    // A hanging server must not hold the exit.
    backend->flush(std::chrono::milliseconds(500));
    // Nothing shows toasts after the exit began; the bus thread ends here
    // rather than in static destruction.
    platform::os::notifications::install(nullptr);
}

}  // namespace bc::plugins::notifications
