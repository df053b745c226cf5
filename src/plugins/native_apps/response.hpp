#pragma once

// The reply of every native-application command. It always travels as a
// successful command reply; the front end reads success from "status".
//   {"status":"OK","data":[]}
//   {"status":"Error","errors":[{"code":-1,"message":"is not a running parallel process"}]}
// Plain value.

#include <cstdint>
#include <optional>
#include <vector>

#include "types/error.hpp"
#include "util/json.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::native_apps::response {

enum class ResponseStatus : std::uint8_t { Ok, Error };

constexpr auto json_enum(bc::json::Tag<ResponseStatus>) {
    return bc::json::enumeration<ResponseStatus>("ResponseStatus",
                                                 {{ResponseStatus::Ok, "OK"}, {ResponseStatus::Error, "Error"}});
}

struct Response {
    ResponseStatus status = ResponseStatus::Ok;
    // One value or an array of values, written unchanged; left out when absent.
    std::optional<Json> data;
    // Left out when absent.
    std::optional<std::vector<types::error::Error>> errors;
};

// {"status","data","errors"}; written, never read.
constexpr auto json_record(bc::json::Tag<Response>) {
    using namespace bc::json;
    using T = Response;
    return record<T>("Response", Unknown::Deny, field("status", &T::status), field("data", &T::data).omit_if_absent(),
                     field("errors", &T::errors).omit_if_absent());
}

}  // namespace bc::plugins::native_apps::response
