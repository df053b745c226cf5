#pragma once

// The command-permission table and the permission manifests, as views of
// static data. The application generates both at build time (src/context);
// nothing here owns memory, so every span and string_view stays valid for the
// life of the process.
//
// Matching (see match()): a plugin call of command C from a web view is
// permitted by the grants under C, then under C's wildcard key ("...|*"),
// whose origin matches the page and whose webview-label patterns match the
// web view's label or whose window-label patterns match its window's label;
// the denied map refuses first. A check allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "platform/shell/permissions.hpp"

namespace bc::platform::shell {

// A grant's origin: a page of the application (local) or a remote page whose
// address matches `url` (a glob, "*" across anything).
struct GrantOrigin {
    enum class Kind : std::uint8_t { Local, Remote };
    Kind kind = Kind::Local;
    std::string_view url;
};

// The page a call comes from.
struct CallOrigin {
    GrantOrigin::Kind kind = GrantOrigin::Kind::Local;
    // The page's address, for a remote page.
    std::string_view url;
};

// One named list of window labels; a grant's window-label patterns are the
// labels of exactly one set.
struct WindowSet {
    std::string_view name;
    std::span<const std::string_view> labels;
};

inline constexpr std::uint8_t no_window_set = 0xff;

struct CommandGrant {
    bool has_scope = false;
    ScopeId scope = 0;
    // Index into the table's window sets (no_window_set for none).
    std::uint8_t window_set = no_window_set;
    std::span<const std::string_view> window_labels;
    std::span<const std::string_view> webview_labels;
    GrantOrigin origin;
};

struct CommandRow {
    std::string_view key;
    std::span<const CommandGrant> grants;
};

struct ScopeEntry {
    ScopeId id = 0;
    PermissionScope scope;
};

struct GlobalScopeEntry {
    std::string_view plugin;
    PermissionScope scope;
};

// Every map is sorted: rows and global scopes by key bytes, scopes by id.
struct CommandPermissionTable {
    std::span<const CommandRow> allowed;
    std::span<const CommandRow> denied;
    std::span<const ScopeEntry> scopes;
    std::span<const GlobalScopeEntry> global_scopes;
    // Whether the application's own commands are checked from local pages.
    bool app_commands_checked = false;
    std::span<const WindowSet> window_sets;
    // Open addressing over `allowed` by key_hash (row index + 1, 0 for an
    // empty slot; a power of two in size); empty: binary search instead.
    std::span<const std::uint16_t> allowed_index;
    // Set when no key of either map is a wildcard key, so those lookups are
    // skipped.
    bool no_wildcard_keys = false;

    const CommandRow* find_allowed(std::string_view key) const;
    const CommandRow* find_denied(std::string_view key) const;
    const PermissionScope* find_scope(ScopeId id) const;
    const PermissionScope* find_global_scope(std::string_view plugin) const;
};

// The hash of the allowed-key index. Host-endian: the generator runs on the
// machine that builds.
inline std::uint64_t key_hash(std::string_view key) {
    std::uint64_t h = key.size() * 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, key.data() + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    std::uint64_t tail = 0;
    for (std::size_t shift = 0; i < key.size(); ++i, shift += 8) {
        tail |= std::uint64_t{static_cast<unsigned char>(key[i])} << shift;
    }
    h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
    return h ^ (h >> 29);
}

// The window sets a label belongs to, as a bit per set (at most 32 sets).
using WindowSetMask = std::uint32_t;
WindowSetMask window_set_mask(const CommandPermissionTable& table, std::string_view label);

// The text before C's last "|" followed by "|*", or "*" without a "|".
// Writes into `buffer` (no allocation); empty when it does not fit.
std::string_view wildcard_key(std::string_view command, std::span<char> buffer);

// Whole-label glob: "*" any run, "?" one character, everything else itself.
bool label_glob_matches(std::string_view pattern, std::string_view text);

// Who calls: the labels, the window sets of the window label (computed once
// per web view), and the page's origin.
struct Caller {
    std::string_view window_label;
    std::string_view webview_label;
    WindowSetMask window_sets = 0;
    CallOrigin origin;
};

// The grants that permit one call, in table order, repeats included.
struct GrantMatch {
    static constexpr std::size_t capacity = 16;
    std::array<const CommandGrant*, capacity> grants{};
    std::size_t count = 0;

    std::span<const CommandGrant* const> view() const { return {grants.data(), count}; }
    bool permitted() const { return count > 0; }
};

GrantMatch match(const CommandPermissionTable& table, std::string_view command, const Caller& caller);

// ---- manifests -------------------------------------------------------------------

struct Permission {
    std::string_view identifier;
    std::span<const std::string_view> allow_commands;
    std::span<const std::string_view> deny_commands;
    bool has_allow_scope = false;
    std::span<const ScopeItemValue> allow_scope;
};

struct PermissionSet {
    std::string_view identifier;
    std::span<const std::string_view> members;
};

struct Manifest {
    std::string_view key;
    bool has_default = false;
    std::span<const std::string_view> default_members;
    // Sorted by identifier.
    std::span<const Permission> permissions;
    std::span<const PermissionSet> sets;
    // Ascending bytes; each implies "allow-K" and "deny-K" (K: "_" -> "-").
    std::span<const std::string_view> commands;
};

struct ManifestTable {
    // Sorted by key.
    std::span<const Manifest> manifests;

    const Manifest* find(std::string_view key) const;
};

// What an identifier of a manifest names.
struct ResolvedPermission {
    enum class Kind : std::uint8_t { Stored, Implied, Set, DefaultSet };
    Kind kind = Kind::Stored;
    const Manifest* manifest = nullptr;
    const Permission* stored = nullptr;  // Stored
    const PermissionSet* set = nullptr;  // Set
    // Implied: the command and whether it is the allow or the deny side.
    std::string_view command;
    bool allow = true;
};

// Resolves `identifier` within `manifest`: a stored permission, "allow-K" or
// "deny-K" of a listed command, a set, or "default" when it has one.
std::optional<ResolvedPermission> resolve_in(const Manifest& manifest, std::string_view identifier);

// Resolves a reference as a set member written in `within` would: without a
// colon it names an identifier of `within`; otherwise the text before the
// last colon is a manifest key and the text after it the identifier.
std::optional<ResolvedPermission> resolve_reference(const ManifestTable& table, const Manifest& within,
                                                    std::string_view reference);

// The implied identifier of a command: prefix ("allow-" / "deny-") then the
// command with "_" as "-"; false when it does not fit `buffer`.
std::string_view implied_identifier(std::string_view prefix, std::string_view command, std::span<char> buffer);

}  // namespace bc::platform::shell
