// The canvas clipboard on the memory pasteboard: a copy paste of 500 notes
// through canvas_clipboard_paste against 500 canvasNote.create mutations
// through db_execute_mutation on the same server (target: at most 0.2); the
// capture of 500 notes and the move of a 500-note cut (report).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/app/bench_runs.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/clipboard.hpp"
#include "util/uuid.hpp"

namespace {

namespace pb = bc::platform::os::pasteboard;
using bc::Json;
using Kind = bc::platform::shell::InvokeOutcome::Kind;
using Clock = std::chrono::steady_clock;

// Sets how many creates run and the count the grouping check expects. The seeding SQL repeats 500
// as a literal and the grouping SQL makes 50 groups of ten, so a change here has to be made in
// both as well.
constexpr int note_count = 500;

// Keeps the copied notes apart from the moved ones: `source` is seeded once and only captured,
// `target` collects the copies and the created notes, and the `movable` pair passes one set of
// notes to and fro. The helper methods report by string, where empty means success and anything
// else is the error text.
struct BenchCanvasClipboardApp : bc::bench::BenchApp {
    std::string source;
    std::string target;
    std::string movable[2];
    int movable_at = 0;  // the context that holds the movable notes now
    Json members = Json::array();
    Json movable_members = Json::array();

    BenchCanvasClipboardApp()
        : BenchApp("canvas-clipboard", [](const bc::platform::shell::AppHandle& app) {
              app.manage(bc::plugins::clipboard::ClipboardState(
                  []() -> bc::Result<std::unique_ptr<pb::Pasteboard>> { return pb::open_memory_pasteboard(); }));
              app.manage(bc::plugins::canvas_clipboard::CanvasClipboardState{});
          }) {
        if (!ready()) return;
        for (auto* context : {&source, &target, &movable[0], &movable[1]}) {
            *context = new_context();
            // A leading "!" marks a failed creation; the whole string is then kept as the error
            // text instead of being used as a context id.
            if (context->starts_with("!")) {
                error = *context;
                return;
            }
        }
        // Only `source` and the first movable context get notes. `target` and the second movable
        // context start empty, which is why `movable_at` begins at 0.
        for (auto [context, list] : {std::pair{&source, &members}, std::pair{&movable[0], &movable_members}}) {
            std::vector<std::string> ids;
            if (auto failed =
                    raw_exec({"INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content) "
                              "SELECT gen_random_uuid(), $1::uuid, i * 10, i * 5, 1, '#aabbcc', 'note ' || i "
                              "FROM generate_series(1, 500) AS i RETURNING id",
                              {*context}},
                             &ids);
                !failed.empty()) {
                error = failed;
                return;
            }
            for (const auto& id : ids) list->push_back(Json{{"kind", "note"}, {"id", id}});
        }
    }

    std::string write(const Json& of, bool cut) const {
        auto written = invoke("canvas_clipboard_write", Json{{"args", {{"members", of}, {"cut", cut}}}});
        if (written.kind != Kind::Resolved || written.value != Json(true)) return "write: " + written.value.dump();
        return {};
    }

    // The paste of what the clipboard holds into `context`: as copies with
    // fresh ids, or as the move of the pending cut.
    std::string paste(const std::string& context, bool move) const {
        // The content comes from the clipboard, so a `write` has to come first; its `cut` flag
        // should match `move` here.
        auto read = invoke("canvas_clipboard_read", Json::object());
        if (read.kind != Kind::Resolved) return "read: " + read.value.dump();
        const Json& content = read.value.at("content");
        Json placements = Json::array();
        for (const auto& entity : content.at("entities")) {
            const auto id = entity.at("id").get<std::string>();
            // A move keeps each note's id, so `movable_members` still names the right notes after
            // any number of moves. A copy needs new ids, because the same clipboard content is
            // pasted into `target` again and again.
            placements.push_back(
                Json{{"entityId", id}, {"id", move ? id : bc::uuid::new_v4()}, {"position", {{"x", 1}, {"y", 2}}}});
        }
        Json args{{"content", content},
                  {"contextId", context},
                  {"placements", std::move(placements)},
                  {"operationId", move ? content.at("operationId") : Json(nullptr)},
                  {"scope", read.value.at("scope")}};
        auto pasted = invoke("canvas_clipboard_paste", Json{{"args", std::move(args)}});
        // A call that resolves with anything but "applied" also counts as a failure, so a paste
        // that was turned down is not timed as a success.
        if (pasted.kind != Kind::Resolved || pasted.value != Json("applied")) return "paste: " + pasted.value.dump();
        return {};
    }

    // Puts the notes of `context` into groups of ten (fresh groups: a move
    // out of a context leaves its groups, which the fallout dissolves).
    std::string group_notes(const std::string& context) {
        // Both statements number from 0 and match on k. The integer division sends notes 0 to 9 to
        // group 0 and notes 490 to 499 to group 49. The NOT EXISTS keeps groups that still hold a
        // note out of the numbering; without it the notes could land in groups already in use. A
        // note whose k has no matching group is left unchanged.
        return raw_transaction(
            {{"INSERT INTO canvas_group (context_id, color) SELECT $1::uuid, '#AABBCC' FROM generate_series(1, 50)",
              {context}},
             {"UPDATE canvas_note n SET group_id = g.id "
              "FROM (SELECT id, (row_number() OVER (ORDER BY id) - 1) / 10 AS k FROM canvas_note "
              "      WHERE context_id = $1::uuid AND deleted = false) m "
              "JOIN (SELECT id, row_number() OVER (ORDER BY id) - 1 AS k FROM canvas_group gr "
              "      WHERE context_id = $1::uuid AND deleted = false "
              "        AND NOT EXISTS (SELECT 1 FROM canvas_note x WHERE x.group_id = gr.id)) g ON g.k = m.k "
              "WHERE n.id = m.id",
              {context}}});
    }

    // How many of the notes of `context` are in a group.
    std::string grouped_count(const std::string& context) {
        return raw_value(
            {"SELECT count(*) FROM canvas_note WHERE context_id = $1::uuid AND deleted = false "
             "AND group_id IS NOT NULL",
             {context}});
    }

    std::string creates() const {
        // One mutation per note, each finished before the next starts, whereas the paste sends all
        // its notes in a single invocation.
        for (int i = 0; i < note_count; ++i) {
            auto failed = mutation("canvasNote.create", Json{{"id", bc::uuid::new_v4()},
                                                             {"contextId", target},
                                                             {"positionX", i},
                                                             {"positionY", i},
                                                             {"content", fmt::format("note {}", i)}});
            if (!failed.empty()) return failed;
        }
        return {};
    }
};

BenchCanvasClipboardApp* ready_app(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchCanvasClipboardApp>();
    if (!app.ready()) {
        // The benchmark is already marked as skipped when null is returned, so callers only have
        // to return.
        state.SkipWithError(app.error.c_str());
        return nullptr;
    }
    return &app;
}

void BM_CopyPaste500AgainstCreates(benchmark::State& state) {
    auto* app = ready_app(state);
    if (app == nullptr) return;
    // One capture, outside the measured rounds, serves every paste below.
    if (auto failed = app->write(app->members, false); !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
    }
    auto times = bc::bench::alternate_over_raw(
        state, 1, [&] { return app->paste(app->target, false); }, [&] { return app->creates(); });
    // Without a completed round the means and the ratio would have nothing to divide by.
    if (times.rounds == 0) return;
    state.counters["paste_ms"] = bc::bench::mean_us(times.through, times.rounds) / 1000.0;
    state.counters["creates_ms"] = bc::bench::mean_us(times.direct, times.rounds) / 1000.0;
    // Both totals cover the same number of rounds, so their quotient equals that of the means: 40
    // ms of pasting against 250 ms of creating gives 0.16, within the target.
    state.counters["ratio"] = static_cast<double>(times.through.count()) / static_cast<double>(times.direct.count());
}
// The fixed count limits how far `target` grows, since pastes and creates both add notes that are
// not removed between rounds.
BENCHMARK(BM_CopyPaste500AgainstCreates)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_Capture500(benchmark::State& state) {
    auto* app = ready_app(state);
    if (app == nullptr) return;
    for (auto _ : state) {
        if (auto failed = app->write(app->members, false); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
}
BENCHMARK(BM_Capture500)->Unit(benchmark::kMillisecond);

// The cut of 500 notes in 50 groups and its paste into the other context,
// back and forth; the notes are grouped again before each cut (untimed).
void BM_MovePaste500(benchmark::State& state) {
    auto* app = ready_app(state);
    if (app == nullptr) return;
    // A reference, so the position outlives this call. A local starting at 0 would look in the
    // wrong context after an odd number of moves, and the count check would fail.
    int& at = app->movable_at;  // the benchmark runs this function more than once
    Clock::duration pastes{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto grouped = app->group_notes(app->movable[at]);
        // Checks the result as well as the error text, since an UPDATE that matches too few notes
        // still succeeds. The count arrives as text, hence the comparison with "500".
        if (grouped.empty() && app->grouped_count(app->movable[at]) != std::to_string(note_count)) {
            grouped = "the notes were not grouped: " + app->grouped_count(app->movable[at]);
        }
        state.ResumeTiming();
        if (!grouped.empty()) {
            state.SkipWithError(grouped.c_str());
            return;
        }
        // The cut counts towards the benchmark's own time but not towards `move_paste_ms`, whose
        // clock starts after it.
        if (auto failed = app->write(app->movable_members, true); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        const auto t0 = Clock::now();
        // `1 - at` is the other context of the pair: 0 gives 1 and 1 gives 0.
        if (auto failed = app->paste(app->movable[1 - at], true); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        pastes += Clock::now() - t0;
        ++rounds;
        // Flipped only once the paste has succeeded; every failure returns earlier and leaves the
        // index unchanged.
        at = 1 - at;
    }
    if (rounds > 0) state.counters["move_paste_ms"] = bc::bench::mean_us(pastes, rounds) / 1000.0;
}
BENCHMARK(BM_MovePaste500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchCanvasClipboardApp>(argc, argv); }
