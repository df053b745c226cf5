/*
 * Builds argument errors, checks text for emptiness and timestamp form, and reduces colour and
 * text input to one stored spelling. Two policies live side by side: the require functions return
 * an error made by invalid, while the normalisers replace or cut what they cannot use and return a
 * plain string. Colour input splits by its variant type into a number path and a text path, and
 * both end in normalize_hex, so equal colours give equal strings.
 */
#include "plugins/db/mutations/args.hpp"

#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "util/text.hpp"

namespace bc::plugins::db::mutations::args {

namespace {

bool is_ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The finite and range tests must come before the cast, since converting a double that does not
// fit the integer type is undefined. 255.0 prints as "0000ff" and becomes "#0000FF"; 1.5 differs
// from its truncated value and gives the default.
std::string color_from_number(double n) {
    // Negative zero passes the range test and prints as 000000.
    if (!std::isfinite(n) || n < 0 || n > max_canvas_note_color_number || n != std::trunc(n)) {
        return std::string(default_canvas_note_color);
    }
    return normalize_hex(fmt::format("{:06x}", static_cast<unsigned long>(n)));
}

std::string color_from_text(std::string_view text) {
    const std::string_view s = util::text::trim(text);
    if (s.empty() || s.front() != '#') return std::string(default_canvas_note_color);
    const std::string_view digits = s.substr(1);
    // Checked before the length switch, so the doubling and upper-casing below see hexadecimal
    // digits only.
    for (char c : digits) {
        if (!is_ascii_hex(c)) return std::string(default_canvas_note_color);
    }
    // The size counts the '#': 4, 7 and 9 mean three, six and eight digits.
    switch (s.size()) {
        case 4: return normalize_hex(expand_hex3(digits));
        case 7: return normalize_hex(std::string(digits));
        case 9:
            // The alpha pair is not stored.
            return normalize_hex(std::string(digits.substr(0, 6)));
        default: return std::string(default_canvas_note_color);
    }
}

}  // namespace

std::unexpected<Failure> invalid(std::string_view field, std::string_view reason) {
    return fail("{} {}", field, reason);
}

Result<void> require_non_empty(std::string_view field, std::string_view value) {
    if (value.empty()) return invalid(field, non_empty_string_reason);
    return {};
}

namespace {

// Bounds itself against the text, so callers may pass offsets beyond its end. After a false return
// out may hold a partial number: "2x" leaves 2.
bool args_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// month must be 1 to 12, because it indexes the table. 1900 divides by 100 but not by 400, so its
// February has 28 days; 2000 has 29.
int args_days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

bool args_is_rfc3339(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test has to precede the direct indexing that follows. The shortest accepted text
    // has 20 bytes: 19 for date and time, one for "Z".
    if (!args_digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !args_digits(t, 5, 2, month) || t[7] != '-' ||
        !args_digits(t, 8, 2, day)) {
        return false;
    }
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
    if (!args_digits(t, 11, 2, hour) || t[13] != ':' || !args_digits(t, 14, 2, minute) || t[16] != ':' ||
        !args_digits(t, 17, 2, second)) {
        return false;
    }
    // The month is tested first, which keeps the table lookup in range. Second 60 admits a leap
    // second, at whatever hour and minute.
    if (month < 1 || month > 12 || day < 1 || day > args_days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60) {
        return false;
    }
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        const std::size_t first = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == first) return false;
    }
    // A fraction that runs to the end leaves at equal to t.size(); this test and the length test
    // below then both fail before t[at] is read.
    if (at == t.size() - 1) return t[at] == 'Z' || t[at] == 'z';
    int offset_hour = 0, offset_minute = 0;
    return at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && args_digits(t, at + 1, 2, offset_hour) &&
           t[at + 3] == ':' && args_digits(t, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

}  // namespace

Result<void> require_rfc3339(std::string_view field, std::string_view value) {
    if (!args_is_rfc3339(value)) return invalid(field, "must be an RFC 3339 timestamp");
    return {};
}

std::string normalize_hex(std::string digits) {
    for (char& c : digits) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return "#" + digits;
}

std::string expand_hex3(std::string_view digits) {
    std::string out;
    out.reserve(digits.size() * 2);
    for (char c : digits) {
        out.push_back(c);
        out.push_back(c);
    }
    return out;
}

std::string normalize_canvas_note_color(const std::optional<types::mutation::CanvasNoteColorInput>& color) {
    if (!color) return std::string(default_canvas_note_color);
    if (const double* n = std::get_if<double>(&color->value)) return color_from_number(*n);
    return color_from_text(std::get<std::string>(color->value));
}

std::string normalize_canvas_note_content(const std::optional<std::string>& content) {
    if (!content) return {};
    std::string out;
    out.reserve(content->size());
    const std::string& in = *content;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\r') {
            out.push_back(in[i]);
        } else if (i + 1 < in.size() && in[i + 1] == '\n') {
            // CR LF: the LF comes next and is kept.
        } else {
            out.push_back('\n');
        }
    }
    // The cut follows the folding of line endings, so "ab\r\n" 500 times counts as 1500 characters
    // and stays whole. The limit counts characters while resize takes the prefix's length in
    // bytes.
    out.resize(util::text::first_characters(out, canvas_note_content_limit).size());
    return out;
}

}  // namespace bc::plugins::db::mutations::args
