#include "plugins/files/search_events.hpp"

#include <chrono>
#include <thread>

#include "types/search.hpp"
#include "util/log.hpp"

namespace bc::plugins::files {

namespace {

// How often a held-back search looks at the queue again.
constexpr auto search_pace_interval = std::chrono::milliseconds(2);

}  // namespace

search::SearchEmitter search_emitter(const platform::shell::AppHandle& app) {
    return [app = app.downgrade()](const types::search::SearchEventData& record) {
        auto handle = app.lock();
        if (!handle) return;
        if (auto sent = handle->emit_to(search_events_label, types::search::SearchProgressEvent::event_name,
                                        types::search::write_json(record));
            !sent) {
            log::error("bc::plugins::files::search::commands", "emit error: {}", sent.error().to_string());
        }
    };
}

search::SearchPacer search_pacer(const platform::shell::AppHandle& app) {
    return [app = app.downgrade()](const std::atomic<bool>& cancel) {
        while (!cancel.load(std::memory_order_acquire)) {
            {
                auto handle = app.lock();
                if (!handle) return;
                const platform::shell::OutgoingQueue queue = handle->outgoing_queue(search_events_label);
                // A connection that stops reading altogether is closed by
                // the bridge's idle rule, which empties its queue.
                if (queue.bound == 0 || queue.queued <= queue.bound / 2) return;
            }
            std::this_thread::sleep_for(search_pace_interval);
        }
    };
}

}  // namespace bc::plugins::files
