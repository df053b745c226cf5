#pragma once

// The localised toast texts the front end sends (set_notification_templates)
// at start and on every language change. One process-wide set, replaced
// whole; producers copy the one section they need. None until the first set.
//
// Threads: any; the lock is held only to replace the set or copy a section.

#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/failure.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::notifications::templates {

// Every text of a set, in characters: the texts go into every envelope, and
// 2,048 huge ones would fill memory.
inline constexpr std::size_t max_text_characters = 1024;

struct MessengerTemplates {
    std::string reaction_generic;
    friend bool operator==(const MessengerTemplates&, const MessengerTemplates&) = default;
};

struct AskTemplates {
    std::string file_search;
    std::string file_read;
    std::string file_write;
    std::string file_copy;
    std::string file_move;
    std::string file_delete;
    std::string telegram_chat;
    friend bool operator==(const AskTemplates&, const AskTemplates&) = default;
};

struct AgentTemplates {
    std::string replied;
    AskTemplates ask;
    friend bool operator==(const AgentTemplates&, const AgentTemplates&) = default;
};

struct UpdateTemplates {
    std::string title;
    // "{version}" stands for the new version.
    std::string version;
    friend bool operator==(const UpdateTemplates&, const UpdateTemplates&) = default;
};

struct PasswordsImportTemplates {
    std::string succeeded;  // "{imported}"
    std::string partial;    // "{imported}", "{failed}"
    std::string failed;
    std::string body;
    friend bool operator==(const PasswordsImportTemplates&, const PasswordsImportTemplates&) = default;
};

struct NotificationTemplates {
    static constexpr std::string_view doc =
        "Localised text pieces for system toasts. The native side has no translation dictionary, so the front "
        "end sends the templates at start and whenever the language changes.";
    MessengerTemplates messenger;
    AgentTemplates agent;
    UpdateTemplates update;
    PasswordsImportTemplates passwords_import;
    friend bool operator==(const NotificationTemplates&, const NotificationTemplates&) = default;
};

// Every key required, every value a string, unknown keys ignored.
constexpr auto json_record(json::Tag<MessengerTemplates>) {
    using namespace bc::json;
    return record<MessengerTemplates>("MessengerTemplates", Unknown::Ignore,
                                      field("reactionGeneric", &MessengerTemplates::reaction_generic));
}
constexpr auto json_record(json::Tag<AskTemplates>) {
    using namespace bc::json;
    return record<AskTemplates>(
        "AskTemplates", Unknown::Ignore, field("fileSearch", &AskTemplates::file_search),
        field("fileRead", &AskTemplates::file_read), field("fileWrite", &AskTemplates::file_write),
        field("fileCopy", &AskTemplates::file_copy), field("fileMove", &AskTemplates::file_move),
        field("fileDelete", &AskTemplates::file_delete), field("telegramChat", &AskTemplates::telegram_chat));
}
constexpr auto json_record(json::Tag<AgentTemplates>) {
    using namespace bc::json;
    return record<AgentTemplates>("AgentTemplates", Unknown::Ignore, field("replied", &AgentTemplates::replied),
                                  field("ask", &AgentTemplates::ask));
}
constexpr auto json_record(json::Tag<UpdateTemplates>) {
    using namespace bc::json;
    return record<UpdateTemplates>("UpdateTemplates", Unknown::Ignore, field("title", &UpdateTemplates::title),
                                   field("version", &UpdateTemplates::version));
}
constexpr auto json_record(json::Tag<PasswordsImportTemplates>) {
    using namespace bc::json;
    return record<PasswordsImportTemplates>("PasswordsImportTemplates", Unknown::Ignore,
                                            field("succeeded", &PasswordsImportTemplates::succeeded),
                                            field("partial", &PasswordsImportTemplates::partial),
                                            field("failed", &PasswordsImportTemplates::failed),
                                            field("body", &PasswordsImportTemplates::body));
}
constexpr auto json_record(json::Tag<NotificationTemplates>) {
    using namespace bc::json;
    return record<NotificationTemplates>("NotificationTemplates", Unknown::Ignore,
                                         field("messenger", &NotificationTemplates::messenger),
                                         field("agent", &NotificationTemplates::agent),
                                         field("update", &NotificationTemplates::update),
                                         field("passwordsImport", &NotificationTemplates::passwords_import));
}

// Fails with "`update.version` has 1025 characters, at most 1024" for the
// first text over the bound, in field order.
Result<void> check_lengths(const NotificationTemplates& set);

// The set the front end gave, none until it gives one; each read is a copy.
// One per application (services.hpp). Any thread.
class Templates {
public:
    // Replaces the held set whole.
    void set(NotificationTemplates templates);
    std::optional<AgentTemplates> agent() const;
    std::optional<UpdateTemplates> update() const;
    std::optional<PasswordsImportTemplates> passwords_import() const;
    // The messenger kind's one text.
    std::optional<std::string> reaction_generic() const;

private:
    template <class F>
    auto copy_section(F&& section) const
        -> std::optional<std::remove_cvref_t<decltype(section(std::declval<const NotificationTemplates&>()))>>;

    mutable std::mutex m_mutex;
    std::optional<NotificationTemplates> m_held;
};

// Every occurrence of each placeholder replaced in one pass over the
// template; inserted text is never scanned again, so a value holding a
// placeholder stays as it is.
std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace bc::plugins::notifications::templates
