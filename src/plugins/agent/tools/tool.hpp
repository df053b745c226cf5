#pragma once

// The tool contract of the system's tools on the LLM library: a name, a
// definition given the prompt, an argument record read from the call's JSON
// text, and a call giving a JSON value or an AgentToolError.
//
// A call as the library runs it (ToolEntry): the arguments are read (at most
// 4 MiB, nesting at most 512 deep; a text that fails and is "null" once
// trimmed is read as "{}"); a failure to read ends the call with the reader's
// text and the tool is not run; the tool's JSON string result is its plain
// text, any other value compact JSON with object keys in byte order.
//
// Threads: tools are immutable once built; calls may run on any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/agent/llm/agent.hpp"
#include "plugins/agent/tools/context.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"

namespace bc::plugins::agent::tools {

class AgentTool {
public:
    virtual ~AgentTool() = default;
    virtual std::string name() const = 0;
    virtual llm::ToolDefinition definition(std::string_view prompt) const = 0;
    // The argument record from the call's JSON value (object keys as written,
    // repeats kept); the failure is the reader's text.
    virtual Result<Json> read_arguments(const Json& arguments) const = 0;
    virtual ToolResult<Json> call(const Json& arguments) const = 0;
};

// Reads a record described by a definition's JSON Schema parameters: an
// object (or an empty array when nothing is required), unknown keys ignored,
// a repeated key refused, each known key of its schema type (null for an
// optional one), every required key present. `record` names the record in
// "expected struct {}".
Result<Json> read_schema_record(const Json& arguments, const nlohmann::json& parameters, std::string_view record);

// The result text for the model.
std::string result_text(const Json& value);

// Appends compact JSON with object keys in byte order at every level (the
// form of result_text), value by value, for answers written as they are read.
class SortedJsonWriter {
public:
    explicit SortedJsonWriter(std::string& out);
    void write(const Json& value);
    // The bytes of write(Json(text)).
    void write_string(std::string_view text);
    // The bytes of write(Json(value)).
    void write_number(double value);
    void write_integer(std::int64_t value);
    // Punctuation and other text that is JSON already.
    void raw(std::string_view text) { m_out.append(text); }

private:
    using Member = Json::object_t::value_type;
    static constexpr std::size_t small_object = 16;

    void write_object(const Json::object_t& object);

    std::string& m_out;
    nlohmann::detail::serializer<Json> m_leaf;
    std::vector<const Member*> m_stack;
};

// An AgentTool as the LLM library calls it.
class ToolEntry final : public llm::Tool {
public:
    explicit ToolEntry(std::shared_ptr<const AgentTool> tool) : m_tool(std::move(tool)) {}
    std::string name() const override { return m_tool->name(); }
    llm::ToolDefinition definition(std::string_view prompt) const override { return m_tool->definition(prompt); }
    Result<std::string> call(std::string_view arguments) const override;

private:
    std::shared_ptr<const AgentTool> m_tool;
};

}  // namespace bc::plugins::agent::tools
