#include "bindings/declarations/typescript.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "bindings/commands/command_spec.hpp"

namespace bc::bindings::declarations {
namespace {

using json::NamedDefinition;
using json::NamedType;
using json::Primitive;
using json::TypeDesc;

constexpr std::string_view header =
    "// Generated from the command and event tables by brindlecourt-bindgen: do not edit.\n"
    "// Run scripts/bindgen to regenerate it.\n"
    "//\n"
    "// Import it as a module: import type { Commands, Events } from \".../bindings\";\n"
    "// Integers travel as JSON numbers: a u64 or usize is exact in a `number` only\n"
    "// up to 2^53.\n"
    "\n"
    "/** Any JSON value. */\n"
    "export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };\n"
    "\n"
    "export declare const channelMessage: unique symbol;\n"
    "/**\n"
    " * A channel argument: the \"__CHANNEL__:<id>\" text of a channel the page opened;\n"
    " * the native side sends it messages of type TSend. A plain string is not one.\n"
    " */\n"
    "export type Channel<TSend> = `__CHANNEL__:${number}` & { readonly [channelMessage]: TSend };\n";

// Longer string unions are written one name a line.
constexpr std::size_t max_line = 100;

constexpr std::string_view u64_note = " // exact only up to 2^53";

// Names this module declares itself (the named types may not take them).
constexpr std::array<std::string_view, 5> own_names{"Commands", "Events", "Rejection", "JsonValue", "channelMessage"};

bool is_identifier(std::string_view name) {
    if (name.empty()) return false;
    const auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; };
    if (!start(name.front())) return false;
    return std::all_of(name.begin(), name.end(), [&](char c) { return start(c) || (c >= '0' && c <= '9'); });
}

// A double-quoted string literal (the names are ours; escaped all the same).
std::string string_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            continue;
        }
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A property name: bare when it is an identifier, else a string literal.
std::string property(std::string_view key) { return is_identifier(key) ? std::string(key) : string_literal(key); }

bool is_builtin(const TypeDesc& d, json::TypeId id) { return d.kind == TypeDesc::Kind::Reference && d.named == id; }

bool carries_u64(const TypeDesc& d) {
    if (d.kind == TypeDesc::Kind::Primitive) return d.primitive == Primitive::U64 || d.primitive == Primitive::Usize;
    return std::any_of(d.items.begin(), d.items.end(), carries_u64);
}

class Writer {
public:
    explicit Writer(const json::TypeCollection& types) : m_types(types) {}

    Result<std::string> type(const TypeDesc& d) const {
        switch (d.kind) {
            case TypeDesc::Kind::Primitive:
                switch (d.primitive) {
                    case Primitive::Bool: return std::string("boolean");
                    case Primitive::String: return std::string("string");
                    default: return std::string("number");
                }
            case TypeDesc::Kind::Nullable: {
                if (d.items.size() != 1) return fail("a nullable holds one type, not {}", d.items.size());
                std::string inner = BC_TRY(type(d.items[0]));
                if (d.items[0].kind == TypeDesc::Kind::Nullable) return inner;
                return inner + " | null";
            }
            case TypeDesc::Kind::Tuple: {
                if (d.items.empty()) return std::string(d.empty_array ? "[]" : "null");
                std::string out = "[";
                for (std::size_t i = 0; i < d.items.size(); ++i) {
                    if (i) out += ", ";
                    out += BC_TRY(type(d.items[i]));
                }
                return out + "]";
            }
            case TypeDesc::Kind::Reference: return reference(d);
        }
        return fail("a type description of an unknown kind");
    }

    // The named types reached from the commands' arguments, whose fields the
    // reader lets be missing are optional there.
    void mark_argument_types(const TypeDesc& d) {
        if (d.kind == TypeDesc::Kind::Reference) {
            if (const NamedType* named = find(d); named && m_from_arguments.insert(named).second) {
                for (const auto& f : named->definition.fields) mark_argument_types(f.type);
                for (const auto& v : named->definition.variants) {
                    if (v.content) mark_argument_types(*v.content);
                    for (const auto& f : v.fields) mark_argument_types(f.type);
                }
            }
        }
        for (const TypeDesc& item : d.items) mark_argument_types(item);
    }

    Result<void> named_type(const NamedType& named, std::string& out) const {
        const NamedDefinition& def = named.definition;
        if (def.kind == NamedDefinition::Kind::Builtin) return {};
        if (!is_identifier(named.name)) return fail("the type name `{}` is not a TypeScript identifier", named.name);
        if (std::find(own_names.begin(), own_names.end(), named.name) != own_names.end()) {
            return fail("the type name `{}` is one the declarations use themselves", named.name);
        }
        const bool from_argument = m_from_arguments.contains(&named);
        out += "\n";
        switch (def.kind) {
            case NamedDefinition::Kind::Builtin: break;
            case NamedDefinition::Kind::Record:
                if (def.fields.empty()) {
                    out += fmt::format("export type {} = {{ [key: string]: never }};\n", named.name);
                    break;
                }
                out += fmt::format("export interface {} {{\n", named.name);
                BC_TRY(members(def.fields, from_argument, "  ", out));
                out += "}\n";
                break;
            case NamedDefinition::Kind::Enumeration: {
                std::string line = fmt::format("export type {} =", named.name);
                if (def.names.empty()) line += " never";
                for (std::size_t i = 0; i < def.names.size(); ++i) {
                    line += (i ? " | " : " ") + string_literal(def.names[i]);
                }
                if (line.size() + 1 > max_line) {
                    // One name a line, as the tagged unions are written.
                    line = fmt::format("export type {} =", named.name);
                    for (const auto& name : def.names) line += "\n  | " + string_literal(name);
                }
                out += line + ";\n";
                break;
            }
            case NamedDefinition::Kind::Tagged: {
                out += fmt::format("export type {} =", named.name);
                if (def.variants.empty()) out += " never";
                for (const auto& v : def.variants) {
                    out += "\n  | " + BC_TRY(tagged_variant(def, v, from_argument));
                }
                out += ";\n";
                break;
            }
            case NamedDefinition::Kind::Union: {
                out += fmt::format("export type {} =", named.name);
                if (def.variants.empty()) out += " never";
                for (std::size_t i = 0; i < def.variants.size(); ++i) {
                    const auto& v = def.variants[i];
                    if (!v.content) return fail("a variant of `{}` has no type", named.name);
                    out += (i ? " | " : " ") + BC_TRY(type(*v.content));
                }
                out += ";\n";
                break;
            }
            case NamedDefinition::Kind::Unknown:
                out += "/** Not built in this version yet: any value. */\n";
                out += fmt::format("export type {} = unknown;\n", named.name);
                break;
        }
        return {};
    }

    Result<void> members(std::span<const NamedDefinition::Field> fields, bool from_argument, std::string_view indent,
                         std::string& out) const {
        for (const auto& f : fields) {
            const bool optional = f.omitted_when_absent || (from_argument && f.may_be_missing);
            out += fmt::format("{}{}{}: {};{}\n", indent, property(f.key), optional ? "?" : "", BC_TRY(type(f.type)),
                               carries_u64(f.type) ? u64_note : "");
        }
        return {};
    }

private:
    const NamedType* find(const TypeDesc& d) const {
        return d.named ? m_types.find(d.named) : m_types.find_named(d.name);
    }

    Result<std::string> reference(const TypeDesc& d) const {
        if (is_builtin(d, json::type_id<json::StringType>()) || is_builtin(d, json::type_id<json::PathType>())) {
            return std::string("string");
        }
        if (is_builtin(d, json::type_id<json::JsonValueType>())) return std::string("JsonValue");
        if (is_builtin(d, json::type_id<json::ListType>())) {
            if (d.items.size() != 1) return fail("a list holds one type, not {}", d.items.size());
            const std::string element = BC_TRY(type(d.items[0]));
            const bool plain = is_identifier(element) || element == "null";
            return plain ? element + "[]" : "(" + element + ")[]";
        }
        if (is_builtin(d, json::type_id<json::ChannelType>())) {
            if (d.items.size() != 1) return fail("a channel sends one type, not {}", d.items.size());
            return "Channel<" + BC_TRY(type(d.items[0])) + ">";
        }
        if (is_builtin(d, json::type_id<json::ResultType>())) {
            return fail("a result type is a command's result, not a value inside one");
        }
        if (!find(d)) return fail("the type `{}` is not in the type collection", d.name);
        if (!d.items.empty()) return fail("the type `{}` takes no generic arguments", d.name);
        return std::string(d.name);
    }

    Result<std::string> tagged_variant(const NamedDefinition& def, const NamedDefinition::Variant& v,
                                       bool from_argument) const {
        std::string out = "{ " + property(def.tag_key) + ": " + string_literal(v.name);
        if (!def.content_key.empty()) {
            if (v.content) {
                out += "; " + property(def.content_key) + ": " + BC_TRY(type(*v.content));
            } else if (!v.fields.empty()) {
                out +=
                    "; " + property(def.content_key) + ": { " + BC_TRY(inline_members(v.fields, from_argument)) + " }";
            }
            return out + " }";
        }
        if (!v.fields.empty()) out += "; " + BC_TRY(inline_members(v.fields, from_argument));
        out += " }";
        if (v.content) out = "(" + out + " & " + BC_TRY(type(*v.content)) + ")";
        return out;
    }

    Result<std::string> inline_members(std::span<const NamedDefinition::Field> fields, bool from_argument) const {
        std::string out;
        for (const auto& f : fields) {
            const bool optional = f.omitted_when_absent || (from_argument && f.may_be_missing);
            if (!out.empty()) out += "; ";
            out += property(f.key) + (optional ? "?: " : ": ") + BC_TRY(type(f.type));
        }
        return out;
    }

    const json::TypeCollection& m_types;
    std::set<const NamedType*> m_from_arguments;
};

// A documentation text as a comment: every line kept, a "*/" inside broken.
void documentation(std::string_view text, std::string_view indent, std::string& out) {
    if (text.empty()) return;
    out += fmt::format("{}/**\n", indent);
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line(text.substr(start, end - start));
        for (std::size_t at = line.find("*/"); at != std::string::npos; at = line.find("*/", at + 2)) {
            line.insert(at + 1, "\\");
        }
        out += fmt::format("{} *{}\n", indent, line);
        start = end + 1;
    }
    out += fmt::format("{} */\n", indent);
}

Result<void> command(const bindings::CommandDescriptor& d, const Writer& writer, std::string& out) {
    if (!is_identifier(d.name)) return fail("the command name `{}` is not a TypeScript identifier", d.name);
    documentation(d.documentation, "  ", out);
    if (d.deprecation) out += fmt::format("  /** @deprecated {} */\n", *d.deprecation);
    out += fmt::format("  {}: {{\n", d.name);
    if (d.arguments.empty()) {
        out += "    args: { [key: string]: never };\n";
    } else {
        out += "    args: {\n";
        for (const auto& a : d.arguments) {
            const std::string key(dispatch::param_key(a.name).view());
            const bool optional = a.type.kind == TypeDesc::Kind::Nullable;
            out += fmt::format("      {}{}: {};{}\n", property(key), optional ? "?" : "", BC_TRY(writer.type(a.type)),
                               carries_u64(a.type) ? u64_note : "");
        }
        out += "    };\n";
    }
    std::string ok = "void";
    std::string error = "never";
    bool wide = false;
    if (d.result) {
        const TypeDesc& r = *d.result;
        if (is_builtin(r, json::type_id<json::ResultType>())) {
            if (r.items.size() != 2) return fail("the result of `{}` has {} types, not 2", d.name, r.items.size());
            ok = BC_TRY(writer.type(r.items[0]));
            error = BC_TRY(writer.type(r.items[1]));
            wide = carries_u64(r.items[0]);
        } else {
            ok = BC_TRY(writer.type(r));
            wide = carries_u64(r);
        }
    }
    out += fmt::format("    ok: {};{}\n    error: {};\n  }};\n", ok, wide ? u64_note : "", error);
    return {};
}

}  // namespace

Result<std::string> write_declarations(const bindings::DescriptorExport& descriptors, const json::TypeCollection& types,
                                       std::span<const bindings::EventPayload> events) {
    if (types.failure()) return fail(*types.failure());
    Writer writer(types);
    for (const auto* block : {&descriptors.typed, &descriptors.added}) {
        for (const auto& d : *block) {
            for (const auto& a : d.arguments) writer.mark_argument_types(a.type);
        }
    }

    std::string out(header);
    out += "\n/** Every typed command by name: its arguments under their keys, its answer and its error. */\n";
    out += "export interface Commands {\n";
    for (const auto& d : descriptors.typed) BC_TRY(command(d, writer, out));
    if (!descriptors.added.empty()) {
        out += "  // Added since the catalogue, after it in number order.\n";
        for (const auto& d : descriptors.added) BC_TRY(command(d, writer, out));
    }
    out += "}\n";

    // A command that declares no error is refused, beyond its arguments, by
    // the shared error's form.
    const bool shared_error = types.find_named("Error") != nullptr;
    out +=
        "\n/**\n"
        " * What a call of K can be refused with: its declared error, or a text (an\n"
        " * argument that cannot be read)";
    out += shared_error
               ? ", or where K declares no error an `Error`\n"
                 " * (an internal failure, or a command not available in this build).\n"
                 " */\n"
                 "export type Rejection<K extends keyof Commands> =\n"
                 "  [Commands[K][\"error\"]] extends [never] ? Error | string : Commands[K][\"error\"] | string;\n"
               : ".\n */\nexport type Rejection<K extends keyof Commands> = Commands[K][\"error\"] | string;\n";

    out += "\n/** Every typed event by name, in registration order, with its payload. */\n";
    out += "export interface Events {\n";
    std::set<std::string_view> seen;
    for (const auto& e : events) {
        if (!seen.insert(e.event_name).second) return fail("the event `{}` is declared twice", e.event_name);
        out += fmt::format("  {}: {};\n", string_literal(e.event_name), BC_TRY(writer.type(e.payload)));
    }
    out += "}\n";

    for (const NamedType& named : types.types()) BC_TRY(writer.named_type(named, out));
    return out;
}

Result<std::string> write_declarations(const bindings::TypedBindings& bindings) {
    return write_declarations(bindings.descriptors(), bindings.types(), bindings.event_payloads());
}

std::size_t first_differing_line(std::string_view a, std::string_view b) {
    const auto [at, _] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    const auto offset = static_cast<std::size_t>(at - a.begin());
    if (offset == a.size() && a.size() == b.size()) return 0;
    return 1 + static_cast<std::size_t>(std::count(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

std::optional<std::string> stale_declarations(std::string_view expected, const std::filesystem::path& file) {
    const auto stale = [&](std::size_t line, std::string_view why) {
        return fmt::format("{}:{}: {}; run scripts/bindgen", file.string(), line, why);
    };
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return stale(1, fmt::format("cannot be read ({})", std::strerror(errno)));
    // One byte past what is expected is enough to tell a longer file.
    std::string held(expected.size() + 1, '\0');
    std::size_t filled = 0;
    while (filled < held.size()) {
        const ssize_t n = ::read(fd, held.data() + filled, held.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return stale(1, fmt::format("cannot be read ({})", std::strerror(error)));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    held.resize(filled);
    const std::size_t line = first_differing_line(held, expected);
    if (line == 0) return std::nullopt;
    return stale(line, "differs from the command and event tables from this line on");
}

}  // namespace bc::bindings::declarations
