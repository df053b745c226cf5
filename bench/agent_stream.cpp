// A 2 MiB answer streamed in 20,000 deltas by the LLM provider peer, read
// through the agent's provider client (events parsed, the completed response
// taken) against the same request read raw with libcurl (bytes counted).
// Target: at most 1.3 times the raw read. The peer is scripted for each
// request outside the measured time.

#include <curl/curl.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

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
            s.body = agent.request_body(nlohmann::json::array({{{"content", nlohmann::json::array({{{"text", "q"},
                                                                    {"type", "input_text"}}})},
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

std::size_t stream_count(char*, std::size_t size, std::size_t count, void* total) {
    *static_cast<std::size_t*>(total) += size * count;
    return size * count;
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
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-key");
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string url = scene.peer->base() + "/responses";
    for (auto _ : state) {
        state.PauseTiming();
        scene.script();
        state.ResumeTiming();
        std::size_t total = 0;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, scene.body.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &stream_count);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
        if (curl_easy_perform(curl) != CURLE_OK || total < stream_answer_bytes) {
            state.SkipWithError("the raw read failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
}

BENCHMARK(BM_AgentStream_ProviderClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_AgentStream_RawCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
