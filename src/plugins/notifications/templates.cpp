/*
 * Keeps the current set of notification texts behind one mutex, checks text lengths and fills
 * placeholders. A set is swapped in whole, and the readers all go through copy_section, so a
 * caller gets its own copy and holds no lock afterwards. Two reads in a row may come from
 * different sets if a swap falls between them. check_lengths and fill touch no shared state, and
 * set stores what it is given without measuring it.
 */
#include "plugins/notifications/templates.hpp"

#include <mutex>

#include "util/text.hpp"

namespace bc::plugins::notifications::templates {

// section runs with the mutex held, so it must not call back into this object: std::mutex is not
// recursive. remove_cvref_t makes the result own a value even if section returns a reference.
template <class F>
auto Templates::copy_section(F&& section) const
    -> std::optional<std::remove_cvref_t<decltype(section(std::declval<const NotificationTemplates&>()))>> {
    std::lock_guard lock(m_mutex);
    if (!m_held) return std::nullopt;
    return section(*m_held);
}

Result<void> check_lengths(const NotificationTemplates& set) {
    // Listed by hand, so a new text field is bounded only once it has a row here. Row order
    // decides which of several long texts is reported.
    const std::pair<std::string_view, const std::string*> texts[] = {
        {"messenger.reactionGeneric", &set.messenger.reaction_generic},
        {"agent.replied", &set.agent.replied},
        {"agent.ask.fileSearch", &set.agent.ask.file_search},
        {"agent.ask.fileRead", &set.agent.ask.file_read},
        {"agent.ask.fileWrite", &set.agent.ask.file_write},
        {"agent.ask.fileCopy", &set.agent.ask.file_copy},
        {"agent.ask.fileMove", &set.agent.ask.file_move},
        {"agent.ask.fileDelete", &set.agent.ask.file_delete},
        {"agent.ask.telegramChat", &set.agent.ask.telegram_chat},
        {"update.title", &set.update.title},
        {"update.version", &set.update.version},
        {"passwordsImport.succeeded", &set.passwords_import.succeeded},
        {"passwordsImport.partial", &set.passwords_import.partial},
        {"passwordsImport.failed", &set.passwords_import.failed},
        {"passwordsImport.body", &set.passwords_import.body},
    };
    for (const auto& [path, text] : texts) {
        const std::size_t count = util::text::character_count(*text);
        if (count > max_text_characters) {
            return fail("`{}` has {} characters, at most {}", path, count, max_text_characters);
        }
    }
    return {};
}

void Templates::set(NotificationTemplates templates) {
    std::optional<NotificationTemplates> previous;
    {
        std::lock_guard lock(m_mutex);
        // previous is declared outside the block so that it outlives the lock.
        previous = std::exchange(m_held, std::move(templates));
    }
    // The old set is freed outside the lock.
}

std::optional<AgentTemplates> Templates::agent() const {
    return copy_section([](const NotificationTemplates& t) { return t.agent; });
}

std::optional<UpdateTemplates> Templates::update() const {
    return copy_section([](const NotificationTemplates& t) { return t.update; });
}

std::optional<PasswordsImportTemplates> Templates::passwords_import() const {
    return copy_section([](const NotificationTemplates& t) { return t.passwords_import; });
}

std::optional<std::string> Templates::reaction_generic() const {
    return copy_section([](const NotificationTemplates& t) { return t.messenger.reaction_generic; });
}

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        // The first match in list order wins: with "{v" listed before "{v}", the text "{v}" gives
        // the first value followed by "}".
        for (const auto& [placeholder, value] : values) {
            // An empty placeholder would match everywhere and advance pos by 0, so the loop would
            // never end.
            if (!placeholder.empty() && text.substr(pos).starts_with(placeholder)) {
                out += value;
                pos += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[pos++];
    }
    return out;
}

}  // namespace bc::plugins::notifications::templates
