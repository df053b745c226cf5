#pragma once

// The canvas clipboard's commands: reading the clipboard's canvas content
// with the pending cut and the scope, the pending-cut query and cancel, the
// plain clipboard write, the copy or cut of canvas members and the paste.
//
// Threads: each operation runs on a runtime task with the state's lock held
// (the caller's Guard), which it keeps until its reply is ready: across the
// clipboard's blocking work and the database thread's answer.
//
// Errors: the clipboard's own (601-603) pass through; 702 for everything on
// the database side, with the failure's text and causes; 703 for content that
// cannot be serialised.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app_handle.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/clipboard.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/db/types/clipboard/clipboard.hpp"
#include "types/error.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::canvas_clipboard {

using clipboard::ClipboardPayload;
using clipboard::ClipboardState;
using db::state::DbState;
using types::error::Error;

template <class T>
using Reply = std::expected<T, Error>;

struct CanvasClipboardWriteArgs {
    std::vector<clip::CanvasGroupMemberRef> members;
    bool cut = false;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardWriteArgs>) {
    using namespace bc::json;
    using A = CanvasClipboardWriteArgs;
    return record<A>("CanvasClipboardWriteArgs", Unknown::Ignore, field("members", &A::members), field("cut", &A::cut));
}

struct CanvasClipboardPasteArgs {
    clip::CanvasClipboardContent content;
    std::string context_id;
    std::vector<clip::CanvasClipboardPlacement> placements;
    std::optional<std::string> operation_id;
    CanvasClipboardScope scope;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardPasteArgs>) {
    using namespace bc::json;
    using A = CanvasClipboardPasteArgs;
    return record<A>("CanvasClipboardPasteArgs", Unknown::Ignore, field("content", &A::content),
                     field("contextId", &A::context_id), field("placements", &A::placements),
                     field("operationId", &A::operation_id), field("scope", &A::scope));
}

// The reply of canvas_clipboard_read.
struct CanvasClipboardRead {
    ClipboardPayload payload;
    std::optional<clip::CanvasClipboardContent> content;
    CanvasPendingCutChangedEvent pending;
    CanvasClipboardScope scope;
};

constexpr auto json_record(bc::json::Tag<CanvasClipboardRead>) {
    using namespace bc::json;
    using R = CanvasClipboardRead;
    return record<R>("CanvasClipboardRead", Unknown::Deny, field("payload", &R::payload), field("content", &R::content),
                     field("pending", &R::pending), field("scope", &R::scope));
}

// The notes' texts joined by "\n", and the content's compact JSON (703 when
// it cannot be written).
Reply<ClipboardPayload> to_payload(const clip::CanvasClipboardContent& content);
// The payload's customJson as valid canvas content, or none; never fails.
std::optional<clip::CanvasClipboardContent> parse_content(const ClipboardPayload& payload);
// A serialisation failure as 703.
Error invalid(std::string_view text);

Reply<CanvasClipboardRead> canvas_clipboard_read(CanvasClipboardState::Guard& guard, const ClipboardState& clipboard,
                                                 const DbState& db, const platform::shell::AppHandle& app);
Reply<CanvasPendingCutChangedEvent> canvas_pending_cut_get(CanvasClipboardState::Guard& guard,
                                                           const ClipboardState& clipboard, const DbState& db,
                                                           const platform::shell::AppHandle& app);
void canvas_pending_cut_cancel(CanvasClipboardState::Guard& guard, const std::string& operation_id,
                               const platform::shell::AppHandle& app);
Reply<void> clipboard_write(CanvasClipboardState::Guard& guard, const ClipboardState& clipboard,
                            const ClipboardPayload& payload, const platform::shell::AppHandle& app);
Reply<bool> canvas_clipboard_write(CanvasClipboardState::Guard& guard, const ClipboardState& clipboard,
                                   const DbState& db, CanvasClipboardWriteArgs args,
                                   const platform::shell::AppHandle& app);
Reply<clip::CanvasClipboardApplyOutcome> canvas_clipboard_paste(CanvasClipboardState::Guard& guard,
                                                                const ClipboardState& clipboard, const DbState& db,
                                                                CanvasClipboardPasteArgs args,
                                                                const platform::shell::AppHandle& app);

}  // namespace bc::plugins::canvas_clipboard
