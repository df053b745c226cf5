#pragma once

// The asset protocol's content: the front end's files, compressed with
// brotli at build time and compiled into the executable; decompressed on
// request. Read-only data, safe from any thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

}  // namespace bc::platform::shell::assets
