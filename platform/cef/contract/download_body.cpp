/*
 * Generates, names and hashes deterministic download bodies, and picks the part of one that a
 * Range header asks for. A byte depends on the seed and its absolute offset alone, so blocks may
 * be produced in any order and size and still agree. A body is hashed by generating it block by
 * block and a file by reading it the same way, so the two results compare as text without either
 * being held in memory whole.
 */
#include "platform/cef/contract/download_body.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace bc::platform::cef::contract {

namespace {

// splitmix64: each 8-byte word of the body is one step from its index.
std::uint64_t word_at(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t z = seed * 0xD1B54A32D192ED03ULL + index * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

Digest new_sha256() {
    Digest ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

std::string hex_digest(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

bool parse_number(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

void download_bytes(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
    // Offsets need not be word-aligned: with offset 13 the first word is index 1 and b starts at
    // 5, then whole words follow. Shifting takes the lowest byte first, so the result does not
    // depend on the machine's byte order.
    std::size_t i = 0;
    while (i < out.size()) {
        const std::uint64_t at = offset + i;
        const std::uint64_t word = word_at(seed, at / 8);
        for (std::uint64_t b = at % 8; b < 8 && i < out.size(); ++b, ++i) {
            out[i] = static_cast<char>((word >> (8 * b)) & 0xFF);
        }
    }
}

std::string download_etag(std::uint64_t seed, std::uint64_t size) { return fmt::format("\"{:x}-{:x}\"", seed, size); }

std::string download_sha256(std::uint64_t seed, std::uint64_t size) {
    auto ctx = new_sha256();
    if (!ctx) return {};
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
        download_bytes(seed, at, std::span(block.data(), n));
        EVP_DigestUpdate(ctx.get(), block.data(), n);
        at += n;
    }
    return hex_digest(ctx.get());
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    auto ctx = new_sha256();
    if (!in || !ctx) return fail("cannot read {}", path.string());
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last, short read sets eof and fail yet still delivers bytes, so the count is tested
        // and not the stream's state.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail("cannot read {}", path.string());
    return hex_digest(ctx.get());
}

RangeChoice choose_range(std::string_view header, std::uint64_t size) {
    constexpr std::string_view unit = "bytes=";
    if (!header.starts_with(unit)) return {};
    const std::string_view spec = header.substr(unit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return {};
    const std::string_view first_text = spec.substr(0, dash);
    const std::string_view last_text = spec.substr(dash + 1);
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // A suffix: with size 100, "bytes=-30" gives [70, 100), and "bytes=-500" is clamped to [0,
    // 100), still answered as a part.
    if (first_text.empty()) {
        if (!parse_number(last_text, last)) return {};
        if (last == 0 || size == 0) return {RangeAnswer::unsatisfiable, {}};
        return {RangeAnswer::partial, {size - std::min(last, size), size}};
    }
    if (!parse_number(first_text, first)) return {};
    if (last_text.empty()) {
        last = size == 0 ? 0 : size - 1;
    } else if (!parse_number(last_text, last) || last < first) {
        return {};
    }
    if (first >= size) return {RangeAnswer::unsatisfiable, {}};
    // With size 100, "bytes=90-200" gives [90, 100). The clamp comes before the + 1, so the
    // largest 64-bit last cannot wrap to 0.
    return {RangeAnswer::partial, {first, std::min(last, size - 1) + 1}};
}

}  // namespace bc::platform::cef::contract
