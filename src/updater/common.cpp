#include "updater/common.hpp"

#include "util/startup_journal.hpp"

namespace bc::updater::common {

void init() {
    startup_journal::record("updater::common::init");
}

void finish_after_shutdown() {
    startup_journal::record("updater::common::finish_after_shutdown");
}

void frontend_ready() {
    startup_journal::record("updater::common::frontend_ready");
}

}  // namespace bc::updater::common
