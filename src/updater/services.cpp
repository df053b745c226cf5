/*
 * Keeps one process-wide services table behind a mutex; services() hands out shared ownership, so
 * a caller's snapshot stays alive and unchanged when set_services swaps in a new table.
 */
#include "updater/services.hpp"

#include <mutex>

namespace bc::updater::common {

namespace {
std::mutex& services_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<const UpdaterServices>& current() {
    static std::shared_ptr<const UpdaterServices> table = std::make_shared<UpdaterServices>();
    return table;
}
}  // namespace

std::shared_ptr<const UpdaterServices> services() {
    std::lock_guard lock(services_mutex());
    return current();
}

void set_services(UpdaterServices replacement) {
    std::lock_guard lock(services_mutex());
    current() = std::make_shared<const UpdaterServices>(std::move(replacement));
}

}  // namespace bc::updater::common
