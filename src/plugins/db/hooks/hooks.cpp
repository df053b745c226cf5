/*
 * Keeps one process-wide cell for each kind of hook. Installing swaps in a new immutable part, and
 * readers get a shared pointer that keeps their part alive after a swap.
 */
#include "plugins/db/hooks/hooks.hpp"

#include <mutex>
#include <utility>

namespace bc::plugins::db::hooks {

namespace {

template <typename Part>
struct HookCell {
    std::mutex mutex;
    // Starts as an empty part, not null, so readers can dereference it before an install.
    std::shared_ptr<const Part> part = std::make_shared<const Part>();

    void replace(Part next) {
        auto fresh = std::make_shared<const Part>(std::move(next));
        std::lock_guard lock(mutex);
        part = std::move(fresh);
    }
    std::shared_ptr<const Part> get() {
        std::lock_guard lock(mutex);
        return part;
    }
};

HookCell<Browser>& browser_cell() {
    // Built on first use, which C++ makes thread-safe.
    static HookCell<Browser> cell;
    return cell;
}
HookCell<Notifications>& notifications_cell() {
    static HookCell<Notifications> cell;
    return cell;
}

}  // namespace

void install_browser(Browser hooks) { browser_cell().replace(std::move(hooks)); }
void install_notifications(Notifications hooks) { notifications_cell().replace(std::move(hooks)); }

std::shared_ptr<const Browser> browser() { return browser_cell().get(); }
std::shared_ptr<const Notifications> notifications() { return notifications_cell().get(); }

}  // namespace bc::plugins::db::hooks
