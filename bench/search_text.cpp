// Tokenising, highlighting and snippet cutting of the global search on the
// largest texts the schema allows (a 1500-character note, a 256-character
// query), with non-ASCII letters and emoji so the UTF-16 walks do real work.
// Each runs beside its raw form, the plain loop over the C library's wide
// character class and case tables that does the same job (report only:
// "ratio" is ours over raw; the reported time is ours alone):
// - tokens: split at non-alphanumerics, lower-case, drop repeats;
// - matches: the lower-cased text searched for every token, positions
//   counted in UTF-16 units;
// - snippet: the budget's UTF-16 units cut around the first match.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <cwctype>

#include "plugins/db/queries/search_text/presentation.hpp"
#include "plugins/db/queries/search_text/text.hpp"
#include "util/text.hpp"

namespace {

namespace pr = bc::plugins::db::queries::search::presentation;
namespace cd = bc::plugins::db::queries::search::candidate;
namespace tx = bc::plugins::db::queries::search::text;
using MF = bc::plugins::db::types::search::DbSearchMatchedField;

std::string bench_note() {
    std::string s;
    const char* words[] = {"Meeting ",     "\xD0\x92\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD1\x87\xD0\xB0 ",
                           "caf\xC3\xA9 ", "\xF0\x9F\x98\x80 ",
                           "notes, ",      "agenda "};
    for (int i = 0; tx::utf16_length(s) < 1490; ++i) s += words[i % 6];
    return s;
}

using Clock = std::chrono::steady_clock;

// Times `ours` and `raw` one after the other in every iteration; the
// reported time is ours (manual time), "ratio" ours over raw.
template <class Ours, class Raw>
void beside_raw(benchmark::State& state, Ours&& ours, Raw&& raw) {
    Clock::duration ours_total{};
    Clock::duration raw_total{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        raw();
        raw_total += Clock::now() - t1;
        ours_total += t1 - t0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["raw_ns"] =
        std::chrono::duration<double, std::nano>(raw_total).count() / static_cast<double>(state.iterations());
    state.counters["ratio"] = std::chrono::duration<double>(ours_total) / std::chrono::duration<double>(raw_total);
}

// The text as lower-case code points, and the UTF-16 offset of each.
struct RawLowered {
    std::u32string text;
    std::vector<std::uint32_t> units;
};

RawLowered raw_lowered(std::string_view text) {
    // The C library's tables know letters beyond ASCII only in a UTF-8 locale.
    static const bool localized = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    benchmark::DoNotOptimize(localized);
    RawLowered out;
    std::uint32_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = bc::util::text::next_code_point(text, at);
        out.text.push_back(static_cast<char32_t>(std::towlower(static_cast<wint_t>(c))));
        out.units.push_back(units);
        units += c > 0xFFFF ? 2 : 1;
    }
    out.units.push_back(units);
    return out;
}

std::vector<std::u32string> raw_tokens(std::string_view query) {
    std::vector<std::u32string> tokens;
    std::u32string word;
    auto close = [&] {
        while (!word.empty() && word.back() == U'\'') word.pop_back();
        const auto first = word.find_first_not_of(U'\'');
        if (first != std::u32string::npos && first > 0) word.erase(0, first);
        if (first != std::u32string::npos && std::find(tokens.begin(), tokens.end(), word) == tokens.end())
            tokens.push_back(word);
        word.clear();
    };
    for (const char32_t c : raw_lowered(query).text) {
        if (std::iswalnum(static_cast<wint_t>(c)) || c == U'\'') {
            word.push_back(c);
        } else {
            close();
        }
    }
    close();
    return tokens;
}

// Every occurrence of every token, as UTF-16 ranges.
std::vector<std::pair<std::uint32_t, std::uint32_t>> raw_matches(const RawLowered& text,
                                                                 const std::vector<std::u32string>& tokens) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    for (const auto& token : tokens) {
        for (auto at = text.text.find(token); at != std::u32string::npos; at = text.text.find(token, at + 1))
            ranges.emplace_back(text.units[at], text.units[at + token.size()]);
    }
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// `budget` UTF-16 units of `text` from a little before its first match, cut
// on character boundaries.
std::string raw_snippet(std::string_view text, const std::u32string& token, std::uint32_t budget) {
    const RawLowered lowered = raw_lowered(text);
    const auto found = lowered.text.find(token);
    const std::size_t first = found == std::u32string::npos ? 0 : found;
    std::size_t begin = first > budget / 4 ? first - budget / 4 : 0;
    std::string out;
    std::uint32_t used = 0;
    std::size_t at = 0;
    for (std::size_t index = 0; at < text.size(); ++index) {
        const char32_t c = bc::util::text::next_code_point(text, at);
        if (index < begin) continue;
        const std::uint32_t units = c > 0xFFFF ? 2 : 1;
        if (used + units > budget) break;
        bc::util::text::append_utf8(out, c);
        used += units;
    }
    return out;
}

void BM_QueryTokens(benchmark::State& state) {
    std::string query;
    while (query.size() < 600) query += "Project \xD0\x9F\xD0\xBB\xD0\xB0\xD0\xBD don't-stop ";
    // The query's first 256 characters, as the tokens read it.
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < query.size() && chars < tx::kMaxQueryChars; ++chars)
        (void)bc::util::text::next_code_point(query, cut);
    const std::string_view read(query.data(), cut);
    if (tx::query_tokens(query).size() != raw_tokens(read).size())
        return state.SkipWithError("the raw form found other tokens");
    beside_raw(
        state, [&] { benchmark::DoNotOptimize(tx::query_tokens(query)); },
        [&] { benchmark::DoNotOptimize(raw_tokens(read)); });
}
BENCHMARK(BM_QueryTokens)->UseManualTime();

void BM_CollectLiteralMatches(benchmark::State& state) {
    const std::string note = bench_note();
    const std::vector<tx::SearchField> fields = {{note, MF::Content}};
    const std::vector<MF> matched = {MF::Content, MF::Content, MF::Content};
    const std::vector<std::string> tokens = {"agenda", "\xD0\xB2\xD1\x81\xD1\x82\xD1\x80\xD0\xB5\xD1\x87\xD0\xB0",
                                             "caf"};
    std::vector<std::u32string> raw_token_text;
    for (const auto& token : tokens) raw_token_text.push_back(raw_lowered(token).text);
    const auto ours = tx::collect_literal_matches(fields, matched, tokens);
    const auto raw = raw_matches(raw_lowered(note), raw_token_text);
    if (ours.occurrence_ranges.at(MF::Content).size() != raw.size())
        return state.SkipWithError("the raw form found other matches");
    beside_raw(
        state, [&] { benchmark::DoNotOptimize(tx::collect_literal_matches(fields, matched, tokens)); },
        [&] { benchmark::DoNotOptimize(raw_matches(raw_lowered(note), raw_token_text)); });
}
BENCHMARK(BM_CollectLiteralMatches)->UseManualTime();

void BM_BuildPresentation(benchmark::State& state) {
    const std::string text = bench_note();
    const cd::Candidate note{"n", {"c", "Ctx", "#000000"}, cd::CanvasNoteData{text}};
    const std::vector<std::string> tokens = {"agenda", "caf"};
    const std::vector<MF> matched = {MF::Content, MF::Content};
    auto found = tx::collect_literal_matches(cd::search_fields(note), matched, tokens);
    cd::CandidateMatch match{matched, 1.0, std::move(found.occurrence_ranges), std::move(found.literal_ranges)};
    const auto budget = static_cast<std::uint32_t>(state.range(0));
    const std::u32string first_token = raw_lowered(tokens.front()).text;
    beside_raw(
        state, [&] { benchmark::DoNotOptimize(pr::build_presentation(note, match, budget)); },
        [&] { benchmark::DoNotOptimize(raw_snippet(text, first_token, budget)); });
}
BENCHMARK(BM_BuildPresentation)->Arg(32)->Arg(160)->Arg(500)->UseManualTime();

}  // namespace
