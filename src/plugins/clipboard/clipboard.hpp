#pragma once

// The system clipboard's payload and its two operations. Every clipboard
// access of the application goes through read_payload and write_payload.
//
// The payload carries plain text and the application's own format, the
// canvas content JSON, stored as its UTF-8 bytes under `canvas_clipboard_type`.
//
// Threads: both operations run their pasteboard work on the runtime's
// blocking pool and block the calling task until it ends. Errors: 601 (the
// clipboard cannot be opened), 602 (a write of nothing), 603 (an operation
// failed, or the blocking job did).

#include <optional>
#include <string>
#include <vector>

#include "platform/os/pasteboard/pasteboard.hpp"
#include "plugins/clipboard/state.hpp"
#include "types/error.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::clipboard {

// The application's clipboard type. Content written by one run is read by
// another: never change it.
inline constexpr std::string_view canvas_clipboard_type = "com.brindlecourt.desktop.canvas-clipboard";

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::clipboard::command";

struct ClipboardPayload {
    std::optional<std::string> text;
    std::optional<std::string> custom_json;

    friend bool operator==(const ClipboardPayload&, const ClipboardPayload&) = default;
};

constexpr auto json_record(bc::json::Tag<ClipboardPayload>) {
    using namespace bc::json;
    return record<ClipboardPayload>("ClipboardPayload", Unknown::Ignore, field("text", &ClipboardPayload::text),
                                    field("customJson", &ClipboardPayload::custom_json));
}

using Contents = std::vector<platform::os::pasteboard::Content>;

// Plain text sets `text`, the application type sets `customJson` (bytes that
// are not UTF-8 give ""), later ones replace earlier ones, others are dropped.
ClipboardPayload contents_to_payload(Contents contents);
// Plain text first (when present), then the application type.
Contents payload_to_contents(const ClipboardPayload& payload);

std::expected<ClipboardPayload, types::error::Error> read_payload(const ClipboardState& state);
std::expected<void, types::error::Error> write_payload(const ClipboardState& state, const ClipboardPayload& payload);

}  // namespace bc::plugins::clipboard
