/*
 * Turns an agent id into a client that can talk to that agent's model provider. The agent's row
 * gives the endpoint, the model and a reference to the key, the keychain gives the key, and
 * build_provider_client checks the endpoint before the key is put into a client. Chat turns go
 * through provider_for_turn, which asks a ProviderClientCache between the row and the keychain,
 * while the model listing reads the key and builds its own client. A failed step ends the call at
 * once, so the order of the steps decides which error the caller gets.
 */
#include "plugins/agent/runtime/provider.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "plugins/db/mutations/agent.hpp"
#include "plugins/db/queries/reads/reads.hpp"
#include "plugins/keychain/keychain.hpp"
#include "runtime/runtime.hpp"
#include "util/failure.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent {

namespace reads = plugins::db::queries::reads;

namespace {

// Compared with an id that is_top_chat_model has already lowered, so an entry with a capital
// letter would not match. The count is part of the type: with fewer than twelve entries the rest
// would be empty strings, and an empty id would then pass.
constexpr std::array<std::string_view, 12> top_chat_models{
    "gpt-5.5",
    "gpt-5.6",
    "gpt-5.6-sol",
    "gpt-5.6-luna",
    "gpt-5.6-terra",
    "claude-opus-5",
    "claude-sonnet-5",
    "claude-fable-5",
    "claude-haiku-4-5-20251001",
    "gemini-3.1-pro-preview",
    "gemini-3.5-flash",
    "gemini-3.6-flash",
};

types::error::Error agent_error(std::int32_t code, std::string message) { return {code, std::move(message)}; }

// What "{}" shows of a failure: its outermost text.
std::string top_level(const Failure& failure) {
    return failure.contexts().empty() ? failure.message() : failure.contexts().front();
}

}  // namespace

namespace {

// The agent's row without the key itself: api_key_ref only names the keychain entry, so a cache
// lookup can be made from this before any secret is read.
struct ProviderConfig {
    std::string endpoint;
    std::optional<std::string> model;
    std::string api_key_ref;
};

AgentResult<ProviderConfig> load_provider_config(const db::state::DbState& db, std::string_view agent_id) {
    // A statement of ours: prepared once, one round trip.
    auto rows = db.readonly_statement(std::string(reads::provider_config_sql), {Json(std::string(agent_id))});
    if (!rows) return std::unexpected(agent_error(4615, "Failed to load agent config: " + top_level(rows.error())));
    if (rows->empty()) return std::unexpected(agent_error(4616, fmt::format("Agent {} not found", agent_id)));
    const Json& row = rows->front();
    const auto endpoint = row.find("endpoint");
    // A missing column and a JSON null are treated alike. An empty string passes here and is
    // refused later by build_provider_client.
    if (endpoint == row.end() || !endpoint->is_string()) {
        return std::unexpected(agent_error(4616, "Agent provider has no endpoint"));
    }
    ProviderConfig config;
    config.endpoint = endpoint->get<std::string>();
    // No model is not an error at this point: the listing of models works without one, and
    // provider_for_turn makes its own check.
    if (const auto model = row.find("model"); model != row.end() && model->is_string()) {
        config.model = model->get<std::string>();
    }
    const auto reference = row.find("api_key_ref");
    if (reference == row.end() || !reference->is_string()) {
        return std::unexpected(agent_error(4617, "Agent provider has no stored API key reference"));
    }
    config.api_key_ref = reference->get<std::string>();
    return config;
}

AgentResult<llm::SecretBuffer> read_provider_key(const std::string& api_key_ref) {
    // The lambda owns a copy of the reference, so the task does not depend on the caller's string.
    // The result has three layers, unwrapped in turn below: the task ended early, the read failed,
    // or the entry does not exist.
    auto read = runtime::spawn_blocking([account = api_key_ref] { return keychain::read_secret(account); }).wait();
    if (!read) {
        return std::unexpected(agent_error(4618, "Keychain task failed: the keychain task ended before it completed"));
    }
    if (!*read) return std::unexpected(agent_error(4618, "Failed to read API key: " + read->error()));
    if (!**read) return std::unexpected(agent_error(4618, "No API key stored for this agent"));
    if (!util::text::is_valid_utf8((***read).view())) {
        return std::unexpected(agent_error(4618, "Stored API key is not valid UTF-8"));
    }
    return std::move(***read);
}

}  // namespace

AgentResult<ProviderCredentials> load_provider_credentials(const db::state::DbState& db, std::string_view agent_id) {
    auto config = BC_TRY(load_provider_config(db, agent_id));
    auto key = BC_TRY(read_provider_key(config.api_key_ref));
    return ProviderCredentials{std::move(config.endpoint), std::move(config.model), std::move(key)};
}

AgentResult<TurnProvider> provider_for_turn(const db::state::DbState& db, std::string_view agent_id,
                                            const llm::Limits& limits, ProviderClientCache& cache) {
    auto config = BC_TRY(load_provider_config(db, agent_id));
    // The model is not part of the key, so changing only an agent's model keeps its client. A
    // changed endpoint or key reference gives another key and therefore a miss.
    ProviderClientCache::Key cache_key{config.endpoint, config.api_key_ref, limits};
    // Taken before the key is read: a change during the read makes the kept
    // client stale at once.
    const std::uint64_t generation = keychain::secrets_generation();
    if (auto kept = cache.find(cache_key, generation)) {
        // A hit skips the keychain and the endpoint check, which the kept client passed when it
        // was built, but the model comes from the fresh row and must be checked again.
        if (!config.model) return std::unexpected(agent_error(4616, "Agent has no model configured"));
        return TurnProvider{std::move(*kept), std::move(*config.model), std::move(cache_key)};
    }
    auto key = BC_TRY(read_provider_key(config.api_key_ref));
    // Checked after the key and before the build, so an agent that lacks both key and model
    // reports 4618, and one with no model and a refused endpoint reports 4616.
    if (!config.model) return std::unexpected(agent_error(4616, "Agent has no model configured"));
    auto client = BC_TRY(build_provider_client(config.endpoint, std::move(key), limits));
    // The cache gets a copy and the turn keeps the original. Failures return before this line, so
    // they are not remembered and the next turn tries again.
    cache.insert(cache_key, generation, client);
    return TurnProvider{std::move(client), std::move(*config.model), std::move(cache_key)};
}

AgentResult<llm::ProviderClient> build_provider_client(std::string_view endpoint, llm::SecretBuffer api_key,
                                                       const llm::Limits& limits) {
    // Rows written before the endpoint rule may still hold plain-http or
    // user-info endpoints; the key must not go there.
    if (!db::mutations::agent::endpoint_is_acceptable(endpoint)) {
        return std::unexpected(
            agent_error(4619, fmt::format("Failed to build LLM client: {}", db::mutations::agent::endpoint_refusal)));
    }
    auto client = llm::ProviderClient::make(endpoint, std::move(api_key), limits);
    if (!client) return std::unexpected(agent_error(4619, "Failed to build LLM client: " + client.error().to_string()));
    return std::move(*client);
}

std::optional<llm::ProviderClient> ProviderClientCache::find(const Key& key, std::uint64_t generation) {
    std::lock_guard lock(m_mutex);
    const auto now = m_options.now();
    // Sweeps the whole list, not just the wanted key. An entry made at 0 s with a max_age of 60 s
    // is still used at 59 s and dropped at 60 s.
    std::erase_if(m_entries, [&](const Entry& entry) {
        return entry.generation != generation || now - entry.made >= m_options.max_age;
    });
    for (const auto& entry : m_entries) {
        if (entry.key == key) return entry.client;
    }
    return std::nullopt;
}

void ProviderClientCache::insert(Key key, std::uint64_t generation, llm::ProviderClient client) {
    {
        std::lock_guard lock(m_mutex);
        // Removing the same key first keeps keys unique, and replacing an entry in a full cache
        // then pushes out no other.
        std::erase_if(m_entries, [&](const Entry& entry) { return entry.key == key; });
        // Leaves the function before the eviction below, which would otherwise call erase on an
        // empty vector, and before a timer is set.
        if (m_options.capacity == 0) return;
        if (m_entries.size() >= m_options.capacity) m_entries.erase(m_entries.begin());
        m_entries.push_back({std::move(key), generation, m_options.now(), std::move(client)});
    }
    // Outside the lock because expire takes the same mutex: a scheduler that ran the task at once
    // would deadlock. The task holds a bare pointer, so the cache must outlive its timers.
    if (m_options.schedule) m_options.schedule(m_options.max_age, [this] { expire(); });
}

void ProviderClientCache::expire() {
    std::lock_guard lock(m_mutex);
    const auto now = m_options.now();
    // Tests age alone, so a timer left from a replaced entry spares the newer one, whose own timer
    // comes later.
    std::erase_if(m_entries, [&](const Entry& entry) { return now - entry.made >= m_options.max_age; });
}

void ProviderClientCache::forget(const Key& key) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_entries, [&](const Entry& entry) { return entry.key == key; });
}

std::size_t ProviderClientCache::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

ProviderClientCache& provider_clients() {
    // Lives until exit: turns and its timers may run during it.
    static auto* const cache =
        new ProviderClientCache({.schedule = [](std::chrono::seconds delay, std::function<void()> task) {
            (void)runtime::run_after(delay, std::move(task));
        }});
    return *cache;
}

Json to_json_value(const AgentProviderModel& model) { return json::write(model); }

bool is_top_chat_model(std::string_view id) {
    std::string lowered(id);
    for (char& c : lowered) {
        // Done by hand so that the locale has no say and bytes outside A to Z, such as those of a
        // UTF-8 hyphen, stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto allowed : top_chat_models) {
        if (lowered == allowed) return true;
    }
    return false;
}

AgentResult<std::vector<AgentProviderModel>> list_provider_models_for_agent(const db::state::DbState& db,
                                                                            std::string_view agent_id,
                                                                            const llm::Limits& limits) {
    auto credentials = BC_TRY(load_provider_credentials(db, agent_id));
    auto client = BC_TRY(build_provider_client(credentials.endpoint, std::move(credentials.api_key), limits));
    auto listed = client.list_models();
    if (!listed)
        return std::unexpected(agent_error(4620, "Failed to list provider models: " + listed.error().to_string()));
    std::vector<AgentProviderModel> models;
    for (auto& model : *listed) {
        if (!is_top_chat_model(model.id)) continue;
        // The id is copied here as the fallback name, which must happen before the next line moves
        // it away.
        std::string name = model.display_name ? std::move(*model.display_name) : model.id;
        models.push_back({std::move(model.id), std::move(name)});
    }
    return models;
}

}  // namespace bc::plugins::agent
