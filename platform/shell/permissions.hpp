#pragma once

// The scopes a permitted plugin call carries: the command scopes of the
// grants that matched it and its plugin's global scope. Everything here
// views the permission table, which is built once and never released, so a
// CallScopes may be copied and kept without owning anything.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bc::platform::shell {

using ScopeId = std::uint64_t;

// One scope value. The table only holds maps with a single text entry, key
// "path" (a path glob) or "url" (a URL pattern), so that is the whole model.
struct ScopeItemValue {
    std::string_view key;
    std::string_view value;
    friend bool operator==(const ScopeItemValue&, const ScopeItemValue&) = default;
};

struct PermissionScope {
    std::span<const ScopeItemValue> allow;
    std::span<const ScopeItemValue> deny;
};

class CallScopes {
public:
    // A key holds at most five grants, each naming at most one scope.
    static constexpr std::size_t max_command_scopes = 8;

    CallScopes() = default;

    // Appends the scope of the next matching grant; false when full (a bug
    // of the table, which the build refuses).
    bool add_command_scope(const PermissionScope* scope);
    void set_global_scope(const PermissionScope* scope) { m_global = scope; }

    std::span<const PermissionScope* const> command_scopes() const { return {m_command.data(), m_count}; }
    // Null when the plugin has no global scope.
    const PermissionScope* global_scope() const { return m_global; }
    bool empty() const { return m_count == 0 && m_global == nullptr; }

    // The joined lists of one key: the command scopes' values in grant order,
    // then the global scope's, repeats kept.
    std::vector<std::string_view> allow(std::string_view key) const;
    std::vector<std::string_view> deny(std::string_view key) const;

private:
    std::array<const PermissionScope*, max_command_scopes> m_command{};
    std::size_t m_count = 0;
    const PermissionScope* m_global = nullptr;
};

}  // namespace bc::platform::shell
