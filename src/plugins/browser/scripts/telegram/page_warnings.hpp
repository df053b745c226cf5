#pragma once

// Warnings that a page can cause (refused channels, frames and origins,
// malformed messenger events) go to the log at most once a second per tab
// and kind, so that a page calling the bridge in a loop cannot fill the
// disk. What was held back is counted, and logged once the kind has been
// quiet for a second: "{prefix}tab '{}': {} similar warnings suppressed".
//
// Any thread: one small lock around the table, never held while logging.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/clock.hpp"

namespace bc::plugins::browser::scripts::telegram {

class PageWarnings {
public:
    using Schedule = std::function<void(runtime::Duration, std::function<void()>)>;
    // `prefix` starts the suppressed line ("scripts::on_process_message: ").
    // `schedule` runs a closure later (the runtime's timers in the
    // application).
    PageWarnings(std::string log_target, std::string prefix, std::shared_ptr<runtime::Clock> clock, Schedule schedule);

    // True when the warning of this kind for this tab may be logged now.
    bool admit(std::string_view tab, std::string_view kind);
    // Logs the counts of kinds quiet for a second; runs by itself through
    // `schedule`, callable directly.
    void flush();
    // Kinds with warnings held back.
    std::size_t held() const;
    // Forgets every tab and kind, counts included (tests).
    void reset();

    // The process-wide gate of the page channel and the messenger bridge.
    static PageWarnings& channel();

private:
    struct Entry {
        runtime::TimePoint logged{};
        runtime::TimePoint last{};
        std::size_t suppressed = 0;
    };
    void schedule_flush();

    const std::string m_target;
    const std::string m_prefix;
    const std::shared_ptr<runtime::Clock> m_clock;
    const Schedule m_schedule;
    mutable std::mutex m_mutex;
    // (tab, kind) -> entry; kinds are few and fixed, tabs are the open ones.
    std::map<std::pair<std::string, std::string>, Entry, std::less<>> m_entries;
    bool m_flush_scheduled = false;
    // Keeps a scheduled flush from outliving the gate.
    std::shared_ptr<PageWarnings*> m_self;
};

}  // namespace bc::plugins::browser::scripts::telegram
