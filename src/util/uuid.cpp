/*
 * Builds UUID text from random numbers or from a SHA-1 digest, and rewrites UUIDs received from
 * elsewhere into one canonical spelling. Both generators overwrite the version and variant bits
 * before formatting. The reader strips an optional wrapper, checks the characters, then the shape,
 * and regroups the collected digits, so the first of these checks to fail decides the reported
 * reason. The random engine is the one piece of state kept between calls, and it belongs to the
 * calling thread.
 */
#include "util/uuid.hpp"

#include <cstdint>
#include <array>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace bc::uuid {

std::string new_v4() {
    // The lambda runs once per thread, on that thread's first call, so later calls draw from the
    // engine without locking or reseeding.
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::uint64_t high = engine();
    std::uint64_t low = engine();
    high = (high & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    // Clearing the top two bits and setting the highest makes the fourth group start with 8, 9, a
    // or b: a leading f (1111) becomes 3 (0011), then b (1011).
    low = (low & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;    // RFC 4122 variant
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xffff, high & 0xffff,
                       low >> 48, low & 0xffffffffffffULL);
}

namespace {

constexpr std::string_view uuid_urn_prefix = "urn:uuid:";
constexpr std::array<std::size_t, 5> uuid_group_lengths{8, 4, 4, 4, 12};

bool uuid_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char uuid_lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// The character that starts at `at`, whole even when it takes several bytes.
std::string_view uuid_character_at(std::string_view text, std::size_t at) {
    // The remaining bytes of a UTF-8 character have the form 10xxxxxx, so "é" (C3 A9) is quoted
    // whole in an error instead of being cut after C3.
    std::size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return text.substr(at, end - at);
}

}  // namespace

Result<std::string> parse_canonical(std::string_view text) {
    std::string_view body = text;
    std::size_t offset = 0;
    // The prefix is matched in lower case only and excludes the braces: in "urn:uuid:{...}" the
    // brace is reported as an invalid character at 10. The offset remembers what was stripped, so
    // that positions refer to the caller's text.
    if (body.starts_with(uuid_urn_prefix)) {
        offset = uuid_urn_prefix.size();
    } else if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        offset = 1;
        body.remove_suffix(1);
    }
    body.remove_prefix(offset);

    std::size_t hyphens = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '-') {
            ++hyphens;
        } else if (!uuid_is_hex(c)) {
            return fail(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` "
                "at {}",
                uuid_character_at(text, offset + i), offset + i + 1);
        }
    }

    std::string digits;
    digits.reserve(32);
    if (hyphens == 0) {
        if (body.size() != 32)
            return fail("invalid length: expected length 32 for simple format, found {}", body.size());
        for (char c : body) digits.push_back(uuid_lower(c));
    } else {
        // Exactly four hyphens mean five groups, which keeps the group index below within the
        // length table.
        if (hyphens != uuid_group_lengths.size() - 1) {
            return fail("invalid group count: expected {}, found {}", uuid_group_lengths.size(), hyphens + 1);
        }
        std::size_t group = 0;
        std::size_t start = 0;
        // Runs one step past the end so that the last group, which has no hyphen after it, is
        // closed too. Two hyphens in a row close a group of length 0, which fails the length
        // check.
        for (std::size_t i = 0; i <= body.size(); ++i) {
            if (i < body.size() && body[i] != '-') continue;
            const std::size_t length = i - start;
            if (length != uuid_group_lengths[group]) {
                return fail("invalid group length in group {}: expected {}, found {}", group + 1,
                            uuid_group_lengths[group], length);
            }
            for (std::size_t j = start; j < i; ++j) digits.push_back(uuid_lower(body[j]));
            ++group;
            start = i + 1;
        }
    }
    std::string out;
    out.reserve(36);
    std::size_t at = 0;
    for (std::size_t group = 0; group < uuid_group_lengths.size(); ++group) {
        if (group > 0) out.push_back('-');
        // Both branches leave exactly 32 digits, taken here from offsets 0, 8, 12, 16 and 20.
        out.append(digits, at, uuid_group_lengths[group]);
        at += uuid_group_lengths[group];
    }
    return out;
}

Result<std::string> new_v5(const Bytes& name_space, std::string_view name) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_size = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return fail("failed to compute a name-based UUID: out of memory");
    // The name space bytes go in before the name, and changing that order would change every id.
    // The chain stops at the first step that fails.
    const bool done = EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, name_space.data(), name_space.size()) == 1 &&
                      EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest.data(), &digest_size) == 1;
    // Freed before the result is examined, so the failure return below does not leak the context.
    EVP_MD_CTX_free(context);
    if (!done || digest_size < 16) return fail("failed to compute a name-based UUID: SHA-1 is not available");
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);  // version 5
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);  // RFC 9562 variant
    std::string out;
    out.reserve(36);
    constexpr std::string_view hex = "0123456789abcdef";
    // SHA-1 yields 20 bytes, of which the first 16 form the id. Hyphens precede bytes 4, 6, 8 and
    // 10, giving groups of 8, 4, 4, 4 and 12 digits.
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace bc::uuid
