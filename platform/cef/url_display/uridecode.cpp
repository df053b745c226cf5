#include <unicode/uchar.h>

#include <string>
#include <string_view>

#include "platform/cef/url_display/escapes.hpp"
#include "platform/cef/url_display/url_display.hpp"
#include "util/text.hpp"

namespace bc::platform::cef {
namespace {

using escapes::escaped_byte_at;

bool ascii_escape_is_decoded(int byte, int rule) {
    if (byte < 0x20 || byte == 0x7F) return false;
    switch (byte) {
        case ' ': return (rule & unescape_rule::kSpaces) != 0;
        case '/':
        case '\\': return (rule & unescape_rule::kPathSeparators) != 0;
        case '#':
        case '%':
        case '&':
        case '+':
        case '=':
        case '?': return (rule & unescape_rule::kUrlSpecialCharsExceptPathSeparators) != 0;
        default: return true;
    }
}

// Characters a reader could be misled by: invisible, blank, direction-changing
// or rendered as a security indicator.
bool character_is_decoded(UChar32 c) {
    if ((c >= 0x1F50F && c <= 0x1F513) || c == 0x1F6E1) return false;
    if (c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) ||
        c == 0x2800 || c == 0x3164 || c == 0xFFA0) {
        return false;
    }
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED: return false;
        default: return !u_hasBinaryProperty(c, UCHAR_NONCHARACTER_CODE_POINT);
    }
}

// Appends the character escaped as UTF-8 at `at` when the escapes form one
// well-formed sequence of a character that may be shown; answers how many
// bytes of `text` it read, 0 when it appended nothing.
std::size_t append_escaped_character(std::string_view text, std::size_t at, std::string& out) {
    const int lead = escaped_byte_at(text, at);
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0) return 0;
    std::string bytes(1, static_cast<char>(lead));
    for (std::size_t k = 1; k < length; ++k) {
        const int byte = escaped_byte_at(text, at + 3 * k);
        if (byte < 0) return 0;
        bytes += static_cast<char>(byte);
    }
    const util::text::Utf8Sequence sequence = util::text::decode_utf8(bytes, 0);
    if (!sequence.valid || sequence.length != length) return 0;
    if (!character_is_decoded(static_cast<UChar32>(sequence.code_point))) return 0;
    out += bytes;
    return 3 * length;
}

}  // namespace

std::string cef_uridecode(std::string_view text, bool convert_to_utf8, int rule) {
    if (rule == unescape_rule::kNone || text.size() > kMaxUrlDisplayInputBytes) return std::string(text);
    const bool plus_is_space = (rule & unescape_rule::kReplacePlusWithSpace) != 0;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '+' && plus_is_space) {
            out += ' ';
            ++i;
            continue;
        }
        const int byte = escaped_byte_at(text, i);
        if (byte < 0) {
            out += text[i];
            ++i;
            continue;
        }
        if (byte < 0x80 && ascii_escape_is_decoded(byte, rule)) {
            out += static_cast<char>(byte);
            i += 3;
            continue;
        }
        const std::size_t read = byte >= 0x80 && convert_to_utf8 ? append_escaped_character(text, i, out) : 0;
        if (read == 0) {
            // Kept as written, hex case included; a following escape is read on its own.
            out.append(text.substr(i, 3));
            i += 3;
        } else {
            i += read;
        }
    }
    return out;
}

}  // namespace bc::platform::cef
