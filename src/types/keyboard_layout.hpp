#pragma once

// The language of the selected keyboard layout, "EN" or "RU", and the event
// that carries it in the result envelope. Plain values.

#include <string>

#include "types/json_result.hpp"
#include "util/json_record.hpp"

namespace bc::types::keyboard_layout {

struct KeyboardLayout {
    std::string language;

    friend bool operator==(const KeyboardLayout&, const KeyboardLayout&) = default;
};

constexpr auto json_record(bc::json::Tag<KeyboardLayout>) {
    using namespace bc::json;
    return record<KeyboardLayout>("KeyboardLayout", Unknown::Ignore, field("language", &KeyboardLayout::language));
}

// {"status":"ok","data":{"language":..}} or the "err" form with the error.
using LangChangeEvent = json_result::JsonResult<KeyboardLayout>;

}  // namespace bc::types::keyboard_layout
