/*
 * Keeps the system language tag and the locale derived from it in function-local statics, so the
 * first call does the work.
 */
#include "plugins/locale/locale.hpp"

#include "platform/shell/os_info.hpp"

namespace bc::plugins::locale {

const std::optional<std::string>& system_tag() {
    static const std::optional<std::string> tag = platform::shell::os_info::preferred_language();
    return tag;
}

types::locale::AppLocale app_locale() {
    static const types::locale::AppLocale locale = [] {
        const auto& tag = system_tag();
        // The view refers into the static tag.
        return types::locale::from_system_tag(tag ? std::optional<std::string_view>(*tag) : std::nullopt);
    }();
    return locale;
}

}  // namespace bc::plugins::locale
