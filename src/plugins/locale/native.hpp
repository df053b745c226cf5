#pragma once

// The native translations: a small document compiled into the executable,
// parsed once on first use (from any thread; concurrent first callers wait)
// and read-only afterwards.

#include <string_view>

#include "types/locale.hpp"
#include "util/json.hpp"

namespace bc::plugins::locale::native {

// The parsed document: {"en": {key: text, ...}, "ru": {...}}; null if the
// compiled text does not parse. Lives for the whole run.
const bc::Json& messages();

// The text for `key` in `locale`'s section, else in "en", else `key` itself.
// A section that is not an object, or a value that is not a string, counts as
// missing. The view refers into `document` or is `key`; nothing is copied.
std::string_view lookup(const bc::Json& document, types::locale::AppLocale locale, std::string_view key);

// lookup over messages().
std::string_view t_for(types::locale::AppLocale locale, std::string_view key);

// t_for in the run's locale (plugins::locale::app_locale).
std::string_view t(std::string_view key);

}  // namespace bc::plugins::locale::native
