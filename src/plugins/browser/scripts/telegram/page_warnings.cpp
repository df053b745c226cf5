#include "plugins/browser/scripts/telegram/page_warnings.hpp"

#include <vector>

#include "runtime/runtime.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::scripts::telegram {
namespace {

constexpr runtime::Duration k_window = std::chrono::seconds(1);
// Entries at most; a page cannot make tabs, but stay bounded all the same.
constexpr std::size_t k_max_entries = 4096;

}  // namespace

PageWarnings::PageWarnings(std::string log_target, std::string prefix, std::shared_ptr<runtime::Clock> clock,
                           Schedule schedule)
    : m_target(std::move(log_target)), m_prefix(std::move(prefix)), m_clock(std::move(clock)),
      m_schedule(std::move(schedule)), m_self(std::make_shared<PageWarnings*>(this)) {}

bool PageWarnings::admit(std::string_view tab, std::string_view kind) {
    const auto now = m_clock->now();
    bool schedule = false;
    bool admitted = true;
    std::size_t suppressed = 0;
    {
        std::lock_guard lock(m_mutex);
        auto key = std::make_pair(std::string(tab), std::string(kind));
        auto it = m_entries.find(key);
        if (it == m_entries.end()) {
            if (m_entries.size() >= k_max_entries) {
                std::erase_if(m_entries, [](const auto& e) { return e.second.suppressed == 0; });
            }
            m_entries.emplace(std::move(key), Entry{now, now, 0});
            return true;
        }
        Entry& entry = it->second;
        entry.last = now;
        if (now - entry.logged < k_window) {
            ++entry.suppressed;
            admitted = false;
            if (!m_flush_scheduled) schedule = m_flush_scheduled = true;
        } else {
            suppressed = std::exchange(entry.suppressed, 0);
            entry.logged = now;
        }
    }
    if (schedule) schedule_flush();
    if (suppressed > 0) {
        log::warn(m_target, "{}tab '{}': {} similar warnings suppressed", m_prefix, util::text::log_excerpt(tab),
                  suppressed);
    }
    return admitted;
}

void PageWarnings::flush() {
    const auto now = m_clock->now();
    std::vector<std::pair<std::string, std::size_t>> quiet;
    bool again = false;
    {
        std::lock_guard lock(m_mutex);
        m_flush_scheduled = false;
        for (auto& [key, entry] : m_entries) {
            if (entry.suppressed == 0) continue;
            if (now - entry.last >= k_window) {
                quiet.emplace_back(key.first, std::exchange(entry.suppressed, 0));
            } else {
                again = true;
            }
        }
        if (again) m_flush_scheduled = true;
    }
    for (const auto& [tab, count] : quiet) {
        log::warn(m_target, "{}tab '{}': {} similar warnings suppressed", m_prefix, util::text::log_excerpt(tab),
                  count);
    }
    if (again) schedule_flush();
}

std::size_t PageWarnings::held() const {
    std::lock_guard lock(m_mutex);
    std::size_t n = 0;
    for (const auto& [key, entry] : m_entries) n += entry.suppressed > 0 ? 1 : 0;
    return n;
}

void PageWarnings::reset() {
    std::lock_guard lock(m_mutex);
    m_entries.clear();
}

void PageWarnings::schedule_flush() {
    std::weak_ptr<PageWarnings*> weak = m_self;
    m_schedule(k_window, [weak] {
        if (auto self = weak.lock()) (*self)->flush();
    });
}

PageWarnings& PageWarnings::channel() {
    static PageWarnings gate("brindlecourt_lib::plugins::browser::scripts::channel",
                             "scripts::on_process_message: ", runtime::Runtime::current().clock(),
                             [](runtime::Duration delay, std::function<void()> fn) {
                                 (void)runtime::run_after(delay, std::move(fn));
                             });
    return gate;
}

}  // namespace bc::plugins::browser::scripts::telegram
