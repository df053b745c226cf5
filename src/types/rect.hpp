#pragma once

// The rectangle a command takes as an argument (the bounds of a new browser
// tab). Only ever read from the front end's JSON; a plain value.

#include <cstdint>

#include "util/json_record.hpp"

namespace bc::types::rect {

struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

// Read from an object with "x", "y", "width", "height" (any order, all four
// required, other members ignored) or from an array of exactly four, in that
// order. Each value must be an integer within the signed 32-bit range. The
// failures name the record: "missing field `height`", "invalid length 3,
// expected struct Rect with 4 elements", "invalid type: string \"...\",
// expected struct Rect", and so on.
constexpr auto json_record(bc::json::Tag<Rect>) {
    using namespace bc::json;
    return record<Rect>("Rect", Unknown::Ignore, field("x", &Rect::x), field("y", &Rect::y),
                        field("width", &Rect::width), field("height", &Rect::height));
}

// Reads a Rect argument from a parsed request value; the failure carries the
// reader's reason unchanged (the dispatcher adds the argument's name).
bc::Result<Rect> read_rect(const bc::Json& value);

}  // namespace bc::types::rect
