#pragma once

// A stored agent's provider: its endpoint, model and key, the client built
// for them, and the provider's chat models. The endpoint and model are read
// for every request; the client with its key is kept between chat turns
// (ProviderClientCache).
//
// Threads: a runtime task; the keychain read runs on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/agent/llm/client.hpp"
#include "plugins/db/state/db_state.hpp"
#include "types/error.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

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

// The clients of recent chat turns, so that a turn neither reads the keychain
// (a D-Bus round trip to the Secret Service) nor builds a client (its HTTP
// thread and connection) every time. An entry is used only while the
// keychain's generation is the one taken before its key was read, and for at
// most `max_age`, which bounds how long a change made outside the
// application (a keyring manager, a locked keyring) goes unseen. Dropped
// entries take their key with them (wiped with the client's last copy).
//
// Threads: any; one small lock, held for no call outside.
class ProviderClientCache {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::size_t capacity = 16;
        std::chrono::seconds max_age{60};
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        // Runs a task after a delay; when set, each entry is dropped once it
        // is too old even if no turn looks for it again (its key wiped).
        std::function<void(std::chrono::seconds, std::function<void()>)> schedule{};
    };

    // The client for this endpoint, keychain entry and limits.
    struct Key {
        std::string endpoint;
        std::string api_key_ref;
        llm::Limits limits;
        friend bool operator==(const Key&, const Key&) = default;
    };

    ProviderClientCache() : ProviderClientCache(Options{}) {}
    explicit ProviderClientCache(Options options) : m_options(std::move(options)) {}

    // A kept client, if it is still current for `generation` (the keychain's
    // now); every entry of an older generation is dropped.
    std::optional<llm::ProviderClient> find(const Key& key, std::uint64_t generation);
    // Keeps a client whose key was read after `generation` was taken; the
    // oldest entry goes when full.
    void insert(Key key, std::uint64_t generation, llm::ProviderClient client);
    // Drops the entry (its key was refused by the provider).
    void forget(const Key& key);
    // Drops the entries that are too old.
    void expire();
    std::size_t size() const;

private:
    struct Entry {
        Key key;
        std::uint64_t generation = 0;
        Clock::time_point made;
        llm::ProviderClient client;
    };
    Options m_options;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries;  // oldest first
};

// The process's cache of chat-turn clients; it drops old entries on the
// runtime's timers.
ProviderClientCache& provider_clients();

struct TurnProvider {
    llm::ProviderClient client;
    std::string model;
    // Where the client is kept: forget it when the provider refuses the key.
    ProviderClientCache::Key cache_key;
};

// load_provider_credentials, then 4616 "Agent has no model configured", then
// build_provider_client, with the client (and so the key) taken from `cache`
// while it is current. The same answers as reading afresh.
AgentResult<TurnProvider> provider_for_turn(const db::state::DbState& db, std::string_view agent_id,
                                            const llm::Limits& limits, ProviderClientCache& cache);

struct AgentProviderModel {
    std::string id;
    std::string display_name;
};
constexpr auto json_record(json::Tag<AgentProviderModel>) {
    using namespace json;
    return record<AgentProviderModel>("AgentProviderModel", Unknown::Ignore, field("id", &AgentProviderModel::id),
                                      field("displayName", &AgentProviderModel::display_name));
}
Json to_json_value(const AgentProviderModel& model);  // {"id","displayName"}

// One of the twelve allowed chat models, after ASCII lower-casing only.
bool is_top_chat_model(std::string_view id);

// The provider's allowed chat models in its order; 4620 "Failed to list
// provider models: {}" besides the failures above.
AgentResult<std::vector<AgentProviderModel>> list_provider_models_for_agent(const db::state::DbState& db,
                                                                            std::string_view agent_id,
                                                                            const llm::Limits& limits = {});

}  // namespace bc::plugins::agent
