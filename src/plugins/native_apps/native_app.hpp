#pragma once

// A native application window's place and size, as the native-window events
// carry it. Plain value.

#include <cstdint>

#include "util/json_record.hpp"

namespace bc::plugins::native_apps::native_app {

struct WndPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const WndPosition&, const WndPosition&) = default;
};

// {"x","y","width","height"}.
constexpr auto json_record(bc::json::Tag<WndPosition>) {
    using namespace bc::json;
    using T = WndPosition;
    return record<T>("WndPosition", Unknown::Deny, field("x", &T::x), field("y", &T::y), field("width", &T::width),
                     field("height", &T::height));
}

}  // namespace bc::plugins::native_apps::native_app
