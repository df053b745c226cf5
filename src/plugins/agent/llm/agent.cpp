/*
 * Holds a conversation with a model: sends the input, runs the tools that the reply calls, adds
 * their outputs to the input and asks again until a reply has no calls. chat keeps the growing
 * input as text and joins it to a tail that request_tail writes once, while request_body builds
 * the same body as one JSON value. A failed tool call goes back to the model as text that starts
 * with "Error:"; a failed request or a reached turn limit ends the chat with an error.
 */
#include "plugins/agent/llm/agent.hpp"

#include <utility>

#include <fmt/format.h>

namespace bc::plugins::agent::llm {

namespace {

// One message in its wire form, for example
// {"content":[{"text":"hi","type":"input_text"}],"role":"user"}.
nlohmann::json text_item(std::string_view role, std::string_view type, const std::string& text) {
    return nlohmann::json{{"content", nlohmann::json::array({{{"text", text}, {"type", type}}})}, {"role", role}};
}

// The first `limit` characters (not bytes) of a UTF-8 text.
std::string cut_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the other bytes count. With
        // limit 1, "éa" (3 bytes) counts the byte at 0, skips the one at 1 and cuts at 2, which
        // keeps "é" whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == limit) return std::string(text.substr(0, i));
            ++count;
        }
    }
    return std::string(text);
}

}  // namespace

// Writes one line without indentation. Invalid UTF-8 becomes the replacement character; the
// library's default handler would throw, and texts from tools or history may hold any bytes.
std::string dump_compact(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

UserMessage UserMessage::text(std::string prompt) {
    UserMessage message;
    message.parts.push_back({{"text", std::move(prompt)}, {"type", "input_text"}});
    return message;
}

// The first text part speaks for the whole message, and parts of other types are passed over.
// Without a text part the result is empty.
std::string UserMessage::prompt() const {
    for (const auto& part : parts) {
        const auto type = part.find("type");
        const auto text = part.find("text");
        if (type != part.end() && *type == "input_text" && text != part.end() && text->is_string()) {
            return text->get<std::string>();
        }
    }
    return {};
}

// A member added or changed here needs the same change, at the same place in the byte order, in
// request_tail, whose text is what chat sends.
nlohmann::json Agent::request_body(const nlohmann::json& input, std::string_view prompt) const {
    // nlohmann::json keeps members in byte order: the order on the wire.
    nlohmann::json body{{"input", input},
                        {"instructions", m_options.preamble},
                        {"model", m_options.model},
                        {"store", false},
                        {"stream", true}};
    // Without a limit the member is left out, not written as null.
    if (m_options.max_output_tokens) body["max_output_tokens"] = *m_options.max_output_tokens;
    if (!m_options.tools.empty()) {
        nlohmann::json tools = nlohmann::json::array();
        for (const auto& tool : m_options.tools) {
            ToolDefinition definition = tool->definition(prompt);
            tools.push_back({{"description", std::move(definition.description)},
                             {"name", std::move(definition.name)},
                             {"parameters", std::move(definition.parameters)},
                             {"strict", false},
                             {"type", "function"}});
        }
        body["tools"] = std::move(tools);
    }
    return body;
}

// Turns each failure into text for the model, so that a bad call costs a turn and does not end the
// chat. Count and argument size are tested before the tool runs; the size of the result is known
// only afterwards.
std::string Agent::run_call(const FunctionCall& call, std::size_t index) const {
    // `index` counts from 0 within one reply: with a limit of 8, calls 0 to 7 run and call 8 gets
    // this text as its output.
    if (index >= m_client.limits().max_calls_per_reply) {
        return fmt::format("Error: too many tool calls in one reply (at most {})",
                           m_client.limits().max_calls_per_reply);
    }
    if (call.arguments.size() > m_client.limits().max_argument_bytes) {
        return fmt::format("Error: the arguments are too large ({} bytes, at most {})", call.arguments.size(),
                           m_client.limits().max_argument_bytes);
    }
    for (const auto& tool : m_options.tools) {
        if (tool->name() != call.name) continue;
        auto result = tool->call(call.arguments);
        if (!result) return "Error: " + result.error().to_string();
        // A result over the limit is refused whole, not cut, so the model does not take a part for
        // the full answer.
        if (result->size() > m_client.limits().max_result_bytes) {
            return fmt::format(
                "Error: the result is too large ({} bytes, at most {}); ask for less, for a query with LIMIT and only "
                "the needed columns",
                result->size(), m_client.limits().max_result_bytes);
        }
        return std::move(*result);
    }
    // The name was chosen by the model and can have any length, hence the cut.
    return "Error: unknown tool " + cut_characters(call.name, 200);
}

// Starts with a comma and ends with the closing brace of the body, so it fits only behind an input
// array that is already closed.
std::string Agent::request_tail(std::string_view prompt) const {
    // What dump() of request_body() writes after "input" (members in byte
    // order), written straight: the definitions are the larger part of every
    // body, and building the body only to write it copied each of them.
    std::string tail;
    // The writer appends to `tail` itself, so its output and the literal pieces must be written
    // strictly in the order of the body. It belongs to the library's detail namespace, which is
    // not public interface and may change with an update.
    nlohmann::detail::serializer<nlohmann::json> writer(nlohmann::detail::output_adapter<char>(tail), ' ',
                                                        nlohmann::json::error_handler_t::replace);
    // No pretty printing and no ASCII escaping, the same settings as in dump_compact, so both
    // halves of a body are written alike.
    const auto value = [&writer](const nlohmann::json& item) { writer.dump(item, false, false, 0); };
    tail += ",\"instructions\":";
    value(m_options.preamble);
    if (m_options.max_output_tokens) {
        tail += ",\"max_output_tokens\":";
        value(*m_options.max_output_tokens);
    }
    tail += ",\"model\":";
    value(m_options.model);
    tail += ",\"store\":false,\"stream\":true";
    if (!m_options.tools.empty()) {
        tail += ",\"tools\":[";
        bool first = true;
        for (const auto& tool : m_options.tools) {
            ToolDefinition definition = tool->definition(prompt);
            // The comma goes before each definition but the first, which leaves none behind the
            // last.
            if (!first) tail.push_back(',');
            first = false;
            tail += "{\"description\":";
            value(std::move(definition.description));
            tail += ",\"name\":";
            value(std::move(definition.name));
            tail += ",\"parameters\":";
            value(definition.parameters);
            tail += ",\"strict\":false,\"type\":\"function\"}";
        }
        tail.push_back(']');
    }
    tail.push_back('}');
    return tail;
}

Result<std::string> Agent::chat(const std::vector<HistoryMessage>& history, const UserMessage& message) const {
    // For callers that keep their message. The explicit copy is an rvalue and so selects the
    // overload below; passing `message` itself would call this one again without end.
    return chat(history, UserMessage(message));
}

Result<std::string> Agent::chat(const std::vector<HistoryMessage>& history, UserMessage&& message) const {
    // The input grows by a few items a turn while the rest of the body stays
    // the same, so both are written once and each request is put together
    // from their text instead of writing the whole conversation again.
    std::string input = "{\"input\":[";
    bool first = true;
    const auto append = [&](const nlohmann::json& item) {
        if (!first) input.push_back(',');
        first = false;
        input += dump_compact(item);
    };
    for (const auto& earlier : history) {
        if (earlier.role == Role::Assistant) {
            append(text_item("assistant", "output_text", earlier.text));
        } else {
            append(text_item("user", "input_text", earlier.text));
        }
    }
    // Must come before the parts are moved out below, since prompt() searches them for the text.
    const std::string tail = request_tail(message.prompt());
    {
        // The parts (documents among them) are moved into the item and
        // written once; only their text stays.
        nlohmann::json content = nlohmann::json::array();
        for (auto& part : message.parts) content.push_back(std::move(part));
        nlohmann::json last = nlohmann::json::object();
        last["content"] = std::move(content);
        last["role"] = "user";
        append(last);
    }

    std::size_t tool_turns = 0;
    // The end of the last answer is read while its calls run, before the
    // next request needs its connection.
    AnswerRest rest;
    while (true) {
        std::string body;
        body.reserve(input.size() + 1 + tail.size());
        body += input;
        // The array is closed only in this copy. `input` stays open, so the items of the next turn
        // can still be appended.
        body.push_back(']');
        body += tail;
        ModelReply reply = BC_TRY(m_client.respond_text(std::move(body), rest));
        // The only successful way out: a reply without calls is the answer, even when its text is
        // empty.
        if (reply.calls.empty()) return std::move(reply.text);
        // Without tools each call could only be answered with an error, and the loop might go on
        // for as long as the model keeps calling.
        if (m_options.tools.empty()) {
            return fail("the model called {}, but no tool is offered", cut_characters(reply.calls.front().name, 200));
        }
        // Tested before the calls run. With a limit of 2, two replies have their calls run and a
        // third reply with calls fails; with 0 the first one fails. Without a limit the loop ends
        // only by an answer or an error.
        if (m_options.turn_limit && tool_turns >= *m_options.turn_limit) {
            return fail("tool-turn limit of {} reached", *m_options.turn_limit);
        }
        ++tool_turns;
        // Each request carries the whole conversation, so the model's own text and calls have to
        // be added for the next request to show them.
        if (!reply.text.empty()) append(text_item("assistant", "output_text", reply.text));
        for (const auto& call : reply.calls) {
            append({{"arguments", call.arguments},
                    {"call_id", call.call_id},
                    {"name", call.name},
                    {"type", "function_call"}});
        }
        // Outputs follow after all the calls of the reply and are tied to them by call_id. The
        // tools run one after another, in the order of the calls, and a refused call gets an
        // output too, so none stays unanswered.
        for (std::size_t i = 0; i < reply.calls.size(); ++i) {
            append({{"call_id", reply.calls[i].call_id},
                    {"output", run_call(reply.calls[i], i)},
                    {"type", "function_call_output"}});
        }
    }
}

}  // namespace bc::plugins::agent::llm
