#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace bc::util::base64 {
namespace {

constexpr std::string_view standard_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Values = std::array<std::int8_t, 256>;

constexpr Values values_of(std::string_view alphabet) {
    Values values{};
    values.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}

constexpr Values standard_values = values_of(standard_alphabet);
constexpr Values url_values = values_of(url_alphabet);

void encode_into(std::string& out, std::string_view bytes, std::string_view alphabet, bool pad) {
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    std::uint32_t n = byte(i) << 16;
    if (rest == 2) n |= byte(i + 1) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
}

std::string encode_with(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    encode_into(out, bytes, alphabet, pad);
    return out;
}

// A character for an error text: printable ASCII as itself in backquotes,
// anything else as its byte value.
std::string shown(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x20 && byte < 0x7f) return fmt::format("`{}`", c);
    return fmt::format("0x{:02x}", byte);
}

}  // namespace

std::string encode(std::string_view bytes) { return encode_with(bytes, standard_alphabet, true); }

std::string encode_url(std::string_view bytes) { return encode_with(bytes, url_alphabet, false); }

void encode_append(std::string& out, std::string_view bytes) { encode_into(out, bytes, standard_alphabet, true); }

Result<void> decode_append(std::string& out, std::string_view text, Alphabet alphabet, Padding padding) {
    const Values& values = alphabet == Alphabet::Standard ? standard_values : url_values;
    std::size_t data = text.size();
    if (padding == Padding::Required) {
        if (text.size() % 4 != 0) {
            // A stray character is the better answer when there is one.
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] != '=' && values[static_cast<unsigned char>(text[i])] < 0) {
                    return fail("invalid character {} at offset {}", shown(text[i]), i);
                }
            }
            return fail("missing padding");
        }
        while (data > 0 && text.size() - data < 2 && text[data - 1] == '=') --data;
    }
    if (data % 4 == 1) return fail("invalid length");
    const std::size_t start = out.size();
    // Written through a pointer into room made once: a picture is hundreds of
    // kilobytes, and appending byte by byte checks the capacity each time.
    out.resize(start + data / 4 * 3 + (data % 4 == 0 ? 0 : data % 4 - 1));
    char* to = out.data() + start;
    const auto failed = [&](std::unexpected<Failure> failure) -> Result<void> {
        out.resize(start);
        return failure;
    };
    // Whole groups of four first; a group with a stray character is left to
    // the loop below, which names it.
    std::size_t i = 0;
    for (; i + 4 <= data; i += 4) {
        const auto at = [&](std::size_t k) {
            return static_cast<std::int32_t>(values[static_cast<unsigned char>(text[i + k])]);
        };
        const std::int32_t a = at(0), b = at(1), c = at(2), d = at(3);
        if ((a | b | c | d) < 0) break;
        const std::uint32_t group = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        *to++ = static_cast<char>(group >> 16);
        *to++ = static_cast<char>((group >> 8) & 0xff);
        *to++ = static_cast<char>(group & 0xff);
    }
    std::uint32_t buffer = 0;
    int bits = 0;
    for (; i < data; ++i) {
        const std::int8_t v = values[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            if (text[i] == '=') return failed(fail("invalid padding at offset {}", i));
            return failed(fail("invalid character {} at offset {}", shown(text[i]), i));
        }
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *to++ = static_cast<char>((buffer >> bits) & 0xff);
        }
    }
    // Padding must fill exactly the short last group.
    if (padding == Padding::Required && data % 4 != 0 && (data % 4) + (text.size() - data) != 4) {
        return failed(fail("invalid padding at offset {}", data));
    }
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
        return failed(fail("non-zero trailing bits at offset {}", data - 1));
    }
    return {};
}

Result<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
    std::string out;
    BC_TRY(decode_append(out, text, alphabet, padding));
    return out;
}

}  // namespace bc::util::base64
