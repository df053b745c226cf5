#pragma once

#include <atomic>
#include <memory>

namespace bc::plugins::agent {

// Agent requests in flight; the updater does not install while any run.
struct AgentRuntime {
    std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);
};

// Pending questions to the user or a messenger page.
struct AgentBridge {
    struct Pending;
    std::shared_ptr<Pending> pending;
};

// Files attached to agent requests.
struct AgentAttachmentRegistry {
    struct Entries;
    std::shared_ptr<Entries> entries;
};

}  // namespace bc::plugins::agent
