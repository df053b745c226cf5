// The clipboard and the keychain: a write and read-back of a canvas payload
// on the memory pasteboard and on X11 (a private Xvfb), 1 MiB of text over
// INCR, provider keys on gnome-keyring, and the resident memory of 10,000
// cut-and-paste cycles through the dispatcher on the memory pasteboard
// (report only).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "bench/app/bench_keyring.hpp"
#include "bench/app/bench_runs.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "platform/os/pasteboard/testing_xvfb.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/clipboard.hpp"
#include "plugins/keychain/keychain.hpp"
#include "util/uuid.hpp"

namespace {

namespace pb = bc::platform::os::pasteboard;
using bc::plugins::clipboard::ClipboardPayload;
using bc::plugins::clipboard::ClipboardState;

// A copy of 20 notes as the canvas clipboard writes it.
ClipboardPayload canvas_payload() {
    std::string text;
    std::string entities;
    for (int i = 0; i < 20; ++i) {
        // The text goes into the JSON below unescaped, so it must not hold quotes, backslashes or
        // control characters.
        const std::string content = fmt::format("note {} with a line of ordinary text in it", i);
        text += (i == 0 ? "" : "\n") + content;
        // Doubled braces are fmt's escape for a single one. The ".0" makes the positions decimal
        // numbers: note 2 stands at x 80.0, y 60.0. The comma goes before each entry but the
        // first, so the joined list is valid JSON.
        entities += fmt::format(
            R"({}{{"kind":"note","id":"{}","position":{{"x":{}.0,"y":{}.0}},"scale":1.0,"color":"#AABBCC","content":"{}"}})",
            i == 0 ? "" : ",", bc::uuid::new_v4(), i * 40, i * 30, content);
    }
    return ClipboardPayload{text, fmt::format(R"({{"version":1,"operationId":"{}","rootIds":[],"entities":[{}]}})",
                                              bc::uuid::new_v4(), entities)};
}

// Writes `payload` and reads it back until the benchmark ends.
void round_trips(benchmark::State& state, const ClipboardState& clipboard, const ClipboardPayload& payload) {
    for (auto _ : state) {
        // An error ends the run at once, so that failed rounds never enter the mean.
        if (auto written = bc::plugins::clipboard::write_payload(clipboard, payload); !written) {
            state.SkipWithError(written.error().message.c_str());
            return;
        }
        auto read = bc::plugins::clipboard::read_payload(clipboard);
        // A failed read is tested first, because the text may be looked at only when there is a
        // payload.
        if (!read || read->text != payload.text) {
            state.SkipWithError(read ? "the read-back differs" : read.error().message.c_str());
            return;
        }
    }
    // The payload's size counts once per iteration, although it travels both ways. A missing part
    // counts 0, so the 1 MiB run counts 1,048,576 bytes.
    const auto bytes = payload.text.value_or("").size() + payload.custom_json.value_or("").size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_CanvasPayloadRoundTripMemory(benchmark::State& state) {
    // The memory pasteboard belongs to the process, so what an earlier run left there is dropped
    // first.
    pb::testing::memory_reset();
    ClipboardState clipboard(
        []() -> bc::Result<std::unique_ptr<pb::Pasteboard>> { return pb::open_memory_pasteboard(); });
    round_trips(state, clipboard, canvas_payload());
}
BENCHMARK(BM_CanvasPayloadRoundTripMemory)->Unit(benchmark::kMicrosecond);

// One Xvfb for the program.
const std::string& bench_display() {
    // Started at the first call and kept until the program ends, so runs without X11 don't pay for
    // it.
    static pb::testing::Xvfb xvfb;
    return xvfb.display();
}

void x11_round_trips(benchmark::State& state, const ClipboardPayload& payload) {
    const std::string display = bench_display();
    if (display.empty()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    // The state gets a function that opens the pasteboard, not an open one; the lambda holds its
    // own copy of the display name.
    ClipboardState clipboard([display] { return pb::open_x11_pasteboard(display); });
    round_trips(state, clipboard, payload);
}

void BM_CanvasPayloadRoundTripX11(benchmark::State& state) { x11_round_trips(state, canvas_payload()); }
BENCHMARK(BM_CanvasPayloadRoundTripX11)->Unit(benchmark::kMicrosecond);

void BM_OneMebibyteOverIncrX11(benchmark::State& state) {
    x11_round_trips(state, ClipboardPayload{std::string(1u << 20, 'x'), std::nullopt});
}
BENCHMARK(BM_OneMebibyteOverIncrX11)->Unit(benchmark::kMillisecond);

// Store, read and delete of a provider key on gnome-keyring, per call.
void BM_KeychainOnGnomeKeyring(benchmark::State& state) {
    namespace keychain = bc::platform::os::keychain;
    if (!keychain::testing::TestKeyring::available()) {
        state.SkipWithError("gnome-keyring is not installed (scripts/setup)");
        return;
    }
    auto* keyring = bc::bench::shared_keyring();
    if (keyring == nullptr) {
        state.SkipWithError("the keyring did not start");
        return;
    }
    // Replaces the store that the keychain functions use for the whole process. From here on the
    // function must reach the reset after the loop, which is why a failure there breaks out and
    // doesn't return.
    bc::plugins::keychain::set_secret_store(
        keychain::make_secret_service_store({.bus_address = keyring->bus_address()}));
    using Clock = std::chrono::steady_clock;
    // One iteration makes three different calls, so each is timed by hand and summed on its own.
    Clock::duration stores{};
    Clock::duration reads{};
    Clock::duration deletes{};
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto stored = bc::plugins::keychain::store_secret("bench", keychain::SecretBuffer(std::string(51, 'k')));
        const auto t1 = Clock::now();
        auto read = bc::plugins::keychain::read_secret("bench");
        const auto t2 = Clock::now();
        auto deleted = bc::plugins::keychain::delete_secret("bench");
        const auto t3 = Clock::now();
        // Checked after the last clock reading, so the checks cost no measured time. A read can
        // succeed and still find nothing, hence the separate test of the inner value. A failed
        // round is in neither the sums nor `rounds`.
        if (!stored || !read || !*read || !deleted) {
            const std::string why = !stored  ? stored.error()
                                    : !read  ? read.error()
                                    : !*read ? "nothing read"
                                             : deleted.error();
            const std::string told = why + " (after " + std::to_string(rounds) + " rounds)";
            state.SkipWithError(told.c_str());
            break;
        }
        stores += t1 - t0;
        reads += t2 - t1;
        deletes += t3 - t2;
        ++rounds;
    }
    bc::plugins::keychain::set_secret_store(nullptr);
    // A failure in the first round leaves nothing to divide by.
    if (rounds == 0) return;
    state.counters["store_ms"] = bc::bench::mean_us(stores, rounds) / 1000.0;
    state.counters["read_ms"] = bc::bench::mean_us(reads, rounds) / 1000.0;
    state.counters["delete_ms"] = bc::bench::mean_us(deletes, rounds) / 1000.0;
}
BENCHMARK(BM_KeychainOnGnomeKeyring)->Unit(benchmark::kMillisecond);

// The application with the process's memory clipboard and one note that
// moves between two contexts.
struct BenchClipboardApp : bc::bench::BenchApp {
    std::string contexts[2];
    std::string note = bc::uuid::new_v4();

    // The callback handed to the base class registers the two states that the clipboard commands
    // need. The body then adds two contexts and the note; when a step fails its text stays in
    // `error`, which the benchmark reports.
    BenchClipboardApp()
        : BenchApp("clipboard", [](const bc::platform::shell::AppHandle& app) {
              app.manage(ClipboardState(
                  []() -> bc::Result<std::unique_ptr<pb::Pasteboard>> { return pb::open_memory_pasteboard(); }));
              app.manage(bc::plugins::canvas_clipboard::CanvasClipboardState{});
          }) {
        if (!ready()) return;
        for (auto& context : contexts) {
            context = new_context();
            // new_context gives either an id or an error text that starts with "!".
            if (context.starts_with("!")) {
                error = context;
                return;
            }
        }
        // The note starts in contexts[0], which is what the benchmark's `at = 0` stands for.
        error =
            raw_exec({"INSERT INTO canvas_note (id, context_id, position_x, position_y, scale, color, content) "
                      "VALUES ($1::uuid, $2::uuid, 1, 2, 1, '#aabbcc', 'moving note')",
                      {note, contexts[0]}});
    }
};

// Cut the note where it is, read the clipboard and paste it into the other
// context: an error text, or empty.
std::string cut_and_paste(const BenchClipboardApp& app, int& at) {
    using Kind = bc::platform::shell::InvokeOutcome::Kind;
    auto cut = app.invoke("canvas_clipboard_write",
                          bc::Json{{"args", {{"members", {{{"kind", "note"}, {"id", app.note}}}}, {"cut", true}}}});
    // The outcome must be resolved and its value true; any other reply is returned as text, with
    // the name of the step.
    if (cut.kind != Kind::Resolved || cut.value != bc::Json(true)) return "cut: " + cut.value.dump();
    auto read = app.invoke("canvas_clipboard_read", bc::Json::object());
    if (read.kind != Kind::Resolved) return "read: " + read.value.dump();
    const auto& content = read.value.at("content");
    // Switches between the two contexts: 0 gives 1, and 1 gives 0.
    const int target = 1 - at;
    // The entity is placed under its old id, so the next cycle can cut it by the same `note`. The
    // operation id and the scope are handed back just as the read gave them.
    bc::Json args{{"content", content},
                  {"contextId", app.contexts[target]},
                  {"placements", {{{"entityId", app.note}, {"id", app.note}, {"position", {{"x", 10}, {"y", 20}}}}}},
                  {"operationId", content.at("operationId")},
                  {"scope", read.value.at("scope")}};
    auto pasted = app.invoke("canvas_clipboard_paste", bc::Json{{"args", std::move(args)}});
    if (pasted.kind != Kind::Resolved || pasted.value != bc::Json("applied")) return "paste: " + pasted.value.dump();
    // Moves only after an applied paste, so a failed cycle leaves `at` unchanged.
    at = target;
    return {};
}

void BM_CutAndPasteMemory(benchmark::State& state) {
    auto& app = bc::bench::shared_app<BenchClipboardApp>();
    if (!app.ready()) {
        state.SkipWithError(app.error.c_str());
        return;
    }
    int at = 0;
    bc::bench::resident_memory_run(state, app, 500, 10'000, "cycle", [&] { return cut_and_paste(app, at); });
}
// One iteration is enough, because the many cycles run inside resident_memory_run.
BENCHMARK(BM_CutAndPasteMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bc::bench::run_benchmarks<BenchClipboardApp>(argc, argv); }
