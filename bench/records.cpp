// Parsing argument records: JSON text to a parsed value, and on to the typed
// record through the field-table reader. The typed read should add at most
// half of what parsing costs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace {

// Three benchmarks run over one shared set of 10,000 generated JSON texts: parsing alone, parsing
// followed by the typed read, and the typed read alone over values parsed beforehand. The typed
// side rests on two constexpr functions taking a Tag, which tie JSON names to the enum's values
// and to the struct's members. The generated texts, the struct and those tables have to agree, so
// a change to one usually needs the others changed too.
enum class BenchKind { App, Note, File };

constexpr auto json_enum(bc::json::Tag<BenchKind>) {
    return bc::json::enumeration<BenchKind>(
        "BenchKind", {{BenchKind::App, "app"}, {BenchKind::Note, "note"}, {BenchKind::File, "file"}});
}

struct BenchArgs {
    std::string id;
    std::string context_id;
    std::string title;
    std::string url;
    double position_x = 0;
    double position_y = 0;
    double scale = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool pinned = false;
    bool hidden = false;
    BenchKind kind = BenchKind::App;
    std::optional<std::string> group_id;
    bc::json::Tristate<std::string> color;
    std::vector<std::string> tags;
    std::uint64_t revision = 0;
};

// The keys are camelCase as in the texts, while the members are snake_case, so each pair is
// spelled out.
constexpr auto json_record(bc::json::Tag<BenchArgs>) {
    using namespace bc::json;
    return record<BenchArgs>(
        "BenchArgs", Unknown::Deny, field("id", &BenchArgs::id), field("contextId", &BenchArgs::context_id),
        field("title", &BenchArgs::title), field("url", &BenchArgs::url), field("positionX", &BenchArgs::position_x),
        field("positionY", &BenchArgs::position_y), field("scale", &BenchArgs::scale),
        field("width", &BenchArgs::width), field("height", &BenchArgs::height), field("pinned", &BenchArgs::pinned),
        field("hidden", &BenchArgs::hidden), field("kind", &BenchArgs::kind), field("groupId", &BenchArgs::group_id),
        field("color", &BenchArgs::color), field("tags", &BenchArgs::tags), field("revision", &BenchArgs::revision));
}

// Built once, on the first call, and kept until the process exits, so the returned reference stays
// valid across benchmarks.
const std::vector<std::string>& record_texts() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        out.reserve(10000);
        for (int i = 0; i < 10000; ++i) {
            // Doubled braces are literal ones to fmt. For i = 7 the record has positionX 7.25,
            // positionY 7.5, width 307, height 207, pinned true, kind "note" (7 % 3 is 1), tag
            // "q3" and revision 49.
            out.push_back(fmt::format(
                R"({{"id":"7f1c2a9e-0000-4000-8000-{:012d}","contextId":"3b0d5c1e-1111-4000-8000-000000000001",)"
                R"("title":"Quarterly planning notes {}","url":"https://example.test/board/{}?tab=overview",)"
                R"("positionX":{}.25,"positionY":{}.5,"scale":1.0,"width":{},"height":{},"pinned":{},)"
                R"("hidden":false,"kind":"{}","groupId":null,"color":"#aabbcc","tags":["work","q{}"],"revision":{}}})",
                i, i, i, i % 1000, i % 700, 300 + i % 50, 200 + i % 40, i % 2 ? "true" : "false",
                i % 3 == 0 ? "app" : (i % 3 == 1 ? "note" : "file"), i % 4, i * 7));
        }
        return out;
    }();
    return texts;
}

void BM_ParseOnly(benchmark::State& state) {
    // Fetched before the loop, so generating the texts is not timed.
    const auto& texts = record_texts();
    for (auto _ : state) {
        for (const auto& t : texts) {
            // The value is destroyed at the end of each pass, so freeing it counts as part of the
            // parsing time.
            auto j = bc::Json::parse(t);
            benchmark::DoNotOptimize(j);
        }
    }
    // Counts records rather than passes: 10 iterations report 100,000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond);

void BM_ParseAndRead(benchmark::State& state) {
    const auto& texts = record_texts();
    for (auto _ : state) {
        for (const auto& t : texts) {
            auto j = bc::Json::parse(t);
            auto r = bc::json::read<BenchArgs>(j);
            // A failed read marks the run as an error, so a mismatch between texts and table
            // cannot pass as a timing.
            if (!r) state.SkipWithError(r.error().to_string().c_str());
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_ParseAndRead)->Unit(benchmark::kMillisecond);

void BM_ReadOnly(benchmark::State& state) {
    std::vector<bc::Json> parsed;
    // Parsing happens ahead of the timed loop, and every iteration reads the same values again
    // through a const reference.
    for (const auto& t : record_texts()) parsed.push_back(bc::Json::parse(t));
    for (auto _ : state) {
        for (const auto& j : parsed) {
            auto r = bc::json::read<BenchArgs>(j);
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(parsed.size()));
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond);

}  // namespace
