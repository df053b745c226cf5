#pragma once

// The run's locale. Both values are computed once per process, on first use
// from any thread (concurrent first callers wait for the one initialisation),
// and never change afterwards; later reads take no lock.

#include <optional>
#include <string>

#include "types/locale.hpp"

namespace bc::plugins::locale {

// The system locale tag: the operating system's first preferred language
// ("ru-RU"), or nullopt when it has none. Read once.
const std::optional<std::string>& system_tag();

// The run's locale, from_system_tag(system_tag()).
types::locale::AppLocale app_locale();

}  // namespace bc::plugins::locale
