#pragma once

// Still images as the browser layer handles them: straight-alpha RGBA
// bitmaps, PNG encoding and decoding, and what a file's header says about its
// size before a decoder is trusted with it. Pure functions, any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "util/failure.hpp"

namespace bc::platform::image {

// 8-bit RGBA, rows top to bottom, alpha not premultiplied.
struct Bitmap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    friend bool operator==(const Bitmap&, const Bitmap&) = default;
};

// No side of an image may be larger than this, judged from its header:
// decoding a 65,535 x 65,535 "icon" would take 16 GiB.
inline constexpr std::uint32_t kMaxSide = 4096;

enum class Format { png, gif, jpeg, bmp, ico, webp };

struct Header {
    Format format = Format::png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The format and pixel size a file's first bytes give (for an ICO, the
// largest entry). Nothing when the bytes are none of the formats, or too
// short or inconsistent to say.
std::optional<Header> read_header(std::span<const std::uint8_t> bytes);

// One image of an ICO file: its size and where its bytes lie in the file
// (checked to lie inside it).
struct IcoEntry {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

// The directory of an ICO file, at most 256 entries read. Nothing when the
// bytes are no ICO file or an entry lies outside them.
std::optional<std::vector<IcoEntry>> read_ico_directory(std::span<const std::uint8_t> bytes);

// Of several sizes of one image (an icon file, the frames of a favicon), the
// one to show at most `max_side` pixels: the largest whose sides fit, else
// the smallest (to be scaled down). 0 means no limit. `sizes` not empty.
std::size_t choose_size(std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes, std::uint32_t max_side);

// The bitmap scaled down so that its larger side is `max_side` (aspect
// kept, each side at least 1), averaging the source pixels by area; a bitmap
// that fits is returned as it is.
Bitmap scale_down(const Bitmap& bitmap, std::uint32_t max_side);

// Encodes width x height RGBA pixels (extra bytes ignored) as an 8-bit RGBA
// PNG with libpng's default settings. Fails with "{} bytes is not {}x{}
// rgba" when the buffer is short (or the size overflows), or with libpng's
// message.
Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height,
                                             std::span<const std::uint8_t> rgba);

// Writes the PNG of width x height RGBA pixels to the open descriptor `fd`
// (which stays open) through a buffer of `buffer_bytes`. Fails as
// encode_png does, or with the system's text when a write or the flush fails.
Result<void> write_png(int fd, std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba,
                       std::size_t buffer_bytes = 8192);

// The bitmap resampled to exactly width x height (each at least 1) by
// bilinear interpolation between the source pixels' centres.
Bitmap scale_bilinear(const Bitmap& bitmap, std::uint32_t width, std::uint32_t height);

// Straight alpha to premultiplied, in place (every whole 4-byte pixel).
void premultiply_alpha(std::span<std::uint8_t> rgba);

// Decodes a PNG to straight RGBA. Fails with "not a png", "png of {}x{} is
// larger than {} px" (from its header, before any pixel is read) or
// libpng's message.
Result<Bitmap> decode_png(std::span<const std::uint8_t> png, std::uint32_t max_side = kMaxSide);

}  // namespace bc::platform::image
