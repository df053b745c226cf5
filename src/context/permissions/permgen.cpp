// Turns the permission data files into static tables (a generated .cpp), and
// refuses data that would make a wrong table: the build stops with
// "<file>:<line>: <what>" on stderr and no output.
//
//   bc_permgen <out.cpp> <data files...>
//
// Lines (a "#" line is a comment; an indented line belongs to the block
// above it):
//   name <name> <value>            {name} in later lines is <value>
//   set <window-set> <label>...    labels ascending
//   row <key> <grant>...           grant: <set>[@<scope id>][+webview=<label>][+remote=<url>]
//   scope <id>  /  global <plugin> then indented "<path|url> <value>" lines
//   manifest <key>                 then indented commands / default / permission / set / folders

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/permission_table.hpp"
#include "platform/shell/url_pattern/url_pattern.hpp"
#include "platform/shell/window.hpp"
#include "util/failure.hpp"

namespace {

using bc::Result;
using bc::fail;

struct Loc {
    std::string file;
    int line = 0;
};

std::unexpected<bc::Failure> error_at(const Loc& loc, std::string message) {
    return fail("{}:{}: {}", loc.file, loc.line, message);
}

struct WindowSetDef {
    std::string name;
    std::vector<std::string> labels;
};

struct GrantDef {
    std::size_t set = 0;
    std::optional<std::uint64_t> scope;
};

struct RowDef {
    std::string key;
    std::string plugin;
    std::vector<GrantDef> grants;
    Loc loc;
};

struct ValueDef {
    std::string key;
    std::string value;
};

struct ScopeDef {
    std::uint64_t id = 0;
    std::vector<ValueDef> values;
    Loc loc;
};

struct GlobalDef {
    std::string plugin;
    std::vector<ValueDef> values;
    Loc loc;
};

struct PermissionDef {
    std::string id;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool has_scope = false;
    std::vector<ValueDef> scope;
};

struct SetDef {
    std::string id;
    std::vector<std::string> members;
    Loc loc;
};

struct ManifestDef {
    std::string key;
    std::vector<std::string> commands;
    bool has_default = false;
    std::vector<std::string> default_members;
    Loc default_loc;
    std::map<std::string, PermissionDef> permissions;
    std::map<std::string, SetDef> sets;
    Loc loc;
};

constexpr std::size_t max_grants_per_key = 16;

// A "url" scope value must at least name a scheme. The HTTP plugin's pattern
// parser takes over this check where it knows the value's plugin.
// The http plugin reads its "url" values as URL patterns: the build refuses
// any form its parser does not take.
Result<void> check_http_patterns(const Loc& loc, const std::vector<ValueDef>& values) {
    for (const auto& value : values) {
        if (value.key != "url") {
            continue;
        }
        if (auto parsed = bc::platform::shell::UrlPattern::parse(value.value); !parsed) {
            return error_at(loc, parsed.error().to_string());
        }
    }
    return {};
}

Result<void> check_url_pattern(std::string_view value) {
    if (value.empty()) {
        return fail("empty url pattern");
    }
    const std::size_t colon = value.find(':');
    const auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    const bool alpha_first = colon != std::string_view::npos && colon > 0 &&
                             ((value[0] >= 'a' && value[0] <= 'z') || (value[0] >= 'A' && value[0] <= 'Z'));
    if (!alpha_first || !std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char)) {
        return fail("url pattern `{}` does not begin with a scheme", value);
    }
    return {};
}

std::string identifier_of(std::string_view command) {
    std::string out(command);
    std::ranges::replace(out, '_', '-');
    return out;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) {
        out.push_back(part);
    }
    return out;
}

class Generator {
public:
    Result<void> read(const std::string& path);
    Result<void> check();
    std::string emit() const;

private:
    void emit_key_index(std::string& out) const;
    void emit_manifest(std::string& out, std::size_t m) const;
    Result<void> header(const Loc& loc, std::vector<std::string> words);
    Result<void> block_line(const Loc& loc, std::vector<std::string> words);
    Result<std::string> substitute(const Loc& loc, const std::string& word, bool as_identifier) const;
    Result<void> add_row(const Loc& loc, const std::vector<std::string>& words);
    Result<void> add_set(const Loc& loc, const std::vector<std::string>& words);
    Result<void> add_scope(const Loc& loc, const std::vector<std::string>& words);
    Result<void> add_value(const Loc& loc, std::vector<ValueDef>& values, const std::vector<std::string>& words);
    Result<void> manifest_line(const Loc& loc, ManifestDef& manifest, const std::vector<std::string>& words);
    Result<void> add_folders(const Loc& loc, ManifestDef& manifest, const std::vector<std::string>& words);
    std::optional<std::size_t> find_set(std::string_view name) const;
    bool resolves(const ManifestDef& within, const std::string& reference) const;
    static bool resolves_in(const ManifestDef& manifest, std::string_view identifier);

    std::map<std::string, std::string> m_names;
    std::vector<WindowSetDef> m_sets;
    std::vector<RowDef> m_rows;
    std::vector<ScopeDef> m_scopes;
    std::vector<GlobalDef> m_globals;
    std::vector<ManifestDef> m_manifests;
    enum class Block { None, Scope, Global, Manifest } m_block = Block::None;
    std::map<std::string, std::string> m_plugin_file;
    std::string m_last_key;
};

Result<std::string> Generator::substitute(const Loc& loc, const std::string& word, bool as_identifier) const {
    std::string out;
    std::size_t at = 0;
    while (at < word.size()) {
        const std::size_t open = word.find('{', at);
        if (open == std::string::npos) {
            out += word.substr(at);
            break;
        }
        const std::size_t close = word.find('}', open);
        if (close == std::string::npos) {
            out += word.substr(at);
            break;
        }
        const std::string name = word.substr(open + 1, close - open - 1);
        const auto it = m_names.find(name);
        if (it == m_names.end()) {
            return error_at(loc, fmt::format("unknown name `{{{}}}`", name));
        }
        out += word.substr(at, open - at);
        out += as_identifier ? identifier_of(it->second) : it->second;
        at = close + 1;
    }
    return out;
}

Result<void> Generator::read(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        return fail("{}: cannot be read", path);
    }
    m_block = Block::None;
    m_last_key.clear();
    std::string text;
    Loc loc{path, 0};
    while (std::getline(in, text)) {
        ++loc.line;
        const std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == '#') {
            continue;
        }
        std::vector<std::string> words;
        std::istringstream split_words(text);
        for (std::string word; split_words >> word;) {
            words.push_back(word);
        }
        if (first == 0) {
            BC_TRY(header(loc, std::move(words)));
        } else {
            BC_TRY(block_line(loc, std::move(words)));
        }
    }
    return {};
}

// A window set: its name, then its labels in byte order.
Result<void> Generator::add_set(const Loc& loc, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return error_at(loc, "`set` takes a name and at least one label");
    }
    if (find_set(words[1])) {
        return error_at(loc, fmt::format("duplicate window set `{}`", words[1]));
    }
    WindowSetDef set{words[1], {}};
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& label = words[i];
        if (label.find_first_of("*?[]{}!") != std::string::npos) {
            return error_at(loc, fmt::format("label `{}` holds a glob character", label));
        }
        if (auto ok = bc::platform::shell::check_label(label); !ok) {
            return error_at(loc, fmt::format("label `{}` breaks the label rule: {}", label, ok.error().to_string()));
        }
        if (!set.labels.empty() && set.labels.back() >= label) {
            return error_at(loc, fmt::format("labels of window set `{}` out of order at `{}`", set.name, label));
        }
        set.labels.push_back(label);
    }
    m_sets.push_back(std::move(set));
    return {};
}

// A scope block's head: its numeric id, once.
Result<void> Generator::add_scope(const Loc& loc, const std::vector<std::string>& words) {
    std::uint64_t id = 0;
    const std::string& text = words.size() == 2 ? words[1] : std::string();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return error_at(loc, fmt::format("bad scope id `{}`", text));
    }
    for (const auto& scope : m_scopes) {
        if (scope.id == id) {
            return error_at(loc, fmt::format("scope id {} defined twice", id));
        }
    }
    m_scopes.push_back(ScopeDef{id, {}, loc});
    m_block = Block::Scope;
    return {};
}

Result<void> Generator::header(const Loc& loc, std::vector<std::string> words) {
    m_block = Block::None;
    const std::string& what = words[0];
    if (what == "name") {
        if (words.size() != 3) {
            return error_at(loc, "`name` takes a name and a value");
        }
        if (!m_names.emplace(words[1], words[2]).second) {
            return error_at(loc, fmt::format("duplicate name `{}`", words[1]));
        }
        return {};
    }
    if (what == "set") {
        return add_set(loc, words);
    }
    if (what == "row") {
        return add_row(loc, words);
    }
    if (what == "scope") {
        return add_scope(loc, words);
    }
    if (what == "global") {
        if (words.size() != 2) {
            return error_at(loc, "`global` takes a plugin name");
        }
        for (const auto& global : m_globals) {
            if (global.plugin == words[1]) {
                return error_at(loc, fmt::format("duplicate plugin name `{}` in the global scopes", words[1]));
            }
        }
        m_globals.push_back(GlobalDef{words[1], {}, loc});
        m_block = Block::Global;
        return {};
    }
    if (what == "manifest") {
        if (words.size() != 2) {
            return error_at(loc, "`manifest` takes a key");
        }
        for (const auto& manifest : m_manifests) {
            if (manifest.key == words[1]) {
                return error_at(loc, fmt::format("duplicate manifest `{}`", words[1]));
            }
        }
        if (!m_manifests.empty() && m_manifests.back().key > words[1]) {
            return error_at(loc, fmt::format("manifest `{}` out of byte order (after `{}`)", words[1],
                                             m_manifests.back().key));
        }
        ManifestDef manifest;
        manifest.key = words[1];
        manifest.loc = loc;
        m_manifests.push_back(std::move(manifest));
        m_block = Block::Manifest;
        return {};
    }
    return error_at(loc, fmt::format("unknown line `{}`", what));
}

std::optional<std::size_t> Generator::find_set(std::string_view name) const {
    for (std::size_t i = 0; i < m_sets.size(); ++i) {
        if (m_sets[i].name == name) {
            return i;
        }
    }
    return std::nullopt;
}

Result<void> Generator::add_row(const Loc& loc, const std::vector<std::string>& words) {
    if (words.size() < 3) {
        return error_at(loc, "`row` takes a key and at least one grant");
    }
    const std::string key = BC_TRY(substitute(loc, words[1], false));
    constexpr std::string_view prefix = "plugin:";
    const std::size_t bar = key.find('|');
    const auto name_ok = [](std::string_view part) {
        return !part.empty() && std::ranges::all_of(part, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
    };
    if (!key.starts_with(prefix) || bar == std::string::npos || key.find('|', bar + 1) != std::string::npos ||
        !name_ok(std::string_view(key).substr(prefix.size(), bar - prefix.size())) ||
        !name_ok(std::string_view(key).substr(bar + 1))) {
        return error_at(loc, fmt::format("key `{}` is not of the form plugin:<name>|<command>", key));
    }
    for (const auto& row : m_rows) {
        if (row.key == key) {
            return error_at(loc, fmt::format("duplicate key `{}` (first at {}:{})", key, row.loc.file, row.loc.line));
        }
    }
    if (!m_last_key.empty() && m_last_key > key) {
        return error_at(loc, fmt::format("key `{}` out of byte order (after `{}`)", key, m_last_key));
    }
    m_last_key = key;
    RowDef row{key, key.substr(prefix.size(), bar - prefix.size()), {}, loc};
    const auto [file, fresh] = m_plugin_file.emplace(row.plugin, loc.file);
    if (!fresh && file->second != loc.file) {
        return error_at(loc, fmt::format("plugin `{}` has rows in two files (also {})", row.plugin, file->second));
    }
    for (std::size_t i = 2; i < words.size(); ++i) {
        std::vector<std::string> parts = split(words[i], '+');
        std::string set_name = parts[0];
        GrantDef grant;
        if (const std::size_t at = set_name.find('@'); at != std::string::npos) {
            const std::string id_text = set_name.substr(at + 1);
            std::uint64_t id = 0;
            const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
            if (id_text.empty() || ec != std::errc() || end != id_text.data() + id_text.size()) {
                return error_at(loc, fmt::format("bad scope id `{}`", id_text));
            }
            grant.scope = id;
            set_name.resize(at);
        }
        for (std::size_t p = 1; p < parts.size(); ++p) {
            if (parts[p].starts_with("webview=")) {
                return error_at(loc, fmt::format("a grant of key `{}` names webview labels; none is meant", key));
            }
            if (parts[p].starts_with("remote=")) {
                return error_at(loc, fmt::format("a grant of key `{}` has a remote origin; none is meant", key));
            }
            return error_at(loc, fmt::format("unknown grant part `{}`", parts[p]));
        }
        const auto set = find_set(set_name);
        if (!set) {
            return error_at(loc, fmt::format("unknown window set `{}`", set_name));
        }
        grant.set = *set;
        if (!row.grants.empty() && m_sets[row.grants.back().set].name > set_name) {
            return error_at(loc, fmt::format("grants of key `{}` out of window-set order", key));
        }
        row.grants.push_back(grant);
    }
    if (row.grants.size() > max_grants_per_key) {
        return error_at(loc, fmt::format("key `{}` holds more than {} grants", key, max_grants_per_key));
    }
    m_rows.push_back(std::move(row));
    return {};
}

Result<void> Generator::add_value(const Loc& loc, std::vector<ValueDef>& values,
                                  const std::vector<std::string>& words) {
    if (words.size() != 2) {
        return error_at(loc, "a scope value is `path <pattern>` or `url <pattern>`");
    }
    const std::string value = BC_TRY(substitute(loc, words[1], false));
    if (words[0] == "url") {
        if (auto ok = check_url_pattern(value); !ok) {
            return error_at(loc, ok.error().to_string());
        }
    } else if (words[0] != "path") {
        return error_at(loc, fmt::format("scope value key `{}` is neither path nor url", words[0]));
    }
    values.push_back(ValueDef{words[0], value});
    return {};
}

Result<void> Generator::block_line(const Loc& loc, std::vector<std::string> words) {
    switch (m_block) {
        case Block::Scope: return add_value(loc, m_scopes.back().values, words);
        case Block::Global: return add_value(loc, m_globals.back().values, words);
        case Block::Manifest: return manifest_line(loc, m_manifests.back(), words);
        case Block::None: break;
    }
    return error_at(loc, "indented line outside a scope, global or manifest block");
}

Result<void> Generator::manifest_line(const Loc& loc, ManifestDef& manifest, const std::vector<std::string>& words) {
    const std::string& what = words[0];
    auto define = [&](const std::string& id) -> Result<void> {
        if (manifest.permissions.contains(id) || manifest.sets.contains(id) || id == "default") {
            return error_at(loc, fmt::format("identifier `{}` defined twice in manifest `{}`", id, manifest.key));
        }
        return {};
    };
    if (what == "commands") {
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string command = BC_TRY(substitute(loc, words[i], false));
            if (!manifest.commands.empty() && manifest.commands.back() >= command) {
                return error_at(loc, fmt::format("commands of manifest `{}` out of byte order at `{}`", manifest.key,
                                                 command));
            }
            manifest.commands.push_back(command);
        }
        return {};
    }
    if (what == "default") {
        if (manifest.has_default) {
            return error_at(loc, fmt::format("identifier `default` defined twice in manifest `{}`", manifest.key));
        }
        manifest.has_default = true;
        manifest.default_loc = loc;
        for (std::size_t i = 1; i < words.size(); ++i) {
            manifest.default_members.push_back(BC_TRY(substitute(loc, words[i], true)));
        }
        return {};
    }
    if (what == "permission") {
        if (words.size() < 2) {
            return error_at(loc, "`permission` takes an identifier");
        }
        PermissionDef permission{words[1], {}, {}, false, {}};
        BC_TRY(define(permission.id));
        for (std::size_t i = 2; i < words.size(); ++i) {
            const std::size_t eq = words[i].find('=');
            const std::string field = words[i].substr(0, eq);
            const std::vector<std::string> items =
                eq == std::string::npos ? std::vector<std::string>{} : split(words[i].substr(eq + 1), ',');
            if (field == "allow") {
                permission.allow = items;
            } else if (field == "deny") {
                permission.deny = items;
            } else if (field == "scope") {
                permission.has_scope = true;
                for (const std::string& item : items) {
                    const std::size_t colon = item.find(':');
                    if (colon == std::string::npos) {
                        return error_at(loc, fmt::format("scope entry `{}` is not <key>:<value>", item));
                    }
                    BC_TRY(add_value(loc, permission.scope, {item.substr(0, colon), item.substr(colon + 1)}));
                }
            } else {
                return error_at(loc, fmt::format("unknown permission field `{}`", field));
            }
        }
        manifest.permissions.emplace(permission.id, std::move(permission));
        return {};
    }
    if (what == "set") {
        if (words.size() < 2) {
            return error_at(loc, "`set` takes an identifier");
        }
        BC_TRY(define(words[1]));
        SetDef set{words[1], {}, loc};
        for (std::size_t i = 2; i < words.size(); ++i) {
            set.members.push_back(BC_TRY(substitute(loc, words[i], true)));
        }
        manifest.sets.emplace(set.id, std::move(set));
        return {};
    }
    if (what == "folders") {
        return add_folders(loc, manifest, words);
    }
    return error_at(loc, fmt::format("unknown manifest line `{}`", what));
}

// Three scope permissions and six sets per base folder.
Result<void> Generator::add_folders(const Loc& loc, ManifestDef& manifest, const std::vector<std::string>& words) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) {
            return error_at(loc, fmt::format("folder `{}` is not <base>=<variables>", words[i]));
        }
        const std::string base = words[i].substr(0, eq);
        const std::vector<std::string> variables = split(words[i].substr(eq + 1), ',');
        auto define = [&](const std::string& id) -> Result<void> {
            if (manifest.permissions.contains(id) || manifest.sets.contains(id)) {
                return error_at(loc, fmt::format("identifier `{}` defined twice in manifest `{}`", id, manifest.key));
            }
            return {};
        };
        const auto scope_permission = [&](std::string id, bool folder, std::string_view suffix) -> Result<void> {
            BC_TRY(define(id));
            PermissionDef permission{id, {}, {}, true, {}};
            for (const std::string& variable : variables) {
                if (folder) {
                    permission.scope.push_back({"path", variable});
                }
                if (!suffix.empty()) {
                    permission.scope.push_back({"path", variable + std::string(suffix)});
                }
            }
            manifest.permissions.emplace(id, std::move(permission));
            return {};
        };
        BC_TRY(scope_permission("scope-" + base, true, "/*"));
        BC_TRY(scope_permission("scope-" + base + "-index", true, ""));
        BC_TRY(scope_permission("scope-" + base + "-recursive", true, "/**"));
        const std::pair<std::string, std::string> sets[] = {
            {"meta", "read-meta|index"}, {"meta-recursive", "read-meta|recursive"},
            {"read", "read-all|"},       {"read-recursive", "read-all|recursive"},
            {"write", "write-all|"},     {"write-recursive", "write-all|recursive"},
        };
        for (const auto& [name, members] : sets) {
            const std::string id = "allow-" + base + "-" + name;
            if (manifest.permissions.contains(id) || manifest.sets.contains(id)) {
                return error_at(loc, fmt::format("identifier `{}` defined twice in manifest `{}`", id, manifest.key));
            }
            const std::size_t bar = members.find('|');
            const std::string kind = members.substr(bar + 1);
            SetDef set{id, {members.substr(0, bar), "scope-" + base + (kind.empty() ? "" : "-" + kind)}, loc};
            manifest.sets.emplace(id, std::move(set));
        }
    }
    return {};
}

bool Generator::resolves_in(const ManifestDef& manifest, std::string_view identifier) {
    if (identifier == "default") {
        return manifest.has_default;
    }
    const std::string id(identifier);
    if (manifest.permissions.contains(id) || manifest.sets.contains(id)) {
        return true;
    }
    return std::ranges::any_of(manifest.commands, [&](const std::string& command) {
        return "allow-" + identifier_of(command) == id || "deny-" + identifier_of(command) == id;
    });
}

bool Generator::resolves(const ManifestDef& within, const std::string& reference) const {
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string::npos) {
        return resolves_in(within, reference);
    }
    const std::string key = reference.substr(0, colon);
    for (const auto& manifest : m_manifests) {
        if (manifest.key == key) {
            return resolves_in(manifest, reference.substr(colon + 1));
        }
    }
    return false;
}

Result<void> Generator::check() {
    if (m_sets.size() > 32) {
        return fail("more than 32 window sets");
    }
    if (m_rows.size() > 30000) {
        return fail("more than 30000 keys");
    }
    // Scope ids: each defined one named by exactly one grant.
    std::map<std::uint64_t, const RowDef*> used;
    for (const auto& row : m_rows) {
        for (const auto& grant : row.grants) {
            if (!grant.scope) {
                continue;
            }
            if (const auto [it, fresh] = used.emplace(*grant.scope, &row); !fresh) {
                return error_at(row.loc, fmt::format("scope id {} used twice (also by key `{}`)", *grant.scope,
                                                     it->second->key));
            }
            const bool defined =
                std::ranges::any_of(m_scopes, [&](const ScopeDef& scope) { return scope.id == *grant.scope; });
            if (!defined) {
                return error_at(row.loc,
                                fmt::format("scope id {} used by key `{}` is not defined", *grant.scope, row.key));
            }
        }
    }
    for (const auto& scope : m_scopes) {
        if (!used.contains(scope.id)) {
            return error_at(scope.loc, fmt::format("scope id {} is never used", scope.id));
        }
        if (scope.values.empty()) {
            return error_at(scope.loc, fmt::format("scope id {} has no values", scope.id));
        }
        if (used.at(scope.id)->plugin == "http") {
            BC_TRY(check_http_patterns(scope.loc, scope.values));
        }
    }
    for (const auto& global : m_globals) {
        if (!m_plugin_file.contains(global.plugin)) {
            return error_at(global.loc, fmt::format("global scope of plugin `{}`, which has no rows", global.plugin));
        }
        if (global.plugin == "http") {
            BC_TRY(check_http_patterns(global.loc, global.values));
        }
    }
    for (const auto& manifest : m_manifests) {
        for (const auto& member : manifest.default_members) {
            if (!resolves(manifest, member)) {
                return error_at(manifest.default_loc,
                                fmt::format("manifest reference `{}` in `{}` does not resolve", member, manifest.key));
            }
        }
        for (const auto& [id, set] : manifest.sets) {
            for (const auto& member : set.members) {
                if (!resolves(manifest, member)) {
                    return error_at(set.loc, fmt::format("manifest reference `{}` in `{}` does not resolve", member,
                                                         manifest.key));
                }
            }
        }
        for (const auto& command : manifest.commands) {
            for (const std::string& id : {"allow-" + identifier_of(command), "deny-" + identifier_of(command)}) {
                if (manifest.permissions.contains(id) || manifest.sets.contains(id)) {
                    return error_at(manifest.loc,
                                    fmt::format("identifier `{}` defined twice in manifest `{}`", id, manifest.key));
                }
            }
        }
    }
    std::ranges::sort(m_rows, {}, &RowDef::key);
    std::ranges::sort(m_scopes, {}, &ScopeDef::id);
    std::ranges::sort(m_globals, {}, &GlobalDef::plugin);
    return {};
}

std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

std::string string_array(std::string& out, const std::string& name, const std::vector<std::string>& items) {
    if (items.empty()) {
        return "{}";
    }
    out += "constexpr std::string_view " + name + "[] = {";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + literal(items[i]);
    }
    out += "};\n";
    return name;
}

std::string value_array(std::string& out, const std::string& name, const std::vector<ValueDef>& items) {
    if (items.empty()) {
        return "{}";
    }
    out += "constexpr ScopeItemValue " + name + "[] = {\n";
    for (const auto& item : items) {
        out += "    {" + literal(item.key) + ", " + literal(item.value) + "},\n";
    }
    out += "};\n";
    return name;
}

// The key index: open addressing at a load of at most one half.
void Generator::emit_key_index(std::string& out) const {
    std::size_t slots = 1;
    while (slots < 2 * m_rows.size()) {
        slots *= 2;
    }
    std::vector<std::size_t> index(slots, 0);
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        std::size_t slot = bc::platform::shell::key_hash(m_rows[r].key) & (slots - 1);
        while (index[slot] != 0) {
            slot = (slot + 1) & (slots - 1);
        }
        index[slot] = r + 1;
    }
    out += "constexpr std::uint16_t allowed_index[] = {";
    for (std::size_t i = 0; i < slots; ++i) {
        out += (i % 16 == 0 ? "\n    " : " ") + std::to_string(index[i]) + ",";
    }
    out += "\n};\n\n";
}

// One manifest's arrays, then the manifest itself.
void Generator::emit_manifest(std::string& out, std::size_t m) const {
    const ManifestDef& manifest = m_manifests[m];
    const std::string p = "manifest_" + std::to_string(m) + "_";
    const std::string commands = string_array(out, p + "commands", manifest.commands);
    const std::string defaults = string_array(out, p + "default", manifest.default_members);
    std::vector<std::string> permission_lines;
    std::size_t n = 0;
    for (const auto& [id, permission] : manifest.permissions) {
        const std::string q = p + "permission_" + std::to_string(n++) + "_";
        const std::string allow = string_array(out, q + "allow", permission.allow);
        const std::string deny = string_array(out, q + "deny", permission.deny);
        const std::string scope = value_array(out, q + "scope", permission.scope);
        permission_lines.push_back(fmt::format("    {{{}, {}, {}, {}, {}}},\n", literal(id), allow, deny,
                                               permission.has_scope ? "true" : "false", scope));
    }
    std::string permissions = "{}";
    if (!permission_lines.empty()) {
        permissions = p + "permissions";
        out += "constexpr Permission " + permissions + "[] = {\n";
        for (const auto& line : permission_lines) {
            out += line;
        }
        out += "};\n";
    }
    std::vector<std::string> set_lines;
    n = 0;
    for (const auto& [id, set] : manifest.sets) {
        const std::string members = string_array(out, p + "set_" + std::to_string(n++), set.members);
        set_lines.push_back("    {" + literal(id) + ", " + members + "},\n");
    }
    std::string sets = "{}";
    if (!set_lines.empty()) {
        sets = p + "sets";
        out += "constexpr PermissionSet " + sets + "[] = {\n";
        for (const auto& line : set_lines) {
            out += line;
        }
        out += "};\n";
    }
    out += fmt::format("constexpr Manifest {}manifest{{{}, {}, {}, {}, {}, {}}};\n\n", p, literal(manifest.key),
                       manifest.has_default ? "true" : "false", defaults, permissions, sets, commands);
}

std::string Generator::emit() const {
    std::string out =
        "// Generated by bc_permgen from src/context/permissions/*.perm; do not edit.\n"
        "#include \"context/permissions/permissions.hpp\"\n\n"
        "namespace bc::context {\nnamespace {\n\nusing namespace bc::platform::shell;\n\n";
    std::vector<std::string> set_arrays;
    for (std::size_t i = 0; i < m_sets.size(); ++i) {
        set_arrays.push_back(string_array(out, "window_set_" + std::to_string(i), m_sets[i].labels));
    }
    out += "constexpr WindowSet window_sets[] = {\n";
    for (std::size_t i = 0; i < m_sets.size(); ++i) {
        out += "    {" + literal(m_sets[i].name) + ", " + set_arrays[i] + "},\n";
    }
    out += "};\n\n";
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        out += "constexpr CommandGrant grants_" + std::to_string(r) + "[] = {\n";
        for (const auto& grant : m_rows[r].grants) {
            out +=
                fmt::format("    {{{}, {}, {}, {}, {{}}, {{GrantOrigin::Kind::Local, {{}}}}}},\n",
                            grant.scope ? "true" : "false", grant.scope.value_or(0), grant.set, set_arrays[grant.set]);
        }
        out += "};\n";
    }
    out += "\nconstexpr CommandRow allowed_rows[] = {\n";
    for (std::size_t r = 0; r < m_rows.size(); ++r) {
        out += "    {" + literal(m_rows[r].key) + ", grants_" + std::to_string(r) + "},\n";
    }
    out += "};\n\n";
    std::vector<std::string> scope_arrays;
    for (const auto& scope : m_scopes) {
        scope_arrays.push_back(value_array(out, "scope_" + std::to_string(scope.id), scope.values));
    }
    out += "constexpr ScopeEntry command_scopes[] = {\n";
    for (std::size_t i = 0; i < m_scopes.size(); ++i) {
        out += fmt::format("    {{{}, {{{}, {{}}}}}},\n", m_scopes[i].id, scope_arrays[i]);
    }
    out += "};\n\n";
    std::vector<std::string> global_arrays;
    for (std::size_t i = 0; i < m_globals.size(); ++i) {
        global_arrays.push_back(value_array(out, "global_" + std::to_string(i), m_globals[i].values));
    }
    out += "constexpr GlobalScopeEntry global_scopes[] = {\n";
    for (std::size_t i = 0; i < m_globals.size(); ++i) {
        out += "    {" + literal(m_globals[i].plugin) + ", {" + global_arrays[i] + ", {}}},\n";
    }
    out += "};\n\n";
    emit_key_index(out);
    out += "constexpr CommandPermissionTable command_table{allowed_rows, {}, command_scopes, " +
           std::string(m_globals.empty() ? "{}" : "global_scopes") + ", false, window_sets, allowed_index, true};\n\n";

    for (std::size_t m = 0; m < m_manifests.size(); ++m) emit_manifest(out, m);
    out += "constexpr Manifest manifests[] = {\n";
    for (std::size_t m = 0; m < m_manifests.size(); ++m) {
        out += "    manifest_" + std::to_string(m) + "_manifest,\n";
    }
    out +=
        "};\n\nconstexpr ManifestTable manifest_table{manifests};\n\n}  // namespace\n\n"
        "const platform::shell::CommandPermissionTable& resolved_permissions() { return command_table; }\n\n"
        "const platform::shell::ManifestTable& permission_manifests() { return manifest_table; }\n\n"
        "}  // namespace bc::context\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bc_permgen <out.cpp> <data files...>\n");
        return 2;
    }
    Generator generator;
    for (int i = 2; i < argc; ++i) {
        if (auto read = generator.read(argv[i]); !read) {
            std::fprintf(stderr, "permission data: %s\n", read.error().to_string().c_str());
            return 1;
        }
    }
    if (auto checked = generator.check(); !checked) {
        std::fprintf(stderr, "permission data: %s\n", checked.error().to_string().c_str());
        return 1;
    }
    const std::string text = generator.emit();
    const std::string temporary = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out) {
            std::fprintf(stderr, "permission data: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    if (std::rename(temporary.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "permission data: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
