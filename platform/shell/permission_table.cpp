/*
 * Answers two questions over sorted tables: which grants let a caller run a command, and what a
 * permission name in a manifest stands for. match lets a passing deny grant end the search and
 * otherwise collects the allow grants whose origin and labels fit the caller. resolve_reference
 * picks the manifest and resolve_in finds the name in it. The results point into the tables, so
 * the tables must outlive them.
 */
#include "platform/shell/permission_table.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace bc::platform::shell {

namespace {

// Needs `items` in ascending order of the projected key; out of order, a present key may be
// missed. The first item not below the key may be a neighbour, hence the equality test.
template <class T, class Key>
const T* find_sorted(std::span<const T> items, Key key, auto project) {
    const auto it = std::ranges::lower_bound(items, key, std::less<>{}, project);
    return it != items.end() && std::invoke(project, *it) == key ? &*it : nullptr;
}

bool origin_passes(const GrantOrigin& grant, const CallOrigin& origin) {
    if (grant.kind != origin.kind) {
        return false;
    }
    return grant.kind == GrantOrigin::Kind::Local || label_glob_matches(grant.url, origin.url);
}

// A webview label that fits is enough by itself. Otherwise a grant with a window set is decided by
// the caller's bit alone: for set 2 and mask 0b101, shifting by 2 leaves 1, so it passes. The mask
// must come from window_set_mask on the same table, as bits follow the order of its sets.
bool labels_pass(const CommandGrant& grant, const Caller& caller) {
    for (const std::string_view pattern : grant.webview_labels) {
        if (label_glob_matches(pattern, caller.webview_label)) {
            return true;
        }
    }
    if (grant.window_set != no_window_set) {
        return (caller.window_sets >> grant.window_set) & 1u;
    }
    return std::ranges::any_of(grant.window_labels, [&](std::string_view pattern) {
        return label_glob_matches(pattern, caller.window_label);
    });
}

void collect(const CommandRow* row, const Caller& caller, GrantMatch& out) {
    if (row == nullptr) {
        return;
    }
    for (const CommandGrant& grant : row->grants) {
        if (out.count < GrantMatch::capacity && origin_passes(grant.origin, caller.origin) &&
            labels_pass(grant, caller)) {
            out.grants[out.count++] = &grant;
        }
    }
}

bool any_grant_passes(const CommandRow* row, const Caller& caller) {
    GrantMatch probe;
    collect(row, caller, probe);
    return probe.permitted();
}

}  // namespace

const CommandRow* CommandPermissionTable::find_allowed(std::string_view key) const {
    if (allowed_index.empty()) {
        return find_sorted(allowed, key, &CommandRow::key);
    }
    // The mask works only for a power-of-two size. With 8 slots it is 7, a hash of 15 starts at
    // slot 7, and the next probe wraps to 0.
    const std::size_t mask = allowed_index.size() - 1;
    for (std::size_t slot = key_hash(key) & mask;; slot = (slot + 1) & mask) {
        const std::uint16_t entry = allowed_index[slot];
        // Entries are row numbers plus one, which leaves 0 for a free slot. A free slot ends the
        // probe for an absent key, so the index must keep at least one.
        if (entry == 0) {
            return nullptr;
        }
        if (allowed[entry - 1u].key == key) {
            return &allowed[entry - 1u];
        }
    }
}

const CommandRow* CommandPermissionTable::find_denied(std::string_view key) const {
    return find_sorted(denied, key, &CommandRow::key);
}

const PermissionScope* CommandPermissionTable::find_scope(ScopeId id) const {
    const ScopeEntry* entry = find_sorted(scopes, id, &ScopeEntry::id);
    return entry == nullptr ? nullptr : &entry->scope;
}

const PermissionScope* CommandPermissionTable::find_global_scope(std::string_view plugin) const {
    const GlobalScopeEntry* entry = find_sorted(global_scopes, plugin, &GlobalScopeEntry::plugin);
    return entry == nullptr ? nullptr : &entry->scope;
}

WindowSetMask window_set_mask(const CommandPermissionTable& table, std::string_view label) {
    WindowSetMask mask = 0;
    // The mask covers the first 32 sets, one bit each by position: a label found in sets 0 and 2
    // gives 5.
    for (std::size_t i = 0; i < table.window_sets.size() && i < 32; ++i) {
        for (const std::string_view pattern : table.window_sets[i].labels) {
            if (label_glob_matches(pattern, label)) {
                mask |= WindowSetMask{1} << i;
                break;
            }
        }
    }
    return mask;
}

// Keeps everything up to the last bar: "a|b" gives "a|*", "a|b|c" gives "a|b|*", and a command
// without a bar gives "*". The result is a view of `buffer` and lasts only as long as its
// contents.
std::string_view wildcard_key(std::string_view command, std::span<char> buffer) {
    const std::size_t bar = command.rfind('|');
    const std::string_view head = bar == std::string_view::npos ? std::string_view() : command.substr(0, bar);
    const std::string_view tail = bar == std::string_view::npos ? std::string_view("*") : std::string_view("|*");
    if (head.size() + tail.size() > buffer.size()) {
        return {};
    }
    std::memcpy(buffer.data(), head.data(), head.size());
    std::memcpy(buffer.data() + head.size(), tail.data(), tail.size());
    return {buffer.data(), head.size() + tail.size()};
}

bool label_glob_matches(std::string_view pattern, std::string_view text) {
    // Iterative glob with one backtrack point: linear in practice, no recursion.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            // Gives the last star one more byte. For "a*c" on "abc", "c" fails on "b", resume
            // moves from 1 to 2, and "c" then matches.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

GrantMatch match(const CommandPermissionTable& table, std::string_view command, const Caller& caller) {
    std::array<char, 256> buffer;
    const std::string_view wildcard = table.no_wildcard_keys ? std::string_view() : wildcard_key(command, buffer);
    GrantMatch out;
    if (!table.denied.empty()) {
        // A deny on the wildcard row beats an allow on the exact row, because both deny lookups
        // come before the allow lookups.
        if (any_grant_passes(table.find_denied(command), caller) ||
            (!wildcard.empty() && any_grant_passes(table.find_denied(wildcard), caller))) {
            return out;
        }
    }
    collect(table.find_allowed(command), caller, out);
    if (!wildcard.empty()) {
        collect(table.find_allowed(wildcard), caller, out);
    }
    return out;
}

// ---- manifests -------------------------------------------------------------------

const Manifest* ManifestTable::find(std::string_view key) const { return find_sorted(manifests, key, &Manifest::key); }

// "allow-" with "read_file" gives "allow-read-file", 15 bytes in `buffer`. The next call on the
// same buffer overwrites it.
std::string_view implied_identifier(std::string_view prefix, std::string_view command, std::span<char> buffer) {
    if (prefix.size() + command.size() > buffer.size()) {
        return {};
    }
    std::memcpy(buffer.data(), prefix.data(), prefix.size());
    std::ranges::replace_copy(command, buffer.begin() + static_cast<std::ptrdiff_t>(prefix.size()), '_', '-');
    return {buffer.data(), prefix.size() + command.size()};
}

std::optional<ResolvedPermission> resolve_in(const Manifest& manifest, std::string_view identifier) {
    ResolvedPermission out;
    out.manifest = &manifest;
    // "default" is settled first, so a stored permission or set of that name is never reached.
    if (identifier == "default") {
        if (!manifest.has_default) {
            return std::nullopt;
        }
        out.kind = ResolvedPermission::Kind::DefaultSet;
        return out;
    }
    if (const Permission* stored = find_sorted(manifest.permissions, identifier, &Permission::identifier)) {
        out.kind = ResolvedPermission::Kind::Stored;
        out.stored = stored;
        return out;
    }
    if (const PermissionSet* set = find_sorted(manifest.sets, identifier, &PermissionSet::identifier)) {
        out.kind = ResolvedPermission::Kind::Set;
        out.set = set;
        return out;
    }
    for (const auto& [prefix, allow] :
         {std::pair{std::string_view("allow-"), true}, std::pair{std::string_view("deny-"), false}}) {
        if (!identifier.starts_with(prefix)) {
            continue;
        }
        std::array<char, 256> buffer;
        // Names are built and compared forwards because a "-" cannot be turned back: it may stand
        // for "_" or for itself. If two commands give the same name, the first one listed wins.
        for (const std::string_view command : manifest.commands) {
            if (implied_identifier(prefix, command, buffer) == identifier) {
                out.kind = ResolvedPermission::Kind::Implied;
                out.command = command;
                out.allow = allow;
                return out;
            }
        }
    }
    return std::nullopt;
}

std::optional<ResolvedPermission> resolve_reference(const ManifestTable& table, const Manifest& within,
                                                    std::string_view reference) {
    // "a:b:default" looks up manifest "a:b" and then "default" in it; a reference without a colon
    // stays in `within`.
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
        return resolve_in(within, reference);
    }
    const Manifest* other = table.find(reference.substr(0, colon));
    if (other == nullptr) {
        return std::nullopt;
    }
    return resolve_in(*other, reference.substr(colon + 1));
}

}  // namespace bc::platform::shell
