#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/agent/attachments.hpp"
#include "plugins/agent/llm/client.hpp"
#include "runtime/fair_semaphore.hpp"
#include "runtime/oneshot.hpp"
#include "types/error.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::agent {

struct AgentRuntimeOptions {
    // The environment: a variable's value, or nullopt when it is unset or not
    // UTF-8. Empty: the process environment.
    std::function<std::optional<std::string>(std::string_view)> getenv{};
    // The default client's endpoint; nullopt: OPENAI_BASE_URL when set and
    // not empty, else llm::default_base_url.
    std::optional<std::string> default_endpoint{};
    llm::Limits limits{};
};

// The agent state of the process, made once at start-up from the environment
// (after .env is loaded). No field is replaced later; copies (the managed
// state is one) share the lock and the counter. Read from any thread.
struct AgentRuntime {
    // OPENAI_MODEL when set (verbatim, even empty), else "gpt-4o-mini".
    std::string default_model = "gpt-4o-mini";
    // Built from OPENAI_API_KEY when set (whatever its value) for the
    // default endpoint; only the one-shot prompt uses it.
    std::optional<llm::ProviderClient> default_client{};
    // Why the key was set but no client could be built.
    std::optional<std::string> default_client_error{};
    // Held by the context-summary tool while it synchronises: one at a time.
    std::shared_ptr<runtime::FairSemaphore> summary_lock = std::make_shared<runtime::FairSemaphore>(1);
    // Agent requests running; the updater installs only while it is 0.
    std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    // The bounds of every provider exchange of the agent's requests.
    llm::Limits limits{};

    // Never fails and logs nothing: a bad key or endpoint shows only when a
    // one-shot prompt is asked.
    static AgentRuntime create(AgentRuntimeOptions options = {});
};

// The messenger page's answer to an agent request.
struct TelegramAgentResponse {
    std::string request_id;
    std::string status;
    Json data;  // null when absent
    std::optional<std::string> error;
};

constexpr auto json_record(json::Tag<TelegramAgentResponse>) {
    using namespace bc::json;
    using R = TelegramAgentResponse;
    return record<R>("TelegramAgentResponse", Unknown::Ignore, field("requestId", &R::request_id),
                     field("status", &R::status), field("data", &R::data).or_default(),
                     field("error", &R::error));
}

// The data of an answered request, or the page's error text.
using TelegramAgentOutcome = std::expected<Json, std::string>;

inline constexpr std::string_view bridge_log_target = "brindlecourt_lib::plugins::agent::bridge";

// Pending questions to the user or a messenger page, each under a request id
// with one waiting receiver. Copies share one table (the managed state is a
// copy of the one registered). Any thread: the lock is held only for a
// lookup, insert or removal, never while a receiver is woken or a line is
// logged.
class AgentBridge {
public:
    AgentBridge();

    struct Request {
        std::string id;  // a random version-4 UUID
        runtime::OneShotReceiver<TelegramAgentOutcome> receiver;
    };
    // Registers a pending request under a fresh id. Requests whose waiter
    // has dropped its receiver are removed on the way.
    Request begin_request() const;
    // Status exactly "ok" resolves the request with the data; any other
    // status rejects it with the error, or "Telegram request failed". An id
    // that is not pending (never registered, answered, or its waiter gave
    // up) is logged "[agent::telegram] Failed to resolve response: {}" and
    // dropped.
    void resolve_telegram(TelegramAgentResponse response) const;
    // The waiter gave up: removes the request (nothing when not pending).
    void forget(std::string_view id) const;
    // Requests still waiting for an answer.
    std::size_t pending_count() const;

    struct Pending;

private:
    std::shared_ptr<Pending> m_pending;
};

}  // namespace bc::plugins::agent
