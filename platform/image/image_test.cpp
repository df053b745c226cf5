/*
 * Checks the image functions against files built byte by byte in memory, so nothing is read from
 * disk. Small builders append big- or little-endian fields to form headers, which go to the header
 * readers whole, cut short or with false offsets. The other tests cover size choice, scaling, PNG
 * round trips with their error texts, and premultiplying, on pixels simple enough to work out by
 * hand. The tests share builders but no state, so their order does not matter.
 */
#include "platform/image/image.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bc::platform::image {
namespace {

// A plain literal turned into a string_view ends at its first NUL, so text with zero bytes inside
// has to come as an `sv` literal, as the WebP case does.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Highest byte first, as PNG stores its numbers: 13 is appended as 00 00 00 0d.
void put_be32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_le16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    put_le16(b, v & 0xffff);
    put_le16(b, v >> 16);
}

// A PNG signature and IHDR claiming any size (no pixels follow).
std::vector<std::uint8_t> png_claiming(std::uint32_t w, std::uint32_t h) {
    auto b = bytes("\x89PNG\r\n\x1a\n");
    // 13 is the length of a whole IHDR body, but only the 8 bytes of width and height follow. The
    // result is 24 bytes: enough to read a size from, too little to decode.
    put_be32(b, 13);
    for (char c : std::string_view("IHDR")) b.push_back(static_cast<std::uint8_t>(c));
    put_be32(b, w);
    put_be32(b, h);
    return b;
}

// An ICO directory of entries (w, h; 0 for 256), each holding `payload`.
std::vector<std::uint8_t> ico_of(const std::vector<std::pair<int, int>>& sizes, std::size_t payload = 4) {
    std::vector<std::uint8_t> b;
    put_le16(b, 0);
    put_le16(b, 1);
    put_le16(b, static_cast<std::uint32_t>(sizes.size()));
    // Payloads start after the 6-byte file header and 16 bytes per entry, so with two entries the
    // first lies at 38.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * sizes.size());
    for (auto [w, h] : sizes) {
        b.push_back(static_cast<std::uint8_t>(w));
        b.push_back(static_cast<std::uint8_t>(h));
        b.insert(b.end(), {0, 0, 1, 0, 32, 0});
        put_le32(b, static_cast<std::uint32_t>(payload));
        put_le32(b, offset);
        offset += static_cast<std::uint32_t>(payload);
    }
    // `offset` now points just past the last payload, so this fills all payloads with zeros and
    // ends the file exactly there, with no slack to hide an entry that runs over.
    b.resize(offset, 0);
    return b;
}

Bitmap solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
    Bitmap b{w, h, {}};
    for (std::uint32_t i = 0; i < w * h; ++i) b.rgba.insert(b.rgba.end(), px.begin(), px.end());
    return b;
}

TEST(ImageHeader, SizesComeFromEachFormatsHeaderAndNonsenseGivesNothing) {
    auto gif = bytes("GIF89a");
    put_le16(gif, 40);
    put_le16(gif, 30);
    // The APP0 length of 4 counts its own two bytes, so skipping it lands on ff c2, the
    // progressive frame header. There the height comes before the width: 00 30 is 48, 00 50 is 80.
    std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00,  // APP0, skipped
                                      0xff, 0xc2, 0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x50};
    auto bmp = bytes("BM");
    // The file header takes 14 bytes; the info header then opens with its own size, 40, followed
    // by width and height.
    bmp.resize(14, 0);
    put_le32(bmp, 40);
    put_le32(bmp, 20);
    put_le32(bmp, static_cast<std::uint32_t>(-10));  // top-down rows
    using namespace std::string_view_literals;
    auto webp = bytes("RIFF\0\0\0\0WEBPVP8X"sv);
    auto cut = png_claiming(16, 16);
    // 20 bytes keep the width but lose the height.
    cut.resize(20);
    webp.resize(24, 0);
    // VP8X stores each side less one in three little-endian bytes, hence 99 and 49.
    webp.insert(webp.end(), {99, 0, 0, 49, 0, 0});  // 100 x 50
    struct Case {
        std::string name;
        std::vector<std::uint8_t> data;
        std::optional<std::tuple<Format, std::uint32_t, std::uint32_t>> want;
    };
    const std::vector<Case> cases = {
        {"png", png_claiming(65535, 65535), std::tuple{Format::png, 65535u, 65535u}},
        {"png cut short", cut, std::nullopt},
        {"gif", gif, std::tuple{Format::gif, 40u, 30u}},
        {"progressive jpeg", jpeg, std::tuple{Format::jpeg, 80u, 48u}},
        {"bmp", bmp, std::tuple{Format::bmp, 20u, 10u}},
        {"webp", webp, std::tuple{Format::webp, 100u, 50u}},
        {"ico: the largest entry", ico_of({{16, 16}, {0, 0}, {32, 32}}), std::tuple{Format::ico, 256u, 256u}},
        {"html", bytes("<!doctype html><p>not an icon"), std::nullopt},
        {"svg", bytes("<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'/>"), std::nullopt},
        {"empty", {}, std::nullopt},
        {"zero width", png_claiming(0, 16), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = read_header(c.data);
        // Stops the test on a mismatch, so `c.want` is dereferenced below only when it holds a
        // value.
        ASSERT_EQ(header.has_value(), c.want.has_value());
        if (!header) continue;
        EXPECT_EQ(header->format, std::get<0>(*c.want));
        EXPECT_EQ(header->width, std::get<1>(*c.want));
        EXPECT_EQ(header->height, std::get<2>(*c.want));
    }
}

TEST(ImageHeader, AnIcoEntryOutsideTheFileRefusesTheDirectory) {
    auto ico = ico_of({{16, 16}, {32, 32}});
    ASSERT_TRUE(read_ico_directory(ico).has_value());
    EXPECT_EQ(read_ico_directory(ico)->at(1).offset, 6u + 32u + 4u);
    // One byte less leaves the second payload ending past the file; the whole directory is
    // refused, not just that entry.
    ico.resize(ico.size() - 1);
    EXPECT_FALSE(read_ico_directory(ico).has_value());
}

// Files cut anywhere, or with their directory pointing past the end, are
// read to no header or a sane one, never past their bytes.
TEST(ImageHeader, EveryCutOfAFileIsReadWithinItsBytes) {
    const auto png = encode_png(3, 2, std::vector<std::uint8_t>(24, 9));
    ASSERT_TRUE(png.has_value());
    auto ico = ico_of({{16, 16}, {32, 32}}, 40);
    std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00, 0xff,
                                      0xc0, 0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x50};
    auto overflowing = ico_of({{16, 16}});
    // The offset is the last field of the 16-byte entry. Added to the payload size of 4 in 32 bits
    // it would wrap to 3 and seem to lie inside the file, so the range check must not wrap.
    for (int i = 0; i < 4; ++i) overflowing[6 + 12 + i] = 0xff;  // offset 0xffffffff
    for (const auto& file : {*png, ico, jpeg, overflowing}) {
        // Runs from the empty file up to and including the whole one.
        for (std::size_t cut = 0; cut <= file.size(); ++cut) {
            // A copy of exactly `cut` bytes, so that a read past it is a read past an allocation.
            const std::vector<std::uint8_t> part(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
            const auto header = read_header(part);
            if (header) {
                EXPECT_GT(header->width, 0u);
                EXPECT_GT(header->height, 0u);
            }
            (void)read_ico_directory(part);
        }
    }
    EXPECT_FALSE(read_ico_directory(overflowing).has_value());
    EXPECT_FALSE(read_header(overflowing).has_value());
}

TEST(ImageChoice, TheLargestThatFitsElseTheSmallest) {
    using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    struct Case {
        Sizes sizes;
        std::uint32_t max;
        std::size_t want;
    };
    // In the last case neither size fits 128, and 200 x 200 wins although 300 x 20 has fewer
    // pixels (6,000 against 40,000), so "smallest" is not judged by area.
    const std::vector<Case> cases = {
        {{{16, 16}, {32, 32}, {256, 256}}, 128, 1}, {{{256, 256}, {512, 512}}, 128, 0},
        {{{16, 16}, {128, 128}}, 128, 1},           {{{16, 16}, {4096, 4096}}, 0, 1},
        {{{300, 20}, {200, 200}}, 128, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sizes));
        EXPECT_EQ(choose_size(c.sizes, c.max), c.want);
    }
}

TEST(ImageScale, ALargeImageShrinksToTheLimitAndTransparencyLendsNoColour) {
    auto big = solid(256, 128, {255, 0, 0, 255});
    // The right half transparent green: averaged with red, it must not tint it.
    for (std::uint32_t y = 0; y < 128; ++y) {
        for (std::uint32_t x = 128; x < 256; ++x) {
            auto* p = &big.rgba[(y * 256 + x) * 4];
            p[0] = 0, p[1] = 255, p[2] = 0, p[3] = 0;
        }
    }
    const auto small = scale_down(big, 128);
    ASSERT_EQ(small.width, 128u);
    ASSERT_EQ(small.height, 64u);
    ASSERT_EQ(small.rgba.size(), 128u * 64u * 4u);
    EXPECT_EQ((std::array{small.rgba[0], small.rgba[1], small.rgba[2], small.rgba[3]}),
              (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    // Column 100 of the halved image comes from source columns 200 and 201, well inside the
    // transparent half.
    const auto* right = &small.rgba[(10 * 128 + 100) * 4];
    EXPECT_EQ(right[3], 0);
    // Keeping the aspect would give a height of 128 / 4000, which has to be held at 1.
    EXPECT_EQ(scale_down(solid(4000, 1, {1, 2, 3, 4}), 128).height, 1u);
    EXPECT_EQ(scale_down(solid(16, 16, {1, 2, 3, 4}), 128), solid(16, 16, {1, 2, 3, 4}));
}

TEST(ImagePng, EncodedPixelsDecodeUnchangedWithStraightAlpha) {
    Bitmap b = solid(3, 2, {10, 20, 30, 40});
    b.rgba[4] = 200;  // one pixel differs
    const auto png = encode_png(3, 2, b.rgba);
    ASSERT_TRUE(png.has_value()) << png.error().to_string();
    const auto back = decode_png(*png);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    // Alpha 40 makes this sensitive to premultiplying on the way: a 10 would be stored as 2 and
    // come back as 13.
    EXPECT_EQ(*back, b);
}

TEST(ImagePng, AShortBufferAndAnOversizedHeaderAreRefusedByName) {
    // 16 x 16 RGBA needs 1,024 bytes, so one buffer is short and the other has bytes to spare.
    const std::vector<std::uint8_t> thousand(1000, 7), eleven_hundred(1100, 7);
    ASSERT_FALSE(encode_png(16, 16, thousand).has_value());
    EXPECT_EQ(encode_png(16, 16, thousand).error().to_string(), "1000 bytes is not 16x16 rgba");
    EXPECT_TRUE(encode_png(16, 16, eleven_hundred).has_value());
    EXPECT_EQ(encode_png(0xffffffffu, 0xffffffffu, thousand).error().to_string(),
              "1000 bytes is not 4294967295x4294967295 rgba");
    auto bomb = png_claiming(65535, 65535);
    EXPECT_EQ(decode_png(bomb).error().to_string(), "png of 65535x65535 is larger than 4096 px");
    EXPECT_EQ(decode_png(bytes("GIF89a....")).error().to_string(), "not a png");
    // The claimed size is within the limit, so this failure has to come from the decoding itself.
    EXPECT_FALSE(decode_png(png_claiming(16, 16)).has_value());  // no image data
}

TEST(ImageScale, BilinearResamplingGivesExactlyTheAskedSizeAndBlendsNeighbours) {
    // Two columns, black and white: scaled to four, the inner columns blend.
    Bitmap two{2, 1, {0, 0, 0, 255, 255, 255, 255, 255}};
    const Bitmap four = scale_bilinear(two, 4, 1);
    ASSERT_EQ(four.width, 4u);
    ASSERT_EQ(four.rgba.size(), 16u);
    // Target centres fall at source positions -0.25, 0.25, 0.75 and 1.25. The outer two are held
    // to the edge pixels; the inner two give 63.75 and 191.25, rounded to 64 and 191.
    const std::uint8_t expected_red[4] = {0, 64, 191, 255};
    for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(four.rgba[x * 4], expected_red[x]);
        EXPECT_EQ(four.rgba[x * 4 + 3], 255);
    }
    // One colour stays that colour at any size, larger or smaller.
    Bitmap solid{5, 3, {}};
    for (int i = 0; i < 15; ++i) solid.rgba.insert(solid.rgba.end(), {10, 100, 30, 255});
    for (auto [w, h] : {std::pair{1u, 1u}, std::pair{7u, 2u}, std::pair{320u, 200u}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Bitmap scaled = scale_bilinear(solid, w, h);
        ASSERT_EQ(scaled.rgba.size(), std::size_t{w} * h * 4);
        for (std::size_t i = 0; i < scaled.rgba.size(); i += 4) {
            ASSERT_EQ(scaled.rgba[i], 10);
            ASSERT_EQ(scaled.rgba[i + 1], 100);
            ASSERT_EQ(scaled.rgba[i + 2], 30);
        }
    }
    // An empty source gives transparent pixels of the asked size.
    EXPECT_EQ(scale_bilinear(Bitmap{}, 2, 2).rgba, std::vector<std::uint8_t>(16, 0));
}

TEST(ImageAlpha, PremultiplyingScalesColourByAlphaAndLeavesOpaqueAndTrailingBytes) {
    // At alpha 128, 255 becomes 128 and 128 becomes 64 (64.25 rounded). Alpha 0 clears the colour,
    // and the two closing 9s form no whole pixel, so they stay.
    std::vector<std::uint8_t> rgba = {255, 128, 0, 128, 200, 100, 50, 255, 255, 255, 255, 0, 9, 9};
    premultiply_alpha(rgba);
    EXPECT_EQ(rgba, (std::vector<std::uint8_t>{128, 64, 0, 128, 200, 100, 50, 255, 0, 0, 0, 0, 9, 9}));
}

}  // namespace
}  // namespace bc::platform::image
