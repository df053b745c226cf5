#include "plugins/notifications/retain_groups.hpp"

#include "util/log.hpp"

namespace bc::plugins::notifications {

void retain_groups() {
    log::warn("brindlecourt_lib::plugins::notifications::kinds::os",
              "[retain_groups] Clearing system notifications is not implemented on macOS");
}

}  // namespace bc::plugins::notifications
