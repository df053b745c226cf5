/*
 * Runs Agent and ProviderClient over real HTTP against a scripted peer process and checks both
 * ends of the exchange. A test hands the peer a list of answer steps, lets chat() or a client call
 * use them up, then compares the answer or failure text and, where the wire form matters, the
 * request bodies the peer recorded. The fixture starts a fresh peer for each test, and the tests
 * rely on a new script also starting a new record, so request indexes count from the latest
 * script. The table of local hosts at LocalHostTest needs no peer and runs without node.
 */
#include "plugins/agent/llm/agent.hpp"

#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "net/http/testing/node_peer.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "util/json.hpp"

namespace bc::plugins::agent::llm {
namespace {

using testing::LlmPeer;

// A tool of the test: answers with a fixed text, fails, or answers with what
// it was given; counts its calls.
class TestTool : public Tool {
public:
    // Echo shows which arguments arrived, Fail gives the text expected after "Error: ", and Huge
    // goes over the limit for one result.
    enum class Mode { Echo, Fail, Huge };
    TestTool(std::string name, Mode mode) : m_name(std::move(name)), m_mode(mode) {}
    std::string name() const override { return m_name; }
    // The prompt is ignored, so the definition is the same in every request and can be compared as
    // fixed text.
    ToolDefinition definition(std::string_view) const override {
        return {m_name, "A tool of the test.",
                nlohmann::json{
                    {"type", "object"}, {"properties", nlohmann::json::object()}, {"additionalProperties", false}}};
    }
    Result<std::string> call(std::string_view arguments) const override {
        // Counted before the mode is looked at, so a failing or oversized call counts too. A count
        // that stays behind therefore means the agent answered a call without reaching the tool.
        ++calls;
        switch (m_mode) {
            case Mode::Echo: return "got " + std::string(arguments);
            case Mode::Fail: return fail("boom");
            // 2 * 1024 * 1024 is 2097152 bytes, twice the 1048576 the agent accepts as a result.
            case Mode::Huge: return std::string(2 * 1024 * 1024, 'x');
        }
        // Each mode returns above. This line gives the function a value on the path after the
        // switch, which the language allows for an enum.
        return fail("unreachable");
    }
    // Mutable because call() is const, atomic because one tool may be called from several chats on
    // different threads.
    mutable std::atomic<int> calls{0};

private:
    std::string m_name;
    Mode m_mode;
};

// Owns one peer per test, so scripts, keys and recorded requests can't leak from one test into
// another.
class LlmAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip or a fatal failure in SetUp() keeps the test body from running, so the bodies can
        // use `peer` without a null check.
        if (!LlmPeer::available()) GTEST_SKIP() << "node is not installed";
        auto started = LlmPeer::start();
        ASSERT_TRUE(started) << started.error().to_string();
        peer = std::move(*started);
    }

    // Limits and key belong to the client, not to a request, so a test that varies them makes a
    // new client for each case.
    ProviderClient client(Limits limits = {}, std::string key = "test-key") {
        auto made = ProviderClient::make(peer->base(), SecretBuffer(key), limits);
        EXPECT_TRUE(made) << made.error().to_string();
        return std::move(*made);
    }

    Json requests() {
        auto recorded = peer->requests();
        EXPECT_TRUE(recorded) << recorded.error().to_string();
        // A failed fetch is reported above and then reads as no requests, so a following size
        // check fails as well.
        return recorded ? *recorded : Json::array();
    }

    // The input items of the recorded request `index`.
    Json input_of(std::size_t index) {
        const Json all = requests();
        // An index past the record gives an empty array; the caller's size assertion then fails
        // instead of an element being read that isn't there.
        if (all.size() <= index) return Json::array();
        // The peer records a body as the text it received, so it has to be parsed once more to get
        // at its input.
        return json::parse(all[index]["body"].get<std::string>()).value()["input"];
    }

    std::unique_ptr<LlmPeer> peer;
};

// Folds both outcomes into one string, "ok: " or "err: " and the text, so that a table can expect
// either with a single comparison. The chat has no history and sends "hello".
std::string chat_once(const ProviderClient& client, std::vector<std::shared_ptr<const Tool>> tools = {}) {
    Agent agent(client, {.model = "test-model", .preamble = "Be brief.", .turn_limit = 12, .tools = std::move(tools)});
    auto answer = agent.chat({}, UserMessage::text("hello"));
    return answer ? "ok: " + *answer : "err: " + answer.error().to_string();
}

TEST_F(LlmAgentTest, EachStepOfThePeerGivesItsAnswerOrItsText) {
    Limits small;
    // The stall limit is far below the total on purpose: the client tells the two timeouts apart
    // by the time spent, and 1 s is nowhere near 60 s.
    small.stall = std::chrono::seconds(1);
    small.total = std::chrono::seconds(60);
    Limits short_total;
    // Twelve deltas 400 ms apart need about 4.8 s, so the 2 s total ends the answer while data is
    // still arriving steadily.
    short_total.total = std::chrono::seconds(2);
    Limits small_event;
    // One event with 2000 characters of text passes this cap alone, whatever the size of the whole
    // stream.
    small_event.max_event_bytes = 1024;
    Limits small_stream;
    // A hundred one-character deltas are each small, but their framing adds up to more than 4096
    // bytes. This reaches the cap on the sum and not the one per event.
    small_stream.max_stream_bytes = 4096;
    // The parser's own words are taken from json::parse() on the same bad text, so the test pins
    // our prefix without fixing the library's wording.
    const std::string not_json = "the answer is not valid JSON: " + json::parse("{not json").error().to_string();
    struct Case {
        const char* name;
        Json step;
        Limits limits;
        std::string expected;
    };
    // Each row is one peer step, the limits to use and the exact text expected. "held open after
    // completion" must succeed without waiting for the connection to close, while "stall" and
    // "cut" stop before completion and must fail although some text had come. The 2000-byte error
    // body is expected cut to 500, and the redirect has no body, so nothing follows its colon.
    const std::vector<Case> cases{
        {"text in deltas", {{"text", "Hello there, friend"}, {"deltas", 5}}, {}, "ok: Hello there, friend"},
        {"50 ms per event", {{"text", "slow but sure"}, {"deltas", 6}, {"delayMs", 50}}, {}, "ok: slow but sure"},
        {"plain JSON", {{"plainJson", true}, {"text", "whole"}}, {}, "ok: whole"},
        {"held open after completion", {{"text", "complete"}, {"hangAfter", 9}}, {}, "ok: complete"},
        {"429",
         {{"status", 429}, {"body", {{"error", {{"message", "Rate limit reached"}}}}}},
         {},
         "err: provider answered 429: Rate limit reached"},
        {"500 not JSON",
         {{"status", 500}, {"body", "oops, not json"}, {"contentType", "text/plain"}},
         {},
         "err: provider answered 500: oops, not json"},
        {"500 long body",
         {{"status", 500}, {"body", std::string(2000, 'b')}, {"contentType", "text/plain"}},
         {},
         "err: provider answered 500: " + std::string(500, 'b')},
        {"redirect", {{"redirect", peer->base() + "/responses"}}, {}, "err: provider answered 302: "},
        {"cut",
         {{"text", "never whole"}, {"deltas", 8}, {"cutAfter", 4}},
         {},
         "err: the answer ended before it was complete"},
        {"stall", {{"text", "stalls"}, {"hangAfter", 3}}, small, "err: no data from the provider for 1 s"},
        {"too long",
         {{"text", "abcdefghijkl"}, {"deltas", 12}, {"delayMs", 400}},
         short_total,
         "err: the request took longer than 2 s"},
        {"malformed", {{"malformed", true}, {"text", "m"}}, {}, "err: " + not_json},
        {"incomplete", {{"incomplete", "max_output_tokens"}}, {}, "err: the response is incomplete: max_output_tokens"},
        {"failed", {{"failed", "the model broke"}}, {}, "err: the response failed: the model broke"},
        {"error event", {{"error", "overloaded"}}, {}, "err: the provider reported an error: overloaded"},
        {"event over its cap",
         {{"text", std::string(2000, 'e')}},
         small_event,
         "err: the answer is larger than 1024 bytes"},
        {"stream over its cap",
         {{"text", std::string(100, 's')}, {"deltas", 100}},
         small_stream,
         "err: the answer is larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is replaced for each case, so a step left unused by a failed case can't
        // answer the next one.
        ASSERT_TRUE(peer->script(Json::array({c.step})));
        EXPECT_EQ(chat_once(client(c.limits)), c.expected);
    }
    // With no step left the peer itself answers 500, which shows up as an ordinary provider error.
    // A test whose agent sends one request too many sees this text.
    ASSERT_TRUE(peer->script(Json::array()));
    EXPECT_EQ(chat_once(client()), "err: provider answered 500: the script has no step left");
}

TEST_F(LlmAgentTest, AnEventIsReadForItsLastTopLevelTypeAndCheckedWhole) {
    // One data line and one blank line; the blank line is what makes the reader handle the event.
    const auto event = [](std::string_view data) { return "data: " + std::string(data) + "\n\n"; };
    // The text is pasted into the JSON without escaping, so it must contain no quotes or
    // backslashes.
    const auto completed = [](std::string_view text) {
        return R"({"type":"response.completed","response":{"output":[{"type":"message","content":[)"
               R"({"type":"output_text","text":")" +
               std::string(text) + R"("}]}]}})";
    };
    // 600 arrays inside the event's object go past the parser's depth bound. The type is only a
    // delta, which the reader would otherwise drop, so the failure shows that dropped events are
    // still checked.
    const std::string deep =
        R"({"type":"response.output_text.delta","delta":)" + std::string(600, '[') + std::string(600, ']') + "}";
    // The object is valid and names a delta; only the text after its closing brace makes the event
    // invalid.
    const std::string trailing = R"({"type":"response.output_text.delta"} tail)";
    struct Case {
        const char* name;
        std::string stream;
        std::string expected;
    };
    // The rows fix how the type is chosen: the last "type" of the outermost object counts, and
    // only if it is a text. A completion named in an array, in a nested item or before a later
    // type must not end the answer. Where "never" follows a bad event, reaching it would mean the
    // bad one was skipped.
    const std::vector<Case> cases{
        {"a later type wins over completion",
         event(R"({"type":"response.completed","type":"response.in_progress","response":{"output":[]}})"),
         "err: the answer ended before it was complete"},
        {"a later completion wins over a delta",
         event(R"({"type":"response.output_text.delta","response":{"output":[{"type":"message","content":[)"
               R"({"type":"output_text","text":"late"}]}]},"type":"response.completed"})"),
         "ok: late"},
        {"a type that is not a text", event(R"({"type":["response.completed"],"response":{"output":[]}})"),
         "err: the answer ended before it was complete"},
        {"a completion named inside an item",
         event(R"({"type":"response.output_item.done","item":{"type":"response.completed"}})") +
             event(completed("outer")),
         "ok: outer"},
        {"a completion that is not an object", event(R"(["response.completed"])") + event(completed("after")),
         "ok: after"},
        {"a delta nested too deep", event(deep) + event(completed("never")),
         "err: the answer is not valid JSON: " + json::parse(deep).error().to_string()},
        {"a delta with text after it", event(trailing) + event(completed("never")),
         "err: the answer is not valid JSON: " + json::parse(trailing).error().to_string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is sent as a raw body with the event content type, so repeated keys and
        // broken JSON reach the reader exactly as written here.
        ASSERT_TRUE(
            peer->script(Json::array({{{"status", 200}, {"body", c.stream}, {"contentType", "text/event-stream"}}})));
        EXPECT_EQ(chat_once(client()), c.expected);
    }
}

TEST_F(LlmAgentTest, ARedirectsTargetGetsNothing) {
    // The redirect points back at the peer, so following it would leave a second request, with its
    // Authorization header, in the record.
    ASSERT_TRUE(peer->script(Json::array({{{"redirect", peer->base() + "/responses"}}})));
    EXPECT_EQ(chat_once(client()), "err: provider answered 302: ");
    // One request means that the 302 was taken as the final answer.
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(LlmAgentTest, AWrongKeyIsRefusedAndAKeyInAProviderTextIsRedacted) {
    // The second argument is the key the peer accepts. With another key the scripted answer is not
    // given out and the peer refuses with 401.
    ASSERT_TRUE(peer->script(Json::array({{{"text", "never"}}}), "the-right-key"));
    EXPECT_EQ(chat_once(client({}, "sk-wrong")), "err: provider answered 401: Incorrect API key provided");
    // Here the key is accepted, so the scripted 400 is reached. Its message repeats the key, which
    // must come back as "[redacted]" with the words around it intact.
    ASSERT_TRUE(peer->script(
        Json::array({{{"status", 400}, {"body", {{"error", {{"message", "key sk-marker-123 is disabled"}}}}}}}),
        "sk-marker-123"));
    EXPECT_EQ(chat_once(client({}, "sk-marker-123")), "err: provider answered 400: key [redacted] is disabled");
}

TEST_F(LlmAgentTest, AnUnreachableProviderIsAConnectionFailure) {
    // Making a client only parses the address and opens no connection, so this succeeds and the
    // failure appears with the first request.
    auto made = ProviderClient::make("http://127.0.0.1:1/v1", SecretBuffer("k"));
    ASSERT_TRUE(made);
    // Only the start is compared, because the rest is the transport's own wording. The chat in the
    // message runs only if the check fails.
    EXPECT_TRUE(chat_once(*made).starts_with("err: connection failed: failed to reach http://127.0.0.1:1"))
        << chat_once(*made);
}

TEST_F(LlmAgentTest, TheRequestHasSortedKeysAndNoModelParameter) {
    ASSERT_TRUE(peer->script(Json::array({{{"text", "fine"}}})));
    auto first = std::make_shared<TestTool>("first_tool", TestTool::Mode::Echo);
    auto second = std::make_shared<TestTool>("second_tool", TestTool::Mode::Echo);
    Agent agent(client(),
                {.model = "m-1", .preamble = "Line one.\nLine two.", .turn_limit = 12, .tools = {first, second}});
    // The spaces around the prompt must survive: the agent sends it untrimmed. The two history
    // messages also show the different part types, "input_text" for the user and "output_text" for
    // the assistant.
    auto answer = agent.chat({{Role::User, "earlier question"}, {Role::Assistant, "earlier answer"}},
                             UserMessage::text(" spaced "));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "fine");
    const Json recorded = requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["path"], "/v1/responses");
    EXPECT_EQ(recorded[0]["headers"]["authorization"], "Bearer test-key");
    // Compared as text and not as parsed JSON, since key order and the absence of further members
    // are what is being tested. The tools stay in the order they were given, unlike the keys.
    EXPECT_EQ(
        recorded[0]["body"].get<std::string>(),
        R"({"input":[{"content":[{"text":"earlier question","type":"input_text"}],"role":"user"},)"
        R"({"content":[{"text":"earlier answer","type":"output_text"}],"role":"assistant"},)"
        R"({"content":[{"text":" spaced ","type":"input_text"}],"role":"user"}],)"
        R"("instructions":"Line one.\nLine two.","model":"m-1","store":false,"stream":true,"tools":[)"
        R"({"description":"A tool of the test.","name":"first_tool","parameters":{"additionalProperties":false,"properties":{},"type":"object"},"strict":false,"type":"function"},)"
        R"({"description":"A tool of the test.","name":"second_tool","parameters":{"additionalProperties":false,"properties":{},"type":"object"},"strict":false,"type":"function"}]})");

    ASSERT_TRUE(peer->script(Json::array({{{"text", "plain"}}})));
    // Without tools the "tools" member is missing altogether, and the token limit appears only
    // because it is set here.
    Agent bare(client(), {.model = "m-2", .preamble = "P", .max_output_tokens = 300});
    ASSERT_TRUE(bare.chat({}, UserMessage::text("q")));
    // Index 0 is this agent's request, not the earlier one.
    EXPECT_EQ(requests()[0]["body"].get<std::string>(),
              R"({"input":[{"content":[{"text":"q","type":"input_text"}],"role":"user"}],"instructions":"P",)"
              R"("max_output_tokens":300,"model":"m-2","store":false,"stream":true})");
}

TEST_F(LlmAgentTest, EveryRequestOfAConversationIsTheWholeBodyWrittenAtOnce) {
    // Texts that need escaping and a tool result that is not UTF-8, which the
    // wire form replaces.
    class Odd final : public Tool {
    public:
        std::string name() const override { return "odd"; }
        ToolDefinition definition(std::string_view prompt) const override {
            // The definition contains the prompt, so a request rebuilt with another prompt would
            // not match the one sent. The stray \xfe must be replaced in a tool's description as
            // it is in messages.
            return {"odd", "Answers \"oddly\" \xfe to " + std::string(prompt),
                    nlohmann::json{{"type", "object"}, {"description", "bad \xc3"}}};
        }
        Result<std::string> call(std::string_view arguments) const override {
            // The \xff byte lands in an output item that is sent again in later requests, next to
            // a tab that needs escaping.
            return std::string("bad \xff byte, tab\t, ") + std::string(arguments);
        }
    };
    // Three replies: one call, then text together with two calls of which one names no offered
    // tool, then the final text. Together they produce each kind of item a later request has to
    // repeat.
    ASSERT_TRUE(peer->script(Json::array({
        {{"calls", Json::array({{{"name", "odd"}, {"arguments", R"({"q":"\u00e9"})"}}})}},
        {{"text", "Checking \"twice\"."},
         {"calls", Json::array({{{"name", "odd"}, {"arguments", "{}"}}, {{"name", "missing"}, {"arguments", "{}"}}})}},
        {{"text", "done"}},
    })));
    Agent agent(client(), {.model = "m",
                           .preamble = "Line\none \xff",
                           .turn_limit = 12,
                           .max_output_tokens = 50,
                           .tools = {std::make_shared<Odd>()}});
    auto answer = agent.chat({{Role::User, "earlier \xc3"}, {Role::Assistant, "ok"}}, UserMessage::text("go \u00fc"));
    ASSERT_TRUE(answer) << answer.error().to_string();
    const Json recorded = requests();
    ASSERT_EQ(recorded.size(), 3u);
    // The input is taken from what was sent and the body is built again in one piece around it.
    // Equal bytes show that a request put together from parts doesn't differ from the whole body
    // dumped at once.
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string sent = recorded[i]["body"].get<std::string>();
        // Invalid bytes were already replaced when the body was sent, so parsing and writing the
        // input again leaves it unchanged.
        const nlohmann::json input = nlohmann::json::parse(sent)["input"];
        EXPECT_EQ(sent, dump_compact(agent.request_body(input, "go \u00fc")));
    }
    // Two history messages and the prompt make 3, the first reply adds a call and its output for
    // 5, and the second adds its text, two calls and two outputs for 10.
    EXPECT_EQ(nlohmann::json::parse(recorded[2]["body"].get<std::string>())["input"].size(), 10u);
}

TEST_F(LlmAgentTest, EachCallGetsExactlyOneOutputWithItsText) {
    auto echo = std::make_shared<TestTool>("echo", TestTool::Mode::Echo);
    auto failing = std::make_shared<TestTool>("failing", TestTool::Mode::Fail);
    auto huge = std::make_shared<TestTool>("huge", TestTool::Mode::Huge);
    // Longer than the 200 characters of an unknown name that the error text repeats.
    const std::string long_name(300, 'n');
    // 5 * 1024 * 1024 is 5242880 bytes, above the limit of 4194304 for arguments.
    const std::string big_arguments(5 * 1024 * 1024, ' ');
    // One good call and four that go wrong in different ways, all in one reply: the chat must
    // carry on and let the model see each error.
    ASSERT_TRUE(peer->script(Json::array({
        {{"text", "Let me look."},
         {"calls", Json::array({{{"name", "echo"}, {"arguments", R"({"a":1})"}},
                                {{"name", "failing"}, {"arguments", "{}"}},
                                {{"name", long_name}, {"arguments", "{}"}},
                                {{"name", "echo"}, {"arguments", big_arguments}},
                                {{"name", "huge"}, {"arguments", "{}"}}})}},
        {{"text", "done"}},
    })));
    Agent agent(client(), {.model = "m", .preamble = "p", .turn_limit = 12, .tools = {echo, failing, huge}});
    auto answer = agent.chat({}, UserMessage::text("go"));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "done");
    const Json input = input_of(1);
    // The prompt, the reply's text, five calls and five outputs make 12 items, so the outputs
    // begin at index 7.
    ASSERT_EQ(input.size(), 12u);
    EXPECT_EQ(json::dump(input[1]), R"({"content":[{"text":"Let me look.","type":"output_text"}],"role":"assistant"})");
    // The arguments stay a string holding JSON, as the model wrote them; they are not turned into
    // an object.
    EXPECT_EQ(json::dump(input[2]),
              R"({"arguments":"{\"a\":1}","call_id":"call_resp_1_0","name":"echo","type":"function_call"})");
    const std::vector<std::string> outputs{
        R"(got {"a":1})",
        "Error: boom",
        "Error: unknown tool " + std::string(200, 'n'),
        "Error: the arguments are too large (5242880 bytes, at most 4194304)",
        "Error: the result is too large (2097152 bytes, at most 1048576); ask for less, for a query with LIMIT and "
        "only the needed columns",
    };
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(input[7 + i]["type"], "function_call_output");
        // The id pairs an output with its call. Checking it by position shows that the outputs
        // keep the order of the calls.
        EXPECT_EQ(input[7 + i]["call_id"], fmt::format("call_resp_1_{}", i));
        EXPECT_EQ(input[7 + i]["output"], outputs[i]);
    }
    // Two calls named this tool, but the one with oversized arguments was answered without running
    // it.
    EXPECT_EQ(echo->calls, 1);
}

// The end of a tool-calling answer is read before the next request; one
// held open after its last event is given up on, and the next one goes out.
TEST_F(LlmAgentTest, AToolCallingAnswerHeldOpenAfterItsLastEventDoesNotHoldUpTheNext) {
    auto echo = std::make_shared<TestTool>("echo", TestTool::Mode::Echo);
    // The first answer stays open after its last event. The agent must still run the call and send
    // the second request.
    ASSERT_TRUE(peer->script(Json::array({
        {{"calls", Json::array({{{"name", "echo"}, {"arguments", R"({"a":1})"}}})}, {"hangAfter", 7}},
        {{"calls", Json::array({{{"name", "echo"}, {"arguments", R"({"a":2})"}}})}},
        {{"text", "done"}},
    })));
    Agent agent(client(), {.model = "m", .preamble = "p", .turn_limit = 12, .tools = {echo}});
    auto answer = agent.chat({}, UserMessage::text("go"));
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, "done");
    EXPECT_EQ(echo->calls, 2);
    const Json input = input_of(2);
    // The prompt, then a call and its output for each of two turns: the outputs are at 2 and 4.
    ASSERT_EQ(input.size(), 5u);
    EXPECT_EQ(input[2]["output"], R"(got {"a":1})");
    EXPECT_EQ(input[4]["output"], R"(got {"a":2})");
}

TEST_F(LlmAgentTest, FortyCallsInOneReplyRunSixteen) {
    auto echo = std::make_shared<TestTool>("echo", TestTool::Mode::Echo);
    Json calls = Json::array();
    // The arguments are the call's number, so an output tells which call it belongs to.
    for (int i = 0; i < 40; ++i) calls.push_back({{"name", "echo"}, {"arguments", fmt::format("{}", i)}});
    ASSERT_TRUE(peer->script(Json::array({{{"calls", calls}}, {{"text", "all seen"}}})));
    Agent agent(client(), {.model = "m", .preamble = "p", .turn_limit = 12, .tools = {echo}});
    // Going over the limit is not a failure of the chat; the model gets the refusals and may
    // answer.
    ASSERT_EQ(agent.chat({}, UserMessage::text("go")).value_or("failed"), "all seen");
    // The limit of 16 counts calls within one reply and is separate from turn_limit, which counts
    // replies.
    EXPECT_EQ(echo->calls, 16);
    const Json input = input_of(1);
    // One prompt, 40 calls and 40 outputs make 81, as refused calls need an output too. Outputs
    // start at 41, so 56 is the sixteenth and 57 the first one refused.
    ASSERT_EQ(input.size(), 81u);
    EXPECT_EQ(input[41]["output"], "got 0");
    EXPECT_EQ(input[56]["output"], "got 15");
    EXPECT_EQ(input[57]["output"], "Error: too many tool calls in one reply (at most 16)");
    EXPECT_EQ(input[80]["output"], "Error: too many tool calls in one reply (at most 16)");
}

TEST_F(LlmAgentTest, EndlessCallsStopAfterTwelveToolTurns) {
    auto echo = std::make_shared<TestTool>("echo", TestTool::Mode::Echo);
    // The loop step repeats the same call for every request, so only the agent's own limit can end
    // the chat.
    ASSERT_TRUE(peer->script(Json::array({{{"loop", {{"name", "echo"}, {"arguments", "{}"}}}}})));
    Agent agent(client(), {.model = "m", .preamble = "p", .turn_limit = 12, .tools = {echo}});
    auto answer = agent.chat({}, UserMessage::text("go"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().to_string(), "tool-turn limit of 12 reached");
    // Twelve tool turns need twelve requests. The thirteenth reply calls a tool again, and that is
    // where the limit stops the chat.
    EXPECT_EQ(requests().size(), 13u);
    // The call in the thirteenth reply is not run.
    EXPECT_EQ(echo->calls, 12);
}

TEST_F(LlmAgentTest, WithoutToolsTheFirstReplyIsFinal) {
    ASSERT_TRUE(
        peer->script(Json::array({{{"calls", Json::array({{{"name", "fs_read_file"}, {"arguments", "{}"}}})}}})));
    // A call with nothing offered to answer it ends the chat at once, and the request count below
    // shows that the model is not asked again.
    EXPECT_EQ(chat_once(client()), "err: the model called fs_read_file, but no tool is offered");
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(LlmAgentTest, ALocalProviderIsReachedPastADeadProxy) {
    const char* old = std::getenv("http_proxy");
    // Copied, because setting the variable may invalidate the pointer from getenv(). Afterwards
    // `old` only tells whether the variable was set at all.
    const std::string saved = old ? old : "";
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ASSERT_TRUE(peer->script(Json::array({{{"text", "direct"}}})));
    // The answer is kept and checked after the variable has been put back, so a mismatch doesn't
    // leave the dead proxy in place.
    const std::string answer = chat_once(client());
    if (old)
        ::setenv("http_proxy", saved.c_str(), 1);
    else
        ::unsetenv("http_proxy");
    EXPECT_EQ(answer, "ok: direct");
}

TEST(LocalHostTest, LoopbackAndPrivateHostsAreLocal) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"127.0.0.1", true},         {"127.9.9.9", true},
        {"localhost", true},         {"10.1.2.3", true},
        {"172.16.0.1", true},        {"172.31.255.1", true},
        {"172.32.0.1", false},       {"192.168.1.1", true},
        {"169.254.0.1", true},       {"[::1]", true},
        {"[fd00::1]", true},         {"[fe80::1]", true},
        {"[::ffff:10.0.0.1]", true}, {"[::ffff:8.8.8.8]", false},
        {"printer.local", true},     {"api.openai.com", false},
        {"8.8.8.8", false},          {"[2001:db8::1]", false},
    };
    for (const auto& [host, local] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(is_local_host(host), local);
    }
}

TEST_F(LlmAgentTest, TheModelListKeepsIdsAndNames) {
    ASSERT_TRUE(peer->control({{"reset", true},
                               {"key", "test-key"},
                               {"models", Json::array({{{"id", "gpt-5.5"}},
                                                       {{"id", "claude-opus-5"}, {"display_name", "Claude Opus 5"}},
                                                       {{"display_name", "no id"}}})}}));
    auto models = client().list_models();
    ASSERT_TRUE(models) << models.error().to_string();
    // Three entries were served; the one without an id is dropped, since a model can't be
    // requested without it.
    ASSERT_EQ(models->size(), 2u);
    EXPECT_EQ((*models)[0].id, "gpt-5.5");
    // A missing name stays empty and is not filled with the id, so a caller can tell the two
    // apart.
    EXPECT_FALSE((*models)[0].display_name);
    EXPECT_EQ((*models)[1].display_name, "Claude Opus 5");
    EXPECT_EQ(requests()[0]["path"], "/v1/models");

    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // The last body is 9 MiB, which is above the default cap of 8 MiB, or 8388608 bytes. It is
    // valid JSON, so only its size can be refused.
    const std::vector<Case> cases{
        {"no data", R"({"object":"list"})", "the model list has no \"data\" array"},
        {"not JSON", "<html>", "the answer is not valid JSON: " + json::parse("<html>").error().to_string()},
        {"9 MiB", R"({"data":[{"id":")" + std::string(9 * 1024 * 1024, 'x') + R"("}]})",
         "the answer is larger than 8388608 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the served body changes here. The accepted key stays as set above, so the failures
        // come from the body.
        ASSERT_TRUE(peer->control({{"modelsBody", c.body}}));
        auto listed = client().list_models();
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().to_string(), c.expected);
    }
    ASSERT_TRUE(peer->control({{"reset", true}, {"key", "other"}}));
    auto refused = client().list_models();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "provider answered 401: Incorrect API key provided");
    // The status is also available as a code, so callers needn't search the text for 401.
    EXPECT_EQ(refused.error().code(), answered_status_code(401));
}

TEST_F(LlmAgentTest, TheProvidersOwnClientReadsTheSameAnswersAsOurs) {
    // The reference client is an optional install, so its absence skips the test.
    if (!LlmPeer::reference_client_available()) GTEST_SKIP() << "tests/peers has no node_modules/openai";
    // One text reply and one call, the two shapes a reply is compared in.
    const Json script = Json::array({
        {{"text", "Hello from the peer"}, {"deltas", 4}},
        {{"calls", Json::array({{{"name", "fs_read_file"}, {"arguments", R"({"path":"a.txt"})"}}})}},
    });
    const std::string file = peer->folder() + "/script.json";
    std::ofstream(file) << json::dump(script);
    // The paths are in single quotes for the shell, and error output is merged into the result so
    // that a failed run shows its reason in the assertion.
    const std::string command = fmt::format("'{}' '{}/llm.mjs' --client '{}' ref-key '{}' 2>&1",
                                            testing::llm_node_program, testing::llm_peers_folder, peer->base(), file);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    // The output has been read to its end before the close, and a nonzero exit status fails the
    // test with that output.
    ASSERT_EQ(::pclose(pipe), 0) << text;
    auto theirs = json::parse(text);
    ASSERT_TRUE(theirs && theirs->is_array() && theirs->size() == 2) << text;

    // Set again so that our client starts from the first step, with the same replies the other
    // client was given.
    ASSERT_TRUE(peer->script(script, "ref-key"));
    const ProviderClient ours = client({}, "ref-key");
    Agent agent(ours, {.model = "test-model", .preamble = "p"});
    // The peer answers from its script, so an empty input is enough to get both replies.
    const nlohmann::json body = agent.request_body(nlohmann::json::array(), "hello");
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // respond() is used instead of chat(), which would fail on the second reply because no
        // tool is offered.
        auto reply = ours.respond(body);
        ASSERT_TRUE(reply) << reply.error().to_string();
        EXPECT_EQ((*theirs)[i]["text"], reply->text);
        ASSERT_EQ((*theirs)[i]["calls"].size(), reply->calls.size());
        for (std::size_t c = 0; c < reply->calls.size(); ++c) {
            EXPECT_EQ((*theirs)[i]["calls"][c]["name"], reply->calls[c].name);
            EXPECT_EQ((*theirs)[i]["calls"][c]["arguments"], reply->calls[c].arguments);
        }
    }
    // Fixed values as well, because the comparison above would also hold if both clients returned
    // nothing.
    EXPECT_EQ((*theirs)[0]["text"], "Hello from the peer");
    EXPECT_EQ((*theirs)[1]["calls"][0]["name"], "fs_read_file");
}

}  // namespace
}  // namespace bc::plugins::agent::llm
