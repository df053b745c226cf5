#pragma once

// The front end's command contract as data: one row per command (name, mode,
// error form, parameters in declared order, handler), listed once in
// command_rows.inc. The dispatcher and the typed front-end declarations are
// both produced from these rows. Constant data; any thread.

#include <array>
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

// The most bytes of an id the front end names a thing by (a tab, a window
// label, a profile, an extension, a capture, a download): generous for every
// id in use (UUIDs have 36, extension ids 32), and small enough that no
// registry keeps, and no log line or answer repeats, a value sent to flood
// them. A longer one is refused while the arguments are read.
inline constexpr std::size_t max_id_bytes = 256;

// JSON forms of payload arguments.
enum class ArgType : std::uint8_t {
    Text,  // a string
    Id,    // a string of at most max_id_bytes naming a thing (declared as a string)
    Path,  // a string taken as a file-system path
    Bool,
    I32,  // a whole number that fits a signed 32-bit integer
    U32,
    U64,
    Usize,  // the platform's word for counts (64 bits here)
    Bytes,  // an array of numbers 0..255
    TextList,
    IdList,  // a list of such ids (declared as a list of strings)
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

// The most bytes a declared parameter name may have.
inline constexpr std::size_t max_param_name = 31;

// A parameter's key: the camelCase form of its declared snake_case name, a
// leading underscore dropped ("context_id" is "contextId", "_app_handle" is
// "appHandle"). Payload arguments are read under it; an injected value's key
// only names it in failure texts.
struct ParamKey {
    std::array<char, max_param_name + 1> text{};
    std::uint8_t size = 0;
    constexpr std::string_view view() const { return {text.data(), size}; }
};

constexpr ParamKey param_key(std::string_view name) {
    ParamKey key;
    std::size_t i = !name.empty() && name.front() == '_' ? 1 : 0;
    bool upper = false;
    for (; i < name.size() && key.size < max_param_name; ++i) {
        const char c = name[i];
        if (c == '_') {
            upper = true;
            continue;
        }
        key.text[key.size++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return key;
}

// Whether an argument's value must not outlive the call (a password, a
// secret): the glue overwrites the payload's copy once the call is released.
enum class Sensitivity : std::uint8_t { Plain, Secret };

// How the typed declarations state an argument beyond how it is read.
enum class DeclaredShape : std::uint8_t {
    AsRead,
    // A text the command only looks at during the call.
    Borrowed,
    // A list of the named type (read whole by the owner).
    ListOfNamed,
};

struct ParamSpec {
    // The declared snake_case name.
    std::string_view name;
    ParamKind kind = ParamKind::End;
    ArgType type = ArgType::Value;
    Presence presence = Presence::Required;
    // The record, enumeration or channel element type, for declarations and
    // the reader's texts.
    std::string_view type_name;
    StateId state = StateId::Analytics;
    Sensitivity sensitivity = Sensitivity::Plain;
    ParamKey key_text = param_key(name);
    DeclaredShape shape = DeclaredShape::AsRead;

    constexpr ParamSpec borrowed() const {
        ParamSpec p = *this;
        p.shape = DeclaredShape::Borrowed;
        return p;
    }
    constexpr ParamSpec list_of_named() const {
        ParamSpec p = *this;
        p.shape = DeclaredShape::ListOfNamed;
        return p;
    }

    // The payload key (camelCase), or the key naming an injected value.
    constexpr std::string_view key() const { return key_text.view(); }
};

// The value a command answers on success, as the typed declarations state it
// (the failure side follows from the error form and the declaration).
struct ResultSpec {
    enum class Word : std::uint8_t {
        None,  // declared without a result
        Unit,
        Bool,
        I32,
        U64,
        Usize,
        Text,
        TextList,
        Named,
        NamedList,
        Json,  // any JSON value, shaped by the owner
    };
    Word word = Word::None;
    std::string_view type_name;
    // "X or null" (for a list: the list may be null).
    bool nullable = false;
    // A list whose items may be null.
    bool nullable_items = false;
};

enum class CommandId : std::uint8_t {
#define BC_COMMAND(name, ...) name,
#include "bindings/commands/command_rows.inc"
#undef BC_COMMAND
};

inline constexpr std::size_t command_count = static_cast<std::size_t>(CommandId::get_named_files_metadata) + 1;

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

// Parameter helpers of the rows: each takes the parameter's declared name.
namespace rows {

constexpr ParamSpec param(std::string_view name, ParamKind kind, ArgType type, Presence presence,
                          std::string_view type_name, StateId state, Sensitivity sensitivity) {
    return ParamSpec{name, kind, type, presence, type_name, state, sensitivity, param_key(name)};
}
constexpr ParamSpec arg(std::string_view name, ArgType type, std::string_view type_name = {}) {
    return param(name, ParamKind::Argument, type, Presence::Required, type_name, StateId::Analytics,
                 Sensitivity::Plain);
}
constexpr ParamSpec opt(std::string_view name, ArgType type, std::string_view type_name = {}) {
    return param(name, ParamKind::Argument, type, Presence::Optional, type_name, StateId::Analytics,
                 Sensitivity::Plain);
}
// Arguments whose values are secrets.
constexpr ParamSpec secret(std::string_view name, ArgType type) {
    return param(name, ParamKind::Argument, type, Presence::Required, {}, StateId::Analytics, Sensitivity::Secret);
}
constexpr ParamSpec opt_secret(std::string_view name, ArgType type) {
    return param(name, ParamKind::Argument, type, Presence::Optional, {}, StateId::Analytics, Sensitivity::Secret);
}
constexpr ParamSpec channel(std::string_view name, std::string_view element) {
    return param(name, ParamKind::Channel, ArgType::Text, Presence::Required, element, StateId::Analytics,
                 Sensitivity::Plain);
}
constexpr ParamSpec state(std::string_view name, StateId id) {
    return param(name, ParamKind::State, ArgType::Value, Presence::Required, {}, id, Sensitivity::Plain);
}
constexpr ParamSpec injected(std::string_view name, ParamKind kind) {
    return param(name, kind, ArgType::Value, Presence::Required, {}, StateId::Analytics, Sensitivity::Plain);
}
constexpr ParamSpec app_handle(std::string_view name) { return injected(name, ParamKind::AppHandle); }
constexpr ParamSpec calling_window(std::string_view name) { return injected(name, ParamKind::CallingWindow); }
constexpr ParamSpec calling_webview(std::string_view name) { return injected(name, ParamKind::CallingWebview); }
constexpr ParamSpec end() { return injected({}, ParamKind::End); }

// Result helpers of the rows.
constexpr ResultSpec result_of(ResultSpec::Word word, std::string_view type_name = {}, bool nullable = false,
                               bool nullable_items = false) {
    return ResultSpec{word, type_name, nullable, nullable_items};
}
constexpr ResultSpec no_result() { return result_of(ResultSpec::Word::None); }
constexpr ResultSpec unit_result() { return result_of(ResultSpec::Word::Unit); }
constexpr ResultSpec returns_bool() { return result_of(ResultSpec::Word::Bool); }
constexpr ResultSpec returns_i32() { return result_of(ResultSpec::Word::I32); }
constexpr ResultSpec returns_u64() { return result_of(ResultSpec::Word::U64); }
constexpr ResultSpec returns_usize() { return result_of(ResultSpec::Word::Usize); }
constexpr ResultSpec returns_text() { return result_of(ResultSpec::Word::Text); }
constexpr ResultSpec returns_opt_text() { return result_of(ResultSpec::Word::Text, {}, true); }
constexpr ResultSpec returns_text_list() { return result_of(ResultSpec::Word::TextList); }
constexpr ResultSpec returns_json() { return result_of(ResultSpec::Word::Json); }
constexpr ResultSpec returns(std::string_view type_name) { return result_of(ResultSpec::Word::Named, type_name); }
constexpr ResultSpec returns_opt(std::string_view type_name) {
    return result_of(ResultSpec::Word::Named, type_name, true);
}
constexpr ResultSpec returns_list(std::string_view type_name) {
    return result_of(ResultSpec::Word::NamedList, type_name);
}
constexpr ResultSpec returns_opt_list_of_opt(std::string_view type_name) {
    return result_of(ResultSpec::Word::NamedList, type_name, true, true);
}

}  // namespace rows

}  // namespace bc::dispatch
