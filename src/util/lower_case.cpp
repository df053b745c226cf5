#include "util/lower_case.hpp"

#include <unicode/uchar.h>

#include "util/text.hpp"

namespace bc::util::text {

std::u32string lower_char(char32_t c) {
    if (c < 0x80) {
        return std::u32string(1, (c >= U'A' && c <= U'Z') ? c + 32 : c);
    }
    // The only unconditional full lower-case mapping that differs from the
    // simple one; every other special casing depends on context or language.
    if (c == 0x0130) return U"i\u0307";
    return std::u32string(1, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

std::string to_lower_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>((byte >= 'A' && byte <= 'Z') ? byte + 32 : byte));
            ++pos;
            continue;
        }
        for (char32_t l : lower_char(next_code_point(text, pos))) append_utf8(out, l);
    }
    return out;
}

}  // namespace bc::util::text
