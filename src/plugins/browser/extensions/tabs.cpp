/*
 * Keeps one process-wide set of lookup functions behind a mutex and forwards queries to it.
 * install replaces the whole set; a query copies the shared pointer under the lock and calls the
 * function after releasing it, so a lookup that comes back into this code does not deadlock.
 */
#include "plugins/browser/extensions/tabs.hpp"

#include <memory>
#include <mutex>

namespace bc::plugins::browser::extensions::tabs {
namespace {

struct Slot {
    std::mutex mutex;
    std::shared_ptr<const TabLookups> lookups;
};

Slot& slot() {
    static auto* s = new Slot();  // lives for the process
    return *s;
}

std::shared_ptr<const TabLookups> current() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    return s.lookups;
}

}  // namespace

void install(TabLookups lookups) {
    auto made = std::make_shared<const TabLookups>(std::move(lookups));
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.lookups = std::move(made);
}

platform::cef::RefPtr<platform::cef::Browser> tab_browser(std::string_view tab_id) {
    // This copy keeps the functions alive through the call even if install replaces the set
    // meanwhile.
    const auto lookups = current();
    // Calling an empty std::function throws, so the member is tested too.
    return lookups && lookups->tab_browser ? lookups->tab_browser(tab_id) : nullptr;
}

std::optional<std::string> tab_id_by_cef(std::int32_t browser_id) {
    const auto lookups = current();
    return lookups && lookups->tab_id_by_cef ? lookups->tab_id_by_cef(browser_id) : std::nullopt;
}

std::optional<std::string> tab_id_of(const platform::cef::RefPtr<platform::cef::Browser>& browser) {
    return browser ? tab_id_by_cef(browser->identifier()) : std::nullopt;
}

std::optional<std::string> browser_context(const platform::cef::RefPtr<platform::cef::Browser>& browser) {
    const auto lookups = current();
    return browser && lookups && lookups->browser_context ? lookups->browser_context(browser) : std::nullopt;
}

}  // namespace bc::plugins::browser::extensions::tabs
