#pragma once

// What a command handler receives (CommandCall: its row, the shell's call and
// the arguments read from it) and what it answers (Reply).
//
// A CommandCall lives on the stack of the command's arm and is used by that
// one thread only; it borrows the shell's Invoke, which outlives it.

#include <array>
#include <cassert>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/commands/command_spec.hpp"
#include "platform/shell/invoke.hpp"
#include "types/error.hpp"
#include "util/failure.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::dispatch {

// A managed state read for a parameter: its address and its type, by which
// the handler asks for it.
struct StateRef {
    void* address = nullptr;
    const std::type_info* type = nullptr;
};

// One read parameter. Empty (monostate) for an absent optional argument and
// for the injected handles (taken from the call itself). A JSON argument is borrowed from
// the call's payload (which outlives the CommandCall), never copied.
using ArgValue = std::variant<std::monostate, bool, std::int32_t, std::uint32_t, std::uint64_t, std::string,
                              std::vector<std::string>, std::vector<std::uint8_t>, std::vector<std::int32_t>, Json,
                              platform::shell::ChannelSender, StateRef, const Json*>;

// The most parameters any row has, with room to grow.
inline constexpr std::size_t max_params = 12;

class CommandCall {
public:
    CommandCall(const CommandSpec& spec, platform::shell::Invoke& invoke) : m_spec(&spec), m_invoke(&invoke) {}
    CommandCall(const CommandCall&) = delete;
    CommandCall& operator=(const CommandCall&) = delete;

    const CommandSpec& spec() const { return *m_spec; }
    CommandId id() const { return m_spec->id; }
    std::string_view name() const { return m_spec->name; }

    // The shell's call; a handler that answers later moves its resolver out
    // and returns Reply::answered().
    platform::shell::Invoke& invoke() const { return *m_invoke; }
    // (Include platform/shell/app.hpp to use the handle.)
    platform::shell::AppHandle app() const;
    const platform::shell::Webview& webview() const { return m_invoke->webview(); }
    // The window that owns the calling web view (none once it is gone).
    std::optional<platform::shell::Window> window() const;

    // The value read for the parameter `key`: null for an absent optional.
    // Asking for a key the row lacks, or for the wrong type, is a bug.
    template <class T>
    const T* get(std::string_view key) const {
        const ArgValue& value = m_values[index_of(key)];
        if (std::holds_alternative<std::monostate>(value)) {
            return nullptr;
        }
        if constexpr (std::is_same_v<T, Json>) {
            if (const auto* borrowed = std::get_if<const Json*>(&value)) {
                return *borrowed;
            }
        }
        const T* typed = std::get_if<T>(&value);
        assert(typed != nullptr && "parameter read with another type");
        return typed;
    }
    // A required parameter's value.
    template <class T>
    const T& required(std::string_view key) const {
        const T* value = get<T>(key);
        assert(value != nullptr && "required parameter without a value");
        return *value;
    }
    // A JSON argument (an enumeration or a record) read as T with its table;
    // a failure is the dispatcher's argument error for `key`, for
    // Reply::argument_error. Absent optional arguments give nullopt.
    template <class T>
    Result<std::optional<T>> read(std::string_view key) const {
        const Json* value = get<Json>(key);
        if (value == nullptr) return std::optional<T>{};
        auto read = json::read<T>(*value);
        if (!read) {
            return std::unexpected(platform::shell::invalid_args(key, name(), read.error().to_string()));
        }
        return std::optional<T>(std::move(*read));
    }
    // The managed state of type S that the row declares (no row declares
    // one type twice); asking for a state the row lacks is a bug.
    template <class S>
    S& state() const {
        return *static_cast<S*>(state_address(typeid(S)));
    }

    // For the argument reader: the slot of the parameter at `index`.
    ArgValue& slot(std::size_t index) { return m_values[index]; }
    std::span<ArgValue> slots() { return m_values; }

private:
    std::size_t index_of(std::string_view key) const;
    void* state_address(const std::type_info& type) const;

    const CommandSpec* m_spec;
    platform::shell::Invoke* m_invoke;
    std::array<ArgValue, max_params> m_values{};
};

// A handler's answer. The dispatcher turns it into the call's reply in the
// command's error form; an error of a form the row does not have is a bug,
// answered as an internal error.
class Reply {
public:
    enum class Kind : std::uint8_t {
        Value,          // resolve with the JSON value
        SharedError,    // reject with {"code", "message"} (form Shared)
        Message,        // reject with a string (form Message)
        Code,           // reject with a code string (forms UpdaterCode, CrashDumpCode)
        Unexpected,     // an internal failure: logged, answered in the command's form
        NotAvailable,   // the owning subsystem is not part of this build
        ArgumentError,  // an argument the handler read failed: the plain text, as the reader's
        Answered,       // the handler took the resolver and answers itself
        Bytes,          // resolve with raw bytes (rows that declare a bytes reply)
    };

    static Reply value(Json value) { return Reply(Kind::Value, std::move(value)); }
    static Reply null() { return Reply(Kind::Value, nullptr); }
    static Reply error(types::error::Error error) {
        Reply r(Kind::SharedError, nullptr);
        r.m_error = std::move(error);
        return r;
    }
    static Reply message(std::string text) { return Reply(Kind::Message, nullptr, std::move(text)); }
    static Reply code(std::string_view code) { return Reply(Kind::Code, nullptr, std::string(code)); }
    static Reply unexpected(Failure failure) { return Reply(Kind::Unexpected, nullptr, failure.to_string()); }
    static Reply not_available() { return Reply(Kind::NotAvailable, nullptr); }
    static Reply argument_error(const Failure& failure) {
        return Reply(Kind::ArgumentError, nullptr, failure.to_string());
    }
    static Reply answered() { return Reply(Kind::Answered, nullptr); }
    // Raw bytes instead of JSON: only for rows where replies_with_bytes holds.
    static Reply bytes(std::string bytes) { return Reply(Kind::Bytes, nullptr, std::move(bytes)); }

    Kind kind() const { return m_kind; }
    const Json& json() const { return m_value; }
    Json& json() { return m_value; }
    const types::error::Error& shared_error() const { return m_error; }
    // The message, code or unexpected failure's text; the bytes of Bytes.
    const std::string& text() const { return m_text; }
    std::string& text() { return m_text; }

private:
    Reply(Kind kind, Json value, std::string text = {})
        : m_kind(kind), m_value(std::move(value)), m_text(std::move(text)) {}

    Kind m_kind;
    Json m_value;
    types::error::Error m_error;
    std::string m_text;
};

// Overwrites what the call holds of the row's secret arguments (Sensitivity::
// Secret): their read values and their copies in `payload`, strings byte by
// byte, arrays element by element, so that a secret does not outlive the
// call in freed memory. Other values are left as they are.
void wipe_secret_arguments(const CommandSpec& spec, std::span<ArgValue> slots, platform::shell::InvokeBody& payload);

// "{command} is not available in this build"
std::string not_available_text(std::string_view command);

}  // namespace bc::dispatch
