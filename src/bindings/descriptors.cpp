/*
 * Turns the rows of the command table into the descriptors that the declarations are written from.
 * The table is included twice with different meanings of `BC_COMMAND`, first for each command's
 * parameter array and then for the row that points at it. `export_descriptors` walks the rows,
 * `describe_row` pairs each row's names with its parameters, and `describe_signature` runs the
 * describers one after another. All of them fill the one `types` collection as they go, so the
 * order of the calls decides the order in which named types enter it.
 */
#include "bindings/descriptors.hpp"

#include "types/descriptions.hpp"

#include <utility>

namespace bc::bindings::row_params {

using namespace ::bc::dispatch::rows;
using enum ::bc::dispatch::ArgType;
using enum ::bc::dispatch::StateId;
using ::bc::dispatch::ParamSpec;

// Each array closes with `end()`, because C++ has no arrays of length zero and a command may take
// no parameters. `__VA_OPT__` puts the comma in only when there are parameters before it.
#define BC_COMMAND(name, mode, form, declaration, group, result, ...) \
    constexpr ParamSpec params_##name[] = {__VA_ARGS__ __VA_OPT__(, ) end()};
#include "bindings/commands/command_rows.inc"
#undef BC_COMMAND

}  // namespace bc::bindings::row_params

namespace bc::bindings {

using dispatch::ArgType;
using dispatch::DeclaredShape;
using dispatch::ParamKind;
using json::Primitive;
using json::TypeDesc;

namespace {

// The `- 1` takes the closing `end()` off again: two parameters make an array of three and a span
// of two, none makes an array of one and an empty span. Both this macro and the one above must
// take the same columns, since they read the same rows.
#define BC_COMMAND(name, mode, form, declaration, group, result, ...)                          \
    CommandRow{#name,                                                                          \
               dispatch::Mode::mode,                                                           \
               dispatch::ErrorForm::form,                                                      \
               dispatch::Declaration::declaration,                                             \
               std::span<const dispatch::ParamSpec>(row_params::params_##name,                 \
                                                    std::size(row_params::params_##name) - 1), \
               dispatch::rows::result},
constexpr CommandRow all_rows[] = {
#include "bindings/commands/command_rows.inc"
};
#undef BC_COMMAND

}  // namespace

// The rows have static storage, so the span and the views inside it stay valid for the whole run.
// Their order is the table's, and `export_descriptors` selects by position in it.
std::span<const CommandRow> command_rows() { return all_rows; }

// Describes the success type first, then wraps it with the error type the row calls for. `None` is
// treated as unit here, but the short `describe_row` sets `no_result` for it, so this function is
// not run for such a row.
TypeDesc describe_result(const CommandRow& row, json::TypeCollection& types, const NamedTypeResolver& resolve) {
    using Word = dispatch::ResultSpec::Word;
    const dispatch::ResultSpec& spec = row.result;
    const auto named = [&](std::string_view name) { return describe_named(name, types, resolve); };
    TypeDesc ok;
    switch (spec.word) {
        case Word::None:
        case Word::Unit: ok = TypeDesc::unit(); break;
        case Word::Bool: ok = TypeDesc::of(Primitive::Bool); break;
        case Word::I32: ok = TypeDesc::of(Primitive::I32); break;
        case Word::U64: ok = TypeDesc::of(Primitive::U64); break;
        case Word::Usize: ok = TypeDesc::of(Primitive::Usize); break;
        case Word::Text: ok = json::string_reference(types); break;
        case Word::TextList: {
            TypeDesc element = json::string_reference(types);
            ok = json::list_of(types, std::move(element));
            break;
        }
        case Word::Named: ok = named(spec.type_name); break;
        case Word::NamedList: {
            TypeDesc element = named(spec.type_name);
            // Makes the items nullable, while `nullable` below applies to the whole value: `(Step
            // | null)[]` against `Step[] | null`. A row may set both.
            if (spec.nullable_items) element = TypeDesc::nullable(std::move(element));
            ok = json::list_of(types, std::move(element));
            break;
        }
        case Word::Json: ok = json::json_value_reference(types); break;
    }
    if (spec.nullable) ok = TypeDesc::nullable(std::move(ok));
    // Decided before the error form is looked at: with this declaration the row's `error_form` has
    // no effect.
    if (row.declaration == dispatch::Declaration::TypedWithSharedError) {
        TypeDesc error = named("Error");
        return json::result_of(types, std::move(ok), std::move(error));
    }
    TypeDesc error;
    switch (row.error_form) {
        // Without an error the type stays bare, not wrapped in a result.
        case dispatch::ErrorForm::None: return ok;
        case dispatch::ErrorForm::Shared: error = named("Error"); break;
        case dispatch::ErrorForm::Message: error = json::string_reference(types); break;
        case dispatch::ErrorForm::UpdaterCode: error = named("UpdateError"); break;
        case dispatch::ErrorForm::CrashDumpCode: error = named("CrashDumpsError"); break;
    }
    return json::result_of(types, std::move(ok), std::move(error));
}

// `names` and `params` are filled side by side, one entry each per parameter, including those that
// will not become arguments. `describe_signature` matches them by position and relies on this.
CommandDescriptor describe_row(const CommandRow& row, json::TypeCollection& types, const NamedTypeResolver& resolve,
                               std::string documentation, bool no_result, const Describe& result) {
    std::vector<std::string_view> names;
    std::vector<SignatureParam> params;
    names.reserve(row.params.size());
    params.reserve(row.params.size());
    for (const dispatch::ParamSpec& param : row.params) {
        names.push_back(param.name);
        params.push_back(signature_param(param, resolve));
    }
    return describe_signature(row.mode == dispatch::Mode::Async, std::string(row.name), types, names,
                              std::move(documentation), std::nullopt, no_result, params, result);
}

// The callback holds `row` and `resolve` by reference. That holds good because
// `describe_signature` runs it before returning and does not keep it.
CommandDescriptor describe_row(const CommandRow& row, json::TypeCollection& types, const NamedTypeResolver& resolve) {
    const bool no_result = row.result.word == dispatch::ResultSpec::Word::None;
    return describe_row(row, types, resolve, std::string(command_documentation(row.name)), no_result,
                        [&](json::TypeCollection& c) { return describe_result(row, c, resolve); });
}

DescriptorExport export_descriptors(json::TypeCollection& types, const NamedTypeResolver& resolve) {
    DescriptorExport out;
    const auto rows = command_rows();
    out.typed.reserve(typed_command_count);
    for (std::size_t n = 0; n < typed_command_count; ++n) out.typed.push_back(describe_row(rows[n], types, resolve));
    // Rows declared by name only get no descriptor. The typed rows above are taken without this
    // test, by their position alone.
    for (std::size_t n = first_added_row; n < rows.size(); ++n) {
        if (rows[n].declaration != dispatch::Declaration::NameOnly)
            out.added.push_back(describe_row(rows[n], types, resolve));
    }
    return out;
}

// Arguments are described before the result, so their named types enter the collection first.
CommandDescriptor describe_signature(bool async, std::string name, json::TypeCollection& types,
                                     std::span<const std::string_view> names, std::string documentation,
                                     std::optional<std::string> deprecation, bool no_result,
                                     std::span<const SignatureParam> params, const Describe& result) {
    CommandDescriptor out;
    out.async = async;
    out.name = std::move(name);
    std::size_t cursor = 0;
    for (const SignatureParam& param : params) {
        if (cursor == names.size()) break;
        // A name is used up even when the parameter is then skipped. With the names `window`,
        // `anchor_id` and a first parameter supplied by the shell, `window` is dropped and
        // `anchor_id` goes to the second; moving the cursor only for real arguments would shift
        // every later name by one.
        const std::string_view taken = names[cursor++];
        if (param.shell_supplied || !param.describe) continue;
        TypeDesc type = param.describe(types);
        out.arguments.push_back(ArgumentDescriptor{std::string(taken), std::move(type)});
    }
    if (!no_result && result) out.result = result(types);
    out.documentation = std::move(documentation);
    out.deprecation = std::move(deprecation);
    return out;
}

// Tries the collection, then the caller's resolver, then the shared types, and takes the first
// that knows the name. A name nobody knows does not fail: it is entered as unknown, and the
// declarations state it as `unknown`.
TypeDesc describe_named(std::string_view name, json::TypeCollection& types, const NamedTypeResolver& owners) {
    // A type met before is referenced, not looked up again.
    if (const json::NamedType* known = types.find_named(name);
        known && known->definition.kind != json::NamedDefinition::Kind::Builtin) {
        TypeDesc d;
        d.kind = TypeDesc::Kind::Reference;
        d.named = known->id;
        d.name = known->name;
        return d;
    }
    if (owners) {
        if (auto owned = owners(name, types)) return std::move(*owned);
    }
    if (auto shared = types::describe_shared_type(name, types)) return std::move(*shared);
    return describe_not_built(name, types);
}

// The entry has to be made before it is looked up, since the reference takes its id from the
// entry.
TypeDesc describe_not_built(std::string_view name, json::TypeCollection& types) {
    types.ensure_unknown(name);
    TypeDesc d;
    d.kind = TypeDesc::Kind::Reference;
    const json::NamedType* named = types.find_named(name);
    d.named = named ? named->id : nullptr;
    d.name = name;
    return d;
}

TypeDesc describe_param(const dispatch::ParamSpec& param, json::TypeCollection& types,
                        const NamedTypeResolver& resolve) {
    const auto named = [&] { return describe_named(param.type_name, types, resolve); };
    // Channels return early, so neither `type` nor `presence` is consulted for them; only the
    // element's name counts.
    if (param.kind == ParamKind::Channel) {
        TypeDesc element = named();
        return json::channel_of(types, std::move(element));
    }
    TypeDesc type;
    switch (param.type) {
        case ArgType::Text:
        case ArgType::Id:
            type = param.shape == DeclaredShape::Borrowed ? TypeDesc::of(Primitive::String)
                                                          : json::string_reference(types);
            break;
        case ArgType::Path: type = json::path_reference(types); break;
        case ArgType::Bool: type = TypeDesc::of(Primitive::Bool); break;
        case ArgType::I32: type = TypeDesc::of(Primitive::I32); break;
        case ArgType::U32: type = TypeDesc::of(Primitive::U32); break;
        case ArgType::U64: type = TypeDesc::of(Primitive::U64); break;
        case ArgType::Usize: type = TypeDesc::of(Primitive::Usize); break;
        case ArgType::Bytes: type = json::list_of(types, TypeDesc::of(Primitive::U8)); break;
        case ArgType::TextList:
        case ArgType::IdList: {
            TypeDesc element = json::string_reference(types);
            type = json::list_of(types, std::move(element));
            break;
        }
        case ArgType::I32List: type = json::list_of(types, TypeDesc::of(Primitive::I32)); break;
        case ArgType::RecordList: {
            TypeDesc element = named();
            type = json::list_of(types, std::move(element));
            break;
        }
        case ArgType::Record:
        case ArgType::Envelope:
        case ArgType::Enum:
        case ArgType::Value:
            // A parameter without a type name accepts any JSON value. The test comes first so that
            // an empty name is never looked up and entered as a type.
            if (param.type_name.empty()) {
                type = json::json_value_reference(types);
            } else if (param.shape == DeclaredShape::ListOfNamed) {
                TypeDesc element = named();
                type = json::list_of(types, std::move(element));
            } else {
                type = named();
            }
            break;
    }
    // Wraps the finished type, so an optional list is a list or null, not a list of nullable
    // items.
    return param.presence == dispatch::Presence::Optional ? TypeDesc::nullable(std::move(type)) : type;
}

SignatureParam signature_param(const dispatch::ParamSpec& param, NamedTypeResolver resolve) {
    const bool described = param.kind == ParamKind::Argument || param.kind == ParamKind::Channel;
    // The entry is kept, without a describer, to hold the parameter's place against its name.
    if (!described) return SignatureParam{true, {}};
    // The parameter and the resolver are captured by value, because the describer is run later,
    // when the caller's own copies may be gone.
    return SignatureParam{false, [param, resolve = std::move(resolve)](json::TypeCollection& types) {
                              return describe_param(param, types, resolve);
                          }};
}

}  // namespace bc::bindings
