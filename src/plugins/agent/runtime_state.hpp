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
#include "plugins/agent_bridge/bridge.hpp"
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
    // The program that turns DOCX and PPTX into PDF; nullopt: LibreOffice's.
    std::optional<std::filesystem::path> office_program{};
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
    std::optional<std::filesystem::path> office_program{};

    // Never fails and logs nothing: a bad key or endpoint shows only when a
    // one-shot prompt is asked.
    static AgentRuntime create(AgentRuntimeOptions options = {});
};

// The bridge is the agent's managed state; its records live with it.
using bridge::AgentBridge;
using bridge::TelegramAgentResponse;

}  // namespace bc::plugins::agent
