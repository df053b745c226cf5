// The context menu of a tab's page on the model engine: what the handler
// leaves of the engine's menu, and what choosing "Ask AI" sends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/cef/model/model_engine.hpp"
#include "platform/shell/testing_running_app.hpp"
#include "platform/cef/context_menu_entries.hpp"
#include "plugins/browser/tab_core/active_context.hpp"
#include "plugins/browser/dialogs/context_menu.hpp"
#include "plugins/browser/popups/lifecycle.hpp"
#include "plugins/browser/request_context/request_context.hpp"
#include "plugins/browser/tabs/store.hpp"
#include "plugins/browser/tabs/testing_tab_app.hpp"

namespace bc::plugins::browser {
namespace {

namespace cef = platform::cef;
using cef::model::ContextMenuRequest;
using cef::model::ModelMenuItem;
using platform::shell::testing::RunningApp;

// Log target of the handler under test. The tests compare whole captured lines, so an expected
// empty list means the handler logged nothing at all.
constexpr std::string_view menu_log = "brindlecourt_lib::plugins::browser::context_menu";

// "1 - 2": items by command id, "-" a separator.
std::vector<ModelMenuItem> menu(std::string_view spec) {
    // Splits on single spaces. "1 - 2" becomes item 1, a separator and item 2, in that order. A
    // word that is neither "-" nor a number makes std::stoi throw, which fails the test.
    std::vector<ModelMenuItem> items;
    std::size_t at = 0;
    while (at < spec.size()) {
        // find gives npos for the last word. Clamping it to the size keeps the substr length
        // right, and the step past end below then ends the loop.
        const std::size_t end = std::min(spec.find(' ', at), spec.size());
        const std::string word(spec.substr(at, end - at));
        at = end + 1;
        if (word.empty()) continue;
        if (word == "-") {
            // A separator has no command, so its id is -1 and its label stays empty.
            items.push_back({cef::MenuItemType::separator, -1, "", true});
        } else {
            // The label "item N" is the mark of an entry the engine brought. written() relies on
            // exactly this text to tell such entries from added ones.
            items.push_back({cef::MenuItemType::command, std::stoi(word), "item " + word, true});
        }
    }
    return items;
}

// The same notation back; an entry added by the handler shows its label and
// a disabled one "(off)".
std::string written(const std::vector<ModelMenuItem>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ' ';
        if (item.type == cef::MenuItemType::separator) {
            out += '-';
            continue;
        }
        out += std::to_string(item.command_id);
        // Only a label that differs from "item N" is printed. Item 1 reads as "1", while the
        // handler's entry reads as "26500[Ask AI]".
        if (item.label != "item " + std::to_string(item.command_id)) out += "[" + item.label + "]";
        if (!item.enabled) out += "(off)";
    }
    return out;
}

// Samples the removed range every 250 ids and lists the single removed ids in full. For a range of
// 49000 to 50000 that gives 49000, 49250, 49500, 49750 and 50000. The trailing space lets a caller
// append one more id directly.
std::string every_removed_id() {
    std::string out;
    for (int id = context_menu::removed_range_first; id <= context_menu::removed_range_last; id += 250) {
        out += std::to_string(id) + ' ';
    }
    for (int id : context_menu::removed_command_ids) out += std::to_string(id) + ' ';
    return out;
}

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    // Reserving first matters for the row with 10 MB of selection, which would otherwise
    // reallocate many times.
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Runs the model engine with one open tab, "a", in context "ctx-1", and records only the event
// that Ask AI sends. The helpers run engine calls on the main thread, and the tests read their
// effects from the shown menu, the recorded events, the engine's commands and the log.
class ContextMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears tab state left by an earlier test before the new application starts on it.
        testing::reset_tab_core();
        m_engine =
            testing::start_model_tab_core(m_app, testing::tab_app_options(), m_events, {"text-selection-action-event"});
        EXPECT_EQ(invoke("create_browser_tab", testing::tab_args("a", "https://a.test/", {{"contextId", "ctx-1"}})),
                  Json(true));
        EXPECT_EQ(invoke("open_browser_tab", {{"id", "a"}}), Json(nullptr));
        // The tab was opened just now, so its browser is the last one in the engine's list.
        m_tab = m_engine->browser_ids().back();
    }
    void TearDown() override {
        testing::finish_model_tab_core(m_app, *m_engine);
        // The active context is kept outside the fixture. Without this reset, one test's
        // set_active would decide whether the next test sees Ask AI.
        active_context::testing::reset();
    }

    Json invoke(const std::string& command, Json args) {
        auto outcome = m_app->invoke(command, std::move(args));
        // Work that the command queued must finish before the test goes on. SetUp, for example,
        // reads the new tab's browser id right after opening it.
        testing::settle_tab_work(*m_app);
        return outcome.value;
    }
    // No id clears the active context, which is the case where the handler must not offer Ask AI.
    static void set_active(std::optional<std::string> id) {
        active_context::sync_active_context(
            {std::nullopt, std::move(id), active_context::ActiveContextTransitionReason::SetActive});
    }
    std::optional<cef::model::ContextMenuShown> open(std::int32_t browser, ContextMenuRequest request) {
        return m_app->on_main([&] { return m_engine->open_context_menu(browser, std::move(request)); });
    }
    // The answer has three values: true when the handler took the command, false when it went on
    // to the engine, and nothing when no menu was open.
    std::optional<bool> choose(std::int32_t browser, int command) {
        return m_app->on_main([&] { return m_engine->choose_context_menu_command(browser, command); });
    }
    // Opens a menu with this selection and chooses "Ask AI" from it.
    std::optional<bool> ask_ai(std::int32_t browser, std::string selection) {
        ContextMenuRequest request;
        // The flag is set even when the selection is empty or blank, so those rows test what the
        // handler does with the text and not whether text was selected.
        request.type_flags = cef::kContextMenuTypeSelection;
        request.selection_text = std::move(selection);
        request.items = menu("1");
        // Returning nothing keeps "no menu opened" apart from "not handled". Callers expecting
        // true fail on either.
        if (!open(browser, std::move(request))) return std::nullopt;
        return choose(browser, context_menu::ask_ai_command_id);
    }
    std::vector<std::string> take_log() { return m_app->take_log(menu_log); }

    std::optional<RunningApp> m_app;
    std::shared_ptr<cef::model::ModelEngine> m_engine;
    testing::TabEventRecorder m_events;
    std::int32_t m_tab = 0;
};

// Each row opens a menu through the handler and compares what is left in the notation of menu().
// The rows cover three steps: dropping removed ids, tidying separators and adding Ask AI.
TEST_F(ContextMenuTest, TheEngineMenuLosesTheRemovedEntriesAndTheirSeparatorsAndGainsAskAiForSelectedText) {
    struct Row {
        const char* name;
        std::string items;
        std::uint32_t flags;
        bool active;
        const char* expected;
    };
    const std::uint32_t page = cef::kContextMenuTypePage;
    const std::uint32_t selected = cef::kContextMenuTypePage | cef::kContextMenuTypeSelection;
    // In "1 - 50100 - 2" the removed entry leaves two separators side by side, which become one.
    // In "1 2" with selected text the entry brings its own separator, giving "1 2 - 26500". In "1
    // -" the separator at the end is reused, so no second one appears.
    const Row rows[] = {
        {"only separators are left, and they go too", "- 49000 - 50100 - -", page, true, ""},
        {"separators in a row and at the end", "1 - - 2 -", page, true, "1 - 2"},
        {"a separator between removed entries", "1 - 50100 - 2", page, true, "1 - 2"},
        {"a separator at the start stays, once", "- - 1", page, true, "- 1"},
        {"the bounds of the removed range", "48999 49000 49999 50000 50001", page, true, "48999 50001"},
        {"every removed id", every_removed_id() + "7", page, true, "7"},
        {"selected text in an active context", "1 2", selected, true, "1 2 - 26500[Ask AI](off)"},
        {"the menu emptied: no separator before the entry", "50100 -", selected, true, "26500[Ask AI](off)"},
        {"a menu ending in a separator", "1 -", selected, true, "1 - 26500[Ask AI](off)"},
        {"selected text but no active context", "1 2", selected, false, "1 2"},
        {"an active context but no selection", "1 2", page | cef::kContextMenuTypeLink, true, "1 2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set for each row, since the value of the row before would otherwise carry over.
        set_active(row.active ? std::optional<std::string>("ctx-1") : std::nullopt);
        ContextMenuRequest request;
        request.type_flags = row.flags;
        // Every row has selected text, also those without the selection flag. Those rows show that
        // the flag decides whether Ask AI is offered, not the text.
        request.selection_text = "words";
        request.items = menu(row.items);
        const auto shown = open(m_tab, std::move(request));
        ASSERT_TRUE(shown);
        EXPECT_EQ(written(shown->items), row.expected);
        // The handler only edits the model. Showing the menu is still left to the engine.
        EXPECT_FALSE(shown->shown_by_handler);
        EXPECT_EQ(take_log(), std::vector<std::string>{});
    }
}

TEST_F(ContextMenuTest, WithoutParamsOrModelTheMenuIsLeftToTheEngine) {
    set_active("ctx-1");
    ContextMenuRequest no_params;
    // Without parameters the clean-up still runs: 50100 is removed, then both separators are at
    // the end and go too, leaving "1". Ask AI is not added although a context is active.
    no_params.items = menu("1 - - 50100");
    no_params.without_params = true;
    auto shown = open(m_tab, no_params);
    ASSERT_TRUE(shown);
    EXPECT_EQ(written(shown->items), "1");
    EXPECT_EQ(take_log(), std::vector<std::string>{});

    // Without a model there is nothing to edit, so the engine's menu keeps even 50100 and the
    // handler logs an error.
    ContextMenuRequest no_model;
    no_model.type_flags = cef::kContextMenuTypeSelection;
    no_model.items = menu("1 - - 50100");
    no_model.without_model = true;
    shown = open(m_tab, no_model);
    ASSERT_TRUE(shown);
    EXPECT_EQ(written(shown->items), "1 - - 50100");
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"ERROR BrowserContextMenuHandler::on_before_context_menu: model is None"});
    // 50100 is an id the handler normally removes. It is still in this menu, so choosing it is
    // passed on and the engine carries it out.
    EXPECT_EQ(choose(m_tab, 50100), false);
    EXPECT_EQ(m_engine->engine_menu_commands(m_tab), std::vector<int>{50100});
    EXPECT_EQ(choose(m_tab, 1), std::nullopt) << "the menu closed with the command";
}

// Checks the text that is sent: trimmed first, then cut to 4096 characters, with ill-formed bytes
// replaced.
TEST_F(ContextMenuTest, AskAiSendsTheTrimmedSelectionOfAtMost4096CharactersToTheMainWindow) {
    set_active("ctx-1");
    // A two-byte character tells a limit in characters from one in bytes: 4096 of them are 8192
    // bytes.
    const std::string ru = "\xd0\xb6";  // U+0436, two bytes
    struct Row {
        const char* name;
        std::string selection;
        std::optional<std::string> sent;
    };
    // The 10 MB row starts with two spaces, which are trimmed before the cut. Cutting first would
    // leave 4094 letters instead of 2048 times "ab". The literal with 0xff is split because a "b"
    // right after it would be read as another hex digit.
    const Row rows[] = {
        {"white space at both ends", " \t hello\nworld \n", "hello\nworld"},
        {"Unicode white space around", "\xc2\xa0\xe3\x80\x80 \xe2\x80\x83text\xe2\x80\xa8", "text"},
        {"5000 two-byte characters", repeated(ru, 5000), repeated(ru, 4096)},
        {"10 MB of selection", "  " + repeated("ab", 5 * 1024 * 1024), repeated("ab", 2048)},
        {"ill-formed UTF-8 is replaced",
         "a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"only Unicode white space: nothing sent", "\xc2\xa0\t\n\xe2\x80\x83\xe3\x80\x80 ", std::nullopt},
        {"an empty selection: nothing sent", "", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The command counts as handled even when nothing is sent, so a blank selection does not
        // pass Ask AI on to the engine.
        EXPECT_EQ(ask_ai(m_tab, row.selection), true);
        testing::settle_tab_work(*m_app);
        // Taking the events empties the recorder, so each row sees only its own.
        const auto events = m_events.take();
        if (!row.sent) {
            EXPECT_EQ(events, std::vector<std::string>{});
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        const Json expected = {{"tabId", "a"}, {"action", "askAi"}, {"text", *row.sent}};
        // The recorder writes the event name, a space and the payload as JSON. Using dump() on the
        // expected value gives line breaks in the text the same escapes.
        EXPECT_EQ(events[0], "text-selection-action-event " + expected.dump());
    }
    // Checked once after all rows: none of the Ask AI choices reached the engine.
    EXPECT_EQ(m_engine->engine_menu_commands(m_tab), std::vector<int>{});
    EXPECT_EQ(take_log(), std::vector<std::string>{});
}

TEST_F(ContextMenuTest, OtherCommandsGoToTheEngineAndAMissingParamsIsNotHandled) {
    set_active("ctx-1");
    ContextMenuRequest request;
    request.type_flags = cef::kContextMenuTypeSelection;
    request.selection_text = "words";
    request.items = menu("1 2");
    ASSERT_TRUE(open(m_tab, request));
    EXPECT_EQ(choose(m_tab, 2), false);
    EXPECT_EQ(m_engine->engine_menu_commands(m_tab), std::vector<int>{2});

    // Now 26500 is put among the engine's own items, since the handler adds no entry without
    // parameters. Choosing it logs an error and returns false instead of sending a text.
    request.without_params = true;
    request.items = menu("1 26500");
    ASSERT_TRUE(open(m_tab, request));
    EXPECT_EQ(choose(m_tab, context_menu::ask_ai_command_id), false);
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"ERROR BrowserContextMenuHandler::on_context_menu_command: params is None"});
    // Settle before looking, or an event still on its way would be missed and the empty list would
    // prove nothing.
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
}

TEST_F(ContextMenuTest, AskAiFromAPopupSendsNoTabAndWithoutTheApplicationHandleNothing) {
    set_active("ctx-1");
    // The count shows that the pop-up really got a browser. Otherwise back() would name the tab
    // and the test would check the wrong menu.
    const auto before = m_engine->browser_ids().size();
    m_app->on_main(
        [&] { (void)m_engine->open_popup(m_tab, "https://pop.test/", cef::WindowOpenDisposition::new_popup); });
    testing::settle_tab_work(*m_app);
    ASSERT_EQ(m_engine->browser_ids().size(), before + 1);
    const auto popup = m_engine->browser_ids().back();
    // A pop-up's browser belongs to no tab, so the event carries a null tabId, but the text is
    // sent all the same.
    EXPECT_EQ(ask_ai(popup, "from the pop-up"), true);
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(m_events.take(),
              std::vector<std::string>{
                  R"(text-selection-action-event {"tabId":null,"action":"askAi","text":"from the pop-up"})"});

    // A tab whose registry has no application: the process's handle still
    // names this one, and it gets nothing.
    const auto own = testing::open_own_tab(*m_app, false, "ctx-1");
    const auto browser = own->tab_browser("own");
    ASSERT_TRUE(browser);
    // The choice is handled although its event is dropped. The only trace is the warning checked
    // below.
    EXPECT_EQ(ask_ai(browser->identifier(), "words"), true);
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(m_events.take(), std::vector<std::string>{});
    EXPECT_EQ(take_log(),
              std::vector<std::string>{"WARN [context_menu] APP_HANDLE not set yet, dropping text selection action"});
    testing::close_own_tab(*m_app, *own);
}

// A right-click through the tab's host, as the front end asks for it: the
// engine's own entries for a link over selected text, trimmed by the handler,
// with the application's entry offered; the engine's copy leaves its text to
// the application, Ask AI goes to the main window.
TEST_F(ContextMenuTest, ARightClickThroughTheHostShowsTheTrimmedEngineEntriesAndEachActs) {
    set_active("ctx-1");
    ContextMenuRequest planned;
    planned.type_flags = cef::kContextMenuTypePage | cef::kContextMenuTypeLink | cef::kContextMenuTypeSelection;
    // The spaces at both ends are there to be trimmed. The event at the end must carry "the
    // words".
    planned.selection_text = "  the words ";
    planned.facts.link_url = "https://a.test/next";
    m_engine->plan_context_menu(m_tab, planned);
    const auto show = [&] {
        // The result is shared with the callback because the menu may be answered only after the
        // call on the main thread has returned.
        auto shown = std::make_shared<std::optional<cef::ShownContextMenu>>();
        m_app->on_main([&] {
            auto browser = testing::test_tabs().tab_browser("a");
            // A failed assertion here leaves only this inner function. The result then stays
            // empty, and the check after show() fails.
            ASSERT_TRUE(browser);
            browser->host()->show_context_menu(12, 34, [shown](std::optional<cef::ShownContextMenu> menu) {
                *shown = std::move(menu);
            });
        });
        testing::settle_tab_work(*m_app);
        return *shown;
    };
    const auto shown = show();
    ASSERT_TRUE(shown);
    std::string entries;
    for (const auto& e : shown->entries) {
        entries += (entries.empty() ? "" : " ") + (e.type == cef::MenuItemType::separator
                                                       ? std::string("-")
                                                       : std::to_string(e.command_id) + (e.enabled ? "" : "(off)"));
    }
    // In this list Ask AI comes without "(off)", unlike in the engine's model in the first test,
    // so the front end can offer it.
    EXPECT_EQ(entries, "50101 - 50104 - 50153 - 26500");
    EXPECT_EQ(shown->facts.x, 12);
    EXPECT_EQ(shown->facts.link_url, "https://a.test/next");

    const auto run = [&](int command) {
        return m_app->on_main(
            [&] { return testing::test_tabs().tab_browser("a")->host()->run_context_menu_command(command, 0); });
    };
    // Copying a link is chosen but not handled. The text comes back in copy_text for the
    // application to put on the clipboard.
    auto copied = run(cef::menu_entries::copy_link);
    EXPECT_TRUE(copied.chosen);
    EXPECT_FALSE(copied.handled);
    EXPECT_EQ(copied.copy_text, std::optional<std::string>("https://a.test/next"));
    EXPECT_FALSE(run(cef::menu_entries::copy_link).chosen) << "the menu closed with its command";

    // The menu has to be shown again because the copy command closed it.
    ASSERT_TRUE(show());
    EXPECT_TRUE(run(context_menu::ask_ai_command_id).handled);
    testing::settle_tab_work(*m_app);
    EXPECT_EQ(m_events.take(), std::vector<std::string>{
                                   R"(text-selection-action-event {"tabId":"a","action":"askAi","text":"the words"})"});

    // A page that keeps the click: no menu.
    planned.prevented = true;
    // The changed plan is handed over again, and this time show() must come back without a menu.
    m_engine->plan_context_menu(m_tab, planned);
    EXPECT_EQ(show(), std::nullopt);
}

}  // namespace
}  // namespace bc::plugins::browser
