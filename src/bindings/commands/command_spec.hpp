#pragma once

// The front end's command contract as data: one row per command (name, mode,
// error form, parameters in the handler's order, handler), listed once in
// command_rows.inc. The dispatcher and the typed front-end declarations are
// both produced from these rows. Constant data; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace bc::dispatch {

enum class Mode : std::uint8_t {
    Sync,   // runs on the thread that delivers web-view messages
    Async,  // runs as a task on the async runtime
};

// How a failed call is answered (the rejection value).
enum class ErrorForm : std::uint8_t {
    None,           // the command always answers a value once its arguments are read
    Shared,         // types::error::Error as {"code", "message"}
    Message,        // a JSON string
    UpdaterCode,    // the updater's snake_case code string
    CrashDumpCode,  // "forbidden", "busy", "unsupported" or "failed"
};

// How the typed front-end declarations describe a command.
enum class Declaration : std::uint8_t {
    Typed,
    // Declared with the shared error although the command never fails.
    TypedWithSharedError,
    // No typed declaration: called by name only.
    NameOnly,
};

enum class ParamKind : std::uint8_t {
    Argument,        // read from the payload by key
    Channel,         // a payload string "__CHANNEL__:<id>"
    State,           // a managed state, looked up by type
    AppHandle,       // injected, never fails
    CallingWindow,   // injected, never fails
    CallingWebview,  // injected, never fails
    End,             // closes a row's parameter list
};

// JSON forms of payload arguments.
enum class ArgType : std::uint8_t {
    Text,        // a string
    Path,        // a string taken as a file-system path
    Bool,
    I32,         // a whole number that fits a signed 32-bit integer
    U32,
    U64,
    Usize,       // the platform's word for counts (64 bits here)
    Bytes,       // an array of numbers 0..255
    TextList,
    I32List,
    Record,      // an object (or array) of the named record; its fields are the owner's to read
    Envelope,    // a record whose owner's reader has failure texts of its own: passed on unchecked
    RecordList,  // an array of such records
    Enum,        // a string (or single-key object) of the named enumeration
    Value,       // any JSON value, read by the owner
};

enum class Presence : std::uint8_t {
    Required,
    Optional,  // missing or null: the handler receives no value
};

// The managed states that commands inject.
enum class StateId : std::uint8_t {
    Analytics,
    Auth,
    Db,
    Keychain,
    Clipboard,
    CanvasClipboard,
    AgentRuntime,
    AgentBridge,
    AgentAttachmentRegistry,
    Rclone,
};

// The field name under which a state is injected ("dbState"); it names the
// state in the "state not managed" failure.
constexpr std::string_view state_field(StateId id) {
    switch (id) {
        case StateId::Analytics: return "analyticsState";
        case StateId::Auth: return "authState";
        case StateId::Db: return "dbState";
        case StateId::Keychain: return "keychainState";
        case StateId::Clipboard: return "clipboardState";
        case StateId::CanvasClipboard: return "canvasClipboardState";
        case StateId::AgentRuntime: return "agentRuntime";
        case StateId::AgentBridge: return "agentBridge";
        case StateId::AgentAttachmentRegistry: return "agentAttachmentRegistry";
        case StateId::Rclone: return "rcloneState";
    }
    return {};
}

struct ParamSpec {
    // The payload key (camelCase), or the field name of an injected state.
    std::string_view key;
    ParamKind kind = ParamKind::End;
    ArgType type = ArgType::Value;
    Presence presence = Presence::Required;
    // The record, enumeration or channel element type, for declarations and
    // the reader's texts.
    std::string_view type_name;
    StateId state = StateId::Analytics;
};

enum class CommandId : std::uint8_t {
#define BC_COMMAND(name, ...) name,
#include "bindings/commands/command_rows.inc"
#undef BC_COMMAND
};

inline constexpr std::size_t command_count = static_cast<std::size_t>(CommandId::get_sync_status) + 1;

// The rows whose success is raw bytes rather than JSON (the bridge sends them
// as an octet-stream body or a binary WebSocket reply): the captured pixels.
constexpr bool replies_with_bytes(CommandId id) { return id == CommandId::make_screenshot; }

class CommandCall;
class Reply;

// A subsystem's command entry: runs the command of `call` with its arguments
// read and checked. On the thread of the command's arm; must not throw (a
// throw is caught, logged and answered as an internal error).
using CommandHandler = Reply (*)(CommandCall& call);

struct CommandSpec {
    std::string_view name;
    CommandId id;
    Mode mode;
    ErrorForm error_form;
    Declaration declaration;
    std::span<const ParamSpec> params;
    CommandHandler handler;
};

// Parameter helpers of the rows.
namespace rows {

constexpr ParamSpec arg(std::string_view key, ArgType type, std::string_view type_name = {}) {
    return ParamSpec{key, ParamKind::Argument, type, Presence::Required, type_name, StateId::Analytics};
}
constexpr ParamSpec opt(std::string_view key, ArgType type, std::string_view type_name = {}) {
    return ParamSpec{key, ParamKind::Argument, type, Presence::Optional, type_name, StateId::Analytics};
}
constexpr ParamSpec channel(std::string_view key, std::string_view element) {
    return ParamSpec{key, ParamKind::Channel, ArgType::Text, Presence::Required, element, StateId::Analytics};
}
constexpr ParamSpec state(StateId id) {
    return ParamSpec{state_field(id), ParamKind::State, ArgType::Value, Presence::Required, {}, id};
}
constexpr ParamSpec injected(ParamKind kind) {
    return ParamSpec{{}, kind, ArgType::Value, Presence::Required, {}, StateId::Analytics};
}
constexpr ParamSpec app_handle() { return injected(ParamKind::AppHandle); }
constexpr ParamSpec calling_window() { return injected(ParamKind::CallingWindow); }
constexpr ParamSpec calling_webview() { return injected(ParamKind::CallingWebview); }
constexpr ParamSpec end() { return injected(ParamKind::End); }

}  // namespace rows

}  // namespace bc::dispatch
