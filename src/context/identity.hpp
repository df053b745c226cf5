#pragma once

#include <string_view>

namespace bc::context {

// The application's identity. Folders of the user's data, logs and settings
// are named by the identifier.
inline constexpr std::string_view app_identifier = "com.brindlecourt.desktop.core";
inline constexpr std::string_view app_name = "Brindlecourt";
inline constexpr std::string_view app_version = "0.7.62";
// The application's own URL scheme for launch links.
inline constexpr std::string_view url_scheme = "brindlecourt";

}  // namespace bc::context
