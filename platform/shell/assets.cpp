/*
 * Serves files from a sorted table of brotli-compressed data. A request passes through
 * normalisation, a binary search, decompression and the choice of a MIME type by extension.
 * AssetProvider reads the same table by absolute key and also collects the script hashes for a
 * page. Throughout, an empty optional means that no such file exists, while a failure means that
 * its content could not be decompressed.
 */
#include "platform/shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace bc::platform::shell::assets {

namespace {

// Keys are lower-case and have no dot. The array size must equal the number of entries: a larger
// one would leave blank pairs, and their empty key would match a name ending in a dot.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> assets_mime_types{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
}};

}  // namespace

std::optional<std::string> normalise_request_path(std::string_view path) {
    // Cut before anything else, so a query cannot hide a trailing slash: "/docs/?q=1" becomes
    // "docs/" and then "docs/index.html".
    path = path.substr(0, path.find_first_of("?#"));
    while (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    std::string out(path);
    if (out.empty() || out.ends_with('/')) {
        out += "index.html";
    }
    if (out.find('\\') != std::string::npos || out.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = out;
    // Checks one segment per turn. "a//b" gives "a" and then an empty segment, which is refused;
    // the last segment is checked before the loop ends.
    while (true) {
        const std::size_t slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") {
            return std::nullopt;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder, so "v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return "application/octet-stream";
    }
    std::string extension(path.substr(dot + 1));
    // Lowers ASCII letters only, independent of the locale.
    std::ranges::transform(extension, extension.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& [known, mime] : assets_mime_types) {
        if (known == extension) {
            return mime;
        }
    }
    return "application/octet-stream";
}

Result<std::string> brotli_decompress(std::span<const unsigned char> data, std::size_t expected_size) {
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (decoder == nullptr) {
        return fail("out of memory for a brotli decoder");
    }
    // One byte of room beyond the expected size tells a too-large stream.
    std::string out(expected_size + 1, '\0');
    std::size_t available_in = data.size();
    const std::uint8_t* next_in = data.data();
    std::size_t available_out = out.size();
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
    // Released before the outcome is examined, so the returns below need not do it.
    BrotliDecoderDestroyInstance(decoder);
    const std::size_t written = out.size() - available_out;
    // With 10 bytes expected the buffer holds 11. A stream of exactly 11 decodes successfully and
    // is caught by the count; a longer one still asks for more output.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || written > expected_size) {
        return fail("brotli data larger than {} bytes", expected_size);
    }
    // Input that ends too early is not a success, and bytes left over after the stream's end count
    // as corruption too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return fail("corrupt brotli data");
    }
    // A result shorter than expected is accepted and trimmed to its real length.
    out.resize(written);
    return out;
}

// The binary search needs the table sorted by path in string_view order; otherwise existing files
// may be missed. The pointer refers into the table and is null when nothing matches exactly.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
    const auto it = std::ranges::lower_bound(table, path, {}, &EmbeddedAsset::path);
    if (it == table.end() || it->path != path) {
        return nullptr;
    }
    return &*it;
}

AssetSource table_source(std::span<const EmbeddedAsset> table) {
    // Captures the span, not the entries, so the table must outlive the returned source.
    return [table](std::string_view request) -> Result<std::optional<LoadedAsset>> {
        const auto path = normalise_request_path(request);
        if (!path) {
            // A malformed path is answered like an unknown one, not as a failure.
            return std::optional<LoadedAsset>{};
        }
        const EmbeddedAsset* asset = find_asset(table, *path);
        if (asset == nullptr) {
            return std::optional<LoadedAsset>{};
        }
        std::string bytes = BC_TRY(brotli_decompress({asset->data, asset->size}, asset->plain_size)
                                       .context(fmt::format("failed to decompress asset {}", asset->path)));
        return std::optional<LoadedAsset>(LoadedAsset{std::string(mime_type_for(asset->path)), std::move(bytes)});
    };
}

Result<std::optional<std::string>> AssetProvider::get(std::string_view key) const {
    // Keys are not normalised: "/index.html" is found, but "index.html" and "/" yield nothing.
    if (!key.starts_with('/')) return std::optional<std::string>{};
    key.remove_prefix(1);
    const EmbeddedAsset* asset = find_asset(m_record.files, key);
    if (asset == nullptr) return std::optional<std::string>{};
    std::string bytes = BC_TRY(brotli_decompress({asset->data, asset->size}, asset->plain_size)
                                   .context(fmt::format("failed to decompress asset {}", asset->path)));
    return std::optional<std::string>(std::move(bytes));
}

std::vector<std::string_view> AssetProvider::csp_hashes(std::string_view page) const {
    if (page.starts_with('/')) page.remove_prefix(1);
    std::vector<std::string_view> out(m_record.script_hashes.begin(), m_record.script_hashes.end());
    for (const PageHashes& own : m_record.page_hashes) {
        // Goes through all records, so several for one page add up. Repeated hashes are kept.
        if (own.page == page) out.insert(out.end(), own.hashes.begin(), own.hashes.end());
    }
    return out;
}

// The source holds its own copy of the span and does not depend on this provider's lifetime.
AssetSource AssetProvider::source() const { return table_source(m_record.files); }

}  // namespace bc::platform::shell::assets
