#pragma once

// A screencast frame (DevTools' Page.screencastFrame) in the form the engines
// hand it on: its numbers read, its picture left as the base64 text the
// engine received, so that whoever shows it decodes it once, straight into
// the buffer it sends, and no JSON tree of the picture is ever built.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace bc::platform::cef {

struct ScreencastMetadata {
    double offset_top = 0;
    double page_scale_factor = 1;
    double device_width = 0;
    double device_height = 0;
    double scroll_offset_x = 0;
    double scroll_offset_y = 0;
    std::optional<double> timestamp;
};

struct ScreencastFrame {
    // The frame number its acknowledgement (Page.screencastFrameAck) names.
    std::int64_t session = 0;
    // The JPEG in base64 as the engine received it, not checked; borrowed
    // from the engine's message for the length of the call. Empty when the
    // event carried no picture.
    std::string_view data;
    ScreencastMetadata metadata;
};

// The frame of an event's parameters: nothing without an integer
// "sessionId"; `data` points into `params` (empty unless "data" is a
// string), a metadata number that is missing or not a number keeps its
// default.
std::optional<ScreencastFrame> read_screencast_frame(const nlohmann::ordered_json& params);
// The parameters' text as DevTools writes them, for observers that read
// events as text. Inline, so that every observer's default has it
// without the engine's library.
inline std::string screencast_params_text(const ScreencastFrame& frame) {
    std::string out;
    out.reserve(frame.data.size() + 192);
    out += R"({"data":")";
    for (const char c : frame.data) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
    const auto number = [&](std::string_view key, double value) {
        out += '"';
        out += key;
        out += "\":";
        char digits[32];
        const auto written = std::to_chars(digits, digits + sizeof digits, value);
        out.append(digits, written.ptr);
    };
    const auto& m = frame.metadata;
    out += R"(","metadata":{)";
    number("offsetTop", m.offset_top);
    out += ',';
    number("pageScaleFactor", m.page_scale_factor);
    out += ',';
    number("deviceWidth", m.device_width);
    out += ',';
    number("deviceHeight", m.device_height);
    out += ',';
    number("scrollOffsetX", m.scroll_offset_x);
    out += ',';
    number("scrollOffsetY", m.scroll_offset_y);
    if (m.timestamp) {
        out += ',';
        number("timestamp", *m.timestamp);
    }
    out += R"(},"sessionId":)";
    out += std::to_string(frame.session);
    out += '}';
    return out;
}

}  // namespace bc::platform::cef
