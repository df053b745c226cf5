/*
 * Produces the blank picture of a page as base64 text. A request first looks in a small cache
 * keyed by width and height; on a miss libjpeg encodes one white row repeated to the full height,
 * the bytes become base64 and the text is kept. One mutex covers the lookup and the encoding, so
 * threads asking for the same new size at once encode it a single time.
 */
#include "platform/cef/model/model_internal.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <jpeglib.h>

namespace bc::platform::cef::model {
namespace {

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
    }
    // One or two bytes are left over: one gives two characters and "==", two give three and "=".
    // The single byte 0x4D splits into 19 and 16, so it becomes "TQ==".
    if (i < bytes.size()) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// A white image of the size: the page of the model engine paints nothing.
std::string encode_white(std::int32_t width, std::int32_t height) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Starting from null makes libjpeg allocate the output itself; jpeg_destroy_compress leaves it
    // alone, so it is freed here once copied.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 80, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3, 0xFF);
    JSAMPROW rows[1] = {row.data()};
    while (info.next_scanline < info.image_height) jpeg_write_scanlines(&info, rows, 1);
    jpeg_finish_compress(&info);
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

}  // namespace

std::string solid_jpeg_base64(std::int32_t width, std::int32_t height) {
    // Frames repeat their size; a few sizes are kept encoded.
    static std::mutex mutex;
    static std::map<std::pair<std::int32_t, std::int32_t>, std::string> cache;
    std::lock_guard lock(mutex);
    const auto key = std::pair{width, height};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // A ninth size empties the whole cache; callers hold their own copies of the text.
    if (cache.size() >= 8) cache.clear();
    return cache.emplace(key, base64(encode_white(width, height))).first->second;
}

}  // namespace bc::platform::cef::model
