#pragma once

// The front end's typed declarations: a TypeScript module written from the
// typed-bindings builder's export (the command descriptors, the events with
// their payloads and the named types of its collection), and the check that a
// committed copy is current.
//
// The text depends on nothing but its inputs: UTF-8, line feeds, a final line
// feed, no time stamps or paths, so that two runs give the same bytes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bindings/builder.hpp"
#include "util/failure.hpp"

namespace bc::bindings::declarations {

// The module's text. Fails, naming what, on input the module cannot state: a
// clash recorded in the collection, a name that is not a TypeScript
// identifier or that the module itself declares, a result type met anywhere
// but as a command's result.
Result<std::string> write_declarations(const bindings::DescriptorExport& descriptors, const json::TypeCollection& types,
                                       std::span<const bindings::EventPayload> events);
Result<std::string> write_declarations(const bindings::TypedBindings& bindings);

// Whether `file` holds exactly `expected`; never writes it. When it does not
// (stale, truncated, other line ends, missing), the message names the file
// and the first differing line and says "run scripts/bindgen". Reads at most
// one byte more than `expected` has.
std::optional<std::string> stale_declarations(std::string_view expected, const std::filesystem::path& file);

// The 1-based line of the first byte at which `a` and `b` differ (one of them
// may end there); 0 when they are equal.
std::size_t first_differing_line(std::string_view a, std::string_view b);

}  // namespace bc::bindings::declarations
