/*
 * Fills the slots of a command call by walking the parameters of its spec in order and picking a
 * reader by parameter kind, then by argument type. Each reader writes at most one slot and hands a
 * refusal back as an error, which ends the walk at once. Plain values, ids, paths and bytes are
 * stored in the slot itself, while records, enumerations and opaque values are stored as pointers
 * into the payload, and managed states as references tagged with their type. An optional argument
 * that is not given leaves its slot as it was. The payload and the managed states must therefore
 * outlive the use of the slots.
 */
#include "lib/dispatch/arguments.hpp"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "analytics/state.hpp"
#include "plugins/agent/runtime_state.hpp"
#include "plugins/auth/state.hpp"
#include "plugins/canvas_clipboard/state/state.hpp"
#include "plugins/clipboard/state.hpp"
#include "plugins/db/state/db_state.hpp"
#include "plugins/keychain/state.hpp"
#include "plugins/rclone/state.hpp"
#include "util/json_record.hpp"

namespace bc::dispatch {

namespace {

using platform::shell::Invoke;

// A plain argument read through the shell's reader.
template <class T>
Result<void> arguments_read_plain(const Invoke& invoke, const ParamSpec& param, ArgValue& slot) {
    // Reading as std::optional<T> turns an absent argument into an empty value instead of an
    // error. The slot is then not written, and that is how a handler can tell "not given" from a
    // given zero or empty string.
    if (param.presence == Presence::Optional) {
        auto value = BC_TRY(invoke.arg<std::optional<T>>(param.key()));
        if (value) {
            slot = std::move(*value);
        }
        return {};
    }
    slot = BC_TRY(invoke.arg<T>(param.key()));
    return {};
}

// A file-system path: a NUL would end the system's C string early and name
// another entry, so it is refused here, unless the command answers such a
// path with a code of its own (its handler refuses it before any system call).
Result<void> arguments_read_path(const Invoke& invoke, const ParamSpec& param, ErrorForm form, ArgValue& slot) {
    BC_TRY(arguments_read_plain<std::string>(invoke, param, slot));
    if (form == ErrorForm::Shared) return {};
    // get_if yields null when an optional path was not given, which skips the check. The
    // size-aware find sees past the NUL: for the three bytes a, NUL, b it returns 1, where a C
    // string would have ended after "a".
    if (const auto* path = std::get_if<std::string>(&slot); path && path->find('\0') != std::string::npos) {
        // The plain reader has already stored the path, so the slot is emptied before the refusal
        // leaves; otherwise the refused path would stay readable in the call.
        slot = std::monostate{};
        return std::unexpected(
            platform::shell::invalid_args(param.key(), invoke.message.command, "path contains a NUL byte"));
    }
    return {};
}

// An id, or a list of ids: each string is measured in the payload before it
// is copied, so a flood of a value is refused at the cost of its size field.
Result<void> arguments_check_id(const Invoke& invoke, const ParamSpec& param, const Json& value) {
    if (!value.is_string()) return {};  // the plain reader names the wrong type
    // get_ref borrows the payload's string without copying it, but throws on any other type, so
    // the string test has to come first.
    const std::size_t size = value.get_ref<const std::string&>().size();
    // The limit is inclusive and counts bytes, not characters: an id of exactly max_id_bytes
    // passes, and a letter that takes two bytes in UTF-8 counts twice.
    if (size <= max_id_bytes) return {};
    return std::unexpected(platform::shell::invalid_args(
        param.key(), invoke.command(), fmt::format("an id has at most {} bytes, this one has {}", max_id_bytes, size)));
}

// Works in two passes over the same key: the sizes are checked in the payload, then the plain
// reader looks the key up again and makes the copy. An absent key passes the first pass, since the
// plain reader is the one that knows whether it may be absent.
Result<void> arguments_read_id(const Invoke& invoke, const ParamSpec& param, ArgValue& slot) {
    if (const Json* value = BC_TRY(invoke.argument_value(param.key())); value != nullptr) {
        // A list parameter that did not get an array takes the other branch, so a lone oversized
        // string is refused for its size before the plain reader sees its type.
        if (param.type == ArgType::IdList && value->is_array()) {
            for (const Json& element : *value) BC_TRY(arguments_check_id(invoke, param, element));
        } else {
            BC_TRY(arguments_check_id(invoke, param, *value));
        }
    }
    if (param.type == ArgType::IdList) return arguments_read_plain<std::vector<std::string>>(invoke, param, slot);
    return arguments_read_plain<std::string>(invoke, param, slot);
}

// A byte list (a keychain secret): read into a vector of its exact size, so
// no grown copy is left behind, and refused without quoting a text value.
Result<void> arguments_read_bytes(const Invoke& invoke, const ParamSpec& param, ArgValue& slot) {
    const Json* value = BC_TRY(invoke.argument_value(param.key()));
    // Absent and null both mean "not given" for an optional list. For a required one they differ:
    // an absent key is reported as missing, while null goes on to the array test and is refused as
    // a wrong type.
    if (value == nullptr || value->is_null()) {
        if (param.presence == Presence::Optional) return {};
        if (value == nullptr) return std::unexpected(invoke.missing_key(param.key()));
    }
    auto refuse = [&](const Json& found, std::string_view expected) -> Result<void> {
        const std::string cause = found.is_string() ? fmt::format("invalid type: string, expected {}", expected)
                                                    : json::invalid_type(found, expected).to_string();
        return std::unexpected(platform::shell::invalid_args(param.key(), invoke.command(), cause));
    };
    if (!value->is_array()) return refuse(*value, "a sequence");
    std::vector<std::uint8_t> bytes;
    // Must precede the first push_back: with room for all elements the loop never reallocates, so
    // no outgrown buffer with secret bytes is freed on the way.
    bytes.reserve(value->size());
    for (const Json& element : *value) {
        // Strings are caught before json::read, whose error text goes into the message below. An
        // element "a" is reported as "invalid type: string, expected u8", without the "a".
        if (element.is_string()) return refuse(element, "u8");
        auto byte = json::read<std::uint8_t>(element);
        if (!byte) {
            return std::unexpected(
                platform::shell::invalid_args(param.key(), invoke.command(), byte.error().to_string()));
        }
        bytes.push_back(*byte);
    }
    // Reached only when every element converted, so a refusal midway leaves the slot untouched. An
    // empty array stores an empty vector, which is not the same as an unset slot.
    slot = std::move(bytes);
    return {};
}

// Arrays pass as well as objects, so the owner that reads the fields has to deal with both forms.
bool arguments_is_record_shape(const Json& value) { return value.is_object() || value.is_array(); }

// A record, a list of records, an enumeration or an opaque value: borrowed
// from the payload for the owner (a copy would walk the whole value), after
// a check of its shape.
Result<void> arguments_read_json(const Invoke& invoke, const ParamSpec& param, ArgValue& slot) {
    const Json* value = BC_TRY(invoke.argument_value(param.key()));
    // A required null is not refused here but by the type switch: a record, list or enumeration
    // rejects it, while an envelope or opaque value falls to the default case and stores a pointer
    // to the null.
    if (value == nullptr || value->is_null()) {
        if (param.presence == Presence::Optional) {
            return {};
        }
        if (value == nullptr) {
            return std::unexpected(invoke.missing_key(param.key()));
        }
    }
    auto refuse = [&](const Json& found, std::string_view expected) -> Result<void> {
        return std::unexpected(platform::shell::invalid_args(param.key(), invoke.command(),
                                                             json::invalid_type(found, expected).to_string()));
    };
    switch (param.type) {
        case ArgType::Record:
            if (!arguments_is_record_shape(*value)) {
                return refuse(*value, fmt::format("struct {}", param.type_name));
            }
            break;
        case ArgType::RecordList:
            if (!value->is_array()) {
                return refuse(*value, "a sequence");
            }
            // One bad element refuses the whole list: [{}, 3] fails at the 3. An empty list
            // passes.
            for (const Json& element : *value) {
                if (!arguments_is_record_shape(element)) {
                    return refuse(element, fmt::format("struct {}", param.type_name));
                }
            }
            break;
        case ArgType::Enum:
            if (!value->is_string() && !value->is_object()) {
                return refuse(*value, "string or map");
            }
            break;
        default:
            // An envelope's reader names its own failures; an opaque value has none here.
            break;
    }
    // The slot takes the pointer, not a copy, so it is valid only while the payload lives
    // unchanged.
    slot = value;
    return {};
}

// The state is looked up by its type; the key only names the parameter. The slot erases the type
// to a bare pointer, and the type_info beside it lets the type be checked again before a cast.
// Nothing is owned here.
template <class S>
Result<void> arguments_read_state(const Invoke& invoke, const ParamSpec& param, ArgValue& slot) {
    S& state = BC_TRY(invoke.state<S>(param.key())).get();
    slot = StateRef{&state, &typeid(S)};
    return {};
}

// Maps the run-time StateId to the compile-time type the lookup needs. A new StateId needs its own
// case, as a value that matches none leaves the slot unset and still returns success.
Result<void> arguments_read_managed(const Invoke& invoke, const ParamSpec& param, ArgValue& slot) {
    switch (param.state) {
        case StateId::Analytics: return arguments_read_state<analytics::AnalyticsState>(invoke, param, slot);
        case StateId::Auth: return arguments_read_state<plugins::auth::AuthState>(invoke, param, slot);
        case StateId::Db: return arguments_read_state<plugins::db::state::DbState>(invoke, param, slot);
        case StateId::Keychain: return arguments_read_state<plugins::keychain::KeychainState>(invoke, param, slot);
        case StateId::Clipboard: return arguments_read_state<plugins::clipboard::ClipboardState>(invoke, param, slot);
        case StateId::CanvasClipboard:
            return arguments_read_state<plugins::canvas_clipboard::CanvasClipboardState>(invoke, param, slot);
        case StateId::AgentRuntime: return arguments_read_state<plugins::agent::AgentRuntime>(invoke, param, slot);
        case StateId::AgentBridge: return arguments_read_state<plugins::agent::AgentBridge>(invoke, param, slot);
        case StateId::AgentAttachmentRegistry:
            return arguments_read_state<plugins::agent::AgentAttachmentRegistry>(invoke, param, slot);
        case StateId::Rclone: return arguments_read_state<plugins::rclone::RcloneState>(invoke, param, slot);
    }
    return {};
}

Result<void> arguments_read_argument(const Invoke& invoke, const ParamSpec& param, ErrorForm form, ArgValue& slot) {
    switch (param.type) {
        case ArgType::Text: return arguments_read_plain<std::string>(invoke, param, slot);
        case ArgType::Id:
        case ArgType::IdList: return arguments_read_id(invoke, param, slot);
        case ArgType::Path: return arguments_read_path(invoke, param, form, slot);
        case ArgType::Bool: return arguments_read_plain<bool>(invoke, param, slot);
        case ArgType::I32: return arguments_read_plain<std::int32_t>(invoke, param, slot);
        case ArgType::U32: return arguments_read_plain<std::uint32_t>(invoke, param, slot);
        // Both widths share one slot type, so a handler reads either of them as std::uint64_t.
        case ArgType::U64:
        case ArgType::Usize: return arguments_read_plain<std::uint64_t>(invoke, param, slot);
        case ArgType::Bytes: return arguments_read_bytes(invoke, param, slot);
        case ArgType::TextList: return arguments_read_plain<std::vector<std::string>>(invoke, param, slot);
        case ArgType::I32List: return arguments_read_plain<std::vector<std::int32_t>>(invoke, param, slot);
        case ArgType::Record:
        case ArgType::Envelope:
        case ArgType::RecordList:
        case ArgType::Enum:
        case ArgType::Value: return arguments_read_json(invoke, param, slot);
    }
    return {};
}

}  // namespace

// Slot i belongs to parameter i, including the kinds that store nothing, so indexes stay aligned:
// for a state, an argument and an app handle, slots 0 and 1 are filled and slot 2 is skipped.
// After a failure the earlier slots keep their values.
Result<void> read_arguments(CommandCall& call) {
    const Invoke& invoke = call.invoke();
    const auto params = call.spec().params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ParamSpec& param = params[i];
        ArgValue& slot = call.slot(i);
        switch (param.kind) {
            case ParamKind::Argument:
                BC_TRY(arguments_read_argument(invoke, param, call.spec().error_form, slot));
                break;
            case ParamKind::Channel: slot = BC_TRY(invoke.channel(param.key())); break;
            case ParamKind::State: BC_TRY(arguments_read_managed(invoke, param, slot)); break;
            case ParamKind::AppHandle:
            case ParamKind::CallingWindow:
            case ParamKind::CallingWebview:
            case ParamKind::End:
                // Taken from the call itself when the handler asks.
                break;
        }
    }
    return {};
}

}  // namespace bc::dispatch
