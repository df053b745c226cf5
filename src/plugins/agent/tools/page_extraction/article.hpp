#pragma once

// The readable-article extractor over libxml2's HTML parser. It runs inside
// the extraction child (child.hpp), never in the application: libxml2 cannot
// be interrupted inside a call and some inputs keep it busy for seconds.
//
// Every walk is iterative (a page of 100,000 nested elements cannot overflow
// a stack) and no libxml2 copy or dump function is used (they recurse).
// Pure apart from libxml2's own globals; one call per thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc::plugins::agent::tools::page_extraction {

// A start tag past this count stops the parser: the page fails to parse.
inline constexpr std::size_t max_elements = 50'000;
// Pre-check: a visible paragraph-like block outside boilerplate counts from
// this many characters; each one adds the square root of its excess.
inline constexpr std::size_t precheck_min_length = 140;
// Pre-check: the page is article-like once the sum passes this.
inline constexpr double precheck_min_score = 20.0;
// How many of the best-scoring containers are compared when choosing the
// article's container (their common ancestor may win).
inline constexpr std::size_t top_candidates = 5;
// An extracted article shorter than this many characters is tried again with
// looser rules; the longest attempt is kept.
inline constexpr std::size_t article_min_length = 500;
// A container scoring below this is no article at all: the least candidate
// score a pass accepts.
inline constexpr double min_candidate_score = 5.0;
// JSON-LD blocks larger or deeper than this (or broken) are ignored.
inline constexpr std::size_t max_json_ld_bytes = 1 << 20;
inline constexpr std::size_t max_json_ld_depth = 64;
// Titles are cut to this many characters.
inline constexpr std::size_t max_title_characters = 1'000;
// Content above this many bytes is reported by its size only: the page is too
// large to attach anyway.
inline constexpr std::size_t max_content_bytes = 358'400;

struct ParsedArticle {
    std::string title;
    // One <article> element of allowed markup; empty when content_bytes
    // passes max_content_bytes.
    std::string content;
    std::size_t content_bytes = 0;
    friend bool operator==(const ParsedArticle&, const ParsedArticle&) = default;
};

enum class ParseOutcome : std::uint8_t {
    Article = 0,
    NotArticleLike = 1,
    Failed = 2,
};

struct ParseResult {
    ParseOutcome outcome = ParseOutcome::Failed;
    ParsedArticle article;
    // Failed: what went wrong.
    std::string error;
};

// Parses `html` (valid UTF-8 expected; the declared encoding is ignored),
// runs the pre-check and extracts the main article, its relative addresses
// made absolute against `address` (or an http(s) <base href>).
ParseResult extract_readable(std::string_view html, std::optional<std::string_view> address);

}  // namespace bc::plugins::agent::tools::page_extraction
