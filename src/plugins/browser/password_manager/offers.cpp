/*
 * Turns what a tab's pages report about login forms into save or update offers and user-name
 * pickers, and carries out the person's choice. Reports arrive on the UI thread, are recorded per
 * tab, and start a visit of the store whose callback looks the tab up again before it changes
 * anything. Answering and filling start on another thread, hop to the UI thread to match the given
 * id against what the tab shows now, and wait for the outcome. Visit callbacks and posted steps
 * share the state by shared pointer, so they need no live Offers object.
 */
#include "plugins/browser/password_manager/offers.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>

#include "platform/cef/login_origin.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "plugins/browser/events/events.hpp"
#include "plugins/browser/password_manager/password_manager.hpp"
#include "plugins/browser/ui_thread/ui_thread.hpp"
#include "runtime/oneshot.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url/url.hpp"

namespace bc::plugins::browser::password_manager::offers {
namespace {

constexpr std::string_view offer_event = "browser-password-offer-event";
constexpr std::string_view picker_event = "browser-password-picker-event";
// How long a fill waits for the store's list and then for the page.
constexpr auto fill_step_bound = std::chrono::seconds(5);

// A saved login of one site; the password is wiped when it goes.
struct SiteLogin {
    std::string url, username, password, note;
    SiteLogin(std::string u, std::string n, std::string p, std::string t)
        : url(std::move(u)), username(std::move(n)), password(std::move(p)), note(std::move(t)) {}
    SiteLogin(const SiteLogin&) = default;
    // The destructor below would otherwise suppress the implicit moves, and a growing vector would
    // copy passwords instead of moving them.
    SiteLogin(SiteLogin&&) noexcept = default;
    SiteLogin& operator=(const SiteLogin&) = default;
    SiteLogin& operator=(SiteLogin&&) noexcept = default;
    ~SiteLogin() { platform::os::keychain::wipe(password); }
};
using SiteLogins = std::vector<SiteLogin>;
using SiteDone = std::function<void(SiteLogins)>;

// Keeps the saved logins of one origin from a visit of the store; hands
// them on once, on the UI thread (a visit the engine drops gives none).
class SiteVisitor final : public cef::PasswordVisitor {
public:
    SiteVisitor(std::string origin, SiteDone done) : m_origin(std::move(origin)), m_done(std::move(done)) {}
    ~SiteVisitor() override {
        // Empty once on_visit_done has run. Otherwise the waiting side gets an empty list, posted
        // so that it arrives on the UI thread whichever thread lets the visitor go.
        if (!m_done) return;
        (void)ui_thread::run_on_cef_ui([done = std::move(m_done)] { done({}); });
    }
    bool visit(const cef::RefPtr<cef::PasswordEntry>& entry, int index, int total) override {
        (void)index, (void)total;
        // Origins are compared, not whole URLs, so entries saved under different paths of one site
        // all count. The entry's full URL is kept, since an update has to name that entry again.
        if (entry && relaunch::url::web_origin(entry->url()).value_or("") == m_origin) {
            m_logins.emplace_back(entry->url(), entry->username(), entry->password(), entry->note());
        }
        return true;
    }
    void on_visit_done(bool success) override {
        (void)success;
        // The exchange empties m_done before the call, so the destructor does not answer a second
        // time. The success flag is not looked at: a visit that failed hands on whatever it had
        // collected.
        if (auto done = std::exchange(m_done, {})) done(std::move(m_logins));
    }

private:
    std::string m_origin;
    SiteDone m_done;
    SiteLogins m_logins;
};

// UI thread. False when there is no store or the visit cannot start.
bool visit_site(const PasswordManager& passwords, const std::string& origin, SiteDone done) {
    auto manager = passwords.engine();
    // Without a store, done is destroyed uncalled; once the visitor exists, its destructor answers
    // for a visit that never ran.
    if (!manager) return false;
    return manager->visit_all(cef::make_ref<SiteVisitor>(origin, std::move(done)));
}

}  // namespace

namespace kept {

// A login waiting for the person's answer. It can be moved but not copied, which keeps the plain
// password with one owner, and the destructor wipes it however the offer ends.
struct Offer {
    std::uint64_t id = 0;
    std::string origin, username, password;
    OfferKind kind = OfferKind::Save;
    // For an update: the saved entry's URL and note, kept as they are.
    std::string url, note;
    Offer() = default;
    Offer(const Offer&) = delete;
    Offer& operator=(const Offer&) = delete;
    Offer(Offer&&) noexcept = default;
    Offer& operator=(Offer&&) noexcept = default;
    ~Offer() { platform::os::keychain::wipe(password); }
};

// The user names shown are not kept here: a fill reads the store again and needs only the form and
// its origin.
struct Picker {
    std::int64_t form_id = 0;
    std::string origin;
};

// What is known of one tab. The offer and the picker live independently: leaving a page ends the
// picker alone. The browser is the one last reported and is the one a fill goes to.
struct Tab {
    cef::RefPtr<cef::Browser> browser;
    std::map<std::int64_t, std::string> forms;  // form id → origin
    std::optional<Offer> offer;
    std::optional<Picker> picker;
};

}  // namespace kept

struct Offers::State {
    std::shared_ptr<const PasswordManager> passwords;
    // The application of the record the offers belong to, asked at each send.
    events::ApplicationSource application;
    // UI thread only.
    std::map<std::string, kept::Tab, std::less<>> tabs;
    // Numbers are not reused within one state, so a late answer to a replaced offer cannot match
    // the newer one. Handing out starts at 1; 0 is the value of an offer not numbered yet.
    std::atomic<std::uint64_t> next_offer{1};
};

namespace {

using kept::Offer;
using kept::Picker;
using kept::Tab;
using StateRef = std::shared_ptr<Offers::State>;

// A source that was never set counts the same as one that answers no application.
events::Application application_of(const Offers::State& state) {
    return state.application ? state.application() : std::nullopt;
}

std::string_view kind_name(OfferKind kind) { return kind == OfferKind::Save ? "save" : "update"; }

// One builder for opening and closing, so both carry the same id and details. The id goes out as
// decimal text and comes back through read_number.
void send_offer(const Offers::State& state, std::string_view tab_id, const Offer& offer, bool open) {
    BrowserPasswordOfferEvent event{std::string(tab_id), std::to_string(offer.id), open,
                                    offer.origin,        offer.username,           std::string(kind_name(offer.kind))};
    (void)events::emit_named(application_of(state), offer_event, json::write(event));
}

// A closing call leaves the last two arguments out, so the front end gets a zero rectangle and no
// names.
void send_picker(const Offers::State& state, std::string_view tab_id, const Picker& picker, bool open,
                 cef::Rect field = {}, std::vector<std::string> names = {}) {
    BrowserPasswordPickerEvent event{std::string(tab_id),
                                     std::to_string(picker.form_id),
                                     open,
                                     picker.origin,
                                     LoginFieldRect{field.x, field.y, field.width, field.height},
                                     std::move(names)};
    (void)events::emit_named(application_of(state), picker_event, json::write(event));
}

void close_offer(const Offers::State& state, std::string_view tab_id, Tab& tab) {
    if (!tab.offer) return;
    // The end is told while the offer still exists, because the event repeats its id and details;
    // the reset then wipes the password.
    send_offer(state, tab_id, *tab.offer, false);
    tab.offer.reset();
}

void close_picker(const Offers::State& state, std::string_view tab_id, Tab& tab) {
    if (!tab.picker) return;
    send_picker(state, tab_id, *tab.picker, false);
    tab.picker.reset();
}

std::optional<std::int64_t> read_number(std::string_view text) {
    // Eighteen digits at most: 999999999999999999 still fits a signed 64-bit number (about
    // 9.2e18), so the sum below cannot overflow. "42" gives 4, then 4 * 10 + 2 = 42; a sign, a
    // space or an empty text gives none.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<OfferKind> decide(const std::optional<std::string>& saved, std::string_view password, bool never) {
    if (password.empty()) return std::nullopt;
    // Looked at before the "never" choice, so a login that is already saved still gets an update
    // offer on such a site. Saved "a" and typed "b" gives Update even with never set; nothing
    // saved and never set gives none; equal passwords give none either way.
    if (saved) return *saved == password ? std::nullopt : std::optional(OfferKind::Update);
    if (never) return std::nullopt;
    return OfferKind::Save;
}

Offers::Offers(std::shared_ptr<const PasswordManager> passwords, events::ApplicationSource application)
    : m_state(std::make_shared<State>()) {
    m_state->passwords = std::move(passwords);
    m_state->application = std::move(application);
}

void Offers::form_seen(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::string_view origin,
                       std::int64_t form_id) const {
    // Returning before the map is touched keeps a refused origin from creating a tab record.
    if (!cef::is_login_origin(origin)) return;
    auto& tab = m_state->tabs[std::string(tab_id)];
    tab.browser = std::move(browser);
    // A new document numbers its forms anew: those of another origin go.
    std::erase_if(tab.forms, [&](const auto& f) { return f.second != origin; });
    // At the limit a new form id is dropped, while one already known still passes and is stored
    // again.
    if (tab.forms.size() >= max_forms_per_tab && !tab.forms.contains(form_id)) return;
    tab.forms[form_id] = std::string(origin);
}

void Offers::field_focused(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::string_view origin,
                           std::int64_t form_id, cef::Rect field) const {
    if (!cef::is_login_origin(origin)) return;
    // Recorded here too, so a focus may arrive before its form was reported. The origin has passed
    // already, so the check below fails only when the form limit kept this form out.
    form_seen(tab_id, std::move(browser), origin, form_id);
    if (!m_state->tabs[std::string(tab_id)].forms.contains(form_id)) return;
    (void)visit_site(*m_state->passwords, std::string(origin),
                     [state = m_state, tab_id = std::string(tab_id), origin = std::string(origin), form_id,
                      field](SiteLogins logins) {
                         // Found again by id, not through a kept reference: the tab may have been
                         // forgotten while the store was read.
                         auto it = state->tabs.find(tab_id);
                         if (it == state->tabs.end() || logins.empty()) return;
                         auto& tab = it->second;
                         // The page moved on while the store was read.
                         auto form = tab.forms.find(form_id);
                         if (form == tab.forms.end() || form->second != origin) return;
                         std::vector<std::string> names;
                         for (const auto& l : logins) {
                             // With 250 saved logins the first 200, in the order of the visit, are
                             // shown.
                             if (names.size() >= max_picker_names) break;
                             names.push_back(l.username);
                         }
                         // Closed first, so the front end hears the end of the old picker before
                         // the new one opens, even for the same form.
                         close_picker(*state, tab_id, tab);
                         tab.picker = Picker{form_id, origin};
                         send_picker(*state, tab_id, *tab.picker, true, field, std::move(names));
                     });
}

void Offers::submitted(std::string_view tab_id, cef::RefPtr<cef::Browser> browser, std::string_view origin,
                       std::string_view username, std::string_view password) const {
    if (!cef::is_login_origin(origin) || password.empty()) return;
    auto manager = m_state->passwords->engine();
    if (!manager) {
        log::debug(log_target, "offers::submitted: no password store; nothing is offered");
        return;
    }
    // Read at submit time and captured, so the decision in the callback uses this value even if
    // the choice changes while the store is read.
    const bool never = manager->is_never_saved(origin);
    auto& tab = m_state->tabs[std::string(tab_id)];
    tab.browser = std::move(browser);
    // The same login offered already waits for its answer.
    if (tab.offer && tab.offer->origin == origin && tab.offer->username == username &&
        tab.offer->password == password) {
        return;
    }
    std::string secret(password);
    const bool started = visit_site(*m_state->passwords, std::string(origin),
                                    [state = m_state, tab_id = std::string(tab_id), origin = std::string(origin),
                                     username = std::string(username), secret, never](SiteLogins logins) mutable {
                                        std::optional<std::string> saved;
                                        // These defaults stay when no entry matches; that leads to
                                        // a save offer, which uses neither of them.
                                        std::string url = origin, note;
                                        for (const auto& l : logins) {
                                            // The first entry with this user name decides, and its
                                            // URL and note are the ones an update will write back.
                                            if (l.username != username) continue;
                                            saved = l.password;
                                            url = l.url;
                                            note = l.note;
                                            break;
                                        }
                                        const auto kind = decide(saved, secret, never);
                                        if (saved) platform::os::keychain::wipe(*saved);
                                        auto it = state->tabs.find(tab_id);
                                        // Nothing to offer, or the tab was forgotten during the
                                        // visit: the captured password is wiped at once rather
                                        // than whenever the callback is released.
                                        if (!kind || it == state->tabs.end()) {
                                            platform::os::keychain::wipe(secret);
                                            return;
                                        }
                                        auto& tab = it->second;
                                        // Checked a second time because two equal submits can both
                                        // pass the first check before either visit ends; only one
                                        // offer should come of them.
                                        if (tab.offer && tab.offer->origin == origin &&
                                            tab.offer->username == username && tab.offer->password == secret) {
                                            platform::os::keychain::wipe(secret);
                                            return;
                                        }
                                        // Has to come before emplace, which would destroy the old
                                        // offer before its end was told under its own id.
                                        close_offer(*state, tab_id, tab);
                                        tab.offer.emplace();
                                        tab.offer->id = state->next_offer.fetch_add(1);
                                        tab.offer->origin = origin;
                                        tab.offer->username = username;
                                        tab.offer->password = std::move(secret);
                                        tab.offer->kind = *kind;
                                        tab.offer->url = std::move(url);
                                        tab.offer->note = std::move(note);
                                        send_offer(*state, tab_id, *tab.offer, true);
                                    });
    // The callback has its own copy, so this one can go whether or not the visit started.
    platform::os::keychain::wipe(secret);
    if (!started) log::warn(log_target, "offers::submitted: the store's list could not be read");
}

std::optional<Answer> read_answer(std::string_view text) {
    if (text == "save") return Answer::Save;
    if (text == "never") return Answer::Never;
    if (text == "notNow") return Answer::NotNow;
    return std::nullopt;
}

// Works in two hops: the first takes the offer out of the tab, the second acts on it. The offer is
// gone even when the store then refuses, so the same id cannot be answered again.
bool Offers::answer(std::string_view tab_id, std::string_view offer_id, Answer answer) const {
    const auto id = read_number(offer_id);
    if (!id) return false;
    // The offer shown is taken (and closed) first: a second answer finds none.
    auto taken = ui_thread::dispatch_cef_ui([state = m_state, tab_id = std::string(tab_id),
                                             id = *id]() -> std::optional<Offer> {
        auto it = state->tabs.find(tab_id);
        // The cast loses nothing: read_number accepts digits only, so the id is not negative.
        if (it == state->tabs.end() || !it->second.offer || it->second.offer->id != static_cast<std::uint64_t>(id)) {
            return std::nullopt;
        }
        std::optional<Offer> offer = std::move(it->second.offer);
        // Moving out of an optional leaves it engaged with a moved-from value; without the reset
        // the tab would still seem to show an offer.
        it->second.offer.reset();
        send_offer(*state, tab_id, *offer, false);
        return offer;
    });
    // The outer level is empty when the UI thread gave no answer, the inner one when this offer is
    // not the one shown.
    if (!taken || !*taken) return false;
    Offer& offer = **taken;
    switch (answer) {
        case Answer::NotNow: return true;
        case Answer::Never: {
            auto kept = ui_thread::dispatch_cef_ui([passwords = m_state->passwords, origin = offer.origin] {
                auto manager = passwords->engine();
                return manager && manager->set_never_saved(origin) == cef::kPasswordOk;
            });
            // A reply that never came counts as not kept.
            return kept.value_or(false);
        }
        // A new login is stored under the origin with an empty note, while an update passes the
        // saved entry's own URL and note so that they survive the change.
        case Answer::Save: {
            // The passwords window's own road: the observer tells of the change.
            const auto result = offer.kind == OfferKind::Save
                                    ? m_state->passwords->add(offer.origin, offer.username, offer.password, "")
                                    : m_state->passwords->update(offer.url, offer.username, offer.password, offer.note);
            return result.accepted;
        }
    }
    return false;
}

// Three steps: close the picker and start reading the store on the UI thread, wait here for the
// chosen login, then post the fill and wait for the engine's result. The two waits have a bound
// each, so together they can take ten seconds, besides the first dispatch.
bool Offers::fill(std::string_view tab_id, std::string_view form_id, std::string_view username) const {
    const auto form = read_number(form_id);
    if (!form) return false;
    struct Chosen {
        std::string origin;
        cef::RefPtr<cef::Browser> browser;
    };
    auto [tx, rx] = runtime::oneshot<std::optional<SiteLogin>>();
    auto chosen = ui_thread::dispatch_cef_ui([state = m_state, tab_id = std::string(tab_id), form = *form,
                                              username = std::string(username),
                                              tx = std::make_shared<decltype(tx)>(std::move(tx))]() -> bool {
        auto it = state->tabs.find(tab_id);
        // Only the picker shown can be chosen from: the person saw no other.
        if (it == state->tabs.end() || !it->second.picker || it->second.picker->form_id != form) return false;
        // Copied before close_picker, which resets the picker that holds it.
        const std::string origin = it->second.picker->origin;
        close_picker(*state, tab_id, it->second);
        // The sender sits in a shared pointer because SiteDone is a std::function and needs a
        // callable that can be copied.
        return visit_site(*state->passwords, origin, [tx, username](SiteLogins logins) {
            // Sent even when no user name matches, so the waiting thread learns of it at once
            // instead of running into the bound.
            std::optional<SiteLogin> found;
            for (auto& l : logins) {
                if (l.username == username) {
                    found = std::move(l);
                    break;
                }
            }
            (void)std::move(*tx).send(std::move(found));
        });
    });
    if (!chosen || !*chosen) return false;
    auto login = rx.wait_for(fill_step_bound);
    // The outer level is empty when no answer came in time, the inner one when the user name is
    // not saved for the site.
    if (!login || !*login) return false;
    auto [fill_tx, fill_rx] = runtime::oneshot<cef::LoginFill>();
    const bool posted = ui_thread::run_on_cef_ui([state = m_state, tab_id = std::string(tab_id), form = *form,
                                                  login = std::move(**login),
                                                  fill_tx = std::make_shared<decltype(fill_tx)>(std::move(fill_tx))] {
        auto it = state->tabs.find(tab_id);
        // Each early return here lets the sender go with the closure, so the wait below ends
        // without a result and the fill counts as failed.
        if (it == state->tabs.end() || !it->second.browser) return;
        auto host = it->second.browser->host();
        // Taken from the saved entry, not from the tab, so the engine is told where the login
        // belongs and not where the tab happens to be by now.
        const auto origin = relaunch::url::web_origin(login.url);
        if (!host || !origin) return;
        host->fill_login(form, *origin, login.username, login.password,
                         [fill_tx](cef::LoginFill result) { (void)std::move(*fill_tx).send(result); });
    });
    if (!posted) return false;
    const auto result = fill_rx.wait_for(fill_step_bound);
    if (!result) return false;
    if (*result != cef::LoginFill::filled) {
        log::warn(log_target, "offers::fill: tab '{}' refused the fill ({})", util::text::log_excerpt(tab_id),
                  static_cast<int>(*result));
    }
    return *result == cef::LoginFill::filled;
}

void Offers::page_left(std::string_view tab_id) const {
    // Looked up with find so that an unknown tab is not created. The recorded forms stay until
    // form_seen reports one of another origin.
    auto it = m_state->tabs.find(tab_id);
    if (it != m_state->tabs.end()) close_picker(*m_state, tab_id, it->second);
}

void Offers::announce(std::string_view tab_id) const {
    (void)ui_thread::run_on_cef_ui([state = m_state, tab_id = std::string(tab_id)] {
        auto it = state->tabs.find(tab_id);
        // Sent again under the same id, so an answer from the new view still matches. A picker is
        // not repeated.
        if (it != state->tabs.end() && it->second.offer) send_offer(*state, tab_id, *it->second.offer, true);
    });
}

void Offers::forget_tab(std::string_view tab_id) const {
    (void)ui_thread::run_on_cef_ui([state = m_state, tab_id = std::string(tab_id)] {
        auto it = state->tabs.find(tab_id);
        if (it == state->tabs.end()) return;
        // Both ends are told before the erase, which then destroys the record and releases its
        // browser. Store callbacks that arrive later find no tab and stop.
        close_offer(*state, tab_id, it->second);
        close_picker(*state, tab_id, it->second);
        state->tabs.erase(it);
    });
}

}  // namespace bc::plugins::browser::password_manager::offers
