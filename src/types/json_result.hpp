#pragma once

// The envelope in which events carry either a payload or a failure:
//   {"status":"ok","data":<payload>}  or  {"status":"err","data":{"code":..,"message":..}}
// Written, never read. A plain value; nothing here is shared or locked.

#include <concepts>
#include <cstdint>
#include <expected>
#include <utility>
#include <variant>

#include "types/error.hpp"
#include "util/json.hpp"
#include "util/json_describe.hpp"
#include "util/json_record.hpp"

namespace bc::types::json_result {

// A payload is anything bc::json::write knows (a `write_json(const T&)`, a
// record field table or an enumeration name list) or that converts to bc::Json
// (bc::Json itself, strings, numbers, nlohmann's `to_json(bc::Json&, const T&)`).
template <class T>
concept JsonWritable = bc::json::HasCustomWrite<T> || bc::json::HasRecord<T> || bc::json::HasEnum<T> ||
    bc::json::IsOptional<T>::value || bc::json::IsVector<T>::value;
template <class T>
concept JsonPayload = JsonWritable<T> || std::constructible_from<bc::Json, const T&>;

template <JsonPayload T>
bc::Json payload_to_json(const T& value) {
    if constexpr (JsonWritable<T>) {
        return bc::json::write(value);
    } else {
        return bc::Json(value);
    }
}

// The type-independent part: the payload already converted, or the Error.
class Envelope {
public:
    static Envelope ok(bc::Json data) { return Envelope(std::move(data)); }
    static Envelope err(error::Error failure) { return Envelope(std::move(failure)); }

    bool is_ok() const { return m_value.index() == 0; }
    // The payload's JSON; nullptr for Err.
    const bc::Json* data() const { return std::get_if<bc::Json>(&m_value); }
    // The failure; nullptr for Ok.
    const error::Error* failure() const { return std::get_if<error::Error>(&m_value); }

private:
    friend bc::Json write_json(Envelope&& envelope);
    explicit Envelope(bc::Json data) : m_value(std::in_place_index<0>, std::move(data)) {}
    explicit Envelope(error::Error failure) : m_value(std::in_place_index<1>, std::move(failure)) {}

    std::variant<bc::Json, error::Error> m_value;
};

// The envelope for payloads of type T; the failure side is always error::Error.
// The payload is converted to JSON when the envelope is built.
template <JsonPayload T>
class JsonResult : public Envelope {
public:
    static JsonResult ok(const T& payload) { return JsonResult(Envelope::ok(payload_to_json(payload))); }
    // A record built for the envelope: its texts move in.
    static JsonResult ok(T&& payload) requires bc::json::HasRecord<T> &&(!bc::json::HasCustomWrite<T>) {
        return JsonResult(Envelope::ok(bc::json::write_from(std::move(payload))));
    }
    static JsonResult err(error::Error failure) { return JsonResult(Envelope::err(std::move(failure))); }
    // From an operation's outcome: a value gives Ok, an Error gives Err.
    static JsonResult from_outcome(const std::expected<T, error::Error>& outcome) {
        return outcome.has_value() ? ok(*outcome) : err(outcome.error());
    }

private:
    explicit JsonResult(Envelope envelope) : Envelope(std::move(envelope)) {}
};

// The JSON form above; also what bc::json::write and record field tables use,
// so an envelope can be a member of an enclosing record.
bc::Json write_json(const Envelope& envelope);
// The same, moving the payload out instead of copying it.
bc::Json write_json(Envelope&& envelope);
// nlohmann's hook, so an envelope also converts on assignment to a bc::Json.
void to_json(bc::Json& out, const Envelope& envelope);

// The declared form of the envelope around `data`: tagged by "status" with the
// value under "data", {"status":"ok","data":<data>} or, when the writer can
// send a failure, {"status":"err","data":<Error>}.
enum class Failing : std::uint8_t { Never, WithError };
bc::json::NamedDefinition describe_envelope(bc::json::TypeDesc data, bc::json::TypeCollection& types,
                                            Failing failing = Failing::WithError);

}  // namespace bc::types::json_result
