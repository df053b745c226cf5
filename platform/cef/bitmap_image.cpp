/*
 * Keeps one straight-alpha RGBA bitmap behind the Image interface and converts a fresh copy for
 * each request, so the stored pixels stay as they were handed in.
 */
#include "platform/cef/bitmap_image.hpp"

namespace bc::platform::cef {
namespace {

class BitmapImage final : public Image {
public:
    explicit BitmapImage(image::Bitmap bitmap) : m_bitmap(std::move(bitmap)) {}
    bool is_empty() override { return m_bitmap.rgba.empty(); }
    std::optional<std::vector<std::uint8_t>> as_png(float scale, bool with_transparency, int& w, int& h) override {
        // On this path w and h are left unwritten, so they mean something only when a result comes
        // back.
        if (scale != 1.0f || is_empty()) return std::nullopt;
        // Without transparency the colours are kept as stored and only alpha becomes 255; nothing
        // is blended onto a background.
        const auto png = with_transparency
                             ? image::encode_png(m_bitmap.width, m_bitmap.height, m_bitmap.rgba)
                             : image::encode_png(m_bitmap.width, m_bitmap.height,
                                                 convert_bitmap(m_bitmap, ColorType::rgba_8888, AlphaType::opaque));
        if (!png) return std::nullopt;
        w = static_cast<int>(m_bitmap.width);
        h = static_cast<int>(m_bitmap.height);
        return *png;
    }
    std::vector<std::uint8_t> get_as_bitmap(float scale, ColorType color_type, AlphaType alpha_type, int& w,
                                            int& h) override {
        if (scale != 1.0f || is_empty()) return {};
        w = static_cast<int>(m_bitmap.width);
        h = static_cast<int>(m_bitmap.height);
        return convert_bitmap(m_bitmap, color_type, alpha_type);
    }

private:
    image::Bitmap m_bitmap;
};

}  // namespace

std::vector<std::uint8_t> convert_bitmap(const image::Bitmap& bitmap, ColorType color_type, AlphaType alpha_type) {
    std::vector<std::uint8_t> out = bitmap.rgba;
    // Testing i + 3 avoids unsigned wraparound on an empty buffer and leaves a trailing partial
    // pixel unconverted.
    for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
        if (alpha_type == AlphaType::premultiplied) {
            // Adding 127 rounds to nearest: colour 201 at alpha 128 gives 25855 / 255 = 101, where
            // plain division gives 100.
            for (std::size_t c = 0; c < 3; ++c)
                out[i + c] = static_cast<std::uint8_t>((out[i + c] * out[i + 3] + 127) / 255);
        } else if (alpha_type == AlphaType::opaque) {
            out[i + 3] = 255;
        }
        if (color_type == ColorType::bgra_8888) std::swap(out[i], out[i + 2]);
    }
    return out;
}

RefPtr<Image> make_bitmap_image(image::Bitmap bitmap) { return make_ref<BitmapImage>(std::move(bitmap)); }

}  // namespace bc::platform::cef
