// A 2 MiB answer streamed in 20,000 deltas by the LLM provider peer, read
// through the agent's provider client (events parsed, the completed response
// taken) against the same request read raw with libcurl (bytes counted).
// Targets: at most 1.3 times the raw read, and a peak memory of at most
// three times the stream. The peer is scripted for each request outside the
// measured time.

#include <sys/resource.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/llm_raw_post.hpp"
#include "plugins/agent/llm/agent.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"

namespace {

namespace llm = bc::plugins::agent::llm;
using bc::Json;

constexpr std::size_t stream_answer_bytes = 2 * 1024 * 1024;
constexpr int stream_deltas = 20'000;

struct StreamScene {
    std::unique_ptr<llm::testing::LlmPeer> peer;
    std::optional<llm::ProviderClient> client;
    std::string body;
    std::string answer = std::string(stream_answer_bytes, 'a');

    static StreamScene& get() {
        static StreamScene scene = [] {
            StreamScene s;
            s.peer = llm::testing::LlmPeer::start().value();
            s.client.emplace(llm::ProviderClient::make(s.peer->base(), llm::SecretBuffer("bench-key")).value());
            llm::Agent agent(*s.client, {.model = "m", .preamble = "p"});
            s.body =
                agent
                    .request_body(nlohmann::json::array(
                                      {{{"content", nlohmann::json::array({{{"text", "q"}, {"type", "input_text"}}})},
                                        {"role", "user"}}}),
                                  "q")
                    .dump();
            return s;
        }();
        return scene;
    }

    void script() const {
        (void)peer->script(Json::array({{{"text", answer}, {"deltas", stream_deltas}}}), "bench-key");
    }
};

long stream_peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The client's peak memory for one answer, against the stream's size; run
// first in a fresh process, after the scripting has made its own peak.
void BM_AgentStream_PeakMemory(benchmark::State& state) {
    StreamScene& scene = StreamScene::get();
    const nlohmann::json body = nlohmann::json::parse(scene.body);
    scene.script();
    bc::bench::RawResponsesPost raw(scene.peer->base() + "/responses", "Authorization: Bearer bench-key");
    const double stream_bytes = static_cast<double>(raw.post(scene.body));
    for (auto _ : state) {
        state.PauseTiming();
        scene.script();
        const long before = stream_peak_kib();
        state.ResumeTiming();
        auto reply = scene.client->respond(body);
        state.PauseTiming();
        state.counters["peak_over_stream"] = static_cast<double>(stream_peak_kib() - before) * 1024.0 / stream_bytes;
        state.counters["stream_mib"] = stream_bytes / (1024.0 * 1024.0);
        state.ResumeTiming();
        if (!reply) state.SkipWithError("the answer did not come whole");
    }
}

void BM_AgentStream_ProviderClient(benchmark::State& state) {
    StreamScene& scene = StreamScene::get();
    const nlohmann::json body = nlohmann::json::parse(scene.body);
    for (auto _ : state) {
        state.PauseTiming();
        scene.script();
        state.ResumeTiming();
        auto reply = scene.client->respond(body);
        if (!reply || reply->text.size() != stream_answer_bytes) {
            state.SkipWithError("the answer did not come whole");
            break;
        }
    }
}

void BM_AgentStream_RawCurl(benchmark::State& state) {
    StreamScene& scene = StreamScene::get();
    bc::bench::RawResponsesPost raw(scene.peer->base() + "/responses", "Authorization: Bearer bench-key");
    for (auto _ : state) {
        state.PauseTiming();
        scene.script();
        state.ResumeTiming();
        if (raw.post(scene.body) < stream_answer_bytes) {
            state.SkipWithError("the raw read failed");
            break;
        }
    }
}

BENCHMARK(BM_AgentStream_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AgentStream_ProviderClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AgentStream_RawCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
