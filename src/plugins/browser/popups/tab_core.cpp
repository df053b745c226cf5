#include "plugins/browser/popups/tab_core.hpp"

#include <mutex>

namespace bc::plugins::browser::popups::tab_core {
namespace {

struct Slot {
    std::mutex mutex;
    TabCore core;
};

Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

void install(TabCore core) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.core = std::move(core);
}

TabCore current() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.core;
}

}  // namespace bc::plugins::browser::popups::tab_core
