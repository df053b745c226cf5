#pragma once

// Installing a tab's page scripts through the DevTools protocol before its
// real URL loads ("priming"), and removing the priming page from the tab's
// history afterwards. UI thread unless noted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/objects.hpp"
#include "plugins/browser/scripts/catalog.hpp"
#include "plugins/browser/tab_core/tab.hpp"

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::scripts::cdp {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::scripts::cdp";
inline constexpr std::int64_t prime_timeout_ms = 4000;

namespace cef = platform::cef;

// Takes `count` consecutive DevTools message ids of the installed tab
// registry in one step; gives the first. Any thread.
std::int32_t take_message_ids(std::int32_t count);

// Waits for the result of the script registration, then ends priming in
// the tab's registry (nothing once that is gone).
class PrimeObserver final : public cef::DevToolsMessageObserver {
public:
    PrimeObserver(std::weak_ptr<store::TabRegistry> tabs, tab::SharedIdRef shared_id, std::int32_t awaited_id)
        : m_tabs(std::move(tabs)), m_shared_id(std::move(shared_id)), m_awaited_id(awaited_id) {}
    void on_dev_tools_method_result(const cef::RefPtr<cef::Browser>& browser, int message_id, bool success,
                                    std::string_view result) override;

private:
    std::weak_ptr<store::TabRegistry> m_tabs;
    tab::SharedIdRef m_shared_id;
    std::int32_t m_awaited_id;
};

// Ends priming without the scripts when no answer came in time; as the
// observer, in the tab's registry while it lives.
class PrimeTimeoutTask final : public cef::Task {
public:
    PrimeTimeoutTask(std::weak_ptr<store::TabRegistry> tabs, tab::SharedIdRef shared_id, std::int32_t awaited_id)
        : m_tabs(std::move(tabs)), m_shared_id(std::move(shared_id)), m_awaited_id(awaited_id) {}
    void execute() override;

private:
    std::weak_ptr<store::TabRegistry> m_tabs;
    tab::SharedIdRef m_shared_id;
    std::int32_t m_awaited_id;
};

// Registers the combined source of `scripts` for every new document of the
// browser of tab `id` of `tabs`, then loads the real URL (at once on any
// failure).
void prime_browser(store::TabRegistry& tabs, const std::string& id, const tab::SharedIdRef& shared_id,
                   const cef::RefPtr<cef::Browser>& browser, const std::vector<catalog::TabScript>& scripts);

// Any thread. Loads the pending real URL of tab `id` of `tabs`; the first
// call wins.
void finish_priming(store::TabRegistry& tabs, std::string_view id, std::string_view reason);

// Sends "Page.resetNavigationHistory" so the history no longer holds the
// priming page, then the tab's navigation state of `tabs` again (while the
// registry lives).
void drop_priming_entry(const std::shared_ptr<store::TabRegistry>& tabs, const cef::RefPtr<cef::Browser>& browser,
                        std::string_view id);

}  // namespace bc::plugins::browser::scripts::cdp
