#pragma once

// For tests and benchmarks only: a JPEG image decoded to rows of RGB, to look
// at the pixels of streamed frames. Link JPEG::JPEG.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <jpeglib.h>

namespace bc::platform::cef::model::testing {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // rows top to bottom, 3 bytes a pixel

    // Red, green and blue at (x, y); 0s outside the image.
    std::array<int, 3> at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
        const auto i =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Nothing for bytes that are not a JPEG image.
inline std::optional<RgbImage> decode_jpeg(std::string_view jpeg) {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    // The library's default on a corrupt image ends the process.
    errors.error_exit = [](j_common_ptr) { throw std::runtime_error("not a JPEG image"); };
    try {
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_RGB;
        jpeg_start_decompress(&info);
        RgbImage image;
        image.width = static_cast<int>(info.output_width);
        image.height = static_cast<int>(info.output_height);
        image.rgb.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3);
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows[1] = {image.rgb.data() + static_cast<std::size_t>(info.output_scanline) * image.width * 3};
            jpeg_read_scanlines(&info, rows, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        return image;
    } catch (const std::exception&) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
}

}  // namespace bc::platform::cef::model::testing
