/*
 * Keeps the installed answers in one process-wide slot whose mutex covers only copying them in or
 * out, so an answer runs without that mutex held.
 */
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

// A copy taken before a later install goes on using the answers it was taken with.
TabCore current() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.core;
}

events::Application application() {
    events::ApplicationSource source;
    {
        auto& s = slot();
        std::lock_guard lock(s.mutex);
        source = s.core.application;
    }
    // Asked outside the lock: the answer takes the registry's slot lock.
    return source ? source() : std::nullopt;
}

}  // namespace bc::plugins::browser::popups::tab_core
