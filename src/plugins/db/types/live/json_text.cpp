/*
 * Turns doubles, strings and whole JSON values into compact text for the front end. to_json_text
 * starts with an empty string and hands it by reference to a recursive writer, which appends each
 * value in order and sends floats and strings through the two public helpers. format_json_number
 * takes its digits from std::to_chars and only rearranges them, so its precision is that of the
 * library. No state is kept between calls.
 */
#include "plugins/db/types/live/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "util/json_text.hpp"

namespace bc::plugins::db::types::live {

std::string format_json_number(double value) {
    // JSON has no form for infinity or NaN, and to_chars would print them as words.
    if (!std::isfinite(value)) return "null";
    // -0.0 compares equal to 0.0, so the sign has to be asked for separately.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest round-trip digits, "d[.ddd]e±XX", re-laid out below.
    char buffer[64];
    // The longest result has 24 characters (sign, 17 digits, point and a signed three-digit
    // exponent), so the buffer cannot run out.
    const auto printed = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(printed.ptr - buffer));

    std::string out;
    if (text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    std::string digits(1, text.front());
    // With one digit there is no point and 'e' is at index 1, as in "5e-324"; otherwise the
    // further digits start at index 2, past the point.
    if (e > 1) digits.append(text.substr(2, e - 2));
    std::string_view exponent_text = text.substr(e + 1);
    // from_chars accepts a leading minus but not a plus, and would leave the exponent at 0.
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const int count = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent <= 15) {
        // 0.000012345 has digits "12345" and exponent -5: four zeros follow "0.", then the digits.
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        } else if (count <= exponent + 1) {
            // All digits lie before the point: 1e15 has one digit and exponent 15, so 15 zeros are
            // added.
            out += digits;
            out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
            out += ".0";
        } else {
            // 123456.789 has nine digits and exponent 5: six go before the point and three after
            // it.
            out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exponent + 1));
        }
        return out;
    }
    out.push_back(digits.front());
    if (count > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    // Printing the parsed number drops the padding zero of to_chars: "e-06" becomes "e-6".
    out += std::to_string(std::abs(exponent));
    return out;
}

void append_json_string(std::string& out, std::string_view text) { bc::json::append_string(out, text); }

namespace {

void json_text_append(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        // Unsigned values have their own case because those above the int64 maximum would not
        // survive the signed conversion.
        case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case Json::value_t::number_float: out += format_json_number(value.get<double>()); return;
        case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                json_text_append(out, element);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            // Walks the underlying container, so members are written in stored order and none is
            // sorted or dropped here.
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, key);
                out.push_back(':');
                json_text_append(out, member);
            }
            out.push_back('}');
            return;
        }
        // Null, and the parser's internal kinds that no written value holds.
        default: out += "null"; return;
    }
}

}  // namespace

std::string to_json_text(const Json& value) {
    std::string out;
    json_text_append(out, value);
    return out;
}

}  // namespace bc::plugins::db::types::live
