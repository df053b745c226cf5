#pragma once

// Streamed tab surfaces: a shown tab's frames (the engine's screencast, JPEG)
// go to the one bridge connection that asked for them, as binary messages
// (platform/shell/bridge/wire.hpp, kind TabFrame); the user's input comes
// back and is dispatched to the tab; the tab's viewport follows the
// rectangle it is shown at.
//
// Bounds: at most max_streams streams at once (later ones wait, first come
// first served, and start when a stream ends: a card keeps its last frame
// meanwhile and its tab stays shown); at most max_frames_per_second frames
// per stream; a frame over max_frame_bytes is dropped (logged once per
// stream). A stream has one frame on its way to the connection and keeps
// only the newest of the frames that arrive meanwhile; the engine's frames
// are acknowledged as they are sent or dropped, so neither the engine nor
// the bridge queues more for a slow connection. A stream ends when its tab
// is hidden, suspended or closed, or its connection ends.
//
// Input: at most max_input_per_second events per tab; past that pointer
// moves and wheel turns are coalesced (dropped; the next carries the newer
// position) and other events refused. Input that comes while the page's
// new size is on its way waits for the engine to take it (at most
// max_input_hold), so a press mapped to the new size lands there.
//
// Any thread; engine calls are made on the engine's UI thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "plugins/browser/tab_core/registry.hpp"
#include "types/error.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::stream {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::stream";

inline constexpr std::size_t max_streams = 6;
// Pop-ups' streams (a pop-up's surface id names it, popups/surface.hpp) do
// not take a tab's place; at most this many at once, the rest refused (429).
inline constexpr std::size_t max_popup_streams = 16;
inline constexpr int max_frames_per_second = 30;
inline constexpr std::size_t max_frame_bytes = 2 * 1024 * 1024;
inline constexpr int max_input_per_second = 200;
// How long input waits for a new page size, and how much of it.
inline constexpr std::chrono::milliseconds max_input_hold{500};
inline constexpr std::size_t max_held_inputs = 256;
// Bounds of one input event's texts.
inline constexpr std::size_t max_key_bytes = 64;
inline constexpr std::size_t max_text_bytes = 64 * 1024;
// The device pixel ratios a stream accepts.
inline constexpr double min_pixel_ratio = 0.5;
inline constexpr double max_pixel_ratio = 4.0;
// The JPEG quality asked of the engine.
inline constexpr int jpeg_quality = 80;

// Who asked: the bridge connection of a web view.
struct Requester {
    std::string webview_label;
    std::uint64_t connection = 0;
};

template <class T>
using Answer = std::expected<T, types::error::Error>;

// The refusal a call gets while another open connection (another window
// showing the same canvas) streams the tab, and the reason that
// connection's stream stopped with when it was taken over.
inline constexpr std::string_view streamed_elsewhere = "This web app is shown in another window.";
inline constexpr std::string_view shown_elsewhere = "shown elsewhere";

enum class TakeOver : std::uint8_t { No, Yes };

// One input event, as the front end sends it:
//   {"type": "pointerMove" | "pointerDown" | "pointerUp", "x", "y",
//    "button"?: "left" | "middle" | "right" | "none", "clickCount"?: 1..3,
//    "modifiers"?: 0..15}
//   {"type": "wheel", "x", "y", "deltaX", "deltaY", "modifiers"?}
//   {"type": "keyDown" | "keyUp", "key", "code", "modifiers"?, "text"?}
//   {"type": "text" | "paste", "text"}
//   {"type": "focus" | "blur"}
// x and y are CSS pixels of the tab, within its shown size; modifiers are
// Alt 1, Control 2, Meta 4, Shift 8.
struct InputEvent {
    enum class Kind : std::uint8_t {
        PointerMove,
        PointerDown,
        PointerUp,
        Wheel,
        KeyDown,
        KeyUp,
        Text,
        Paste,
        Focus,
        Blur
    };
    Kind kind = Kind::PointerMove;
    double x = 0;
    double y = 0;
    double delta_x = 0;
    double delta_y = 0;
    std::string button = "none";
    int click_count = 0;
    int modifiers = 0;
    std::string key;
    std::string code;
    std::string text;
};
// Fails (the text of the 400 error) with "input event must be an object",
// "unknown input event type `{t}`", "input event field `{f}` is missing",
// "input event field `{f}` has the wrong type", "input event field `{f}` is
// out of range", "input event field `{f}` is longer than {n} bytes",
// "unknown input event field `{f}`".
std::expected<InputEvent, std::string> read_input(const Json& event, std::int32_t width, std::int32_t height);
// The DevTools method and parameters for the event; empty method for focus
// and blur (the host's focus).
std::pair<std::string, Json> devtools_input(const InputEvent& event);

// The page under the pointer. After pointer moves (at most ten looks a
// second, the newest point wins) the page is asked for the cursor and the
// link there; a change goes to the stream's connection as
// "tab-cursor-event" {"id", "cursor", "link"}: a name from a fixed list of
// CSS cursors, and the link's absolute address (http, https or mailto, at
// most max_link_chars, printable ASCII, as a page serialises addresses) or
// null.
inline constexpr std::size_t max_link_chars = 2048;
// The cursor a card shows for the page's computed `cursor`: "auto" is the
// pointer over a link and the text cursor over a field; an unknown name is
// "default".
std::string cursor_name(std::string_view computed, bool link, bool field);
// The address a card shows for a link's href, or nothing.
std::optional<std::string> link_address(std::string_view href);

// ---- what the stream's connection is told ----------------------------------

enum class TabStreamState : std::uint8_t { Streaming, Stopped };

constexpr auto json_enum(json::Tag<TabStreamState>) {
    return json::enumeration<TabStreamState>("TabStreamState", {{TabStreamState::Streaming, "streaming"},
                                                                {TabStreamState::Stopped, "stopped"}});
}

struct TabStreamStateData {
    std::string id;
    TabStreamState state = TabStreamState::Stopped;
    // Why a stream stopped ("hidden", "closed", "stopped", "connection
    // closed", "shown elsewhere"); left out when it starts streaming.
    std::optional<std::string> reason;
};

constexpr auto json_record(json::Tag<TabStreamStateData>) {
    using namespace bc::json;
    using R = TabStreamStateData;
    return record<R>("TabStreamStateData", Unknown::Ignore, field("id", &R::id), field("state", &R::state),
                     field("reason", &R::reason).omit_if_absent());
}

struct TabCursorData {
    std::string id;
    std::string cursor;
    std::optional<std::string> link;
};

constexpr auto json_record(json::Tag<TabCursorData>) {
    using namespace bc::json;
    using R = TabCursorData;
    return record<R>("TabCursorData", Unknown::Ignore, field("id", &R::id), field("cursor", &R::cursor),
                     field("link", &R::link));
}

// "tab-stream-state-event" and "tab-cursor-event", sent to the stream's web
// view only, in the browser events' envelope {"status":"ok","data":...}
// (they never carry a failure).
struct TabStreamStateEvent {
    TabStreamStateData data;
};
struct TabCursorEvent {
    TabCursorData data;
};
Json write_json(const TabStreamStateEvent& event);
Json write_json(const TabCursorEvent& event);
constexpr std::string_view json_type_name(json::Tag<TabStreamStateEvent>) { return "TabStreamStateEvent"; }
constexpr std::string_view json_type_name(json::Tag<TabCursorEvent>) { return "TabCursorEvent"; }
json::NamedDefinition describe_json(json::Tag<TabStreamStateEvent>, json::TypeCollection& types);
json::NamedDefinition describe_json(json::Tag<TabCursorEvent>, json::TypeCollection& types);

// The pixel size of a JPEG image (its frame header), or {0, 0}.
std::pair<std::uint32_t, std::uint32_t> jpeg_size(std::string_view jpeg);

// Frames sent, frames dropped as too large, frames replaced by newer ones.
struct FrameCounts {
    std::uint64_t sent = 0;
    std::uint64_t oversized = 0;
    std::uint64_t replaced = 0;
};

// The streams of one tab registry's tabs: made with the browser's services
// record over its registry, which tells it when a view leaves the screen or
// changes its size. Its timers and engine observers hold it weakly: once it
// is gone they do nothing. Any thread.
class TabStreams {
public:
    explicit TabStreams(store::RegistryRef tabs);
    ~TabStreams();
    TabStreams(const TabStreams&) = delete;
    TabStreams& operator=(const TabStreams&) = delete;

    // Starts (or, for the same requester, updates) the tab's stream. Answers
    // "streaming" or "waiting" (past max_streams). With TakeOver::Yes a stream
    // of another open connection ends first (its state event says "stopped",
    // reason shown_elsewhere) and the tab streams here. Errors (code, message):
    //   400 "a tab stream needs the bridge's WebSocket" (a call without a connection)
    //   400 "devicePixelRatio must be a number from 0.5 to 4"
    //   404 "tab '{id}' not found" (unknown, closed or closing)
    //   409 "tab '{id}' is not shown", "tab '{id}' is suspended"
    //   403 streamed_elsewhere (without a take-over)
    Answer<std::string> start(std::string_view id, const Requester& requester, const Json* device_pixel_ratio,
                              TakeOver take_over = TakeOver::No);

    // Ends the requester's stream of the tab. Errors: 404 "tab '{id}' not found",
    // 404 "tab '{id}' has no stream", 403 streamed_elsewhere.
    Answer<void> stop(std::string_view id, const Requester& requester);

    // Passes one input event to the tab (see read_input for its form). Answers
    // "sent" or "coalesced". Errors: those of start() for the tab (a tab that
    // is not shown gets no input), 400 with read_input's text, 429 "too many
    // input events for tab '{id}'".
    Answer<std::string> input(std::string_view id, const Requester& requester, const Json& event);
    // The size of the tab's view, when `requester` may send the tab input as
    // input() checks it; the same errors.
    Answer<std::pair<std::int32_t, std::int32_t>> input_view(std::string_view id, const Requester& requester);

    // Runs `action` on the engine's UI thread in the place of an input event
    // given now: after the input before it, and once the page has the size
    // given last (as input waits for it). For work at a point of the page,
    // which the page must see at the size the point was mapped to. False when
    // the UI thread takes no more work. A stream that ends drops it unrun.
    bool after_input(std::string_view id, std::function<void()> action);

    // The tab was hidden, suspended or closed: its stream (or wait) ends.
    void tab_left_view(std::string_view id, std::string_view reason);
    // The tab's rectangle changed or it was shown, or a pop-up's size over its
    // tab changed (by its surface id): the viewport and the stream follow.
    void viewport_changed(std::string_view id);
    // The exit closed every browser: the timers post nothing more to the
    // engine's UI thread, which stops next.
    void stop_timers_for_exit();

    // What tests look at.
    std::size_t streaming_count() const;
    std::size_t waiting_count() const;
    // Those of the tab's stream, or of its last one that ended.
    FrameCounts counts(std::string_view id) const;

    // The streams' own (stream.cpp).
    struct State;

private:
    std::shared_ptr<State> m_state;
};
using StreamsRef = std::shared_ptr<TabStreams>;

}  // namespace bc::plugins::browser::stream
