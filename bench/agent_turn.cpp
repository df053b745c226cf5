// A chat turn through ask_for_agent as the front end's request runs it: the
// stored agent and its provider read from the database, the key from
// gnome-keyring on a private bus, the chat's progress events, the reply
// notification. The LLM provider peer calls a tool of the benchmark in each
// of 12 turns, then answers. Against it: the 12 tool calls made directly plus
// the 13 request bodies of that turn (recorded once) replayed raw with
// libcurl. Target: at most 1.5 times the raw side, under 2 ms of overhead per
// tool round trip. The peer is scripted outside the measured time. Also the
// same conversation through the agent library's loop alone (report only: it
// tells the loop's share of the overhead from the runtime's) and the
// resident memory over 1,000 turns of two calls. A last row takes the turn,
// the raw side and the bodies through the provider client alone in turns,
// for ratios under the same load.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_keyring.hpp"
#include "bench/llm_raw_post.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "plugins/agent/llm/agent.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "plugins/agent/runtime/testing_agent_scene.hpp"
#include "plugins/agent/runtime/turn.hpp"
#include "plugins/agent/tools/registry.hpp"

namespace {

namespace agent = bc::plugins::agent;
namespace llm = bc::plugins::agent::llm;
namespace scene_testing = bc::plugins::agent::testing;
using bc::Json;

constexpr int turn_tool_turns = agent::agent_turn_limit;

class TurnTool final : public agent::tools::AgentTool {
public:
    std::string name() const override { return "bench_tool"; }
    llm::ToolDefinition definition(std::string_view) const override {
        return {"bench_tool",
                "A tool of the benchmark.",
                {{"type", "object"}, {"properties", nlohmann::json::object()}}};
    }
    bc::Result<Json> read_arguments(const Json& arguments) const override { return arguments; }
    agent::tools::ToolResult<Json> call(const Json& arguments) const override {
        return Json("result of " + bc::json::dump(arguments));
    }
};

// The same tool for the agent library's loop alone.
class LoopTool final : public llm::Tool {
public:
    explicit LoopTool(std::shared_ptr<const TurnTool> tool) : m_tool(std::move(tool)) {}
    std::string name() const override { return m_tool->name(); }
    llm::ToolDefinition definition(std::string_view prompt) const override { return m_tool->definition(prompt); }
    bc::Result<std::string> call(std::string_view arguments) const override {
        return bc::json::dump(*m_tool->call(bc::json::parse(arguments).value_or(Json())));
    }

private:
    std::shared_ptr<const TurnTool> m_tool;
};

// The application with a front-end sink that counts the events it is sent.
struct TurnApp : bc::bench::BenchApp {
    TurnApp()
        : BenchApp("agent_turn", [this](const bc::platform::shell::AppHandle& app) { count_frontend_events(app); }) {}
};

struct TurnScene {
    TurnApp app;
    std::unique_ptr<llm::testing::LlmPeer> peer;
    std::shared_ptr<TurnTool> tool = std::make_shared<TurnTool>();
    std::vector<std::string> bodies;
    std::string error;

    static TurnScene& get() {
        static TurnScene scene;
        return scene;
    }

    TurnScene() {
        if (!app.ready()) {
            error = app.error;
            return;
        }
        auto* keyring = bc::bench::shared_keyring();
        if (keyring == nullptr || !llm::testing::LlmPeer::available()) {
            error = "gnome-keyring, dbus-daemon or node is not installed (scripts/setup)";
            return;
        }
        bc::plugins::keychain::set_secret_store(
            bc::platform::os::keychain::make_secret_service_store({keyring->bus_address(), std::chrono::seconds(10)}));
        if (auto stored = scene_testing::store_agent_secrets(); !stored) {
            error = stored.error();
            return;
        }
        auto started = llm::testing::LlmPeer::start();
        if (!started) {
            error = started.error().to_string();
            return;
        }
        peer = std::move(*started);
        error = app.raw_batch("BEGIN;" + scene_testing::agent_seed(peer->base()) + scene_testing::turn_chat_seed() +
                              "COMMIT;");
        if (!error.empty()) return;
        agent::AgentRuntimeOptions options;
        options.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
        scene_testing::manage_agent_states(app.handle(), std::move(options));
        agent::tools::testing::set_extra_tools([tool = tool](const agent::tools::AgentToolContext&) {
            return std::vector<std::shared_ptr<const agent::tools::AgentTool>>{tool};
        });
        script(tool_turn_steps());
        if (auto answer = turn(); !answer || *answer != "done") {
            error = answer ? "the turn answered " + *answer : bc::json::dump(bc::json::write(answer.error()));
            return;
        }
        for (const auto& request : peer->requests().value_or(Json::array())) bodies.push_back(request["body"]);
        if (bodies.size() != turn_tool_turns + 1) error = "the turn was not recorded";
    }

    static Json tool_turn_steps() {
        Json steps = Json::array();
        for (int i = 0; i < turn_tool_turns; ++i) {
            steps.push_back(
                {{"calls", Json::array({{{"name", "bench_tool"}, {"arguments", fmt::format("{{\"n\":{}}}", i)}}})}});
        }
        steps.push_back({{"text", "done"}});
        return steps;
    }

    void script(const Json& steps) const { (void)peer->script(steps, scene_testing::stored_key); }

    // The raw side: the 12 tool calls made directly, then the recorded bodies
    // posted with libcurl; false when an exchange failed.
    bool replay(bc::bench::RawResponsesPost& raw) const {
        for (int i = 0; i < turn_tool_turns; ++i) benchmark::DoNotOptimize(tool->call(Json{{"n", i}}));
        for (const auto& body : bodies) {
            if (raw.post(body) == 0) return false;
        }
        return true;
    }

    // A raw poster with the stored key.
    std::unique_ptr<bc::bench::RawResponsesPost> raw_poster() const {
        const std::string bearer = std::string("Authorization: Bearer ") + scene_testing::stored_key;
        return std::make_unique<bc::bench::RawResponsesPost>(peer->base() + "/responses", bearer.c_str());
    }

    agent::AgentResult<std::string> turn() const {
        const auto& handle = app.handle();
        return agent::ask_for_agent(handle.state<agent::AgentRuntime>(), handle, app.state(),
                                    handle.state<agent::AgentBridge>(),
                                    {.agent_id = scene_testing::agent_ok,
                                     .chat_id = scene_testing::turn_chat,
                                     .prompt = "go",
                                     .history = {},
                                     .attachments = {}},
                                    [] { return false; });
    }
};

void BM_AgentTurn_AskForAgent(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    const Json steps = TurnScene::tool_turn_steps();
    for (auto _ : state) {
        state.PauseTiming();
        scene.script(steps);
        state.ResumeTiming();
        auto answer = scene.turn();
        if (!answer || *answer != "done") {
            state.SkipWithError("the turn failed");
            break;
        }
    }
}

void BM_AgentTurn_ToolLoop(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    auto client = llm::ProviderClient::make(scene.peer->base(), llm::SecretBuffer(scene_testing::stored_key));
    if (!client) {
        state.SkipWithError(client.error().to_string().c_str());
        return;
    }
    const llm::Agent loop(*client, {.model = "m",
                                    .preamble = "p",
                                    .turn_limit = turn_tool_turns,
                                    .tools = {std::make_shared<LoopTool>(scene.tool)}});
    const Json steps = TurnScene::tool_turn_steps();
    for (auto _ : state) {
        state.PauseTiming();
        scene.script(steps);
        state.ResumeTiming();
        auto answer = loop.chat({}, llm::UserMessage::text("go"));
        if (!answer || *answer != "done") {
            state.SkipWithError("the conversation failed");
            break;
        }
    }
}

void BM_AgentTurn_RawReplay(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    const Json steps = TurnScene::tool_turn_steps();
    const auto raw = scene.raw_poster();
    for (auto _ : state) {
        state.PauseTiming();
        scene.script(steps);
        state.ResumeTiming();
        if (!scene.replay(*raw)) {
            state.SkipWithError("the raw replay failed");
            return;
        }
    }
}

// The two sides above taken in turns within one run, so that both meet the
// same load on the machine: the ratio and the overhead per tool round trip
// as counters. A third leg (report only) posts the same recorded bodies
// through the provider client alone: the HTTP client's share of the
// overhead, apart from the database reads, tools and notification.
void BM_AgentTurn_AskForAgentAgainstRawInTurns(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    auto client = llm::ProviderClient::make(scene.peer->base(), llm::SecretBuffer(scene_testing::stored_key));
    if (!client) {
        state.SkipWithError(client.error().to_string().c_str());
        return;
    }
    const Json steps = TurnScene::tool_turn_steps();
    const auto raw = scene.raw_poster();
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{};
    Clock::duration replayed{};
    Clock::duration through_client{};
    std::int64_t rounds = 0;
    const auto run_ours = [&]() -> bool {
        scene.script(steps);
        const auto start = Clock::now();
        auto answer = scene.turn();
        ours += Clock::now() - start;
        return answer && *answer == "done";
    };
    const auto run_raw = [&]() -> bool {
        scene.script(steps);
        const auto start = Clock::now();
        if (!scene.replay(*raw)) return false;
        replayed += Clock::now() - start;
        return true;
    };
    const auto run_client = [&]() -> bool {
        scene.script(steps);
        const auto start = Clock::now();
        for (int i = 0; i < turn_tool_turns; ++i) benchmark::DoNotOptimize(scene.tool->call(Json{{"n", i}}));
        for (const auto& body : scene.bodies) {
            if (!client->respond_text(body)) return false;
        }
        through_client += Clock::now() - start;
        return true;
    };
    // Each leg goes first in its share of the rounds, so none always meets
    // what another leaves behind (the peer's collector, idle pool threads).
    const std::array<std::function<bool()>, 3> legs{run_ours, run_raw, run_client};
    for (auto _ : state) {
        for (std::size_t i = 0; i < legs.size(); ++i) {
            if (!legs[(static_cast<std::size_t>(rounds) + i) % legs.size()]()) {
                state.SkipWithError("a turn or a replay failed");
                return;
            }
        }
        ++rounds;
    }
    const auto ms = [rounds](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(rounds);
    };
    state.counters["ours_ms"] = ms(ours);
    state.counters["raw_ms"] = ms(replayed);
    state.counters["ratio"] = ms(ours) / ms(replayed);
    state.counters["overhead_per_round_trip_ms"] = (ms(ours) - ms(replayed)) / turn_tool_turns;
    state.counters["client_ms"] = ms(through_client);
    state.counters["client_ratio"] = ms(through_client) / ms(replayed);
}

long turn_resident_kib() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 1,000 turns of two tool calls each: the resident memory after the last,
// against after the first 100 (target: within 5 MiB).
void BM_AgentTurn_Growth(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    const Json steps = Json::array({{{"calls", Json::array({{{"name", "bench_tool"}, {"arguments", "{}"}},
                                                            {{"name", "bench_tool"}, {"arguments", "{}"}}})}},
                                    {{"text", "done"}}});
    for (auto _ : state) {
        long after_first = 0;
        for (int i = 0; i < 1000; ++i) {
            scene.script(steps);
            auto answer = scene.turn();
            if (!answer || *answer != "done") {
                state.SkipWithError("a turn failed");
                return;
            }
            if (i == 99) after_first = turn_resident_kib();
        }
        state.counters["growth_kib"] = static_cast<double>(turn_resident_kib() - after_first);
    }
}

BENCHMARK(BM_AgentTurn_Growth)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AgentTurn_AskForAgent)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AgentTurn_ToolLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AgentTurn_RawReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AgentTurn_AskForAgentAgainstRawInTurns)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace
