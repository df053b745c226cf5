#include "plugins/notifications/templates.hpp"

#include <mutex>

#include "util/text.hpp"

namespace bc::plugins::notifications::templates {
namespace {

struct TemplatesCell {
    std::mutex mutex;
    std::optional<NotificationTemplates> held;
};

// TEMPLATES.
TemplatesCell& TEMPLATES() {
    static TemplatesCell* cell = new TemplatesCell();  // never destroyed: producers may read at exit
    return *cell;
}

template <class F>
auto copy_section(F&& section)
    -> std::optional<std::remove_cvref_t<decltype(section(std::declval<NotificationTemplates&>()))>> {
    auto& cell = TEMPLATES();
    std::lock_guard lock(cell.mutex);
    if (!cell.held) return std::nullopt;
    return section(*cell.held);
}

}  // namespace

Result<void> check_lengths(const NotificationTemplates& set) {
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

void set(NotificationTemplates templates) {
    std::optional<NotificationTemplates> previous;
    {
        auto& cell = TEMPLATES();
        std::lock_guard lock(cell.mutex);
        previous = std::exchange(cell.held, std::move(templates));
    }
    // The old set is freed outside the lock.
}

std::optional<AgentTemplates> agent() {
    return copy_section([](const NotificationTemplates& t) { return t.agent; });
}

std::optional<UpdateTemplates> update() {
    return copy_section([](const NotificationTemplates& t) { return t.update; });
}

std::optional<PasswordsImportTemplates> passwords_import() {
    return copy_section([](const NotificationTemplates& t) { return t.passwords_import; });
}

std::optional<std::string> reaction_generic() {
    return copy_section([](const NotificationTemplates& t) { return t.messenger.reaction_generic; });
}

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool replaced = false;
        for (const auto& [placeholder, value] : values) {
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

namespace testing {
void reset() {
    auto& cell = TEMPLATES();
    std::lock_guard lock(cell.mutex);
    cell.held.reset();
}
}  // namespace testing

}  // namespace bc::plugins::notifications::templates
