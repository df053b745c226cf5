#include <stdlib.h>

#include <utility>

#include "plugins/agent/runtime_state.hpp"
#include "plugins/db/mutations/agent.hpp"
#include "util/text.hpp"

namespace bc::plugins::agent {

namespace {

std::optional<std::string> process_variable(std::string_view name) {
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr || !util::text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

AgentRuntime AgentRuntime::create(AgentRuntimeOptions options) {
    const auto getenv = options.getenv ? std::move(options.getenv) : &process_variable;
    AgentRuntime runtime;
    runtime.limits = options.limits;
    runtime.office_program = options.office_program;
    if (auto model = getenv("OPENAI_MODEL")) runtime.default_model = std::move(*model);
    auto key = getenv("OPENAI_API_KEY");
    if (!key) return runtime;
    llm::SecretBuffer secret(*key);
    platform::os::keychain::wipe(*key);

    std::string endpoint(llm::default_base_url);
    if (options.default_endpoint) {
        endpoint = *options.default_endpoint;
    } else if (auto configured = getenv("OPENAI_BASE_URL"); configured && !configured->empty()) {
        endpoint = std::move(*configured);
    }
    // The key goes with every request: only to an endpoint that keeps it
    // off the open network, as for stored providers.
    if (!db::mutations::agent::endpoint_is_acceptable(endpoint)) {
        runtime.default_client_error = std::string(db::mutations::agent::endpoint_refusal);
        return runtime;
    }
    auto client = llm::ProviderClient::make(endpoint, std::move(secret), options.limits);
    if (client) {
        runtime.default_client = std::move(*client);
    } else {
        runtime.default_client_error = client.error().to_string();
    }
    return runtime;
}

}  // namespace bc::plugins::agent
