#pragma once

// A stored agent's provider: its endpoint, model and key (read afresh for
// every request, nothing cached), the client built for them, and the
// provider's chat models.
//
// Threads: a runtime task; the keychain read runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/agent/llm/client.hpp"
#include "plugins/db/state/db_state.hpp"
#include "types/error.hpp"
#include "util/json.hpp"

namespace bc::plugins::agent {

template <class T>
using AgentResult = std::expected<T, types::error::Error>;

struct ProviderCredentials {
    std::string endpoint;  // as stored
    std::optional<std::string> model;
    // Valid UTF-8; wiped when dropped.
    llm::SecretBuffer api_key;
};

// 4615 "Failed to load agent config: {}", 4616 "Agent {} not found" (the id as
// given), 4616 "Agent provider has no endpoint", 4617 "Agent provider has no
// stored API key reference" (the keychain not asked), 4618 "Keychain task
// failed: {}", "Failed to read API key: {}", "No API key stored for this
// agent", "Stored API key is not valid UTF-8".
AgentResult<ProviderCredentials> load_provider_credentials(const db::state::DbState& db, std::string_view agent_id);

// No network traffic. 4619 "Failed to build LLM client: {}": the endpoint's
// refusal (only https, or http on this machine's network, without user info:
// the key goes with every request) or the client's own failure.
AgentResult<llm::ProviderClient> build_provider_client(std::string_view endpoint, llm::SecretBuffer api_key,
                                                      const llm::Limits& limits = {});

struct AgentProviderModel {
    std::string id;
    std::string display_name;
};
Json to_json_value(const AgentProviderModel& model);  // {"id","displayName"}

// One of the twelve allowed chat models, after ASCII lower-casing only.
bool is_top_chat_model(std::string_view id);

// The provider's allowed chat models in its order; 4620 "Failed to list
// provider models: {}" besides the failures above.
AgentResult<std::vector<AgentProviderModel>> list_provider_models_for_agent(const db::state::DbState& db,
                                                                          std::string_view agent_id,
                                                                          const llm::Limits& limits = {});

}  // namespace bc::plugins::agent
