#pragma once

// The display form of a page URL for the front end: the origin fit for
// security decisions, and the rest of the URL (path, query, fragment) as
// written and percent-decoded for reading. Display only: callers keep the URL.
// No state; any thread (the engine's helpers it uses are pure).

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::url_presentation {

struct BrowserUrlPresentation {
    // The documentation line the typed front-end declarations carry.
    static constexpr std::string_view doc =
        " Текст для интерфейса, не адрес: сам URL остаётся у вызывающего (переход, копирование, хранение).";

    std::string origin;
    std::string encoded_tail;
    std::string readable_tail;
    friend bool operator==(const BrowserUrlPresentation&, const BrowserUrlPresentation&) = default;
};

// {"origin","encodedTail","readableTail"}.
constexpr auto json_record(bc::json::Tag<BrowserUrlPresentation>) {
    using namespace bc::json;
    using T = BrowserUrlPresentation;
    return record<T>("BrowserUrlPresentation", Unknown::Ignore, field("origin", &T::origin),
                     field("encodedTail", &T::encoded_tail), field("readableTail", &T::readable_tail));
}

// Nothing for a text that does not parse, a scheme other than http or https,
// or an empty display form of the origin.
std::optional<BrowserUrlPresentation> format_url(std::string_view url);
// One URL piece, decoded by the engine's normal unescape rule.
std::string decode_component(std::string_view text);
// format_url's JSON, or null.
Json presentation_json(std::string_view url);

}  // namespace bc::plugins::browser::url_presentation
