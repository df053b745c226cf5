// One tool-using conversation through the agent library's loop: the LLM
// provider peer calls a tool of the benchmark in each of 12 turns, then
// answers. Against it: the 12 tool calls made directly plus the 13 request
// bodies of that conversation (recorded once) replayed raw with libcurl.
// Target: at most 1.5 times the raw side, under 2 ms of overhead per tool
// round trip. The peer is scripted outside the measured time. Also the
// resident memory over 1,000 conversations of two calls.

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/llm_raw_post.hpp"
#include "plugins/agent/llm/agent.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"

namespace {

namespace llm = bc::plugins::agent::llm;
using bc::Json;

constexpr int turn_tool_turns = 12;

class TurnTool final : public llm::Tool {
public:
    std::string name() const override { return "bench_tool"; }
    llm::ToolDefinition definition(std::string_view) const override {
        return {"bench_tool", "A tool of the benchmark.", {{"type", "object"}, {"properties", nlohmann::json::object()}}};
    }
    bc::Result<std::string> call(std::string_view arguments) const override {
        return "result of " + std::string(arguments);
    }
};

struct TurnScene {
    std::unique_ptr<llm::testing::LlmPeer> peer;
    std::optional<llm::ProviderClient> client;
    std::shared_ptr<TurnTool> tool = std::make_shared<TurnTool>();
    std::vector<std::string> bodies;

    static TurnScene& get() {
        static TurnScene scene = [] {
            TurnScene s;
            s.peer = llm::testing::LlmPeer::start().value();
            s.client.emplace(llm::ProviderClient::make(s.peer->base(), llm::SecretBuffer("bench-key")).value());
            s.script();
            (void)s.agent().chat({}, llm::UserMessage::text("go"));
            const Json recorded = s.peer->requests().value_or(Json::array());
            for (const auto& request : recorded) s.bodies.push_back(request["body"]);
            return s;
        }();
        return scene;
    }

    llm::Agent agent() const {
        return llm::Agent(*client, {.model = "m", .preamble = "p", .turn_limit = turn_tool_turns, .tools = {tool}});
    }

    void script() const {
        Json steps = Json::array();
        for (int i = 0; i < turn_tool_turns; ++i) {
            steps.push_back({{"calls", Json::array({{{"name", "bench_tool"}, {"arguments", fmt::format("{{\"n\":{}}}", i)}}})}});
        }
        steps.push_back({{"text", "done"}});
        (void)peer->script(steps, "bench-key");
    }
};

void BM_AgentTurn_ToolLoop(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    const llm::Agent agent = scene.agent();
    for (auto _ : state) {
        state.PauseTiming();
        scene.script();
        state.ResumeTiming();
        auto answer = agent.chat({}, llm::UserMessage::text("go"));
        if (!answer || *answer != "done") {
            state.SkipWithError("the conversation failed");
            break;
        }
    }
}

void BM_AgentTurn_RawReplay(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    if (scene.bodies.size() != turn_tool_turns + 1) {
        state.SkipWithError("the conversation was not recorded");
        return;
    }
    bc::bench::RawResponsesPost raw(scene.peer->base() + "/responses", "Authorization: Bearer bench-key");
    for (auto _ : state) {
        state.PauseTiming();
        scene.script();
        state.ResumeTiming();
        for (int i = 0; i < turn_tool_turns; ++i) benchmark::DoNotOptimize(scene.tool->call(fmt::format("{{\"n\":{}}}", i)));
        for (const auto& body : scene.bodies) {
            if (raw.post(body) == 0) {
                state.SkipWithError("the raw replay failed");
                return;
            }
        }
    }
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

// 1,000 conversations of two tool calls each: the resident memory after the
// last, against after the first 100 (target: within 5 MiB).
void BM_AgentTurn_Growth(benchmark::State& state) {
    TurnScene& scene = TurnScene::get();
    const llm::Agent agent = scene.agent();
    const Json steps = Json::array({{{"calls", Json::array({{{"name", "bench_tool"}, {"arguments", "{}"}},
                                                            {{"name", "bench_tool"}, {"arguments", "{}"}}})}},
                                    {{"text", "done"}}});
    for (auto _ : state) {
        long after_first = 0;
        for (int i = 0; i < 1000; ++i) {
            (void)scene.peer->script(steps, "bench-key");
            auto answer = agent.chat({}, llm::UserMessage::text("go"));
            if (!answer) {
                state.SkipWithError("a conversation failed");
                return;
            }
            if (i == 99) after_first = turn_resident_kib();
        }
        state.counters["growth_kib"] = static_cast<double>(turn_resident_kib() - after_first);
    }
}

BENCHMARK(BM_AgentTurn_Growth)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AgentTurn_ToolLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AgentTurn_RawReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
