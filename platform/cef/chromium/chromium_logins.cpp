// Logins in Chromium pages. A watch runs in an isolated world of every
// document; only the top document of an https or loopback http origin is
// listened to. It reports, through a binding of that world alone, the login
// forms it finds, the focus of their user-name fields, and logins that leave
// the page: a form's submit, or a password typed followed by a navigation
// (a new document or one by script) or by its fields leaving the page.
// The page's own scripts can neither call the binding nor read the world,
// so they learn nothing of what is reported or filled but the values that
// end up in the fields. Fills go back into that world by its context id.

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/cef/chromium/engine_internal.hpp"
#include "platform/cef/login_origin.hpp"
#include "platform/os/keychain/secret_store.hpp"
#include "util/log.hpp"

namespace bc::platform::cef::chromium {

// One browser's watch (UI thread).
struct LoginWatch {
    // The login world of the main frame's document and its origin.
    int context = 0;
    std::string origin;
    // A password typed in the current document, not yet handed on; a
    // navigation away hands it on.
    bool typed = false;
    std::string typed_user, typed_password;
    // Reports of a login leaving the page, within the current second.
    std::chrono::steady_clock::time_point window_start{};
    int in_window = 0;
    // Reports dropped, counted for the one warning a second.
    RefusalTally refused;

    void forget_typed() {
        typed = false;
        os::keychain::wipe(typed_user);
        os::keychain::wipe(typed_password);
    }
    ~LoginWatch() { forget_typed(); }
};

namespace {

constexpr std::string_view k_login_log = "cef.chromium.logins";
constexpr std::string_view k_login_binding = "__bcLogins";
// A report carries two fields of at most kMaxLoginFieldBytes; JSON escapes
// take at most six bytes a byte.
constexpr std::size_t k_max_login_report = 16 * 1024;
// Logins leaving one page in a second, at most; a page that submits without
// end gets the rest dropped.
constexpr int k_max_logins_a_second = 4;

// In the watch's world. Forms get numbers of this world's own; the page
// never sees them. Field values over 1,024 code units are not reported.
constexpr std::string_view k_login_watch = R"JS((() => {
  if (window !== window.top) return;
  const report = globalThis.__bcLogins;
  if (typeof report !== 'function') return;
  const MAX = 1024, MAX_FORMS = 64;
  const ids = new WeakMap(), forms = new Map();
  let next = 0, queued = false, lastSubmit = '', lastAt = 0, typedTimer = 0, typedPw = null;
  const send = (o) => { try { report(JSON.stringify(o)); } catch (e) {} };
  const isPassword = (e) => e instanceof HTMLInputElement && e.type === 'password';
  const isUser = (e) => e instanceof HTMLInputElement && ['text', 'email', 'tel', 'url', ''].includes(e.type);
  // Fields outside any form are one form of their own: the document.
  const scopeOf = (e) => (e instanceof HTMLInputElement ? e.form || document : null);
  const inputsOf = (scope) => {
    if (scope instanceof HTMLFormElement) return Array.prototype.slice.call(scope.elements, 0, 256);
    if (scope !== document) return [];
    const out = [], all = document.getElementsByTagName('input');
    for (let i = 0; i < all.length && i < 4096 && out.length < 256; i++) if (!all[i].form) out.push(all[i]);
    return out;
  };
  const fields = (form) => {
    const inputs = inputsOf(form);
    const pw = inputs.find(isPassword);
    if (!pw) return null;
    let user = null;
    for (const e of inputs) { if (e === pw) break; if (isUser(e)) user = e; }
    return { user, pw };
  };
  const idOf = (form) => {
    let id = ids.get(form);
    if (id) return id;
    if (forms.size >= MAX_FORMS) return 0;
    id = ++next;
    ids.set(form, id);
    forms.set(id, new WeakRef(form));
    send({ k: 'form', f: id });
    return id;
  };
  const scan = () => {
    queued = false;
    // Each form looked at once however many password fields it holds.
    const scopes = new Set();
    for (const pw of document.querySelectorAll('input[type="password" i]')) {
      scopes.add(scopeOf(pw));
      if (scopes.size > MAX_FORMS) break;
    }
    for (const form of scopes) if (fields(form)) idOf(form);
    // A password typed (and told) into fields that then left the page, with
    // no password field still shown: a sign-in done by script. The core
    // keeps the typed login once, so a navigation telling it too is harmless.
    if (typedPw && (!typedPw.isConnected || !shown(typedPw)) &&
        !Array.prototype.some.call(document.querySelectorAll('input[type="password" i]'), shown)) {
      typedPw = null;
      send({ k: 'left' });
    }
  };
  const later = () => { if (!queued) { queued = true; setTimeout(scan, 50); } };
  const login = (form) => {
    const f = fields(form);
    if (!f || !f.pw.value || f.pw.value.length > MAX) return null;
    const user = f.user ? f.user.value : '';
    if (user.length > MAX) return null;
    return { u: user, p: f.pw.value };
  };
  // Forms this world filled: their password is taken back when the page
  // sends them, or points them, to another origin (a form sent by script in
  // the same task as the change is beyond this world's reach).
  const filled = new WeakSet();
  const sendsTo = (form, submitter) => {
    const a = (submitter && submitter.hasAttribute && submitter.hasAttribute('formaction') && submitter.getAttribute('formaction')) ||
      form.getAttribute('action') || location.href;
    try { return new URL(a, location.href).origin; } catch (e) { return ''; }
  };
  const takeBack = (form) => { const f = fields(form); if (f && f.pw.value) put(f.pw, ''); };
  document.addEventListener('submit', (e) => {
    if (filled.has(e.target) && sendsTo(e.target, e.submitter) !== location.origin) {
      e.preventDefault();
      e.stopImmediatePropagation();
      takeBack(e.target);
      return;
    }
    const l = login(e.target);
    if (!l) return;
    const text = JSON.stringify(l), now = Date.now();
    if (text === lastSubmit && now - lastAt < 2000) return;
    lastSubmit = text; lastAt = now;
    clearTimeout(typedTimer);
    send({ k: 'submit', u: l.u, p: l.p });
  }, true);
  const typed = (form) => {
    const l = login(form), f = fields(form);
    typedPw = l && f ? f.pw : null;
    send(l ? { k: 'typed', u: l.u, p: l.p } : { k: 'typed' });
  };
  const onInput = (e) => {
    const t = e.target, form = scopeOf(t);
    if (!form || !fields(form)) return;
    clearTimeout(typedTimer);
    typedTimer = setTimeout(() => typed(form), e.type === 'change' ? 0 : 250);
  };
  document.addEventListener('input', onInput, true);
  document.addEventListener('change', onInput, true);
  // A focus, or a click into the field focused already (a page that is not
  // focused itself tells no focus), once per 300 ms.
  let lastFocus = 0;
  const focused = (e) => {
    const t = e.target;
    const form = scopeOf(t);
    if (!form) return;
    const f = fields(form);
    if (!f || f.user !== t) return;
    const id = idOf(form);
    const now = Date.now();
    if (!id || now - lastFocus < 300) return;
    lastFocus = now;
    const r = t.getBoundingClientRect();
    send({ k: 'focus', f: id, r: [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)] });
  };
  document.addEventListener('focusin', focused, true);
  document.addEventListener('pointerdown', focused, true);
  new MutationObserver(later).observe(document, { childList: true, subtree: true });
  document.addEventListener('DOMContentLoaded', scan);
  later();
  // The fill: only into the form's own visible fields, and only while its
  // action stays on this origin.
  const shown = (e) => {
    if (!e || !e.isConnected || e.type === 'hidden' || e.disabled || e.readOnly) return false;
    const s = getComputedStyle(e);
    if (s.visibility !== 'visible' || s.display === 'none' || Number(s.opacity) < 0.1) return false;
    const r = e.getBoundingClientRect();
    if (r.width < 4 || r.height < 4) return false;
    return r.right > 0 && r.bottom > 0 && r.left < innerWidth && r.top < innerHeight;
  };
  const put = (e, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(e, v);
    e.dispatchEvent(new Event('input', { bubbles: true }));
    e.dispatchEvent(new Event('change', { bubbles: true }));
  };
  Object.defineProperty(globalThis, '__bcLoginFill', { value: (id, user, pass) => {
    const ref = forms.get(id), form = ref && ref.deref();
    if (!form || !form.isConnected) return 'gone';
    if (form !== document && sendsTo(form) !== location.origin) return 'action';
    const f = fields(form);
    if (!f || !f.user || !shown(f.user) || !shown(f.pw)) return 'hidden';
    put(f.user, user);
    put(f.pw, pass);
    if (form !== document && !filled.has(form)) {
      filled.add(form);
      new MutationObserver(() => { if (sendsTo(form) !== location.origin) takeBack(form); })
        .observe(form, { attributes: true, attributeFilter: ['action'] });
    }
    return 'filled';
  } });
})())JS";

void refuse_login_report(BrowserState& state, LoginWatch& watch, std::string_view what) {
    if (const auto told = watch.refused.add(std::chrono::steady_clock::now())) {
        log::warn(k_login_log, "browser {}: {} dropped ({} since the last warning)", state.id, what, *told);
    }
}

bool is_clean_field(const std::string& text) {
    return text.size() <= kMaxLoginFieldBytes && text.find('\0') == std::string::npos;
}

void hand_on(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
             const std::string& username, const std::string& password) {
    auto& watch = *state->logins;
    const auto now = std::chrono::steady_clock::now();
    if (now - watch.window_start >= std::chrono::seconds(1)) {
        watch.window_start = now;
        watch.in_window = 0;
    }
    if (++watch.in_window > k_max_logins_a_second) {
        refuse_login_report(*state, watch, "a login beyond the second's share");
        return;
    }
    auto h = client_handlers(state->client);
    if (h.login && !state->closed) {
        h.login->on_login_submitted(browser_facade(core, state), watch.origin, username, password);
    }
}

// A typed password whose document goes is a login that left the page.
void hand_on_typed(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state) {
    if (!state->logins || !state->logins->typed) return;
    auto& watch = *state->logins;
    std::string user = std::move(watch.typed_user), password = std::move(watch.typed_password);
    watch.forget_typed();
    hand_on(core, state, user, password);
    os::keychain::wipe(user);
    os::keychain::wipe(password);
}

void on_login_report(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                     const Json& params) {
    auto& watch = *state->logins;
    const auto payload = params.find("payload");
    // Only the main frame's login world is listened to (a sub-frame's
    // world, or a report of a document that went, is not).
    if (watch.context == 0 || params.value("executionContextId", 0) != watch.context) return;
    if (payload == params.end() || !payload->is_string()) {
        refuse_login_report(*state, watch, "a malformed login report");
        return;
    }
    const auto& text = payload->get_ref<const std::string&>();
    if (text.size() > k_max_login_report) {
        refuse_login_report(*state, watch, "an oversized login report");
        return;
    }
    auto report = json::parse(text);
    if (!report || !report->is_object() || !(*report)["k"].is_string()) {
        refuse_login_report(*state, watch, "a malformed login report");
        return;
    }
    const std::string kind = (*report)["k"].get<std::string>();
    auto h = client_handlers(state->client);
    if (kind == "form" || kind == "focus") {
        const auto& f = (*report)["f"];
        if (!f.is_number_integer() || f.get<std::int64_t>() <= 0) {
            refuse_login_report(*state, watch, "a malformed login report");
            return;
        }
        const auto form = f.get<std::int64_t>();
        if (kind == "form") {
            if (h.login) h.login->on_login_form_seen(browser_facade(core, state), watch.origin, form);
            return;
        }
        const auto& r = (*report)["r"];
        if (!r.is_array() || r.size() != 4 || !std::ranges::all_of(r, [](const Json& v) {
                return v.is_number_integer() && v.get<std::int64_t>() > -100000 && v.get<std::int64_t>() < 100000;
            })) {
            refuse_login_report(*state, watch, "a malformed login report");
            return;
        }
        const Rect rect{r[0].get<std::int32_t>(), r[1].get<std::int32_t>(), r[2].get<std::int32_t>(),
                        r[3].get<std::int32_t>()};
        if (h.login) h.login->on_login_field_focused(browser_facade(core, state), watch.origin, form, rect);
        return;
    }
    if (kind == "left") {  // the typed fields left the page without a submit
        hand_on_typed(core, state);
        return;
    }
    if (kind != "submit" && kind != "typed") {
        refuse_login_report(*state, watch, "a malformed login report");
        return;
    }
    if (kind == "typed" && !report->contains("p")) {  // the password field was emptied
        watch.forget_typed();
        return;
    }
    auto& u = (*report)["u"];
    auto& p = (*report)["p"];
    if (!u.is_string() || !p.is_string() || !is_clean_field(u.get_ref<const std::string&>()) ||
        !is_clean_field(p.get_ref<const std::string&>()) || p.get_ref<const std::string&>().empty()) {
        if (u.is_string()) os::keychain::wipe(u.get_ref<std::string&>());
        if (p.is_string()) os::keychain::wipe(p.get_ref<std::string&>());
        refuse_login_report(*state, watch, "a login with a field that is empty, too long or holds NUL");
        return;
    }
    if (kind == "typed") {
        watch.forget_typed();
        watch.typed = true;
        watch.typed_user = std::move(u.get_ref<std::string&>());
        watch.typed_password = std::move(p.get_ref<std::string&>());
        return;
    }
    watch.forget_typed();
    hand_on(core, state, u.get_ref<const std::string&>(), p.get_ref<const std::string&>());
    os::keychain::wipe(u.get_ref<std::string&>());
    os::keychain::wipe(p.get_ref<std::string&>());
}

}  // namespace

void watch_logins(Profile& profile, const std::shared_ptr<BrowserState>& state, const std::string& session) {
    state->logins = std::make_shared<LoginWatch>();
    profile.send("Runtime.addBinding",
                 Json{{"name", std::string(k_login_binding)}, {"executionContextName", std::string(k_login_world)}},
                 session);
    profile.send("Page.addScriptToEvaluateOnNewDocument",
                 Json{{"source", std::string(k_login_watch)}, {"worldName", std::string(k_login_world)}}, session);
}

bool login_event(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                 const DevToolsEvent& event) {
    if (!state->logins) return false;
    auto& watch = *state->logins;
    const auto& m = event.method;
    const auto& p = event.params;
    if (m == "Runtime.executionContextCreated") {
        const auto ctx = p.value("context", Json::object());
        const auto aux = ctx.value("auxData", Json::object());
        if (aux.value("isDefault", true) || ctx.value("name", "") != k_login_world ||
            aux.value("frameId", "") != state->target_id) {
            return false;
        }
        const std::string origin = ctx.value("origin", "");
        hand_on_typed(core, state);
        // Another origin, or a scheme logins are not kept for: not listened to.
        watch.context = is_login_origin(origin) ? ctx.value("id", 0) : 0;
        watch.origin = watch.context ? origin : std::string();
        return false;
    }
    if (m == "Runtime.executionContextDestroyed") {
        if (watch.context != 0 && p.value("executionContextId", 0) == watch.context) {
            hand_on_typed(core, state);
            watch.context = 0;
        }
        return false;
    }
    if (m == "Runtime.executionContextsCleared") {
        hand_on_typed(core, state);
        watch.context = 0;
        return false;
    }
    // A new document, or a sign-in page moving on by script (pushState).
    if ((m == "Page.frameStartedLoading" || m == "Page.navigatedWithinDocument") &&
        p.value("frameId", "") == state->target_id) {
        hand_on_typed(core, state);
        return false;
    }
    if (m != "Runtime.bindingCalled" || p.value("name", "") != k_login_binding) return false;
    on_login_report(core, state, p);
    return true;
}

void fill_page_login(const std::shared_ptr<EngineCore>& core, const std::shared_ptr<BrowserState>& state,
                     std::int64_t form_id, std::string_view origin, std::string_view username,
                     std::string_view password, BrowserHost::LoginFillDone done) {
    auto finish = [core, done = std::move(done)](LoginFill result) mutable {
        if (!done) return;
        // Always later, as when the page answers.
        core->post([done = std::move(done), result] { done(result); });
    };
    auto profile = state->profile.lock();
    if (!profile || state->closed || state->session.empty() || !state->logins || state->logins->context == 0 ||
        form_id <= 0) {
        finish(LoginFill::gone);
        return;
    }
    const auto& watch = *state->logins;
    if (watch.origin != origin || !is_login_origin(origin)) {
        finish(LoginFill::other_origin);
        return;
    }
    if (username.size() > kMaxLoginFieldBytes || password.size() > kMaxLoginFieldBytes) {
        finish(LoginFill::gone);
        return;
    }
    std::string expression = fmt::format("__bcLoginFill({}, {}, {})", form_id, json::dump(Json(std::string(username))),
                                         json::dump(Json(std::string(password))));
    const int context = watch.context;
    profile->send("Runtime.evaluate",
                  Json{{"expression", expression}, {"contextId", context}, {"returnByValue", true}, {"silent", true}},
                  state->session, [finish](DevToolsResult r) mutable {
                      if (!r || r->contains("exceptionDetails")) {
                          finish(LoginFill::gone);
                          return;
                      }
                      const std::string value = (*r)["result"].value("value", "");
                      finish(value == "filled"   ? LoginFill::filled
                             : value == "action" ? LoginFill::action_elsewhere
                             : value == "hidden" ? LoginFill::hidden
                                                 : LoginFill::gone);
                  });
    os::keychain::wipe(expression);
}

}  // namespace bc::platform::cef::chromium
