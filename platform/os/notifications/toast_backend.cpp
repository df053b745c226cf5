/*
 * Holds the process's backend under a mutex; callers get their own shared_ptr, so a backend in use
 * outlives its replacement by install.
 */
#include "platform/os/notifications/toast_backend.hpp"

#include <mutex>

namespace bc::platform::os::notifications {
namespace {
std::mutex installed_lock;
std::shared_ptr<ToastBackend> installed;
}  // namespace

std::shared_ptr<ToastBackend> backend() {
    std::lock_guard lock(installed_lock);
    return installed;
}

void install(std::shared_ptr<ToastBackend> backend) {
    std::lock_guard lock(installed_lock);
    installed = std::move(backend);
}

}  // namespace bc::platform::os::notifications
