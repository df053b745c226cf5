#pragma once

// Command descriptors: what the typed front-end declarations state about a
// command (its name, whether it runs asynchronously, its arguments with their
// type descriptions, its result and its documentation), made from the command
// rows. Built on the main thread at start-up; plain values afterwards.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/commands/command_spec.hpp"
#include "util/json_describe.hpp"

namespace bc::bindings {

struct ArgumentDescriptor {
    // The declared snake_case name; the front end sends it camelCased.
    std::string name;
    json::TypeDesc type;
    friend bool operator==(const ArgumentDescriptor&, const ArgumentDescriptor&) = default;
};

struct CommandDescriptor {
    bool async = false;
    std::string name;
    std::vector<ArgumentDescriptor> arguments;
    std::optional<json::TypeDesc> result;
    std::string documentation;
    std::optional<std::string> deprecation;
    friend bool operator==(const CommandDescriptor&, const CommandDescriptor&) = default;
};

using Describe = std::function<json::TypeDesc(json::TypeCollection&)>;

// One declared parameter of a signature: supplied by the shell (never
// described), or described by `describe` when it is reached.
struct SignatureParam {
    bool shell_supplied = false;
    Describe describe;
};

// Describes one command. The parameters take the names from first to last,
// one each, whether described or not; parameters left without a name are
// not described at all. Types are described in parameter order, then the
// result, unless `no_result` is set (then nothing of it is described).
CommandDescriptor describe_signature(bool async, std::string name, json::TypeCollection& types,
                                     std::span<const std::string_view> names, std::string documentation,
                                     std::optional<std::string> deprecation, bool no_result,
                                     std::span<const SignatureParam> params, const Describe& result);

// The owners' descriptions of their public types, by declared name: nullopt
// when no owner has a type of that name. Injected by the level that knows
// every owner (this library knows only the shared types).
using NamedTypeResolver = std::function<std::optional<json::TypeDesc>(std::string_view name, json::TypeCollection&)>;
// The type named `name`: one already in `types`, else the owners' (through
// `owners`), else the shared types', else a type not built here.
json::TypeDesc describe_named(std::string_view name, json::TypeCollection& types, const NamedTypeResolver& owners = {});
// Registers `name` as a type not built here (anything goes).
json::TypeDesc describe_not_built(std::string_view name, json::TypeCollection& types);

// The declared type of one row parameter, as the front end passes it.
json::TypeDesc describe_param(const dispatch::ParamSpec& param, json::TypeCollection& types,
                              const NamedTypeResolver& resolve);
// A row parameter as a signature parameter.
SignatureParam signature_param(const dispatch::ParamSpec& param, NamedTypeResolver resolve);

// A command row as the declarations read it (the dispatcher's table adds the
// handlers).
struct CommandRow {
    std::string_view name;
    dispatch::Mode mode;
    dispatch::ErrorForm error_form;
    dispatch::Declaration declaration;
    std::span<const dispatch::ParamSpec> params;
    dispatch::ResultSpec result;
};

// Every row, in command order.
std::span<const CommandRow> command_rows();

// Describes a row's command: every declared parameter's name is passed, the
// shell-supplied ones included.
CommandDescriptor describe_row(const CommandRow& row, json::TypeCollection& types, const NamedTypeResolver& resolve,
                               std::string documentation, bool no_result, const Describe& result);

// The declared result of a row: its success value, inside a result with its
// declared error where the command can fail.
json::TypeDesc describe_result(const CommandRow& row, json::TypeCollection& types, const NamedTypeResolver& resolve);

// A row's command with its declared result and documentation.
CommandDescriptor describe_row(const CommandRow& row, json::TypeCollection& types, const NamedTypeResolver& resolve);

// The documentation of a typed command, empty when it has none.
std::string_view command_documentation(std::string_view command);

// Rows 0 to 150 are the typed commands; after the name-only rows come those
// added since, declared in a block of their own.
inline constexpr std::size_t typed_command_count = 151;
inline constexpr std::size_t first_added_row = 167;

struct DescriptorExport {
    std::vector<CommandDescriptor> typed;
    std::vector<CommandDescriptor> added;
};

// Describes every typed command in row order into `types`.
DescriptorExport export_descriptors(json::TypeCollection& types, const NamedTypeResolver& resolve);

}  // namespace bc::bindings
