// sync_context_summary end to end on the real database and the LLM peer
// answering at once: one call with 50 changed notes (target: under 20 ms
// beyond the peer's own time, measured beside it as a raw post of a body of
// the same size), and 1,000 calls alternating "updated" and "unchanged"
// (resident growth after the first 100 at most 4 MiB, no descriptor left).

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/app/bench_app.hpp"
#include "bench/llm_raw_post.hpp"
#include "plugins/agent/llm/testing_llm_peer.hpp"
#include "plugins/agent/tools/sync_context_summary.hpp"

namespace {

namespace tools = bc::plugins::agent::tools;
namespace llm = bc::plugins::agent::llm;
using bc::Json;

// The seed writes this one id into the context row, app_state's active context and the fifty
// notes, so the three must stay in step.
constexpr const char* context_id = "c7000000-0000-4000-8000-000000000001";

using bc::bench::resident_kib;

// The iterator holds a descriptor of its own while it walks the folder, so each count includes it.
// It cancels out when two counts are subtracted.
long descriptors() {
    long n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// One function-local static serves all three benchmarks, so the database, peer, tool and round
// carry over from one to the next. The constructor stops at its first failure and leaves the text
// in error. Benchmarks must check that before calling, since tool may still be empty.
struct SummaryScene {
    bc::bench::BenchApp app{"context-summary-tool"};
    std::unique_ptr<llm::testing::LlmPeer> peer;
    std::shared_ptr<bc::runtime::FairSemaphore> lock = std::make_shared<bc::runtime::FairSemaphore>(1);
    std::optional<tools::SyncContextSummaryTool> tool;
    std::string error;
    int round = 0;

    static SummaryScene& get() {
        static SummaryScene scene;
        return scene;
    }
    SummaryScene() {
        if (!app.ready()) {
            error = app.error;
            return;
        }
        if (!llm::testing::LlmPeer::available()) {
            error = "node is not installed (scripts/setup)";
            return;
        }
        auto started = llm::testing::LlmPeer::start();
        if (!started) {
            error = started.error().to_string();
            return;
        }
        peer = std::move(*started);
        // Everything up to COMMIT is one transaction. The context takes its profile through the
        // SELECT, so without a default cef_profile row that INSERT adds nothing.
        std::string seed = fmt::format(
            "BEGIN;INSERT INTO context (id, title, color, cef_profile_id) SELECT '{0}', 'Bench', '#112233', p.id "
            "FROM cef_profile p WHERE p.is_default;UPDATE app_state SET active_context_id = '{0}';",
            context_id);
        for (int i = 0; i < 50; ++i) {
            seed += fmt::format(
                "INSERT INTO canvas_note (context_id, position_x, position_y, content) "
                "VALUES ('{}', 0, 0, 'Note {} about the trip, with a few words in it.');",
                context_id, i);
        }
        error = app.raw_batch(seed + "COMMIT;");
        if (!error.empty()) return;
        // At one reply per request, a single run needs at most 1 + 200 + 200 + 1,000 = 1,401
        // replies: the first call, the two timed benchmarks and the growth loop.
        Json steps = Json::array();
        for (int i = 0; i < 3000; ++i) steps.push_back(Json{{"text", "# Overview\n- the trip"}});
        if (auto scripted = peer->script(steps); !scripted) {
            error = scripted.error().to_string();
            return;
        }
        tools::SummaryToolSeams seams;
        seams.read = tools::sync_context_summary::blocking_reader(
            [](const std::string&) -> std::expected<std::string, std::string> { return "<p></p>"; });
        const std::string data = (app.folder / "local").string();
        // The lambdas capture data by value because they outlive the constructor. Only
        // XDG_DATA_HOME is answered and no account home is given, which keeps path lookup away
        // from the real user's folders.
        seams.paths = [data] {
            bc::plugins::browser::paths::Environment env;
            env.getenv = [data](const char* name) -> const char* {
                return std::string_view(name) == "XDG_DATA_HOME" ? data.c_str() : nullptr;
            };
            env.account_home = [] { return std::optional<std::string>(); };
            return bc::plugins::browser::paths::PathsQuery{env, "com.brindlecourt.desktop.core", false, true};
        };
        tool.emplace(tools::AgentToolContext(app.handle(), bc::plugins::agent::AgentBridge{}, app.state(),
                                             std::nullopt),
                     tools::sync_context_summary::SummaryModel{
                         llm::ProviderClient::make(peer->base(), llm::SecretBuffer("test-key")).value(), "m"},
                     lock, std::move(seams));
        // This uses up the one "created" answer, so the benchmarks can expect only "updated" or
        // "unchanged".
        if (auto first = call(); first != "created") error = "the first call answered " + first;
    }
    // The status, or the failure's text.
    std::string call() {
        // The result is a JSON string whose text is itself JSON, hence the second parse. Failure
        // text comes back the same way as a status, so callers compare with the exact word they
        // expect.
        auto result = tool->call(Json::object());
        if (!result) return result.error().message;
        return Json::parse(result->get<std::string>())["status"].get<std::string>();
    }
    // Picks the lowest ids, so repeated calls hit the same notes. The round number makes the text
    // differ each time: round 7 writes "Round 7 " plus the id. Returns an empty string on success.
    std::string touch(int notes) {
        ++round;
        return app.raw_batch(
            fmt::format("UPDATE canvas_note SET content = 'Round {} ' || id::text WHERE id IN "
                        "(SELECT id FROM canvas_note ORDER BY id LIMIT {})",
                        round, notes));
    }
};

void SummaryFiftyChangedNotes(benchmark::State& state) {
    auto& scene = SummaryScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    for (auto _ : state) {
        // The UPDATE runs with the clock stopped, so only the tool call is measured.
        state.PauseTiming();
        if (auto touched = scene.touch(50); !touched.empty()) state.SkipWithError(touched.c_str());
        state.ResumeTiming();
        if (auto status = scene.call(); status != "updated") state.SkipWithError(status.c_str());
    }
}
// Real time is needed because waiting for the peer uses no CPU time in this thread.
BENCHMARK(SummaryFiftyChangedNotes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// The peer's own share: the same request body size, posted raw.
void PeerAlone(benchmark::State& state) {
    auto& scene = SummaryScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    bc::bench::RawResponsesPost post(scene.peer->base() + "/responses", "Authorization: Bearer test-key");
    std::string entities;
    for (int i = 0; i < 50; ++i) {
        // The content has the form touch() writes, "Round N " and a 36-character id, to keep the
        // body close in size to a real one.
        entities +=
            R"({"content":"Round 1 c7000000-0000-4000-8000-000000000001","deleted":false,"id":"c7000000-0000-4000-8000-000000000001","type":"note","updatedAt":"2026-12-19 14:52:11.202129+00"})";
        entities += "\n";
    }
    // Built once before the loop, so serialising it is not timed.
    const std::string body = nlohmann::json{
        {"input", {{{"role", "user"}, {"content", {{{"type", "input_text"}, {"text", entities}}}}}}},
        {"instructions", std::string(tools::sync_context_summary::summary_preamble)},
        {"max_output_tokens", 6000},
        {"model", "m"},
        {"store", false},
        {"stream", true}}.dump();
    for (auto _ : state) {
        if (post.post(body) == 0) state.SkipWithError("raw post failed");
    }
}
BENCHMARK(PeerAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void SummaryGrowth(benchmark::State& state) {
    auto& scene = SummaryScene::get();
    if (!scene.error.empty()) {
        state.SkipWithError(scene.error.c_str());
        return;
    }
    for (auto _ : state) {
        double rss = 0;
        long fds = 0;
        for (int i = 0; i < 1000; ++i) {
            // The baseline is read before call 100, so start-up allocations are left out and the
            // counters cover the last 900 calls.
            if (i == 100) {
                rss = resident_kib();
                fds = descriptors();
            }
            // Even steps change one note and odd steps change none, so step 0 expects "updated"
            // and step 1 "unchanged".
            if (i % 2 == 0) (void)scene.touch(1);
            const std::string expected = i % 2 == 0 ? "updated" : "unchanged";
            if (auto status = scene.call(); status != expected) {
                state.SkipWithError(("call answered " + status).c_str());
                return;
            }
        }
        state.counters["rss_growth_kib"] = resident_kib() - rss;
        state.counters["descriptors_left"] = static_cast<double>(descriptors() - fds);
    }
}
// The body makes its own 1,000 calls, so one iteration is the whole measurement.
BENCHMARK(SummaryGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
