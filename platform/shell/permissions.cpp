/*
 * Builds the flat value lists that a permitted call's scopes add up to. allow() and deny() differ
 * only in the member pointer they hand to joined(), which walks the command scopes in the order
 * they were added and the global scope last.
 */
#include "platform/shell/permissions.hpp"

namespace bc::platform::shell {

namespace {

using Side = std::span<const ScopeItemValue> PermissionScope::*;

void append(std::vector<std::string_view>& out, const PermissionScope* scope, Side side, std::string_view key) {
    // A missing global scope adds nothing.
    if (scope == nullptr) {
        return;
    }
    for (const ScopeItemValue& item : scope->*side) {
        if (item.key == key) {
            out.push_back(item.value);
        }
    }
}

std::vector<std::string_view> joined(const CallScopes& scopes, Side side, std::string_view key) {
    std::vector<std::string_view> out;
    for (const PermissionScope* scope : scopes.command_scopes()) {
        append(out, scope, side, key);
    }
    append(out, scopes.global_scope(), side, key);
    return out;
}

}  // namespace

bool CallScopes::add_command_scope(const PermissionScope* scope) {
    // When full, the scope is left out and the caller told.
    if (m_count == m_command.size()) {
        return false;
    }
    m_command[m_count++] = scope;
    return true;
}

std::vector<std::string_view> CallScopes::allow(std::string_view key) const {
    return joined(*this, &PermissionScope::allow, key);
}

std::vector<std::string_view> CallScopes::deny(std::string_view key) const {
    return joined(*this, &PermissionScope::deny, key);
}

}  // namespace bc::platform::shell
