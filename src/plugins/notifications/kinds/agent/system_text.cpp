/*
 * Composes the source, title and body of an agent notification from a chat target and the
 * localized templates. reply and request each fetch the agent section once and then go through
 * content, which trims the texts and drops blank ones. Missing templates cost only the wording, as
 * source and title come from the target.
 */
#include "plugins/notifications/kinds/agent/system_text.hpp"

#include <string>

#include "plugins/notifications/templates.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::notifications::kinds::agent::system_text {
namespace {

// Absent, empty and blank input all become nullopt, so later code has one case to handle; the
// result owns its text.
std::optional<std::string> trimmed_or_none(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = util::text::trim(*text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<templates::AgentTemplates> agent_templates(const templates::Templates& texts) {
    auto section = texts.agent();
    if (!section) log::warn(log_target, "[agent_templates] localized templates are not set yet");
    return section;
}

// The result refers into `ask`, so the caller must keep the section alive while using it.
const std::string& ask_template(const templates::AskTemplates& ask, RequestKind kind) {
    switch (kind) {
        case RequestKind::FileSearch: return ask.file_search;
        case RequestKind::FileRead: return ask.file_read;
        case RequestKind::FileWrite: return ask.file_write;
        case RequestKind::FileCopy: return ask.file_copy;
        case RequestKind::FileMove: return ask.file_move;
        case RequestKind::FileDelete: return ask.file_delete;
        case RequestKind::TelegramChat: return ask.telegram_chat;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so compilers can
    // warn about a kind left out.
    return ask.telegram_chat;
}

}  // namespace

envelope::NotificationContent content(const target::ChatTarget& target, std::optional<std::string_view> text) {
    envelope::NotificationContent out;
    out.source = {"agent:" + target.agent_id, target.agent_name};
    out.title = trimmed_or_none(target.chat_title);
    out.body = trimmed_or_none(text);
    return out;
}

envelope::NotificationContent reply(const templates::Templates& texts, const target::ChatTarget& target) {
    const auto section = agent_templates(texts);
    if (!section) return content(target, std::nullopt);
    return content(target, section->replied);
}

envelope::NotificationContent request(const templates::Templates& texts, const target::ChatTarget& target,
                                      RequestKind kind, std::string_view subject) {
    const auto section = agent_templates(texts);
    if (!section) return content(target, subject);
    // The space is added even if the template is empty; content trims it off again and copies the
    // text before this temporary string ends.
    return content(target, ask_template(section->ask, kind) + " " + std::string(subject));
}

}  // namespace bc::plugins::notifications::kinds::agent::system_text
