// Tokenising, highlighting and snippet cutting of the global search on the
// largest texts the schema allows (a 1500-character note, a 256-character
// query), with non-ASCII letters and emoji so the UTF-16 walks do real work.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "plugins/db/queries/search_text/presentation.hpp"
#include "plugins/db/queries/search_text/text.hpp"

namespace {

namespace pr = bc::plugins::db::queries::search::presentation;
namespace cd = bc::plugins::db::queries::search::candidate;
namespace tx = bc::plugins::db::queries::search::text;
using MF = bc::plugins::db::types::search::DbSearchMatchedField;

std::string bench_note() {
    std::string s;
    const char* words[] = {"Meeting ", "\xD0\x92\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD1\x87\xD0\xB0 ", "caf\xC3\xA9 ",
                           "\xF0\x9F\x98\x80 ", "notes, ", "agenda "};
    for (int i = 0; tx::utf16_length(s) < 1490; ++i) s += words[i % 6];
    return s;
}

void BM_QueryTokens(benchmark::State& state) {
    std::string query;
    while (query.size() < 600) query += "Project \xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD don't-stop ";
    for (auto _ : state) benchmark::DoNotOptimize(tx::query_tokens(query));
}
BENCHMARK(BM_QueryTokens);

void BM_CollectLiteralMatches(benchmark::State& state) {
    const std::string note = bench_note();
    const std::vector<tx::SearchField> fields = {{note, MF::Content}};
    const std::vector<MF> matched = {MF::Content, MF::Content, MF::Content};
    const std::vector<std::string> tokens = {"agenda", "\xD0\xB2\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD1\x87\xD0\xB0", "caf"};
    for (auto _ : state) benchmark::DoNotOptimize(tx::collect_literal_matches(fields, matched, tokens));
}
BENCHMARK(BM_CollectLiteralMatches);

void BM_BuildPresentation(benchmark::State& state) {
    const cd::Candidate note{"n", {"c", "Ctx", "#000000"}, cd::CanvasNoteData{bench_note()}};
    const std::vector<std::string> tokens = {"agenda", "caf"};
    const std::vector<MF> matched = {MF::Content, MF::Content};
    auto found = tx::collect_literal_matches(cd::search_fields(note), matched, tokens);
    cd::CandidateMatch match{matched, 1.0, std::move(found.occurrence_ranges), std::move(found.literal_ranges)};
    const auto budget = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(pr::build_presentation(note, match, budget));
}
BENCHMARK(BM_BuildPresentation)->Arg(32)->Arg(160)->Arg(500);

}  // namespace
