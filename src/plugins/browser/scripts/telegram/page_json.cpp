#include "plugins/browser/scripts/telegram/page_json.hpp"

#include <optional>

#include "util/json_record.hpp"

namespace bc::plugins::browser::scripts::telegram {
namespace {

std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * 16 + digit;
    }
    return value;
}

bool is_high(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The escape "\uXXXX" at `at` (text[at] == '\\'), if it is one.
std::optional<unsigned> escape_at(std::string_view text, std::size_t at) {
    if (at + 1 >= text.size() || text[at + 1] != 'u') return std::nullopt;
    return hex4(text, at + 2);
}

}  // namespace

std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != '\\') {
            ++at;
            continue;
        }
        const auto unit = escape_at(text, at);
        if (!unit) {
            at += 2;  // any other escape, "\\\\" included
            continue;
        }
        if (is_high(*unit)) {
            const auto next = text.size() > at + 6 && text[at + 6] == '\\' ? escape_at(text, at + 6) : std::nullopt;
            if (next && is_low(*next)) {
                at += 12;
                continue;
            }
        } else if (!is_low(*unit)) {
            at += 6;
            continue;
        }
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, at - copied));
        out.append("\\ufffd");
        at += 6;
        copied = at;
    }
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

Result<Json> parse_page_json(std::string_view text) {
    if (text.find("\\u") == std::string_view::npos) return json::parse_keep_duplicates(text);
    return json::parse_keep_duplicates(replace_lone_surrogates(text));
}

}  // namespace bc::plugins::browser::scripts::telegram
