#pragma once

// The image download_image answers with, on either engine: one bitmap at
// scale factor 1.

#include "platform/cef/objects.hpp"
#include "platform/image/image.hpp"

namespace bc::platform::cef {

// An image of one straight-alpha RGBA bitmap (empty when it has no pixels).
// Its PNG and bitmap forms exist at scale 1 only. Any thread.
RefPtr<Image> make_bitmap_image(image::Bitmap bitmap);

// The bitmap in another layout: BGRA swaps red and blue, premultiplied
// scales the colours by alpha, opaque drops alpha to 255.
std::vector<std::uint8_t> convert_bitmap(const image::Bitmap& bitmap, ColorType color_type, AlphaType alpha_type);

}  // namespace bc::platform::cef
