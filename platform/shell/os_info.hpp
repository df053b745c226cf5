#pragma once

// The operating-system information the shell offers: here, the user's first
// preferred language. Linux has no preferred-language list, so the POSIX
// locale variables stand for it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bc::platform::shell::os_info {

// getenv-like: the variable's value, or nullptr when it is not set. The value
// need only stay valid until the next call.
using EnvLookup = std::function<const char*(const char* name)>;

// The first preferred language as a tag with "-" between subtags ("ru-RU"),
// or nullopt when there is none. The first of LANGUAGE (its first non-empty
// colon-separated entry), LC_ALL, LC_MESSAGES and LANG that is set and
// non-empty decides; ".codeset" and "@modifier" are dropped, "_" becomes "-",
// and "C" or "POSIX" (also after dropping a codeset) mean no language.
std::optional<std::string> preferred_language(const EnvLookup& getenv_like);

// The same over the process environment. Reads the environment on each call;
// not safe against a concurrent setenv.
std::optional<std::string> preferred_language();

}  // namespace bc::platform::shell::os_info
