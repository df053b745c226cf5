#pragma once

// Which auxiliary windows are attached to which parent. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace bc::plugins::window::attach_registry {

void register_attach(std::string_view label, std::string_view parent_label);
// Forgets the window; an unknown label changes nothing.
void unregister_attach(std::string_view label);
std::optional<std::string> parent_of(std::string_view label);

}  // namespace bc::plugins::window::attach_registry
