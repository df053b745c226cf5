#pragma once

// Saved passwords in the pages. The tab's login handler hands over what the
// engine's watch saw; here it is decided:
// - a login that left the page: the same password saved already, nothing;
//   another password for a saved user name, an "update" offer; none, a
//   "save" offer, unless the person chose "Never" for the site. The offer
//   goes to the front end ("browser-password-offer-event"); nothing is kept
//   before the person's answer ("answer_password_offer"), which goes through
//   the passwords window's own operations, so the observer hears of it.
// - a user-name field focused on a site with saved logins: the saved user
//   names go to the front end ("browser-password-picker-event"), never into
//   the page; the one chosen ("fill_saved_password") is filled by the engine
//   into that form, in the top document of the entry's origin only.
// One offer and one picker per tab; a newer one replaces the one shown.
//
// Threads: the handler's calls and the events on the engine's UI thread;
// answer and fill on a runtime task (they wait for the UI thread and the
// store). No password reaches a log line or an event.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cef/handlers.hpp"
#include "platform/cef/objects.hpp"
#include "plugins/browser/events/application.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "util/json_record.hpp"

namespace bc::plugins::browser::password_manager::offers {

inline constexpr std::string_view log_target = "brindlecourt_lib::plugins::browser::password_manager::offers";

namespace cef = platform::cef;

// Saved user names offered under one field, at most.
inline constexpr std::size_t max_picker_names = 200;
// Login forms remembered per tab, at most (the engine numbers them).
inline constexpr std::size_t max_forms_per_tab = 64;

enum class OfferKind { Save, Update };

// What is offered for a login that left a page of a site. `saved` is the
// password saved for that site and user name, if any.
std::optional<OfferKind> decide(const std::optional<std::string>& saved, std::string_view password, bool never);

// The offer over a tab (open), or its end (open false, the rest as when it
// opened). "kind": "save" or "update".
struct BrowserPasswordOfferEvent {
    std::string tab_id;
    std::string offer_id;
    bool open = false;
    std::string origin;
    std::string username;
    std::string kind;
};

constexpr auto json_record(bc::json::Tag<BrowserPasswordOfferEvent>) {
    using namespace bc::json;
    using T = BrowserPasswordOfferEvent;
    return record<T>("BrowserPasswordOfferEvent", Unknown::Ignore, field("tabId", &T::tab_id),
                     field("offerId", &T::offer_id), field("open", &T::open), field("origin", &T::origin),
                     field("username", &T::username), field("kind", &T::kind));
}

// Where a field lies in the page's viewport, CSS pixels.
struct LoginFieldRect {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

constexpr auto json_record(bc::json::Tag<LoginFieldRect>) {
    using namespace bc::json;
    using T = LoginFieldRect;
    return record<T>("LoginFieldRect", Unknown::Ignore, field("x", &T::x), field("y", &T::y), field("width", &T::width),
                     field("height", &T::height));
}

// The saved user names under a focused field (open), or their end.
struct BrowserPasswordPickerEvent {
    std::string tab_id;
    std::string form_id;
    bool open = false;
    std::string origin;
    LoginFieldRect field;
    std::vector<std::string> usernames;
};

constexpr auto json_record(bc::json::Tag<BrowserPasswordPickerEvent>) {
    using namespace bc::json;
    using T = BrowserPasswordPickerEvent;
    return record<T>("BrowserPasswordPickerEvent", Unknown::Ignore, field("tabId", &T::tab_id),
                     field("formId", &T::form_id), field("open", &T::open), field("origin", &T::origin),
                     field("field", &T::field), field("usernames", &T::usernames));
}

enum class Answer { Save, Never, NotNow };
// "save", "never" or "notNow".
std::optional<Answer> read_answer(std::string_view text);

// The offers and pickers over one application's tabs, read from and kept in
// `passwords`, sent to the application `application` answers at each send
// (none: nothing is shown). Made with each services record; tests make their
// own. The steps it posts to the UI thread hold its state, never the object.
class Offers {
public:
    Offers(std::shared_ptr<const PasswordManager> passwords, events::ApplicationSource application);

    // UI thread: the handler's calls for tab `tab_id`.
    void form_seen(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::string_view origin,
                   std::int64_t form_id) const;
    void field_focused(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::string_view origin,
                       std::int64_t form_id, cef::Rect field) const;
    void submitted(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::string_view origin,
                   std::string_view username, std::string_view password) const;

    // Any thread but the UI thread (it waits for it). Answers the offer shown
    // over the tab: true once the answer is kept (Save: the store wrote the
    // login; Never: the site is kept; Not now: the offer is closed); false
    // for an offer not shown (answered, replaced, gone) or a store that
    // refused.
    bool answer(std::string_view tab_id, std::string_view offer_id, Answer answer) const;

    // Any thread but the UI thread. Fills the saved login of `username` into
    // the form of the picker shown over the tab: true once the engine filled
    // both fields; false for a picker not shown, a user name not saved for
    // the site, or a fill the engine refused (another origin, the form's
    // action elsewhere, a field hidden or gone).
    bool fill(std::string_view tab_id, std::string_view form_id, std::string_view username) const;

    // UI thread: the tab's main frame starts loading another document; the
    // picker (of the document that goes) closes. The offer stays: a submit
    // leaves the page too.
    void page_left(std::string_view tab_id) const;

    // Any thread: the offer the tab shows is told again (a view that shows
    // the tab anew knows of none).
    void announce(std::string_view tab_id) const;

    // Any thread: the tab's record left the registry; its offer and picker
    // end.
    void forget_tab(std::string_view tab_id) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace bc::plugins::browser::password_manager::offers
