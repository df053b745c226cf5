#include "plugins/notifications/retain_groups.hpp"

#include "util/log.hpp"

namespace bc::plugins::notifications {

void retain_groups() {
    // No system toast of ours is cleared here yet; saying so is not worth a
    // warning at every exit.
    log::debug("brindlecourt_lib::plugins::notifications::kinds::os",
              "[retain_groups] Clearing system notifications is not implemented on macOS");
}

}  // namespace bc::plugins::notifications
