#pragma once

// A published canvas-app preview and the event that announces it. Plain values.
//   {"app_id":"..","capture_id":"..","result":{"status":"ok","data":{"path":..,"filename":..,
//    "app_id":..,"size":1234,"modified_ms":1700000000123}}}

#include <cstdint>
#include <string>

#include "types/json_result.hpp"
#include "util/json_record.hpp"

namespace bc::types::screenshot {

struct EmitScreenshot {
    std::string path;      // the PNG's absolute path as text (bad UTF-8 replaced)
    std::string filename;  // "preview-<canonical app id>.png"
    std::string app_id;    // as the caller sent it
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;

    friend bool operator==(const EmitScreenshot&, const EmitScreenshot&) = default;
};

// {"path","filename","app_id","size","modified_ms"}.
constexpr auto json_record(bc::json::Tag<EmitScreenshot>) {
    using namespace bc::json;
    using T = EmitScreenshot;
    return record<T>("EmitScreenshot", Unknown::Deny, field("path", &T::path), field("filename", &T::filename),
                     field("app_id", &T::app_id), field("size", &T::size), field("modified_ms", &T::modified_ms));
}

struct ScreenshotEvent {
    std::string app_id;      // as the caller sent it
    std::string capture_id;  // as the caller sent it
    json_result::JsonResult<EmitScreenshot> result;
};

// {"app_id","capture_id","result"}, the result as its envelope.
inline bc::Json write_json(const ScreenshotEvent& event) {
    return bc::Json{{"app_id", event.app_id},
                    {"capture_id", event.capture_id},
                    {"result", json_result::write_json(event.result)}};
}

// Its declared form; the envelope, which a failed capture fills with the
// error, is declared as "ScreenshotResult".
constexpr std::string_view json_type_name(bc::json::Tag<ScreenshotEvent>) { return "ScreenshotEvent"; }
bc::json::NamedDefinition describe_json(bc::json::Tag<ScreenshotEvent>, bc::json::TypeCollection& types);
// A capture that succeeded and one that failed.
std::vector<ScreenshotEvent> json_samples(bc::json::Tag<ScreenshotEvent>);

}  // namespace bc::types::screenshot
