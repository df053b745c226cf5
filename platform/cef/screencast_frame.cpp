/*
 * Reads one screencast event from parsed JSON, rejecting it only when the parameters are no object
 * or carry no integer session; other odd or absent parts fall back to defaults.
 */
#include "platform/cef/screencast_frame.hpp"

#include "util/json.hpp"

namespace bc::platform::cef {

std::optional<ScreencastFrame> read_screencast_frame(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    const auto session = params.find("sessionId");
    if (session == params.end() || !session->is_number_integer()) return std::nullopt;
    ScreencastFrame frame;
    frame.session = session->get<std::int64_t>();
    if (const auto data = params.find("data"); data != params.end() && data->is_string()) {
        // Taken by reference because a copied string would die with this statement and leave the
        // view dangling.
        frame.data = data->get_ref<const std::string&>();
    }
    const auto metadata = params.find("metadata");
    if (metadata == params.end() || !metadata->is_object()) return frame;
    // Leaves `into` untouched on a missing or non-numeric key, so a deviceWidth of "wide" stays 0.
    const auto number = [&](std::string_view key, double& into) {
        const auto it = metadata->find(key);
        if (it != metadata->end() && it->is_number()) into = it->get<double>();
    };
    auto& m = frame.metadata;
    number("offsetTop", m.offset_top);
    number("pageScaleFactor", m.page_scale_factor);
    number("deviceWidth", m.device_width);
    number("deviceHeight", m.device_height);
    number("scrollOffsetX", m.scroll_offset_x);
    number("scrollOffsetY", m.scroll_offset_y);
    // Handled apart from the others so that no timestamp stays distinct from 0.
    if (const auto it = metadata->find("timestamp"); it != metadata->end() && it->is_number()) {
        m.timestamp = it->get<double>();
    }
    return frame;
}

}  // namespace bc::platform::cef
