#include "platform/image/image.hpp"

#include <png.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace bc::platform::image {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint32_t be32(Bytes b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
std::uint32_t be16(Bytes b, std::size_t at) { return (std::uint32_t{b[at]} << 8) | std::uint32_t{b[at + 1]}; }
std::uint32_t le16(Bytes b, std::size_t at) { return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8); }
std::uint32_t le24(Bytes b, std::size_t at) { return le16(b, at) | (std::uint32_t{b[at + 2]} << 16); }
std::uint32_t le32(Bytes b, std::size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

bool starts_with(Bytes b, std::string_view magic) {
    return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

std::optional<Header> png_header(Bytes b) {
    if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) return std::nullopt;
    return Header{Format::png, be32(b, 16), be32(b, 20)};
}

std::optional<Header> jpeg_header(Bytes b) {
    // Markers until the first start of frame; each segment states its length.
    std::size_t at = 2;
    while (at + 1 < b.size()) {
        if (b[at] != 0xff) return std::nullopt;
        const std::uint8_t marker = b[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {
            at += 2;
            continue;
        }
        if (at + 4 > b.size()) return std::nullopt;
        const std::uint32_t length = be16(b, at + 2);
        if (length < 2) return std::nullopt;
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame) {
            if (length < 7 || at + 9 > b.size()) return std::nullopt;
            return Header{Format::jpeg, be16(b, at + 7), be16(b, at + 5)};
        }
        at += 2 + length;
    }
    return std::nullopt;
}

std::optional<Header> bmp_header(Bytes b) {
    if (b.size() < 26) return std::nullopt;
    const std::uint32_t info = le32(b, 14);
    if (info == 12) return Header{Format::bmp, le16(b, 18), le16(b, 20)};
    const auto width = static_cast<std::int32_t>(le32(b, 18));
    const auto height = static_cast<std::int32_t>(le32(b, 22));
    if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    return Header{Format::bmp, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(std::abs(height))};
}

std::optional<Header> webp_header(Bytes b) {
    if (b.size() < 30) return std::nullopt;
    if (std::memcmp(b.data() + 12, "VP8X", 4) == 0) {
        return Header{Format::webp, le24(b, 24) + 1, le24(b, 27) + 1};
    }
    if (std::memcmp(b.data() + 12, "VP8L", 4) == 0) {
        if (b[20] != 0x2f) return std::nullopt;
        const std::uint32_t bits = le32(b, 21);
        return Header{Format::webp, (bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
    }
    if (std::memcmp(b.data() + 12, "VP8 ", 4) == 0) {
        if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a) return std::nullopt;
        return Header{Format::webp, le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff};
    }
    return std::nullopt;
}

bool is_ico(Bytes b) { return b.size() >= 6 && le16(b, 0) == 0 && (le16(b, 2) == 1 || le16(b, 2) == 2); }

}  // namespace

std::optional<Header> read_header(Bytes bytes) {
    std::optional<Header> header;
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) {
        header = png_header(bytes);
    } else if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) {
        if (bytes.size() >= 10) header = Header{Format::gif, le16(bytes, 6), le16(bytes, 8)};
    } else if (starts_with(bytes, "\xff\xd8")) {
        header = jpeg_header(bytes);
    } else if (starts_with(bytes, "BM")) {
        header = bmp_header(bytes);
    } else if (starts_with(bytes, "RIFF") && bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
        header = webp_header(bytes);
    } else if (is_ico(bytes)) {
        const auto entries = read_ico_directory(bytes);
        if (entries && !entries->empty()) {
            header = Header{Format::ico, 0, 0};
            for (const auto& e : *entries) {
                if (std::max(e.width, e.height) > std::max(header->width, header->height)) {
                    header->width = e.width;
                    header->height = e.height;
                }
            }
        }
    }
    if (header && (header->width == 0 || header->height == 0)) return std::nullopt;
    return header;
}

std::optional<std::vector<IcoEntry>> read_ico_directory(Bytes bytes) {
    if (!is_ico(bytes)) return std::nullopt;
    const std::size_t count = std::min<std::size_t>(le16(bytes, 4), 256);
    if (bytes.size() < 6 + count * 16) return std::nullopt;
    std::vector<IcoEntry> entries;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = 6 + i * 16;
        IcoEntry e;
        // A stored 0 means 256.
        e.width = bytes[at] == 0 ? 256 : bytes[at];
        e.height = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
        e.size = le32(bytes, at + 8);
        e.offset = le32(bytes, at + 12);
        if (e.size == 0 || e.offset > bytes.size() || e.size > bytes.size() - e.offset) return std::nullopt;
        entries.push_back(e);
    }
    return entries;
}

std::size_t choose_size(std::span<const std::pair<std::uint32_t, std::uint32_t>> sizes, std::uint32_t max_side) {
    const auto side = [&](std::size_t i) { return std::max(sizes[i].first, sizes[i].second); };
    std::optional<std::size_t> best_fit;
    std::size_t smallest = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (max_side == 0 || side(i) <= max_side) {
            if (!best_fit || side(i) > side(*best_fit)) best_fit = i;
        }
        if (side(i) < side(smallest)) smallest = i;
    }
    return best_fit.value_or(smallest);
}

Bitmap scale_down(const Bitmap& bitmap, std::uint32_t max_side) {
    const std::uint32_t w = bitmap.width, h = bitmap.height;
    if (max_side == 0 || std::max(w, h) <= max_side || w == 0 || h == 0) return bitmap;
    const std::uint64_t larger = std::max(w, h);
    Bitmap out;
    out.width =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (std::uint64_t{w} * max_side + larger / 2) / larger));
    out.height =
        static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (std::uint64_t{h} * max_side + larger / 2) / larger));
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{y} * h / out.height);
        const std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * h / out.height));
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{x} * w / out.width);
            const std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{x + 1} * w / out.width));
            // Colours weighted by alpha, so that transparent pixels lend no colour.
            std::uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
            for (std::uint32_t sy = y0; sy < y1 && sy < h; ++sy) {
                for (std::uint32_t sx = x0; sx < x1 && sx < w; ++sx) {
                    const std::uint8_t* p = &bitmap.rgba[(std::size_t{sy} * w + sx) * 4];
                    r += std::uint64_t{p[0]} * p[3];
                    g += std::uint64_t{p[1]} * p[3];
                    b += std::uint64_t{p[2]} * p[3];
                    a += p[3];
                    ++n;
                }
            }
            std::uint8_t* q = &out.rgba[(std::size_t{y} * out.width + x) * 4];
            if (a > 0) {
                q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
                q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
                q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
            }
            q[3] = static_cast<std::uint8_t>((a + n / 2) / n);
        }
    }
    return out;
}

namespace {
// The buffer holds width x height RGBA pixels (and the size does not overflow).
Result<void> check_rgba_size(std::uint32_t width, std::uint32_t height, Bytes rgba) {
    std::uint64_t needed = 0;
    if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &needed) ||
        __builtin_mul_overflow(needed, std::uint64_t{4}, &needed) || rgba.size() < needed) {
        return fail("{} bytes is not {}x{} rgba", rgba.size(), width, height);
    }
    return {};
}

// libpng's simplified writer set up for 8-bit RGBA of this size.
png_image rgba_png_image(std::uint32_t width, std::uint32_t height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    return image;
}
}  // namespace

Result<std::vector<std::uint8_t>> encode_png(std::uint32_t width, std::uint32_t height, Bytes rgba) {
    BC_TRY(check_rgba_size(width, height, rgba));
    png_image image = rgba_png_image(width, height);
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
        return fail("png encoder: {}", image.message);
    }
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr)) {
        return fail("png encoder: {}", image.message);
    }
    out.resize(size);
    return out;
}

Result<void> write_png(int fd, std::uint32_t width, std::uint32_t height, Bytes rgba, std::size_t buffer_bytes) {
    BC_TRY(check_rgba_size(width, height, rgba));
    const int own = ::dup(fd);
    if (own < 0) return fail("{}", std::strerror(errno));
    FILE* file = ::fdopen(own, "wb");
    if (file == nullptr) {
        const int error = errno;
        ::close(own);
        return fail("{}", std::strerror(error));
    }
    std::vector<char> buffer(std::max<std::size_t>(buffer_bytes, 1));
    (void)std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
    png_image image = rgba_png_image(width, height);
    errno = 0;
    const bool encoded = png_image_write_to_stdio(&image, file, 0, rgba.data(), 0, nullptr) != 0;
    const int write_error = errno;
    const bool write_failed = std::ferror(file) != 0;
    const bool flushed = std::fflush(file) == 0;
    const int flush_error = errno;
    std::fclose(file);
    if (!encoded) {
        if (write_failed) return fail("{}", std::strerror(write_error));
        return fail("png encoder: {}", image.message);
    }
    if (!flushed) return fail("{}", std::strerror(flush_error));
    return {};
}

Bitmap scale_bilinear(const Bitmap& bitmap, std::uint32_t width, std::uint32_t height) {
    Bitmap out;
    out.width = std::max<std::uint32_t>(width, 1);
    out.height = std::max<std::uint32_t>(height, 1);
    out.rgba.assign(std::size_t{out.width} * out.height * 4, 0);
    if (bitmap.width == 0 || bitmap.height == 0 || bitmap.rgba.size() < std::size_t{bitmap.width} * bitmap.height * 4) {
        return out;
    }
    if (bitmap.width == out.width && bitmap.height == out.height) {
        out.rgba.assign(bitmap.rgba.begin(), bitmap.rgba.begin() + static_cast<std::ptrdiff_t>(out.rgba.size()));
        return out;
    }
    const double sx = static_cast<double>(bitmap.width) / out.width;
    const double sy = static_cast<double>(bitmap.height) / out.height;
    const auto at = [&](std::uint32_t x, std::uint32_t y) {
        return bitmap.rgba.data() + (std::size_t{y} * bitmap.width + x) * 4;
    };
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, static_cast<double>(bitmap.height - 1));
        const auto y0 = static_cast<std::uint32_t>(fy);
        const std::uint32_t y1 = std::min(y0 + 1, bitmap.height - 1);
        const double wy = fy - y0;
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, static_cast<double>(bitmap.width - 1));
            const auto x0 = static_cast<std::uint32_t>(fx);
            const std::uint32_t x1 = std::min(x0 + 1, bitmap.width - 1);
            const double wx = fx - x0;
            const std::uint8_t* a = at(x0, y0);
            const std::uint8_t* b = at(x1, y0);
            const std::uint8_t* c = at(x0, y1);
            const std::uint8_t* d = at(x1, y1);
            std::uint8_t* o = out.rgba.data() + (std::size_t{y} * out.width + x) * 4;
            for (int k = 0; k < 4; ++k) {
                const double top = a[k] + (b[k] - a[k]) * wx;
                const double bottom = c[k] + (d[k] - c[k]) * wx;
                o[k] = static_cast<std::uint8_t>(std::lround(top + (bottom - top) * wy));
            }
        }
    }
    return out;
}

void premultiply_alpha(std::span<std::uint8_t> rgba) {
    for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        if (alpha == 255) continue;
        for (int k = 0; k < 3; ++k) rgba[i + k] = static_cast<std::uint8_t>((rgba[i + k] * alpha + 127) / 255);
    }
}

Result<Bitmap> decode_png(Bytes png, std::uint32_t max_side) {
    const auto header = read_header(png);
    if (!header || header->format != Format::png) return fail("not a png");
    if (std::max(header->width, header->height) > max_side) {
        return fail("png of {}x{} is larger than {} px", header->width, header->height, max_side);
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
        return fail("png decoder: {}", image.message);
    }
    image.format = PNG_FORMAT_RGBA;
    Bitmap bitmap;
    bitmap.width = image.width;
    bitmap.height = image.height;
    bitmap.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bitmap.rgba.data(), 0, nullptr)) {
        const std::string message = image.message;
        png_image_free(&image);
        return fail("png decoder: {}", message);
    }
    return bitmap;
}

}  // namespace bc::platform::image
