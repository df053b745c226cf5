/*
 * Matches answers to waiting requests by id, with one one-shot sender for each request in a map
 * behind a shared pointer. A request stores its sender and gives the id and receiver to the
 * caller; the answer takes the sender out and sends the outcome, and a caller that gives up can
 * have its entry dropped. The map is touched only under its mutex.
 */
#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "plugins/agent/runtime_state.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace bc::plugins::agent {

struct AgentBridge::Pending {
    std::mutex mutex;
    // std::less<> lets forget() search with a string_view without building a string.
    std::map<std::string, runtime::OneShotSender<TelegramAgentOutcome>, std::less<>> requests;

    // Under mutex: a waiter that dropped its receiver will never read.
    void sweep() {
        std::erase_if(requests, [](const auto& entry) { return entry.second.is_closed(); });
    }
};

AgentBridge::AgentBridge() : m_pending(std::make_shared<Pending>()) {}

AgentBridge::Request AgentBridge::begin_request() const {
    auto [sender, receiver] = runtime::oneshot<TelegramAgentOutcome>();
    std::string id = uuid::new_v4();
    {
        std::lock_guard lock(m_pending->mutex);
        // Sweeping at each new request keeps abandoned entries from piling up, at the cost of one
        // pass over the map.
        m_pending->sweep();
        m_pending->requests.insert_or_assign(id, std::move(sender));
    }
    return {std::move(id), std::move(receiver)};
}

void AgentBridge::resolve_telegram(TelegramAgentResponse response) const {
    std::optional<runtime::OneShotSender<TelegramAgentOutcome>> sender;
    {
        std::lock_guard lock(m_pending->mutex);
        if (auto it = m_pending->requests.find(response.request_id); it != m_pending->requests.end()) {
            // Moved out so that the send runs without the lock. If the waiter is already gone, the
            // entry is still erased but `sender` stays empty, which leads to the warning below.
            if (!it->second.is_closed()) sender.emplace(std::move(it->second));
            m_pending->requests.erase(it);
        }
    }
    TelegramAgentOutcome outcome = response.status == "ok"
                                       ? TelegramAgentOutcome(std::move(response.data))
                                       : std::unexpected(response.error.value_or("Telegram request failed"));
    // The waiter may give up between the lookup and the send.
    if (!sender || !std::move(*sender).send(std::move(outcome))) {
        log::warn(bridge_log_target, "[agent::telegram] Failed to resolve response: {}",
                  fmt::format("no pending request '{}'", util::text::log_excerpt(response.request_id)));
    }
}

void AgentBridge::forget(std::string_view id) const {
    std::lock_guard lock(m_pending->mutex);
    // An id that is not there is no error, so this may follow an answer that already removed it.
    if (auto it = m_pending->requests.find(id); it != m_pending->requests.end()) m_pending->requests.erase(it);
}

std::size_t AgentBridge::pending_count() const {
    std::lock_guard lock(m_pending->mutex);
    // Removes entries even though the method is const; the count covers only requests whose
    // receiver still exists.
    m_pending->sweep();
    return m_pending->requests.size();
}

}  // namespace bc::plugins::agent
