// "aiChatMessage.create" as the front end sends it (in-process invoke, the
// dispatcher, DbState, the database thread's mutation frame with its live
// batch and pool events) into a chat of 100 messages and into a chat of
// 10,000: the time per message must not depend on the chat's length (target:
// the long chat at most 1.2 times the short one).
//
// The two chats take alternating batches, so drift of the machine hits both
// alike. After each batch its messages are deleted over the raw connection,
// outside the measured time, so each chat keeps its length. The provider,
// agent, chats and their messages are seeded over the raw connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/app/bench_app.hpp"
#include "bench/app/bench_runs.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace {

namespace shell = bc::platform::shell;
using bc::Json;
using bench_chat_clock = std::chrono::steady_clock;

constexpr int bench_chat_short = 100;
constexpr int bench_chat_long = 10'000;
constexpr const char* bench_chat_question = "How long is it?";

// The application with a front-end sink that counts the events it is sent.
// Removed at exit.
struct BenchChatApp : bc::bench::BenchApp {
    BenchChatApp() : BenchApp("agent_chat", [this](const shell::AppHandle& app) { count_frontend_events(app); }) {}
};

// One context with one agent and two chats of known length. Each scene has
// a provider of its own, named by its id (names are unique).
struct BenchChatScene {
    BenchChatApp& app;
    std::string context;
    std::string short_chat;
    std::string long_chat;

    std::string seed() {
        context = app.new_context();
        if (context.front() == '!') return context;
        const std::string provider = bc::uuid::new_v4();
        const std::string agent = bc::uuid::new_v4();
        short_chat = bc::uuid::new_v4();
        long_chat = bc::uuid::new_v4();
        std::string failed = app.raw_transaction(
            {{"INSERT INTO llm_provider (id, name, endpoint) VALUES ($1::uuid, $1, 'http://127.0.0.1:11434')",
              {provider}},
             {"INSERT INTO ai_agent (id, provider_id, name, model) VALUES ($1::uuid, $2::uuid, $2, 'bench')",
              {agent, provider}},
             {"INSERT INTO ai_chat (id, context_id, agent_id, title) VALUES ($1::uuid, $3::uuid, $4::uuid, 'short'), "
              "($2::uuid, $3::uuid, $4::uuid, 'long')",
              {short_chat, long_chat, context, agent}}});
        if (failed.empty()) failed = fill(short_chat, bench_chat_short);
        if (failed.empty()) failed = fill(long_chat, bench_chat_long);
        if (failed.empty()) failed = app.raw_exec({"ANALYZE ai_chat_message", {}});
        return failed;
    }

    // Questions and answers in turn, as a conversation has them.
    std::string fill(const std::string& chat, int count) {
        return app.raw_exec(
            {"INSERT INTO ai_chat_message (id, chat_id, context_id, role, content) "
             "SELECT gen_random_uuid(), $1::uuid, $2::uuid, "
             "(CASE WHEN g % 2 = 0 THEN 'user' ELSE 'assistant' END)::ai_chat_message_role, "
             "'message ' || g || ' of a conversation long enough to look like one' "
             "FROM generate_series(1, $3::int) AS g",
             {chat, context, std::to_string(count)}});
    }

    std::string append(const std::string& chat, const std::string& id) const {
        return app.mutation("aiChatMessage.create",
                            Json{{"id", id}, {"chatId", chat}, {"role", "user"}, {"content", bench_chat_question}});
    }

    // Takes the appended messages out again (the seed's have another text);
    // the chat keeps `length`.
    std::string trim(const std::string& chat, int length) {
        if (auto failed = app.raw_exec(
                {"DELETE FROM ai_chat_message WHERE chat_id = $1::uuid AND content = $2", {chat, bench_chat_question}});
            !failed.empty()) {
            return failed;
        }
        const std::string found =
            app.raw_value({"SELECT count(*) FROM ai_chat_message WHERE chat_id = $1::uuid AND context_id = $2::uuid",
                           {chat, context}});
        if (found == std::to_string(length)) return {};
        return fmt::format("the chat holds {} messages of its context, expected {}", found, length);
    }
};

std::optional<BenchChatScene> bench_chat_scene(benchmark::State& state) {
    auto& a = bc::bench::shared_app<BenchChatApp>();
    if (!a.ready()) {
        state.SkipWithError(a.error.c_str());
        return std::nullopt;
    }
    BenchChatScene scene{a, {}, {}, {}};
    std::string failed = scene.seed();
    // One append into each chat, checked: it lands in the chat's context.
    for (const auto& [chat, length] :
         {std::pair{scene.short_chat, bench_chat_short}, std::pair{scene.long_chat, bench_chat_long}}) {
        if (failed.empty()) failed = scene.append(chat, bc::uuid::new_v4());
        if (failed.empty() && scene.app.raw_value({"SELECT count(*) FROM ai_chat_message WHERE chat_id = $1::uuid "
                                                   "AND context_id = $2::uuid AND content = $3",
                                                   {chat, scene.context, bench_chat_question}}) != "1") {
            failed = "the checked append is not in its chat's context";
        }
        if (failed.empty()) failed = scene.trim(chat, length);
    }
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        return std::nullopt;
    }
    return scene;
}

// Mean time of one append into each chat in microseconds, the long chat's
// over the short chat's (target at most 1.2), appends per second into the
// long chat, and the events the front end was sent per append.
void BM_AgentChatMessageAppendShortAndLong(benchmark::State& state) {
    auto scene = bench_chat_scene(state);
    if (!scene) return;
    constexpr int batch = 100;
    bench_chat_clock::duration into_short{};
    bench_chat_clock::duration into_long{};
    std::int64_t rounds = 0;
    const std::uint64_t events_before = scene->app.events.load();
    // One batch into one chat, then its messages taken out; false on a failure.
    auto timed = [&](const std::string& chat, int length, bench_chat_clock::duration& spent) {
        std::vector<std::string> ids;
        ids.reserve(batch);
        for (int i = 0; i < batch; ++i) ids.push_back(bc::uuid::new_v4());
        const auto t0 = bench_chat_clock::now();
        for (const auto& id : ids) {
            if (auto failed = scene->append(chat, id); !failed.empty()) {
                state.SkipWithError(failed.c_str());
                return false;
            }
        }
        spent += bench_chat_clock::now() - t0;
        if (auto failed = scene->trim(chat, length); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return false;
        }
        return true;
    };
    for (auto _ : state) {
        if (!timed(scene->short_chat, bench_chat_short, into_short) ||
            !timed(scene->long_chat, bench_chat_long, into_long)) {
            break;
        }
        rounds += batch;
    }
    if (rounds == 0) return;
    const double short_us = bc::bench::mean_us(into_short, rounds);
    const double long_us = bc::bench::mean_us(into_long, rounds);
    state.counters["short_chat_us"] = short_us;
    state.counters["long_chat_us"] = long_us;
    state.counters["long_over_short"] = long_us / short_us;
    state.counters["appends_per_s"] = 1e6 / long_us;
    state.counters["events_per_append"] =
        static_cast<double>(scene->app.events.load() - events_before) / static_cast<double>(2 * rounds);
    state.counters["appends"] = static_cast<double>(2 * rounds);
}
BENCHMARK(BM_AgentChatMessageAppendShortAndLong)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchChatApp>(argc, argv); }
