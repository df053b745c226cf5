#pragma once

// The table of the front-end commands (rows of command_rows.inc) and
// the matching of a call's name against it. Constant data; any thread.

#include <span>
#include <string_view>

#include "bindings/commands/command_spec.hpp"

namespace bc::dispatch {

// All rows, in the order of command_rows.inc (a row's index is its id).
std::span<const CommandSpec> command_table();

// The row of `id`.
const CommandSpec& command_spec(CommandId id);

// The row whose name equals `name` byte for byte, or null: case-sensitive, no
// trimming, prefixes or aliases. Selects the names of the same length, then
// compares a word at a time; no hashing, copying or allocation.
const CommandSpec* match_command(std::string_view name) noexcept;

}  // namespace bc::dispatch
