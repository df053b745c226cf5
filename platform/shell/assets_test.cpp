/*
 * Checks the embedded frontend table from two sides: its bytes against the source folder named by
 * BC_FRONTEND_DIR, and its lookups as a page request reaches them through table_source(). The
 * folder is the reference, so a table built from other contents fails here. The last test feeds
 * damaged data through the same decompressor and source to pin the error texts.
 */
#include "platform/shell/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace bc::platform::shell::assets {
namespace {

// Binary mode keeps the bytes unchanged for the comparison. A file that cannot be opened records a
// failure with its path and yields an empty string; the calling test goes on.
std::string assets_test_read_source(const std::string& path) {
    std::ifstream in(std::string(BC_FRONTEND_DIR) + "/" + path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShellAssets, EveryEmbeddedFileDecompressesToItsSource) {
    const auto table = embedded_frontend_assets();
    // Without a minimum size, an empty table would skip the loop and pass.
    ASSERT_GE(table.size(), 3u);
    ASSERT_NE(find_asset(table, "index.html"), nullptr);
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::string(table[i].path));
        // Strictly ascending paths also rule out duplicates.
        if (i > 0) {
            EXPECT_LT(table[i - 1].path, table[i].path);
        }
        auto plain = brotli_decompress({table[i].data, table[i].size}, table[i].plain_size);
        ASSERT_TRUE(plain) << plain.error().to_string();
        EXPECT_EQ(*plain, assets_test_read_source(std::string(table[i].path)));
        // Small or already compressed input can grow under brotli, so up to 15 extra bytes are
        // accepted: a 100-byte file may take 115, not 116.
        EXPECT_LT(table[i].size, table[i].plain_size + 16);
    }
}

// The screens fetched on demand and their chunks are named by the bundler:
// every file it wrote is embedded.
TEST(ShellAssets, EveryFileOfTheServedFolderIsEmbedded) {
    const auto table = embedded_frontend_assets();
    std::vector<std::string> served;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(BC_FRONTEND_DIR)) {
        if (entry.is_regular_file()) {
            // Paths relative to the folder with forward slashes on every platform, the form the
            // table uses.
            served.push_back(std::filesystem::relative(entry.path(), BC_FRONTEND_DIR).generic_string());
        }
    }
    std::ranges::sort(served);
    std::vector<std::string> embedded;
    for (const auto& asset : table) embedded.emplace_back(asset.path);
    // Only `served` was sorted, so a missing file, an extra one or a table out of order all fail
    // here.
    EXPECT_EQ(embedded, served);
    EXPECT_GT(std::ranges::count_if(served, [](const std::string& p) { return p.starts_with("chunk-"); }), 0);
}

TEST(ShellAssets, SourceServesByRequestPathWithMimeTypes) {
    const AssetSource source = table_source();
    struct Case {
        std::string request;
        // nullopt means the source must succeed and hand over nothing: an unknown path is not an
        // error.
        std::optional<std::string> file;
        std::string mime;
    };
    // A leading slash, the query and the fragment are dropped, and an empty path means index.html.
    // Dot segments are refused, not resolved: "sub/../index.html" finds nothing although it would
    // normalize to an existing file. Case matters.
    const std::vector<Case> cases = {
        {"index.html", "index.html", "text/html; charset=utf-8"},
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"", "index.html", "text/html; charset=utf-8"},
        {"/", "index.html", "text/html; charset=utf-8"},
        {"index.html?x=1#top", "index.html", "text/html; charset=utf-8"},
        {"app.js", "app.js", "text/javascript; charset=utf-8"},
        {"app.css", "app.css", "text/css; charset=utf-8"},
        {"favicon.svg", "favicon.svg", "image/svg+xml"},
        {"missing.html", std::nullopt, ""},
        {"../index.html", std::nullopt, ""},
        {"./index.html", std::nullopt, ""},
        {"a//index.html", std::nullopt, ""},
        {"sub/../index.html", std::nullopt, ""},
        {"Index.html", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = source(c.request);
        ASSERT_TRUE(served) << served.error().to_string();
        if (!c.file) {
            EXPECT_FALSE(served->has_value());
            continue;
        }
        ASSERT_TRUE(served->has_value());
        EXPECT_EQ((*served)->mime_type, c.mime);
        EXPECT_EQ((*served)->bytes, assets_test_read_source(*c.file));
    }
}

TEST(ShellAssets, MimeTypesByExtension) {
    // The extension's case is ignored, and a dot in a folder name does not count as one:
    // "dir.d/file" gets the fallback type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/b.JSON", "application/json"},
        {"x.woff2", "font/woff2"},
        {"x.wasm", "application/wasm"},
        {"x.png", "image/png"},
        {"noext", "application/octet-stream"},
        {"dir.d/file", "application/octet-stream"},
        {"x.unknown", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mime_type_for(path), mime);
    }
}

TEST(ShellAssets, CorruptOrOversizedDataFails) {
    const EmbeddedAsset* index = find_asset(embedded_frontend_assets(), "index.html");
    ASSERT_NE(index, nullptr);
    const std::span<const unsigned char> data(index->data, index->size);

    // One byte under the true size must fail, while the first test passes with the exact size.
    EXPECT_EQ(brotli_decompress(data, index->plain_size - 1).error().to_string(),
              fmt::format("brotli data larger than {} bytes", index->plain_size - 1));
    // A stream cut in half counts as corrupt, not as a shorter file.
    EXPECT_EQ(brotli_decompress(data.first(data.size() / 2), index->plain_size).error().to_string(),
              "corrupt brotli data");
    const std::vector<unsigned char> garbage{0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
    EXPECT_EQ(brotli_decompress(garbage, 100).error().to_string(), "corrupt brotli data");

    // An entry that exists but cannot be decompressed is a failure naming the asset, unlike a
    // missing path, which gives an empty result.
    const EmbeddedAsset broken[] = {{"index.html", garbage.data(), garbage.size(), 100}};
    auto served = table_source(broken)("index.html");
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().to_string(), "failed to decompress asset index.html: corrupt brotli data");
}

}  // namespace
}  // namespace bc::platform::shell::assets
