#pragma once

// The engine's URL display helpers: the form of an origin fit for security
// decisions, and percent-decoding of one URL piece for reading. Both browser
// engines answer their `cef_format_url_for_security_display` and
// `cef_uridecode` with these functions.
//
// Pure functions over UTF-8 text: no state of their own beyond ICU objects made
// once on first use, callable from any thread. They cannot fail; input they
// cannot handle gives the empty text (display form) or stays as written
// (decoding).

#include <cstddef>
#include <string>
#include <string_view>

namespace bc::platform::cef {

// A URL may be 2 MiB long; an origin text derived from one may grow a little
// (punycode, brackets, port). Longer input is refused without being read.
inline constexpr std::size_t kMaxUrlDisplayInputBytes = 2 * 1024 * 1024 + 4 * 1024;

// The security display form of the origin of `origin_url`, UTF-8:
// "scheme://host" with ":port" only when the port is not the scheme's default.
// Path, query, fragment and user information never appear.
//
// - Schemes: "http" (80), "https" (443), "ws" (80), "wss" (443) and "ftp" (21)
//   are read the way browsers parse them (case-insensitive scheme, surrounding
//   spaces and controls trimmed, tabs and line breaks dropped, any run of "/" or
//   "\" after the colon, percent-escapes in the host decoded) and need a
//   non-empty host. "blob:" followed by an http or https URL gives the form of
//   that inner URL. Everything else gives "": "file:" (its origin is opaque, and
//   showing a local path is not what this form is for), "data:", "about:",
//   "javascript:", "filesystem:" and every non-special scheme.
// - Hosts: a domain goes through IDNA (UTS #46, non-transitional, bidi and
//   joiner checks, no hyphen or length checks) and is lower case; an IPv4
//   address in any form browsers accept (e.g. "0x7f.1") is shown dotted
//   decimal; an IPv6 address is shown in brackets in its shortest form
//   ("[2001:db8::1]", an embedded IPv4 part in hex); zone identifiers are
//   refused.
// - IDN: the host is shown in Unicode only when each non-ASCII label passes
//   ICU's spoof checker at the highly restrictive level (with the
//   invisible-character, mixed-number and recommended-character checks) and is
//   not made only of Cyrillic letters that look like Latin ones under a
//   non-Cyrillic top-level domain.
//   Otherwise the whole host stays in its "xn--" form: never half of each.
// - "" for text that does not parse, a missing or invalid host, a port above
//   65535 or with non-digits, and input longer than kMaxUrlDisplayInputBytes.
std::string cef_format_url_for_security_display(std::string_view origin_url);

// The origin of an http or https URL as the engine serialises it for
// comparison: read and canonicalised exactly as above, but the host always in
// its ASCII form ("xn--" labels of IDNA, lower case, addresses canonical).
// "" for every other scheme (blob included) and wherever the display form
// gives "".
std::string http_origin_ascii(std::string_view url);

// Flags of `cef_uridecode`'s unescape rule, combinable with "|". Any rule other
// than kNone includes kNormal.
namespace unescape_rule {
// Decodes nothing: the text comes back as written.
inline constexpr int kNone = 0;
// Decodes escaped letters, digits and the symbols that do not change the
// meaning of a URL, and (with UTF-8 conversion) escaped UTF-8 characters.
inline constexpr int kNormal = 1 << 0;
// Also decodes "%20".
inline constexpr int kSpaces = 1 << 1;
// Also decodes "%2F" and "%5C".
inline constexpr int kPathSeparators = 1 << 2;
// Also decodes "%23", "%25", "%26", "%2B", "%3D" and "%3F".
inline constexpr int kUrlSpecialCharsExceptPathSeparators = 1 << 3;
// Also turns "+" into a space.
inline constexpr int kReplacePlusWithSpace = 1 << 4;
}  // namespace unescape_rule

// Percent-decodes one URL piece (path, query or fragment) for display, in a
// single pass (a decoded "%" never starts another escape). Only escapes change:
// every other byte, "+" included, is copied.
//
// - An escape "%XX" (either hex case) of an ASCII byte is decoded unless it is a
//   C0 control or DEL (never decoded) or one of the characters the rule keeps:
//   space, "/", "\", "#", "%", "&", "+", "=", "?" under kNormal alone.
// - With `convert_to_utf8`, a run of escapes that forms one well-formed UTF-8
//   character (no overlong forms, surrogates or values above U+10FFFF) is
//   decoded unless the character could mislead a reader: C1 controls, format
//   characters (the bidi controls U+202A-202E, U+2066-2069, U+200E/F, U+061C,
//   zero-width characters, U+FEFF, tags, ...), Unicode spaces and line or
//   paragraph separators, blank-looking letters (Hangul fillers U+115F, U+1160,
//   U+3164, U+FFA0, braille blank U+2800, U+034F, U+17B4/5, U+180B-180F),
//   private-use, unassigned and noncharacter code points, and the padlock, key
//   and shield symbols (U+1F50F-1F513, U+1F6E1) that mimic security indicators.
//   Without `convert_to_utf8` escapes of non-ASCII bytes are not decoded.
// - What is not decoded stays exactly as written: a kept character's escapes,
//   each escape of an ill-formed sequence, and malformed escapes ("%G1", a
//   trailing "%").
// - Input longer than kMaxUrlDisplayInputBytes comes back as written.
std::string cef_uridecode(std::string_view text, bool convert_to_utf8, int rule);

}  // namespace bc::platform::cef
