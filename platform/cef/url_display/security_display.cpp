/*
 * Turns an untrusted URL string into a short origin, scheme, host and any non-default port, or
 * into an empty string when the input cannot be read as one. Control runs one way: clean the text,
 * read the scheme, cut out the authority, split host from port, then normalise the host as IPv6,
 * IPv4 or a domain through ICU. Domains are reduced to ASCII first, and only the display form
 * tries to turn them back into Unicode, label by label. Parsing keeps no state between calls
 * except two ICU objects, each made once on first use.
 */
#include <unicode/uidna.h>
#include <unicode/uscript.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cef/url_display/escapes.hpp"
#include "platform/cef/url_display/url_display.hpp"
#include "util/text.hpp"

namespace bc::platform::cef {
namespace {

// A scheme for which an origin can be produced; a scheme missing from the table gives an empty
// result.
struct HostScheme {
    std::string_view name;
    // A port equal to this is left out of the output, so "https" with port 443 reads the same as
    // "https" with none.
    int default_port;
};

// Only http and https also count inside a blob URL and for the ASCII form; the other three work
// for the outer URL of the display form alone.
constexpr HostScheme kHostSchemes[] = {
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21},
};

// Compares ranges by hand, so the result does not depend on the C locale and bytes above 0x7F are
// simply not letters.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

using escapes::hex_digit;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Browsers trim C0 controls and spaces at both ends and drop tabs and line
// breaks anywhere before parsing.
std::string without_ignored_characters(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
    std::string out;
    out.reserve(end - begin);
    // Spaces and other controls inside the text stay. One in the path is cut off with the path,
    // while one in the host makes the host invalid later.
    for (char c : text.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// Code points a domain may not contain once in ASCII form.
bool is_forbidden_domain_char(unsigned char c) {
    // Covers the C0 controls, space and DEL; bytes from 0x80 up are not refused here, since the
    // caller passes a name already converted to ASCII.
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// The loop ends only because next_code_point moves `at` forward on each call.
std::vector<UChar32> code_points(std::string_view utf8) {
    std::vector<UChar32> out;
    std::size_t at = 0;
    while (at < utf8.size()) out.push_back(static_cast<UChar32>(util::text::next_code_point(utf8, at)));
    return out;
}

// Decodes exactly once. "%2541" becomes "%41" and not "A", and the "%" that is left then makes the
// host invalid. A "%" without two hex digits after it is copied as it is.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int byte = escapes::escaped_byte_at(text, i);
        if (byte < 0) {
            out += text[i];
        } else {
            out += static_cast<char>(byte);
            // Together with the loop's own step this passes the three characters of the escape, so
            // decoded output is never read again as the start of another escape.
            i += 2;
        }
    }
    return out;
}

// Gives views into `host`, which must outlive them. There is at least one label even for empty
// text, so callers may use back(). Empty labels are kept: "a." gives "a" and an empty one.
std::vector<std::string_view> split_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return labels;
        start = dot + 1;
    }
}

// --- IPv4 -----------------------------------------------------------------

// One part of an IPv4 address: decimal, octal after a leading "0", hex after
// "0x". Values saturate above 2^32 so that any longer number is still too big.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // "010" is octal and gives 8, "0x10" gives 16, and "09" is refused because 9 is no octal
    // digit. A lone "0" stays decimal, and "0x" with nothing after it gives 0.
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The replacement value 2^33 leaves room for one more step, as 2^33 * 16 + 15 fits in 64
        // bits, so the product cannot wrap round to a small number however many digits follow.
        if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 33;
    }
    return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
    std::vector<std::string_view> parts = split_labels(host);
    // One trailing dot is allowed, so "1.2.3.4." has four parts. With two trailing dots an empty
    // part stays last, and the host then does not count as ending in a number.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// A domain whose last label is a number is read as an IPv4 address, and then
// must be a valid one.
bool ends_in_a_number(std::string_view host) {
    const std::vector<std::string_view> parts = ipv4_parts(host);
    const std::string_view last = parts.back();
    if (last.empty()) return false;
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    // The digits test stands on its own because "09" is all digits yet fails to parse. Such a host
    // must still go to parse_ipv4 and be refused there, not pass as a domain name.
    return all_digits || parse_ipv4_number(last).has_value();
}

// Accepts one to four parts and writes the address as four plain decimal bytes, so different
// spellings of one address come out the same. An empty part, as in "1..2", is refused.
std::optional<std::string> parse_ipv4(std::string_view host) {
    const std::vector<std::string_view> parts = ipv4_parts(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        const std::optional<std::uint64_t> number = parse_ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // The last part fills all the bytes the earlier ones leave. In "10.258" there are two parts,
    // so the limit is 2^24, and 258 spreads over three bytes to give 10.0.1.2. With four parts the
    // limit is 256.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    // Part i goes into byte i from the top. The checks above keep each part within its own bytes,
    // so adding cannot carry into a neighbour.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// --- IPv6 -----------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> pieces{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const std::size_t n = in.size();
    if (p < n && in[p] == ':') {
        // A leading colon is valid only as the first half of "::".
        if (p + 1 >= n || in[p + 1] != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (p < n) {
        // Checked before anything is stored, which keeps each write to `pieces` below index 8.
        if (piece == 8) return std::nullopt;
        if (in[p] == ':') {
            // Reached for the second colon of a "::", as the first was consumed after the piece
            // before it. A second "::" would leave the number of zeros in each unclear, so it is
            // refused.
            if (compress) return std::nullopt;
            ++p;
            // The "::" takes a slot of its own and so stands for at least one zero piece.
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && p < n && hex_digit(in[p]) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_digit(in[p]));
            ++p;
            ++length;
        }
        if (p < n && in[p] == '.') {
            // An IPv4 address in the last 32 bits.
            if (length == 0 || piece > 6) return std::nullopt;
            // The digits just read were taken as hex, so step back and read them again as decimal.
            p -= length;
            int numbers_seen = 0;
            while (p < n) {
                if (numbers_seen > 0) {
                    if (in[p] != '.' || numbers_seen >= 4) return std::nullopt;
                    ++p;
                }
                if (p >= n || !is_ascii_digit(in[p])) return std::nullopt;
                int octet = -1;
                while (p < n && is_ascii_digit(in[p])) {
                    const int digit = in[p] - '0';
                    // Refuses a further digit after a leading zero, so "0" is a valid octet and
                    // "01" is not.
                    if (octet == 0) return std::nullopt;
                    octet = octet < 0 ? digit : octet * 10 + digit;
                    if (octet > 255) return std::nullopt;
                    ++p;
                }
                // Two octets share a piece: 1 then 2 gives 1 * 0x100 + 2 = 0x0102. The slot moves
                // on after the second and the fourth octet.
                pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + octet);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (p < n && in[p] == ':') {
            ++p;
            // A single colon at the very end has no piece after it. The end of "1::" is fine,
            // because its second colon is handled at the top of the loop.
            if (p >= n) return std::nullopt;
        } else if (p < n) {
            return std::nullopt;
        }
        pieces[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces written after "::" to the end, last one first. For "1::2" the 2 sits in
        // slot 2 with `compress` 2 and `piece` 3, so one swap with slot 7 puts it last and leaves
        // zeros between.
        std::size_t swaps = piece - *compress;
        std::size_t index = 7;
        while (index != 0 && swaps > 0) {
            std::swap(pieces[index], pieces[*compress + swaps - 1]);
            --index;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::" all eight pieces must be written out.
        return std::nullopt;
    }
    return pieces;
}

// Lower-case hex without leading zeros; the first longest run of two or more
// zero pieces becomes "::".
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
    std::optional<std::size_t> compress;
    // Starting at 1 means a single zero piece is never shortened, and the strict comparison below
    // keeps the first of two equal runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && pieces[i + run] == 0) ++run;
        if (run > best_length) {
            best_length = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool skipping_zeros = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (skipping_zeros && pieces[i] == 0) continue;
        skipping_zeros = false;
        if (compress == i) {
            // A piece before the run has already written its own colon, so one more completes the
            // "::". At index 0 there is none, so both are written.
            out += i == 0 ? "::" : ":";
            skipping_zeros = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (pieces[i] >> shift) & 0xF;
            // The last digit is written even when it is zero, so a zero piece outside the
            // shortened run shows as "0".
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- IDNA and the spoof checker -----------------------------------------

// Browsers ignore the hyphen rules and DNS length limits of UTS #46.
constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Null when ICU could not open the object. That outcome is kept for the rest of the process, and
// each domain or IPv4 host is then refused, since parse_host converts it first.
const UIDNA* uts46() {
    // ICU's IDNA object is immutable and safe to share between threads.
    static const UIDNA* const idna = []() -> const UIDNA* {
        UErrorCode status = U_ZERO_ERROR;
        // Nontransitional processing keeps letters such as "ß" instead of mapping them to "ss".
        // The STD3 rules are not requested, so ASCII characters like "<" or "%" can pass through
        // ICU, and parse_host has to look for them itself.
        UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                      &status);
        if (U_FAILURE(status)) {
            if (made != nullptr) uidna_close(made);
            return nullptr;
        }
        return made;
    }();
    return idna;
}

enum class IdnaDirection { ToAscii, ToUnicode };

// Converts a whole dotted name, not one label. Nothing is returned if any label has an error
// outside the ignored set, so callers never see a partly converted name.
std::optional<std::string> idna_convert(std::string_view name, IdnaDirection direction) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    // Extra room so that most short names fit at the first try.
    std::string out(name.size() + 32, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const auto convert = direction == IdnaDirection::ToAscii ? uidna_nameToASCII_UTF8 : uidna_nameToUnicodeUTF8;
        const std::int32_t length = convert(idna, name.data(), static_cast<std::int32_t>(name.size()), out.data(),
                                            static_cast<std::int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the length it needs, so the second attempt has a buffer of
            // that size.
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // ICU reports a bad name through info.errors while the status still says success, so both
        // must be looked at.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

const USpoofChecker* spoof_checker() {
    // A configured checker is safe for concurrent checks.
    static const USpoofChecker* const checker = []() -> const USpoofChecker* {
        UErrorCode status = U_ZERO_ERROR;
        USpoofChecker* made = uspoof_open(&status);
        USet* allowed = uset_openEmpty();
        const USet* recommended = uspoof_getRecommendedSet(&status);
        const USet* inclusion = uspoof_getInclusionSet(&status);
        // The status carries over from opening and from fetching both sets, so the checker is
        // configured only if all three worked.
        if (U_SUCCESS(status)) {
            uset_addAll(allowed, recommended);
            uset_addAll(allowed, inclusion);
            uspoof_setChecks(made,
                             USPOOF_RESTRICTION_LEVEL | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS | USPOOF_CHAR_LIMIT,
                             &status);
            uspoof_setRestrictionLevel(made, USPOOF_HIGHLY_RESTRICTIVE);
            uspoof_setAllowedChars(made, allowed, &status);
        }
        // The checker keeps its own copy of the allowed set, so this one can be closed on success
        // and on failure alike.
        uset_close(allowed);
        if (U_FAILURE(status)) {
            if (made != nullptr) uspoof_close(made);
            return nullptr;
        }
        return made;
    }();
    return checker;
}

// A missing checker or a failed check counts as not passing, so in doubt the user sees the ASCII
// form.
bool passes_spoof_checker(std::string_view label) {
    const USpoofChecker* checker = spoof_checker();
    if (checker == nullptr) return false;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t result =
        uspoof_check2UTF8(checker, label.data(), static_cast<std::int32_t>(label.size()), nullptr, &status);
    // The mask keeps only the bits of failed checks.
    return U_SUCCESS(status) && (result & USPOOF_ALL_CHECKS) == 0;
}

bool is_cyrillic(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(c, &status) == USCRIPT_CYRILLIC && U_SUCCESS(status);
}

// Lower-case Cyrillic letters that read as Latin ones (а a, с c, ԁ d, е e, һ h,
// і i, ј j, ӏ l, о o, р p, ԛ q, ѕ s, ԝ w, х x, у y, ъ and ь b, ҽ e, п n, г r,
// ѵ v, ѡ w). A label of these alone passes the script checks yet spells a Latin
// name.
bool is_latin_lookalike_cyrillic(UChar32 c) {
    static constexpr UChar32 kLookalikes[] = {0x0430, 0x0441, 0x0501, 0x0435, 0x04BB, 0x0456, 0x0458, 0x04CF,
                                              0x043E, 0x0440, 0x051B, 0x0455, 0x051D, 0x0445, 0x0443, 0x044A,
                                              0x044C, 0x04BD, 0x043F, 0x0433, 0x0475, 0x0461};
    for (UChar32 lookalike : kLookalikes) {
        if (c == lookalike) return true;
    }
    return false;
}

// True if each letter is a lookalike and there is at least one. U+0430 U+0440 U+0440 U+04CF U+0435
// reads as "apple" and gives true; a single Cyrillic letter outside the table makes it false.
// Digits and hyphens are skipped, and alone they give false.
bool spells_latin_in_cyrillic(std::string_view label) {
    bool any_cyrillic = false;
    for (UChar32 c : code_points(label)) {
        if (c == '-' || (c >= '0' && c <= '9')) continue;
        if (!is_latin_lookalike_cyrillic(c)) return false;
        any_cyrillic = true;
    }
    return any_cyrillic;
}

bool has_cyrillic(std::string_view label) {
    for (UChar32 c : code_points(label)) {
        if (is_cyrillic(c)) return true;
    }
    return false;
}

bool is_ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// The host as the user should see it: Unicode where that is safe, else the
// ASCII form as it is.
std::string displayed_domain(const std::string& ascii) {
    // The name has been through ToASCII, which lower-cases it, so testing for lower-case "xn--" is
    // enough.
    bool has_ace_label = false;
    for (std::string_view label : split_labels(ascii)) has_ace_label = has_ace_label || label.starts_with("xn--");
    if (!has_ace_label) return ascii;

    // ICU refuses an ACE label that does not decode to a valid label of its own.
    const std::optional<std::string> unicode = idna_convert(ascii, IdnaDirection::ToUnicode);
    if (!unicode) return ascii;

    // The labels are views into `unicode`, which stays unchanged until the return.
    const std::vector<std::string_view> labels = split_labels(*unicode);
    std::string_view top_level;
    for (std::string_view label : labels) {
        // Takes the last label that is not empty, so a trailing dot does not hide the top-level
        // domain.
        if (!label.empty()) top_level = label;
    }
    const bool cyrillic_top_level = has_cyrillic(top_level);
    for (std::string_view label : labels) {
        if (is_ascii(label)) continue;
        // One failing label turns the whole host back to ASCII; the result never mixes the two
        // forms because of a failed check.
        if (!passes_spoof_checker(label)) return ascii;
        // Under a Cyrillic top-level domain a Cyrillic name is expected, so the lookalike test
        // applies only elsewhere.
        if (!cyrillic_top_level && spells_latin_in_cyrillic(label)) return ascii;
    }
    return *unicode;
}

// --- URL ------------------------------------------------------------------

struct Host {
    // In its final spelling: an IPv6 address with its brackets, an IPv4 address as four decimal
    // bytes, or a domain in ASCII.
    std::string ascii;
    bool is_address = false;
};

// `text` must not be empty, as front() is read at once; security_display checks that first.
std::optional<Host> parse_host(std::string_view text) {
    if (text.front() == '[') {
        if (text.size() < 2 || text.back() != ']') return std::nullopt;
        const auto pieces = parse_ipv6(text.substr(1, text.size() - 2));
        if (!pieces) return std::nullopt;
        return Host{serialize_ipv6(*pieces), true};
    }
    const std::string decoded = percent_decoded(text);
    // Escapes can produce any byte, so the UTF-8 check has to follow the decoding.
    if (!util::text::is_valid_utf8(decoded)) return std::nullopt;
    std::optional<std::string> ascii = idna_convert(decoded, IdnaDirection::ToAscii);
    if (!ascii || ascii->empty()) return std::nullopt;
    for (char c : *ascii) {
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // Runs on the converted name because IDNA maps full-width digits to ASCII ones, and an address
    // written that way must be recognised too.
    if (ends_in_a_number(*ascii)) {
        std::optional<std::string> address = parse_ipv4(*ascii);
        if (!address) return std::nullopt;
        return Host{std::move(*address), true};
    }
    return Host{std::move(*ascii), false};
}

// Nothing for an empty port; an error (-1) for non-digits or above 65535.
std::optional<int> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!is_ascii_digit(c)) return -1;
        value = value * 10 + (c - '0');
        // Tested after each digit, so the value never gets beyond 655359 and cannot overflow.
        // Leading zeros are harmless: "0080" is 80.
        if (value > 65535) return -1;
    }
    return value;
}

// Limits blob URLs to one level: a blob inside a blob gives an empty result.
enum class Nesting { Outer, InsideBlob };

// The display form shows a safe IDN in Unicode; the ASCII form is the origin
// as the engine serialises it, for comparing, and knows only http and https.
enum class HostForm { Display, Ascii };

// Each refusal returns an empty string. Path, query, fragment and user information never reach the
// output.
std::string security_display(std::string_view input, Nesting nesting, HostForm form) {
    // Owns the text; `rest`, `authority` and `host_text` below are views into it.
    const std::string url = without_ignored_characters(input);
    if (url.empty() || !is_ascii_alpha(url[0])) return {};
    std::size_t scheme_end = 1;
    while (scheme_end < url.size() && (is_ascii_alpha(url[scheme_end]) || is_ascii_digit(url[scheme_end]) ||
                                       url[scheme_end] == '+' || url[scheme_end] == '-' || url[scheme_end] == '.')) {
        ++scheme_end;
    }
    if (scheme_end == url.size() || url[scheme_end] != ':') return {};
    std::string scheme;
    for (char c : std::string_view(url).substr(0, scheme_end)) scheme += ascii_lower(c);
    std::string_view rest = std::string_view(url).substr(scheme_end + 1);

    // A blob URL's origin is that of the URL it was made under.
    if (scheme == "blob") {
        return nesting == Nesting::Outer && form == HostForm::Display
                   ? security_display(rest, Nesting::InsideBlob, form)
                   : "";
    }
    if ((nesting == Nesting::InsideBlob || form == HostForm::Ascii) && scheme != "http" && scheme != "https") return {};
    const HostScheme* host_scheme = nullptr;
    for (const HostScheme& candidate : kHostSchemes) {
        if (candidate.name == scheme) host_scheme = &candidate;
    }
    if (host_scheme == nullptr) return {};

    // Any number of slashes or backslashes, even none, may stand before the host, as browsers read
    // these schemes.
    const std::size_t authority_begin = rest.find_first_not_of("/\\");
    if (authority_begin == std::string_view::npos) return {};
    rest.remove_prefix(authority_begin);
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    // User information ends at the last "@"; it is never shown.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    // The first colon outside brackets starts the port, so "[::1]:8080" splits after the bracket.
    // User information must be gone by now, or the colon in "user:pw@host" would be taken for it.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return {};
    std::optional<int> port;
    if (colon != std::string_view::npos) {
        port = parse_port(authority.substr(colon + 1));
        // An absent port is an empty optional and does not equal -1, so only a malformed port is
        // refused.
        if (port == -1) return {};
    }
    const std::optional<Host> host = parse_host(host_text);
    if (!host) return {};

    // Addresses are already in their final form and skip the IDN step.
    const bool ascii = host->is_address || form == HostForm::Ascii;
    std::string out = scheme + "://" + (ascii ? host->ascii : displayed_domain(host->ascii));
    if (port && *port != host_scheme->default_port) out += ":" + std::to_string(*port);
    return out;
}

}  // namespace

// The size is checked before any copy is made, and input that is too long gives the same empty
// result as input that cannot be read.
std::string cef_format_url_for_security_display(std::string_view origin_url) {
    if (origin_url.size() > kMaxUrlDisplayInputBytes) return {};
    return security_display(origin_url, Nesting::Outer, HostForm::Display);
}

// Keeps "xn--" labels encoded, so equal origins compare equal as strings. Empty means no http or
// https origin was found, so two empty results say nothing about a shared origin.
std::string http_origin_ascii(std::string_view url) {
    if (url.size() > kMaxUrlDisplayInputBytes) return {};
    return security_display(url, Nesting::Outer, HostForm::Ascii);
}

}  // namespace bc::platform::cef
