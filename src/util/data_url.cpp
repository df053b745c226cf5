/*
 * Splits a data: URL into a media type and its bytes. decode checks scheme and length, drops the
 * fragment and splits at the first comma. The type then loses its outer white space and base64
 * marker, while the data is percent-decoded and, if the marker was there, base64-decoded. The
 * helpers share no state and compare ASCII by hand, so the locale has no effect.
 */
#include "util/data_url.hpp"

#include "util/base64.hpp"

namespace bc::util::data_url {
namespace {

// A character's position is its six-bit value; forgiving_base64 relies on that in both directions.
constexpr std::string_view base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool ascii_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The result points into the storage behind `text` and may be empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && ascii_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_white(text.back())) text.remove_suffix(1);
    return text;
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowered(a[i]) != lowered(b[i])) return false;
    }
    return true;
}

// Returns -1 for anything but a hexadecimal digit, so test the result before combining two of
// them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XY" decoded; a "%" without two hexadecimal digits stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound needs both digits inside the text: in "a%2" the "%" is at 1 and 1 + 2 is not
        // below 3, so it is copied as is.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // The loop's own step passes the "%". Decoded output is not scanned again, so "%2541"
            // gives "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The type's ";base64" ending (";" then spaces, any letter case), taken off.
bool take_base64_marker(std::string_view& type) {
    constexpr std::string_view marker = "base64";
    // The extra 1 is for the ";". Testing the size first also keeps the subtraction from wrapping.
    if (type.size() < marker.size() + 1 || !same_ascii_case(type.substr(type.size() - marker.size()), marker)) {
        return false;
    }
    std::string_view rest = type.substr(0, type.size() - marker.size());
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    // `type` is still untouched here, so an ending without its ";" remains part of the type.
    if (rest.empty() || rest.back() != ';') return false;
    rest.remove_suffix(1);
    type = rest;
    return true;
}

// The forgiving base64 of the standard: white space ignored, one or two "="
// at the end of a whole number of groups optional, the bits past the last
// whole byte dropped.
Result<std::string> forgiving_base64(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (char c : text) {
        if (!ascii_white(c)) kept += c;
    }
    // Padding is taken off only from whole groups. In "YQ=" the "=" stays and is refused below, as
    // it is not in the alphabet.
    if (kept.size() % 4 == 0) {
        if (kept.ends_with("=="))
            kept.resize(kept.size() - 2);
        else if (kept.ends_with("="))
            kept.resize(kept.size() - 1);
    }
    // A single left-over character carries six bits, too few for a byte.
    if (kept.size() % 4 == 1) return fail("the data of a data URL is not base64");
    // The strict decoder refuses set bits past the last byte: they go first.
    if (const std::size_t rest = kept.size() % 4; rest != 0) {
        const std::size_t at = base64_alphabet.find(kept.back());
        if (at == std::string_view::npos) return fail("the data of a data URL is not base64");
        // Two left-over characters hold 12 bits, of which 4 are surplus; three hold 18, of which 2
        // are. So "YR" becomes "YQ": R is 17, and 17 & 0x30 is 16, which is Q.
        kept.back() = base64_alphabet[at & (rest == 2 ? 0x30u : 0x3cu)];
    }
    auto bytes = base64::decode(kept, base64::Alphabet::Standard, base64::Padding::Absent);
    if (!bytes) return fail("the data of a data URL is not base64");
    return std::move(*bytes);
}

}  // namespace

bool is_data_url(std::string_view url) { return url.size() >= 5 && same_ascii_case(url.substr(0, 5), "data:"); }

Result<DataUrl> decode(std::string_view url, std::size_t max_bytes) {
    if (!is_data_url(url)) return fail("not a data URL");
    // The limit counts the whole URL, scheme and fragment included, and a URL of exactly
    // `max_bytes` passes.
    if (url.size() > max_bytes) return fail("a data URL of {} bytes is over {} bytes", url.size(), max_bytes);
    std::string_view rest = url.substr(5);
    // Cut before the comma search, so a comma inside the fragment does not count. Without a "#",
    // find gives npos and everything is kept.
    rest = rest.substr(0, rest.find('#'));
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) {
        return fail(Failure("a data URL without a \",\"").with_code(std::string(no_comma_code)));
    }
    std::string_view type = trimmed(rest.substr(0, comma));
    const bool base64 = take_base64_marker(type);
    DataUrl out;
    if (type.empty()) {
        out.media_type = "text/plain;charset=US-ASCII";
    } else if (type.front() == ';') {
        out.media_type = "text/plain" + std::string(type);
    } else {
        out.media_type = std::string(type);
    }
    // Escapes are decoded before base64 because they may spell its characters: "aGVs%62G8%3D" must
    // first become "aGVsbG8=".
    out.body = percent_decoded(rest.substr(comma + 1));
    if (base64) out.body = BC_TRY(forgiving_base64(out.body));
    return out;
}

}  // namespace bc::util::data_url
