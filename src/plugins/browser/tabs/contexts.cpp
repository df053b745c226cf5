// The context batches of the tab store: close what matches, then wait a
// bounded time until it is released.

#include "plugins/browser/events/events.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "util/call_record.hpp"
#include "util/log.hpp"

#include <fmt/format.h>

namespace bc::plugins::browser::store {
namespace {

// The record is built on first use and shared by the whole process. close_context_tabs and
// switch_context_profile add to it, and the testing functions read and clear it;
// close_profile_tabs leaves no entry.
CallRecord<std::string>& context_calls() {
    static CallRecord<std::string> record;
    return record;
}

// Holds copies of the fields needed once the registry lock is dropped, since the record itself may
// be gone by then.
struct Selected {
    std::string id;
    bool agent_read = false;
    std::optional<std::string> context_id;
};

std::vector<CloseBrowserTabResult> results_of(std::vector<ClosedOwnedTab> closed) {
    std::vector<CloseBrowserTabResult> results;
    results.reserve(closed.size());
    for (auto& entry : closed) results.push_back(std::move(entry.result));
    return results;
}

}  // namespace

// Selects under the lock, closes outside it, then waits for the closed tabs together. Tabs marked
// agent_read are closed and waited for but left out of the result: with three matches, one of them
// agent_read, three ids are waited on and two entries return.
std::vector<ClosedOwnedTab> close_tabs_where(TabRegistry& registry, std::string_view label,
                                             const std::function<bool(const tab::Tab&)>& pred) {
    std::vector<Selected> selected;
    {
        // pred runs with this mutex held, so it should do no more than read the record. The scope
        // ends before close_tab and the wait, which takes the same mutex again.
        std::lock_guard lock(registry.mutex);
        for (const auto& [key, record] : registry.tabs) {
            // A tab already closing is neither closed again nor waited for, so a matching tab may
            // still be in the registry on return.
            if (record.closing || record.download_holder || !pred(record)) continue;
            selected.push_back({record.id, record.agent_read, record.owner.context_id});
        }
    }
    if (selected.empty()) return {};
    log::info(log_target, "{}: closing {} tab(s)", label, selected.size());
    std::vector<ClosedOwnedTab> closed;
    std::vector<std::string> ids;
    for (auto& entry : selected) {
        auto result = close_tab(registry, entry.id);
        if (!entry.agent_read) closed.push_back({std::move(result), std::move(entry.context_id)});
        ids.push_back(std::move(entry.id));
    }
    // Running out of time is only logged; the caller gets the same results either way.
    if (!wait_tabs_released(registry, ids)) {
        log::warn(log_target, "{}: tabs are still closing after {}s", label, release_wait.count());
    }
    return closed;
}

std::vector<CloseBrowserTabResult> close_context_tabs(TabRegistry& tabs, std::string_view context_id) {
    context_calls().add(fmt::format("close_context_tabs {}", context_id));
    return results_of(close_tabs_where(tabs, "close_context_tabs", [&](const tab::Tab& record) {
        return record.owner.context_id && *record.owner.context_id == context_id;
    }));
}

std::vector<CloseBrowserTabResult> switch_context_profile(TabRegistry& tabs, std::string_view context_id,
                                                          std::string_view profile_id) {
    context_calls().add(fmt::format("switch_context_profile {} {}", context_id, profile_id));
    // Tabs already on the target profile stay open: with tabs on p1 and p2, a switch to p2 closes
    // just the p1 ones.
    auto results = results_of(close_tabs_where(tabs, "switch_context_profile", [&](const tab::Tab& record) {
        return record.owner.context_id && *record.owner.context_id == context_id &&
               record.owner.profile_id != profile_id;
    }));
    emit_context_cef_tabs_closed(tabs, context_id, results);
    return results;
}

std::vector<ClosedOwnedTab> close_profile_tabs(TabRegistry& tabs, std::string_view profile_id) {
    return close_tabs_where(tabs, "close_profile_tabs",
                            [&](const tab::Tab& record) { return record.owner.profile_id == profile_id; });
}

// A tab counts as released once its id has left the registry map. One deadline covers the whole
// list, and an empty list returns true on the first pass.
bool wait_tabs_released(TabRegistry& tabs, const std::vector<std::string>& ids) {
    const auto wait_clock = tabs.clock();
    const auto deadline = runtime::saturating_add(wait_clock->now(), release_wait);
    auto& released = tabs.released();
    while (true) {
        // The generation is taken before the look, so a release in between
        // is not missed.
        const auto generation = released.generation();
        bool all_released = true;
        {
            std::lock_guard lock(tabs.mutex);
            for (const auto& id : ids) {
                if (tabs.tabs.contains(id)) {
                    all_released = false;
                    break;
                }
            }
        }
        // Tested before the deadline, so a release seen just as time runs out still counts as
        // success.
        if (all_released) return true;
        if (wait_clock->now() >= deadline) return false;
        if (!released.wait_past(generation, *wait_clock, deadline)) return false;
    }
}

void emit_context_cef_tabs_closed(const TabRegistry& tabs, std::string_view context_id,
                                  const std::vector<CloseBrowserTabResult>& results) {
    const auto app = tabs.application()->get();
    // Results are also empty when only agent_read tabs were closed, so the front end hears nothing
    // of those.
    if (results.empty() || !app) return;
    if (auto sent = events::emit_context_cef_tabs_closed(app, context_id, results); !sent) {
        log::warn(log_target, "failed to notify frontend about closed CEF tabs: {}", sent.error().to_string());
    }
}

namespace testing {
std::vector<std::string> calls() { return context_calls().calls(); }
void clear_calls() { context_calls().clear(); }
}  // namespace testing

}  // namespace bc::plugins::browser::store
