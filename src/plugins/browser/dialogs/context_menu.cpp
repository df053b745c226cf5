#include "plugins/browser/dialogs/context_menu.hpp"

#include <optional>

#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/tab_core/application_slot.hpp"
#include "plugins/browser/tab_core/registry.hpp"
#include "plugins/locale/native.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::plugins::browser::context_menu {
namespace {

void remove_engine_entries(cef::MenuModel& model) {
    for (int id = removed_range_first; id <= removed_range_last; ++id) (void)model.remove(id);
    for (const int id : removed_command_ids) (void)model.remove(id);
}

bool is_separator(const cef::MenuModel& model, std::size_t index) {
    return model.type_at(index) == cef::MenuItemType::separator;
}

// No two separators in a row and none at the end; one at the start stays.
void tidy_separators(cef::MenuModel& model) {
    for (std::size_t index = 0; index < model.count(); ++index) {
        if (!is_separator(model, index)) continue;
        while (index + 1 < model.count() && is_separator(model, index + 1)) {
            if (!model.remove_at(index + 1)) return;
        }
        if (index + 1 == model.count()) {
            (void)model.remove_at(index);
            return;
        }
    }
}

}  // namespace

std::string selection_to_send(std::string_view selection) {
    std::string valid;
    if (!util::text::is_valid_utf8(selection)) {
        valid = util::text::to_valid_utf8(selection);
        selection = valid;
    }
    return std::string(util::text::first_characters(util::text::trim(selection), max_selection_characters));
}

void BrowserContextMenuHandler::on_before_context_menu(const cef::RefPtr<cef::Browser>& browser,
                                                       const cef::RefPtr<cef::Frame>& frame,
                                                       const cef::RefPtr<cef::ContextMenuParams>& params,
                                                       const cef::RefPtr<cef::MenuModel>& model) {
    (void)browser, (void)frame;
    if (!model) {
        log::error(log_target, "BrowserContextMenuHandler::on_before_context_menu: model is None");
        return;
    }
    remove_engine_entries(*model);
    tidy_separators(*model);
    if (!active_context::get_active_context()) return;
    if (!params || (params->type_flags() & cef::kContextMenuTypeSelection) == 0) return;
    if (model->count() > 0) (void)model->add_separator();
    (void)model->add_item(ask_ai_command_id, locale::native::t("contextMenu.askAi"));
    (void)model->set_enabled(ask_ai_command_id, false);
}

bool BrowserContextMenuHandler::on_context_menu_command(const cef::RefPtr<cef::Browser>& browser,
                                                        const cef::RefPtr<cef::Frame>& frame,
                                                        const cef::RefPtr<cef::ContextMenuParams>& params,
                                                        int command_id, int event_flags) {
    (void)frame, (void)event_flags;
    if (command_id != ask_ai_command_id) return false;
    if (!params) {
        log::error(log_target, "BrowserContextMenuHandler::on_context_menu_command: params is None");
        return false;
    }
    std::string text = selection_to_send(params->selection_text());
    if (text.empty()) return true;
    const std::optional<std::string> tab_id = browser ? m_tabs->tab_id_by_cef(browser->identifier()) : std::nullopt;
    const auto app = m_tabs->application()->get();
    if (!app) {
        log::warn(log_target, "[context_menu] APP_HANDLE not set yet, dropping text selection action");
        return true;
    }
    auto sent = events::emit_to(app, "main",
                                events::TextSelectionActionEvent{events::EventTextSelectionActionData{
                                    tab_id, events::TextSelectionAction::AskAi, std::move(text)}});
    if (!sent)
        log::error(log_target, "[context_menu] failed to emit text selection action: {}", sent.error().message());
    return true;
}

}  // namespace bc::plugins::browser::context_menu
