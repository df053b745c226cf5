#pragma once

// The person is asked when a tab's page requests a permission that stands
// at Ask. The tab's permission handler hands each prompt here; the front end
// hears of the one shown per tab ("browser-permission-prompt-event", open)
// and answers it with "answer_permission_prompt". Allow and Block are stored
// as a site permission is stored (Allow by the engine, Block here, through
// the tab's request context), and the page's request goes on; a prompt closed, or unanswered for the timeout
// (60 s, or CEF_PERMISSION_PROMPT_TIMEOUT_MS), gets the engine's own answer
// and stores nothing. One prompt per tab is shown; the others wait behind
// it, at most a few, and a page asking for more has them answered at once
// with one rate-limited warning.
//
// Threads: every function runs on the engine's UI thread but `answer`,
// which any thread may call (it waits for the UI thread). Events are sent
// from the UI thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/handlers.hpp"
#include "plugins/browser/url_presentation/url_presentation.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::store {
class TabRegistry;
}  // namespace bc::plugins::browser::store

namespace bc::plugins::browser::permission_prompts {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::permission_prompts";

namespace cef = platform::cef;

// Prompts of one tab waiting behind the one shown, at most.
inline constexpr std::size_t max_waiting = 8;

// The prompt shown over a tab (open), or its end (open false, the rest as
// when it opened).
struct BrowserPermissionPromptEvent {
    std::string tab_id;
    std::string prompt_id;
    bool open = false;
    std::string origin;
    std::optional<url_presentation::BrowserUrlPresentation> presentation;
    // The site-permission keys asked for ("geolocation", "camera", ...).
    std::vector<std::string> permissions;
};

constexpr auto json_record(bc::json::Tag<BrowserPermissionPromptEvent>) {
    using namespace bc::json;
    using T = BrowserPermissionPromptEvent;
    return record<T>("BrowserPermissionPromptEvent", Unknown::Ignore, field("tabId", &T::tab_id),
                     field("promptId", &T::prompt_id), field("open", &T::open), field("origin", &T::origin),
                     field("presentation", &T::presentation), field("permissions", &T::permissions));
}

enum class Answer { Allow, Block, Dismiss };

// The prompts of one application's tabs. Made once by the composition root
// and handed to the tabs with the browser's services; tests make their own.
// A tab's prompts go with its record (the object hears the registry's
// releases while it lives).
class PermissionPrompts {
public:
    // The records are `tabs`: their releases end what is kept per tab, and
    // the prompts are shown in their application (none: the engine answers).
    explicit PermissionPrompts(std::shared_ptr<store::TabRegistry> tabs);
    ~PermissionPrompts();
    PermissionPrompts(const PermissionPrompts&) = delete;
    PermissionPrompts& operator=(const PermissionPrompts&) = delete;

    // UI thread. Takes a prompt of tab `tab_id`: shown now, or queued. False
    // when it cannot be shown at all (no application to ask): the engine
    // answers.
    bool raise(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::uint64_t prompt_id,
               std::string_view origin, std::uint32_t permissions, cef::RefPtr<cef::PermissionPromptCallback> callback);
    // UI thread. The engine dropped the prompt (its page went): no answer goes.
    void dismissed(std::uint64_t prompt_id);

    // Any thread. Answers the prompt `prompt_id` of tab `tab_id`; false when
    // that tab has no such prompt (answered, timed out or gone).
    bool answer(std::string_view tab_id, std::string_view prompt_id, Answer answer);

    // Any thread: the prompt the tab shows is told again (a view that shows the
    // tab anew knows of none); its timeout runs on.
    void announce(std::string_view tab_id);

    // UI thread: the tab's prompts, the shown one and those behind it.
    std::size_t waiting(std::string_view tab_id) const;

    struct State;

private:
    std::shared_ptr<store::TabRegistry> m_tabs;
    std::shared_ptr<State> m_state;
};

// "allow", "block" or "dismiss".
std::optional<Answer> read_answer(std::string_view text);

// The site-permission keys of a request's bits, in the bits' order.
std::vector<std::string> permission_keys(std::uint32_t permissions);

}  // namespace bc::plugins::browser::permission_prompts
