#pragma once

// An agent: a model, a preamble and tools on one provider client. chat()
// runs one tool-using conversation: each reply's calls run one after another,
// in order, each answered by exactly one output, until a reply calls no tool.
// Instructions, tools and the whole input are resent with every request
// (nothing is stored at the provider).
//
// Threads: an Agent is immutable once built; chat() blocks its caller (a
// runtime task) and may run on several threads at once. Tools are called on
// the thread of chat().

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/agent/llm/client.hpp"
#include "util/failure.hpp"

namespace bc::plugins::agent::llm {

enum class Role { User, Assistant };

// The wire form of a request body: compact, keys in byte order, invalid
// UTF-8 replaced.
std::string dump_compact(const nlohmann::json& value);

struct HistoryMessage {
    Role role = Role::User;
    std::string text;
};

// One user message: the Responses API's input content parts in order.
struct UserMessage {
    std::vector<nlohmann::json> parts;

    static UserMessage text(std::string prompt);
    // The text of the first text part (what tool definitions are given).
    std::string prompt() const;
};

struct ToolDefinition {
    std::string name;
    std::string description;
    // A JSON Schema object.
    nlohmann::json parameters;
};

class Tool {
public:
    virtual ~Tool() = default;
    virtual std::string name() const = 0;
    virtual ToolDefinition definition(std::string_view prompt) const = 0;
    // The call's result text, or a failure whose text the model gets after
    // "Error: ".
    virtual Result<std::string> call(std::string_view arguments) const = 0;
};

struct AgentOptions {
    std::string model{};
    std::string preamble{};
    // Tool-calling replies allowed in one chat; none for no limit.
    std::optional<std::size_t> turn_limit{};
    // Sent as "max_output_tokens" only when set.
    std::optional<std::uint64_t> max_output_tokens{};
    // Offered in this order; a call finds its tool by name.
    std::vector<std::shared_ptr<const Tool>> tools{};
};

class Agent {
public:
    Agent(ProviderClient client, AgentOptions options) : m_client(std::move(client)), m_options(std::move(options)) {}

    // The final answer text. Failures: the client's texts, "tool-turn limit
    // of {} reached" (the reply's calls not run) and "the model called {},
    // but no tool is offered".
    Result<std::string> chat(const std::vector<HistoryMessage>& history, const UserMessage& message) const;
    // The same, the message's parts moved into the request rather than
    // copied (files make them large).
    Result<std::string> chat(const std::vector<HistoryMessage>& history, UserMessage&& message) const;

    // The request body for `input` (for tests and benchmarks).
    nlohmann::json request_body(const nlohmann::json& input, std::string_view prompt) const;
    // The text of request_body()'s members after "input", from the comma on
    // to the closing brace: what every request of one chat repeats.
    std::string request_tail(std::string_view prompt) const;

private:
    std::string run_call(const FunctionCall& call, std::size_t index) const;

    ProviderClient m_client;
    AgentOptions m_options;
};

}  // namespace bc::plugins::agent::llm
