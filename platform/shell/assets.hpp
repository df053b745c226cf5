#pragma once

// The asset protocol's content: the front end's files, compressed with
// brotli at build time and compiled into the executable; decompressed on
// request. Read-only data, safe from any thread.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::shell::assets {

struct EmbeddedAsset {
    // Relative to the front end's root ("index.html", "assets/app.js").
    std::string_view path;
    const unsigned char* data;  // brotli-compressed bytes
    std::size_t size;
    std::size_t plain_size;  // size after decompression
};

// The files of frontend/, sorted by path (generated at build time).
std::span<const EmbeddedAsset> embedded_frontend_assets();

struct LoadedAsset {
    std::string mime_type;
    std::string bytes;
};

// Serves assets by request path; Result of nothing for an unknown path, a
// failure when the content cannot be produced.
using AssetSource = std::function<Result<std::optional<LoadedAsset>>(std::string_view path)>;

// The path a request names, relative to the root: query and fragment cut off,
// leading "/" dropped, "" and a trailing "/" gain "index.html". Nothing for a
// path with "." or ".." segments, an empty segment, or a backslash.
std::optional<std::string> normalise_request_path(std::string_view path);

// The MIME type for a path's extension (lower-case comparison);
// "application/octet-stream" for unknown ones. Text types carry
// "; charset=utf-8".
std::string_view mime_type_for(std::string_view path);

// Decompresses brotli data; `expected_size` bounds the output (a larger
// result fails). Fails with "corrupt brotli data" or "brotli data larger than
// {} bytes".
Result<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected_size);

// Looks a normalised path up in a table sorted by path.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// An AssetSource over a sorted table (by default the embedded front end).
AssetSource table_source(std::span<const EmbeddedAsset> table = embedded_frontend_assets());

// A content-security-policy hash source of the SHA-256 kind,
// "'sha256-<base64>'" (53 characters), made at compile time from the digest
// in hexadecimal (the embed step hashes each script it embeds).
struct CspHashSource {
    std::array<char, 53> text{};
    constexpr std::string_view view() const { return {text.data(), text.size()}; }
};

namespace detail {
consteval unsigned char hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
    throw "not a hexadecimal digit";  // a compile error: consteval
}
}  // namespace detail

consteval CspHashSource csp_sha256_source(std::string_view hex) {
    if (hex.size() != 64) throw "a SHA-256 digest is 64 hexadecimal digits";
    std::array<unsigned char, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        digest[i] = static_cast<unsigned char>(detail::hex_digit(hex[2 * i]) << 4 | detail::hex_digit(hex[2 * i + 1]));
    }
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    CspHashSource out;
    std::size_t at = 0;
    for (const char c : std::string_view("'sha256-")) out.text[at++] = c;
    for (std::size_t i = 0; i < digest.size(); i += 3) {
        const unsigned b0 = digest[i];
        const unsigned b1 = i + 1 < digest.size() ? digest[i + 1] : 0;
        const unsigned b2 = i + 2 < digest.size() ? digest[i + 2] : 0;
        const unsigned triple = b0 << 16 | b1 << 8 | b2;
        out.text[at++] = alphabet[triple >> 18 & 63];
        out.text[at++] = alphabet[triple >> 12 & 63];
        out.text[at++] = i + 1 < digest.size() ? alphabet[triple >> 6 & 63] : '=';
        out.text[at++] = i + 2 < digest.size() ? alphabet[triple & 63] : '=';
    }
    out.text[at++] = '\'';
    if (at != out.text.size()) throw "hash source of the wrong length";
    return out;
}

// The script hashes of one HTML page of its own (beyond the global ones).
struct PageHashes {
    std::string_view page;  // "index.html"
    std::span<const std::string_view> hashes;
};

// What start-up hands the context: the embedded files, one hash source per
// embedded script (in the files' order), and each HTML page's own hashes
// (our pages have none). Static data, generated with the files.
struct EmbeddedAssets {
    std::span<const EmbeddedAsset> files;
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;
};

// The record of the embedded front end.
EmbeddedAssets embedded_assets();

// The context's view of the embedded front end. Keys are absolute
// ("/index.html" for the file "index.html"). Immutable; any thread.
class AssetProvider {
public:
    AssetProvider() = default;
    explicit AssetProvider(EmbeddedAssets record) : m_record(record) {}

    // Nothing to prepare: the data is static.
    void setup() {}
    // The decompressed bytes, or nothing for an unknown key; fails only for
    // corrupt data.
    Result<std::optional<std::string>> get(std::string_view key) const;
    // Every asset, sorted by path.
    std::span<const EmbeddedAsset> iter() const { return m_record.files; }
    // The hash sources that apply to a page (key or path): every global one,
    // then the page's own.
    std::vector<std::string_view> csp_hashes(std::string_view page) const;
    // Requests by path below the web view's root, as table_source.
    AssetSource source() const;

private:
    EmbeddedAssets m_record;
};

}  // namespace bc::platform::shell::assets
