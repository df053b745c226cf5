/*
 * Looks up native interface texts in a JSON document compiled into the program. The shorter calls
 * add their defaults step by step: t supplies the run's locale, t_for the compiled document, and
 * lookup does the search.
 */
#include "plugins/locale/native.hpp"

#include <optional>
#include <string>

#include "plugins/locale/locale.hpp"

namespace bc::plugins::locale::native {

namespace {

constexpr std::string_view native_document_text = R"json({
  "en": {
    "app.name": "Brindlecourt",
    "contextMenu.askAi": "Ask AI",
    "cefProfile.defaultName": "Default"
  },
  "ru": {
    "app.name": "Бриндлекорт",
    "contextMenu.askAi": "Спросить у ИИ",
    "cefProfile.defaultName": "По умолчанию"
  }
})json";

// Checks each level's type before going deeper, so a malformed document gives nullopt, not an
// exception.
std::optional<std::string_view> native_section_text(const bc::Json& document, std::string_view section,
                                                    std::string_view key) {
    if (!document.is_object()) {
        return std::nullopt;
    }
    const auto entries = document.find(section);
    if (entries == document.end() || !entries->is_object()) {
        return std::nullopt;
    }
    const auto text = entries->find(key);
    if (text == entries->end() || !text->is_string()) {
        return std::nullopt;
    }
    // Taken by reference: the view points into the document, which must outlive it.
    return std::string_view(text->get_ref<const std::string&>());
}

}  // namespace

const bc::Json& messages() {
    static const bc::Json document = [] {
        auto parsed = bc::json::parse(native_document_text);
        // With a null document every lookup ends at its key, so a broken text shows key names.
        return parsed.has_value() ? std::move(*parsed) : bc::Json(nullptr);
    }();
    return document;
}

std::string_view lookup(const bc::Json& document, types::locale::AppLocale locale, std::string_view key) {
    if (auto text = native_section_text(document, types::locale::as_str(locale), key)) {
        return *text;
    }
    if (auto text = native_section_text(document, types::locale::as_str(types::locale::AppLocale::En), key)) {
        return *text;
    }
    // This view lives only as long as the caller's key.
    return key;
}

std::string_view t_for(types::locale::AppLocale locale, std::string_view key) {
    return lookup(messages(), locale, key);
}

std::string_view t(std::string_view key) { return t_for(app_locale(), key); }

}  // namespace bc::plugins::locale::native
