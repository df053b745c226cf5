/*
 * Shows a page's context menu to a remote requester as JSON and carries out the entry it picks.
 * Opening queues a right-click behind the tab's earlier input and waits a bounded time for the
 * engine to hand back the menu. Choosing runs the command on the UI thread, then does any copy or
 * paste the engine reports against the given clipboard. Both check the requester through the tab
 * streams first, and both look the browser up again inside the posted step, since the tab may have
 * changed by then.
 */
#include "plugins/browser/page_menu.hpp"

#include <chrono>
#include <memory>

#include "platform/cef/objects.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "plugins/clipboard/clipboard.hpp"
#include "runtime/oneshot.hpp"

namespace bc::plugins::browser::page_menu {
namespace {

namespace cef = platform::cef;
using types::error::Error;

// The engine answers within its own wait for the page; this is the bound
// beyond it (a UI thread busy elsewhere).
constexpr std::chrono::milliseconds menu_answer_bound{3000};

Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Separators go out with id -1 and an empty label, whatever the engine gave them, so a client can
// tell them from commands. Absent link, source and frame URLs become null rather than empty
// strings.
Json menu_json(const cef::ShownContextMenu& menu) {
    Json entries = Json::array();
    for (const auto& e : menu.entries) {
        const bool separator = e.type == cef::MenuItemType::separator;
        entries.push_back(Json{{"id", separator ? -1 : e.command_id},
                               {"label", separator ? std::string() : e.label},
                               {"separator", separator},
                               {"enabled", e.enabled}});
    }
    const auto& f = menu.facts;
    const char* media = f.media_type == cef::ContextMenuMediaType::image   ? "image"
                        : f.media_type == cef::ContextMenuMediaType::video ? "video"
                        : f.media_type == cef::ContextMenuMediaType::audio ? "audio"
                                                                           : nullptr;
    // Either sign of an editable target is enough: the separate flag or the bit in the type flags.
    return Json{{"entries", std::move(entries)},
                {"link", text_or_null(f.link_url)},
                {"media", media ? Json(media) : Json(nullptr)},
                {"source", text_or_null(f.source_url)},
                {"editable", f.editable || (f.type_flags & cef::kContextMenuTypeEditable) != 0},
                {"frame", text_or_null(f.frame_url)}};
}

}  // namespace

stream::Answer<Json> open(const store::RegistryRef& tabs, stream::TabStreams& streams, std::string_view id,
                          const stream::Requester& requester, std::int32_t x, std::int32_t y,
                          const menu_budgets::MenuBudgets& budgets) {
    auto view = streams.input_view(id, requester);
    if (!view) return std::unexpected(view.error());
    // The far edges count as inside: in an 800 by 600 view, (800, 600) passes and (801, 0) is
    // refused.
    if (x < 0 || y < 0 || x > view->first || y > view->second) {
        return std::unexpected(Error{400, "the menu's point is outside the tab's view"});
    }
    // Taken after the checks above, so a refused requester or a point outside the view uses up
    // none of the tab's budget.
    if (!budgets.take(id)) return std::unexpected(Error{429, "too many context menus; try again in a moment"});
    auto [sender, receiver] = runtime::oneshot<std::optional<cef::ShownContextMenu>>();
    auto shared = std::make_shared<runtime::OneShotSender<std::optional<cef::ShownContextMenu>>>(std::move(sender));
    // The right-click goes in the place of an input event: after the input
    // before it, and once the page has the size the point was mapped to.
    const bool posted = streams.after_input(id, [tabs, id = std::string(id), x, y, shared] {
        auto browser = tabs->tab_browser(id);
        auto host = browser ? browser->host() : nullptr;
        // Answering with an empty menu here lets the caller return null at once instead of waiting
        // out menu_answer_bound.
        if (!host) {
            (void)std::move(*shared).send(std::nullopt);
            return;
        }
        host->show_context_menu(x, y, [shared](std::optional<cef::ShownContextMenu> menu) {
            (void)std::move(*shared).send(std::move(menu));
        });
    });
    if (!posted) return std::unexpected(Error{503, "the browser engine is not running"});
    auto menu = receiver.wait_for(menu_answer_bound);
    if (!menu && menu.error() == runtime::RecvError::Disconnected) {
        return std::unexpected(Error{409, "the tab's view ended before its menu was shown"});
    }
    if (!menu) return std::unexpected(Error{504, "the page's menu did not come in time"});
    // An answer that holds no menu is a success with a null body, unlike the timeout above.
    if (!*menu) return Json(nullptr);
    return menu_json(**menu);
}

stream::Answer<Json> choose(const store::RegistryRef& tabs, stream::TabStreams& streams, std::string_view id,
                            const stream::Requester& requester, std::optional<std::int32_t> command,
                            const clipboard::ClipboardState* clipboard) {
    // The view's size is not needed here; the call is made for its refusal of a requester.
    auto view = streams.input_view(id, requester);
    if (!view) return std::unexpected(view.error());
    auto outcome = ui_thread::dispatch_cef_ui([tabs, id = std::string(id), command] {
        auto browser = tabs->tab_browser(id);
        auto host = browser ? browser->host() : nullptr;
        if (!host) return cef::ContextMenuCommandOutcome{};
        // No command means the menu was closed without a choice, so it is dismissed and a default
        // outcome is reported.
        if (!command) {
            (void)host->dismiss_context_menu();
            return cef::ContextMenuCommandOutcome{};
        }
        return host->run_context_menu_command(*command, 0);
    });
    if (!outcome) return std::unexpected(Error{503, "the browser engine did not answer"});
    bool copied = false, pasted = false;
    // Without a clipboard, copy and paste are skipped and reported as false, while chosen and
    // handled still tell what the engine did.
    if (outcome->copy_text && clipboard) {
        auto written =
            clipboard::write_payload(*clipboard, clipboard::ClipboardPayload{*outcome->copy_text, std::nullopt});
        // The command has already run by now, so this error concerns the clipboard alone and
        // undoes nothing in the page.
        if (!written) return std::unexpected(written.error());
        copied = true;
    }
    if (outcome->paste && clipboard) {
        auto read = clipboard::read_payload(*clipboard);
        if (!read) return std::unexpected(read.error());
        if (read->text && !read->text->empty()) {
            std::string text = std::move(*read->text);
            // The cut must not split a UTF-8 character. text[end] is the first byte dropped; while
            // it is a continuation byte, the cut moves back. With a limit of N and the bytes E2 82
            // AC starting at N-1, text[N] is 82, so end drops to N-1, where E2 stops the loop and
            // the whole character is left out.
            if (text.size() > max_paste_bytes) {
                std::size_t end = max_paste_bytes;
                while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
                text.resize(end);
            }
            // This step is posted without waiting for its result, so pasted reflects the hand-over
            // to the UI thread, not text seen in the page.
            pasted = ui_thread::run_on_cef_ui([tabs, id = std::string(id), text = std::move(text)]() mutable {
                auto browser = tabs->tab_browser(id);
                auto host = browser ? browser->host() : nullptr;
                if (!host) return;
                // The text goes in as one DevTools insertion rather than as key presses. Building
                // the message as Json takes care of escaping quotes and line breaks in the
                // clipboard text.
                const Json message = {{"id", tabs->take_message_ids(1)},
                                      {"method", "Input.insertText"},
                                      {"params", Json{{"text", std::move(text)}}}};
                (void)host->send_dev_tools_message(json::dump(message));
            });
        }
    }
    return Json{{"chosen", outcome->chosen}, {"handled", outcome->handled}, {"copied", copied}, {"pasted", pasted}};
}

}  // namespace bc::plugins::browser::page_menu
