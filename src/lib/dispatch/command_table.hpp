#pragma once

// The table of the front-end commands (rows of command_rows.inc) and
// the matching of a call's name against it. Constant data; any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bindings/commands/command_spec.hpp"

namespace bc::dispatch {

// Rows 0 to 150 are the typed commands (the bindings list); the rows after
// them are called by name only or were added since.
inline constexpr std::size_t typed_command_count = 151;

// All rows, in the order of command_rows.inc (a row's index is its id).
std::span<const CommandSpec> command_table();

// The row of `id`.
const CommandSpec& command_spec(CommandId id);

// The row whose name equals `name` byte for byte, or null: case-sensitive, no
// trimming, prefixes or aliases. Selects the names of the same length, then
// compares a word at a time; no hashing, copying or allocation.
const CommandSpec* match_command(std::string_view name) noexcept;

// As match_command, over the typed rows only (the bindings handler's rule).
const CommandSpec* match_typed_command(std::string_view name) noexcept;

// The row numbers of the names `length` bytes long, in table order (so the
// typed ones first); empty outside 5 to 39.
std::span<const std::uint8_t> command_candidates(std::size_t length) noexcept;

// True for the asynchronous rows whose handler only reads its arguments and
// hands the work to the main or the browser's UI thread, answering from there:
// the dispatcher runs them on the calling thread, which saves the runtime
// task's hand-off (the call neither blocks nor waits there).
bool answers_from_main(CommandId id) noexcept;

}  // namespace bc::dispatch
