#include "plugins/shortcuts/shortcuts.hpp"

#include "util/startup_journal.hpp"

namespace bc::plugins::shortcuts {

void init() {
    startup_journal::record("plugins::shortcuts::init");
}

}  // namespace bc::plugins::shortcuts
